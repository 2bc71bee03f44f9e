/*
 * Hands value chunks to Arrow through its C data and stream interfaces without copying their
 * buffers. Schema and array nodes are built by make_schema and make_array from a heap-held private
 * part: the child structs, the pointer array the parent exposes, an optional dictionary and, for
 * arrays, a shared reference to the chunk. export_value_stream parks the chunks in a
 * StreamPrivate, and each get_next moves one chunk into a shared_ptr that export_chunk spreads
 * over a struct batch. The batch's columns must follow kColumns, leaving out the detail ones when
 * the chunk has no details. Every release callback releases the children still live, deletes the
 * private part and nulls its own release.
 */
#include "columnar/arrow_export.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace quorvel {

namespace {

// ---------------------------------------------------------------------------------------------
// Schemas. Every schema (a child included) owns its private part, since a consumer may move a
// child out and release it on its own.

struct SchemaPrivate {
  std::vector<ArrowSchema> children;
  // Addresses of the structs in children, exposed as the parent's children array; they are taken
  // only after every child is pushed, so no later growth of the vector can move what they point
  // to.
  std::vector<ArrowSchema*> pointers;
  std::unique_ptr<ArrowSchema> dictionary;
};

// A child whose release is already null was moved out by the consumer and is skipped. Deleting the
// private part destroys the child structs and the dictionary, and the null release marks this
// schema as released.
void release_schema(ArrowSchema* schema) {
  auto* own = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : own->pointers) {
    if (child->release != nullptr) child->release(child);
  }
  if (own->dictionary && own->dictionary->release != nullptr) {
    own->dictionary->release(own->dictionary.get());
  }
  delete own;
  schema->release = nullptr;
}

ArrowSchema make_schema(const char* format, const char* name, std::int64_t flags,
                        std::unique_ptr<SchemaPrivate> own) {
  ArrowSchema schema{};
  schema.format = format;
  schema.name = name;
  schema.flags = flags;
  schema.n_children = static_cast<std::int64_t>(own->pointers.size());
  // A node without children exposes a null pointer rather than the data of an empty vector.
  schema.children = own->pointers.empty() ? nullptr : own->pointers.data();
  schema.dictionary = own->dictionary.get();
  schema.release = release_schema;
  // Ownership passes to private_data; release_schema deletes it.
  schema.private_data = own.release();
  return schema;
}

struct ColumnType {
  const char* name;
  const char* format;  // of the values, or of the indices of a dictionary column
  bool nullable;
  bool dictionary;  // of UTF-8 strings
  bool detail;      // left out of a table without details
};

// The order of the columns, which export_chunk follows.
constexpr std::array<ColumnType, kValueColumns> kColumns = {{
    {"message", "i", false, false, false},
    {"offset", "l", false, false, true},
    {"subset", "i", false, false, false},
    {"position", "i", false, false, true},
    {"descriptor", "i", false, false, false},
    {"name", "i", false, true, true},
    {"unit", "i", false, true, true},
    {"value", "g", true, false, false},
    {"text", "u", true, false, false},
    {"meaning", "i", true, true, false},
}};

ArrowSchema column_schema(const ColumnType& column) {
  auto own = std::make_unique<SchemaPrivate>();
  if (column.dictionary) {
    // The dictionary of a dictionary column is an unnamed UTF-8 schema without children.
    own->dictionary = std::make_unique<ArrowSchema>(
        make_schema("u", nullptr, 0, std::make_unique<SchemaPrivate>()));
  }
  return make_schema(column.format, column.name, column.nullable ? ARROW_FLAG_NULLABLE : 0,
                     std::move(own));
}

// ---------------------------------------------------------------------------------------------
// Arrays: each keeps the chunk alive through its own reference, for the same reason.

using SharedChunk = std::shared_ptr<const ValueChunk>;

struct ArrayPrivate {
  SharedChunk chunk;
  // Kept in the heap-held private part so the buffers pointer stays valid when the ArrowArray is
  // returned by value.
  std::array<const void*, 3> buffers{};
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  std::unique_ptr<ArrowArray> dictionary;
};

void release_array(ArrowArray* array) {
  auto* own = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : own->pointers) {
    if (child->release != nullptr) child->release(child);
  }
  if (own->dictionary && own->dictionary->release != nullptr) {
    own->dictionary->release(own->dictionary.get());
  }
  delete own;
  array->release = nullptr;
}

ArrowArray make_array(std::int64_t length, std::int64_t null_count, std::int64_t n_buffers,
                      std::unique_ptr<ArrayPrivate> own) {
  ArrowArray array{};
  array.length = length;
  array.null_count = null_count;
  array.n_buffers = n_buffers;
  array.buffers = own->buffers.data();
  array.n_children = static_cast<std::int64_t>(own->pointers.size());
  array.children = own->pointers.empty() ? nullptr : own->pointers.data();
  array.dictionary = own->dictionary.get();
  array.release = release_array;
  array.private_data = own.release();
  return array;
}

ArrowArray leaf(const SharedChunk& chunk, std::int64_t null_count, const void* validity,
                const void* data) {
  auto own = std::make_unique<ArrayPrivate>();
  own->chunk = chunk;
  // A column without nulls exports no validity buffer, so a value column with value_nulls 0 gets
  // nullptr even when value_valid is set.
  own->buffers = {null_count == 0 ? nullptr : validity, data, nullptr};
  return make_array(static_cast<std::int64_t>(chunk->rows), null_count, 2, std::move(own));
}

ArrowArray strings(const SharedChunk& chunk, const StringColumn& column) {
  auto own = std::make_unique<ArrayPrivate>();
  own->chunk = chunk;
  own->buffers = {nullptr, column.offsets.data(), column.data.data()};
  // The dictionary's length is the string column's size, not the chunk's row count, and it has no
  // validity buffer.
  return make_array(static_cast<std::int64_t>(column.size()), 0, 3, std::move(own));
}

ArrowArray dictionary_indices(const SharedChunk& chunk, std::int64_t null_count,
                              const void* validity, const std::int32_t* indices,
                              const StringColumn& column) {
  ArrowArray array = leaf(chunk, null_count, validity, indices);
  auto* own = static_cast<ArrayPrivate*>(array.private_data);
  // make_array has already run with no dictionary, so the pointer is set on both the private part
  // and the returned struct.
  own->dictionary = std::make_unique<ArrowArray>(strings(chunk, column));
  array.dictionary = own->dictionary.get();
  return array;
}

void export_chunk(SharedChunk chunk, ArrowArray* out) {
  const ValueChunk& c = *chunk;
  auto own = std::make_unique<ArrayPrivate>();
  own->chunk = chunk;
  own->children.reserve(kValueColumns);
  // Pushed in kColumns order. Without details, offset, position, name and unit are skipped,
  // leaving the six columns of export_value_schema(out, false).
  own->children.push_back(leaf(chunk, 0, nullptr, c.message.get()));
  if (c.details) own->children.push_back(leaf(chunk, 0, nullptr, c.offset.get()));
  own->children.push_back(leaf(chunk, 0, nullptr, c.subset.get()));
  if (c.details) own->children.push_back(leaf(chunk, 0, nullptr, c.position.get()));
  own->children.push_back(leaf(chunk, 0, nullptr, c.descriptor.get()));
  if (c.details) {
    own->children.push_back(dictionary_indices(chunk, 0, nullptr, c.name.get(), c.names));
    own->children.push_back(dictionary_indices(chunk, 0, nullptr, c.unit.get(), c.units));
  }
  own->children.push_back(leaf(chunk, c.value_nulls, c.value_valid.get(), c.value.get()));
  {
    // Built by hand because text, unlike strings(), can hold nulls and needs a validity buffer
    // beside its offsets and data.
    auto text = std::make_unique<ArrayPrivate>();
    text->chunk = chunk;
    text->buffers = {c.text_nulls == 0 ? nullptr : c.text_valid.get(), c.text_offsets.get(),
                     c.text_data.data()};
    own->children.push_back(
        make_array(static_cast<std::int64_t>(c.rows), c.text_nulls, 3, std::move(text)));
  }
  own->children.push_back(dictionary_indices(chunk, c.meaning_nulls, c.meaning_valid.get(),
                                             c.meaning.get(), c.meanings));
  for (ArrowArray& child : own->children) own->pointers.push_back(&child);
  // The struct parent has one buffer, its validity, left null since the parent has no nulls.
  own->buffers = {nullptr, nullptr, nullptr};
  *out = make_array(static_cast<std::int64_t>(c.rows), 0, 1, std::move(own));
}

// ---------------------------------------------------------------------------------------------
// The stream.

struct StreamPrivate {
  std::vector<ValueChunk> chunks;
  bool details = false;
  // Index of the next chunk to hand out. Chunks before it have been moved out.
  std::size_t next = 0;
};

// Only ENOMEM is ever returned, so one message serves every error.
const char* stream_last_error(ArrowArrayStream*) {
  return "out of memory";
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  try {
    // Rebuilt on each call from the stored details flag, so an empty stream still yields a schema.
    export_value_schema(out, static_cast<StreamPrivate*>(stream->private_data)->details);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* own = static_cast<StreamPrivate*>(stream->private_data);
  // The consumer sees a released out as the end of the stream.
  if (own->next == own->chunks.size()) {
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  try {
    // The batch takes the chunk over, so the stream's share is freed with the batch.
    auto chunk = std::make_shared<const ValueChunk>(std::move(own->chunks[own->next]));
    // Advanced only after make_shared has succeeded. If the allocation throws, the chunk is not
    // moved, and next still points at it.
    ++own->next;
    export_chunk(std::move(chunk), out);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void stream_release(ArrowArrayStream* stream) {
  // Frees the chunks never handed out; the ones handed out live on in their batches.
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void export_value_schema(ArrowSchema* out, bool details) {
  auto own = std::make_unique<SchemaPrivate>();
  own->children.reserve(kValueColumns);
  for (const ColumnType& column : kColumns) {
    // With details false, the four detail columns are skipped, giving kValueColumnsWithoutDetails
    // children.
    if (details || !column.detail) own->children.push_back(column_schema(column));
  }
  // Pointers are taken only after the loop, since reserve covers at most kValueColumns pushes.
  for (ArrowSchema& child : own->children) own->pointers.push_back(&child);
  *out = make_schema("+s", "", 0, std::move(own));
}

void export_value_stream(std::vector<ValueChunk> chunks, bool details, ArrowArrayStream* out) {
  auto own = std::make_unique<StreamPrivate>();
  own->chunks = std::move(chunks);
  own->details = details;
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_last_error;
  out->release = stream_release;
  // Only make_unique can throw, and it runs before any field of out is written.
  out->private_data = own.release();
}

}  // namespace quorvel

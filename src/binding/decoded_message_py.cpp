// The decoded message: one decode of one message, held once, and every view of it the
// package hands out (value objects, subset lengths, records, flat columns, an Arrow table).
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bufr_error.hpp"
#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/decoded_value_py.hpp"
#include "binding/gil.hpp"
#include "binding/guard.hpp"
#include "binding/lists.hpp"
#include "binding/message_py.hpp"
#include "binding/py_ref.hpp"
#include "binding/table_set_py.hpp"
#include "codec/read.hpp"
#include "codec/write_compressed.hpp"
#include "codec/write_uncompressed.hpp"
#include "columnar/arrow_export.hpp"
#include "columnar/dump_text.hpp"
#include "columnar/read_source.hpp"
#include "columnar/select_rows.hpp"
#include "columnar/value_table.hpp"
#include "message/message.hpp"
#include "message/write.hpp"

namespace quorvel::py {

namespace {

// ---------------------------------------------------------------------------------------------
// Records and flat columns: the package's plain-data rows, built in one pass over the values.

// Python objects shared by many records of one call. Names, units and meanings are borrowed
// from the table set (or the decoder's static names), so their addresses identify them.
class RecordParts {
 public:
  explicit RecordParts(const TableSet& tables) : tables_(tables) {}

  struct Descriptor {
    PyRef code;
    PyRef unit;
    bool character = false;
  };

  // The code as an int, its Table B unit ("" without an entry) and whether it is text.
  const Descriptor* descriptor(std::uint32_t code) {
    const auto found = descriptors_.find(code);
    if (found != descriptors_.end()) return &found->second;
    Descriptor entry;
    entry.code = PyRef::steal(PyLong_FromUnsignedLong(code));
    if (!entry.code) return nullptr;
    const ElementDefinition* element = find_element(tables_, code);
    const std::string_view unit = element != nullptr ? element->unit : std::string_view();
    entry.unit = text(unit);
    if (!entry.unit) return nullptr;
    // 205YYY's inserted text is character data without a Table B entry.
    const Fxy fxy = split_code(code);
    entry.character = element != nullptr ? is_character(*element) : fxy.f == 2 && fxy.x == 5;
    return &descriptors_.emplace(code, std::move(entry)).first->second;
  }

  // One str per distinct borrowed text; a borrowed reference valid for the call.
  PyObject* shared(const std::string* borrowed) {
    const auto found = shared_.find(borrowed);
    if (found != shared_.end()) return found->second.get();
    PyRef made = text(*borrowed);
    if (!made) return nullptr;
    return shared_.emplace(borrowed, std::move(made)).first->second.get();
  }

  // Texts quote table files and message octets; undecodable octets are replaced, not refused.
  static PyRef text(std::string_view octets) {
    return PyRef::steal(
        PyUnicode_DecodeUTF8(octets.data(), static_cast<Py_ssize_t>(octets.size()), "replace"));
  }

 private:
  const TableSet& tables_;
  std::unordered_map<std::uint32_t, Descriptor> descriptors_;
  std::unordered_map<const std::string*, PyRef> shared_;
};

// The five fields of one decoded value as Python objects: descriptor, name, unit, value and
// meaning. The value is the text of a character element (None when missing, whatever number
// the decoder gave it), else the number, else None.
struct RecordFields {
  PyRef descriptor, name, unit, value, meaning;
};

bool record_fields(RecordParts& parts, const DecodedValues& values, const DecodedValue& value,
                   RecordFields& out) {
  const RecordParts::Descriptor* descriptor = parts.descriptor(value.descriptor);
  if (descriptor == nullptr) return false;
  out.descriptor = PyRef::borrow(descriptor->code.get());
  out.unit = PyRef::borrow(descriptor->unit.get());
  out.name = PyRef::borrow(parts.shared(value.name));
  if (!out.name) return false;
  out.meaning = PyRef::borrow(value.has_meaning() ? parts.shared(value.meaning) : Py_None);
  if (!out.meaning) return false;
  if (value.has_text()) {
    out.value = RecordParts::text(text_of(values, value));
  } else if (value.has_value() && !descriptor->character) {
    out.value = PyRef::steal(PyFloat_FromDouble(value.raw_value));
  } else {
    out.value = PyRef::borrow(Py_None);
  }
  return static_cast<bool>(out.value);
}

// A new `record` tuple of the fields of one decoded value.
PyObject* make_record(PyTypeObject* record, RecordParts& parts, const DecodedValues& values,
                      const DecodedValue& value) {
  RecordFields fields;
  if (!record_fields(parts, values, value, fields)) return nullptr;
  PyObject* tuple = record->tp_alloc(record, 5);
  if (tuple == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple, 0, fields.descriptor.release());
  PyTuple_SET_ITEM(tuple, 1, fields.name.release());
  PyTuple_SET_ITEM(tuple, 2, fields.unit.release());
  PyTuple_SET_ITEM(tuple, 3, fields.value.release());
  PyTuple_SET_ITEM(tuple, 4, fields.meaning.release());
  // Every field is an int, str, float or None, so the record can never be part of a cycle.
  // Left tracked, millions of records would make each full collection walk them all; the
  // collector itself untracks such tuples, but only once it has walked them.
  PyObject_GC_UnTrack(tuple);
  return tuple;
}

// A new list of the number of values of each subset, from the subsets' end indexes.
PyObject* subset_lengths_of(const std::vector<std::uint32_t>& ends) {
  PyRef lengths = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
  if (!lengths) return nullptr;
  std::uint32_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    PyObject* length = PyLong_FromUnsignedLong(ends[i] - start);
    if (length == nullptr) return nullptr;
    PyList_SET_ITEM(lengths.get(), static_cast<Py_ssize_t>(i), length);
    start = ends[i];
  }
  return lengths.release();
}

bool convert_record_type(PyObject* object, PyTypeObject*& record) {
  // A tuple subclass (a NamedTuple of five fields), allocated as tuple's own constructor does.
  if (!PyType_Check(object) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(object), &PyTuple_Type)) {
    return raise_cast_error(object, "record", "tuple subclass");
  }
  record = reinterpret_cast<PyTypeObject*>(object);
  return true;
}

// ---------------------------------------------------------------------------------------------
// _DecodedMessage

// Holds the parsed message, the table set it was decoded with and the one decode of its
// section 4. Names and meanings of the values borrow from the table set, which the object
// keeps alive; neither it nor the message refers back, so the object is outside the collector.
// A compressed message keeps the columns of its decode until something needs its values subset
// after subset: dump shows such a message column by column, and laying out the values of a
// satellite message costs as much as reading them.
struct DecodedMessageObject {
  PyObject_HEAD
  PyObject* message;  // a BufrMessage
  PyObject* tables;   // a TableSet
  DecodedValues values;
  ColumnStore columns;
  bool columns_pending;  // `values` lacks the columns' values and its subset ends
};

DecodedMessageObject* as_decoded(PyObject* self) {
  return reinterpret_cast<DecodedMessageObject*>(self);
}

// The values of `decoded`, subset after subset, laid out from its columns on first use. Called
// with the GIL held, which keeps two threads from laying them out at once.
const DecodedValues& laid_out_values(DecodedMessageObject* decoded) {
  if (decoded->columns_pending) {
    lay_out_decoded_columns(decoded->columns, decoded->values);
    decoded->columns = ColumnStore{};
    decoded->columns_pending = false;
  }
  return decoded->values;
}

std::size_t value_count_of(const DecodedMessageObject* decoded) {
  const std::size_t laid_out = decoded->values.values.size();
  if (!decoded->columns_pending) return laid_out;
  return laid_out + decoded->columns.columns.size() * decoded->columns.subsets;
}

TableSetObject& tables_object(DecodedMessageObject* self) {
  return *reinterpret_cast<TableSetObject*>(self->tables);
}

void decoded_message_dealloc(PyObject* self) {
  DecodedMessageObject* decoded = as_decoded(self);
  std::destroy_at(&decoded->values);
  std::destroy_at(&decoded->columns);
  Py_XDECREF(decoded->message);
  Py_XDECREF(decoded->tables);
  Py_TYPE(self)->tp_free(self);
}

PyObject* decoded_message_values(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    DecodedMessageObject* decoded = as_decoded(self);
    return wrap_decoded_values(laid_out_values(decoded), memo_of(tables_object(decoded)));
  });
}

PyObject* decoded_message_subset_lengths(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return subset_lengths_of(laid_out_values(as_decoded(self)).subset_ends);
  });
}

PyObject* decoded_message_records(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"record"};
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "records", names, 1, &object)) return nullptr;
    PyTypeObject* record = nullptr;
    if (!convert_record_type(object, record)) return nullptr;
    DecodedMessageObject* decoded = as_decoded(self);
    const DecodedValues& values = laid_out_values(decoded);
    RecordParts parts(tables_object(decoded).tables);
    const auto& ends = values.subset_ends;
    PyRef subsets = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
    if (!subsets) return nullptr;
    std::size_t start = 0;
    for (std::size_t s = 0; s < ends.size(); ++s) {
      const std::size_t end = ends[s];
      PyRef rows = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(end - start)));
      if (!rows) return nullptr;
      for (std::size_t i = start; i < end; ++i) {
        PyObject* row = make_record(record, parts, values, values.values[i]);
        if (row == nullptr) return nullptr;
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i - start), row);
      }
      PyList_SET_ITEM(subsets.get(), static_cast<Py_ssize_t>(s), rows.release());
      start = end;
    }
    return subsets.release();
  });
}

// The decode as six flat lists: the number of values of each subset, then the descriptors,
// names, units, values and meanings of every value in order. Repeated names stay one object.
PyObject* decoded_message_columns(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    DecodedMessageObject* decoded = as_decoded(self);
    const DecodedValues& values = laid_out_values(decoded);
    PyRef lengths = PyRef::steal(subset_lengths_of(values.subset_ends));
    if (!lengths) return nullptr;
    const auto count = static_cast<Py_ssize_t>(values.values.size());
    PyRef lists[5];
    for (PyRef& list : lists) {
      list = PyRef::steal(PyList_New(count));
      if (!list) return nullptr;
    }
    RecordParts parts(tables_object(decoded).tables);
    for (Py_ssize_t i = 0; i < count; ++i) {
      RecordFields fields;
      if (!record_fields(parts, values, values.values[static_cast<std::size_t>(i)], fields))
        return nullptr;
      PyList_SET_ITEM(lists[0].get(), i, fields.descriptor.release());
      PyList_SET_ITEM(lists[1].get(), i, fields.name.release());
      PyList_SET_ITEM(lists[2].get(), i, fields.unit.release());
      PyList_SET_ITEM(lists[3].get(), i, fields.value.release());
      PyList_SET_ITEM(lists[4].get(), i, fields.meaning.release());
    }
    return PyTuple_Pack(6, lengths.get(), lists[0].get(), lists[1].get(), lists[2].get(),
                        lists[3].get(), lists[4].get());
  });
}

PyObject* decoded_message_table(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"index", "offset", "details"};
    PyObject* objects[3] = {nullptr, nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "table", names, 3, objects)) return nullptr;
    std::uint32_t index = 0;
    std::uint64_t offset = 0;
    if (!convert_u32(objects[0], "index", index)) return nullptr;
    if (!convert_u64(objects[1], "offset", offset)) return nullptr;
    if (index > INT32_MAX || offset > INT64_MAX) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return nullptr;
    }
    const int details = PyObject_IsTrue(objects[2]);
    if (details < 0) return nullptr;
    DecodedMessageObject* decoded = as_decoded(self);
    const DecodedValues& values = laid_out_values(decoded);
    ValueTableBuilder builder(values.values.size(), details != 0);
    builder.begin_message(static_cast<std::int32_t>(index), static_cast<std::int64_t>(offset),
                          tables_object(decoded).tables);
    builder.append(values);
    return wrap_value_stream(builder.finish(), details != 0);
  });
}

PyObject* decoded_message_get_message(PyObject* self, void*) {
  return Py_NewRef(as_decoded(self)->message);
}

PyObject* decoded_message_get_tables(PyObject* self, void*) {
  return Py_NewRef(as_decoded(self)->tables);
}

PyObject* decoded_message_get_value_count(PyObject* self, void*) {
  return PyLong_FromSize_t(value_count_of(as_decoded(self)));
}

PyMethodDef decoded_message_methods[] = {
    {"values", decoded_message_values, METH_NOARGS, "values($self)\n--\n\n"},
    {"subset_lengths", decoded_message_subset_lengths, METH_NOARGS,
     "subset_lengths($self)\n--\n\n"},
    {"records", as_method(decoded_message_records), METH_VARARGS | METH_KEYWORDS,
     "records($self, record)\n--\n\n"},
    {"columns", decoded_message_columns, METH_NOARGS, "columns($self)\n--\n\n"},
    {"table", as_method(decoded_message_table), METH_VARARGS | METH_KEYWORDS,
     "table($self, index, offset, details)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decoded_message_getset[] = {
    {"message", decoded_message_get_message, nullptr, nullptr, nullptr},
    {"tables", decoded_message_get_tables, nullptr, nullptr, nullptr},
    {"value_count", decoded_message_get_value_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// _ValueStream: value chunks waiting for Arrow, handed over once through the stream capsule.

struct ValueStreamObject {
  PyObject_HEAD
  std::vector<ValueChunk> chunks;
  std::size_t rows;
  bool details;
  bool handed_out;
  // Selections reading the chunks with the GIL released: until they end, the chunks stay.
  int selecting;
};

ValueStreamObject* as_stream(PyObject* self) {
  return reinterpret_cast<ValueStreamObject*>(self);
}

void value_stream_dealloc(PyObject* self) {
  std::destroy_at(&as_stream(self)->chunks);
  Py_TYPE(self)->tp_free(self);
}

constexpr const char* kStreamCapsule = "arrow_array_stream";

void release_stream_capsule(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  // A consumer that imported the stream moved it out and left `release` null.
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// The Arrow PyCapsule protocol: pyarrow.table(obj) and RecordBatchReader.from_stream(obj) call
// this. A requested schema is not honoured (the protocol lets a producer ignore it).
PyObject* value_stream_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("requested_schema"), nullptr};
    PyObject* requested = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", keywords, &requested)) {
      return nullptr;
    }
    ValueStreamObject* stream = as_stream(self);
    if (stream->handed_out) {
      PyErr_SetString(PyExc_ValueError, "the values were already handed to Arrow");
      return nullptr;
    }
    if (stream->selecting > 0) {
      PyErr_SetString(PyExc_ValueError, "the values are being selected in another thread");
      return nullptr;
    }
    auto out = std::make_unique<ArrowArrayStream>();
    export_value_stream(std::move(stream->chunks), stream->details, out.get());
    stream->chunks.clear();
    stream->handed_out = true;
    PyObject* capsule = PyCapsule_New(out.get(), kStreamCapsule, release_stream_capsule);
    if (capsule == nullptr) {
      out->release(out.get());
      return nullptr;
    }
    out.release();
    return capsule;
  });
}

// The descriptor codes of the values waiting, ascending, as a list of int.
PyObject* value_stream_descriptors(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const std::vector<std::uint32_t> codes = present_descriptors(as_stream(self)->chunks);
    return int_list(codes);
  });
}

// A selection key as (codes, rank, integral): a sequence of descriptor codes, the occurrence
// taken (0: every one) and whether the element's scale is 0.
bool convert_selected(PyObject* item, SelectedElement& out) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
    return raise_cast_error(item, "elements", "tuple of (codes, rank, integral)");
  }
  if (!convert_codes(PyTuple_GET_ITEM(item, 0), "elements", out.codes)) return false;
  const long rank = PyLong_AsLong(PyTuple_GET_ITEM(item, 1));
  if (rank == -1 && PyErr_Occurred()) return false;
  if (rank < 0 || rank > INT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "an occurrence rank is 0 (every one) or from 1");
    return false;
  }
  out.rank = static_cast<std::int32_t>(rank);
  const int integral = PyObject_IsTrue(PyTuple_GET_ITEM(item, 2));
  if (integral < 0) return false;
  out.integral = integral != 0;
  return true;
}

template <typename T>
PyObject* bytes_of(const std::vector<T>& items) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items.data()),
                                   static_cast<Py_ssize_t>(items.size() * sizeof(T)));
}

// (kind, null_count, validity or None, data, text offsets or None, present) of one column.
PyObject* selected_column_tuple(const SelectedColumn& column) {
  PyRef valid =
      column.valid.empty() ? PyRef::borrow(Py_None) : PyRef::steal(bytes_of(column.valid));
  PyRef data;
  PyRef offsets = PyRef::borrow(Py_None);
  if (column.kind == SelectedKind::Text) {
    data = PyRef::steal(PyBytes_FromStringAndSize(
        column.text_data.data(), static_cast<Py_ssize_t>(column.text_data.size())));
    offsets = PyRef::steal(bytes_of(column.text_offsets));
  } else if (column.kind == SelectedKind::Integer) {
    data = PyRef::steal(bytes_of(column.integers));
  } else {
    data = PyRef::steal(bytes_of(column.numbers));
  }
  PyRef present = PyRef::steal(bytes_of(column.present));
  if (!valid || !data || !offsets || !present) return nullptr;
  const char* kind = column.kind == SelectedKind::Text      ? "text"
                     : column.kind == SelectedKind::Integer ? "integer"
                                                            : "number";
  return Py_BuildValue("(sLOOOO)", kind, static_cast<long long>(column.null_count), valid.get(),
                       data.get(), offsets.get(), present.get());
}

// The values of `elements` in pdbufr's rows: (rows, message of each row as int32 octets,
// [column tuple per element]). The values stay for Arrow afterwards.
PyObject* value_stream_select(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"elements"};
    PyObject* objects[1] = {nullptr};
    if (!parse_arguments(args, kwargs, "select", names, 1, objects)) return nullptr;
    ValueStreamObject* stream = as_stream(self);
    if (stream->handed_out) {
      PyErr_SetString(PyExc_ValueError, "the values were already handed to Arrow");
      return nullptr;
    }
    PyRef items = PyRef::steal(PySequence_Fast(objects[0], "argument 'elements': a sequence"));
    if (!items) return nullptr;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    std::vector<SelectedElement> elements(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!convert_selected(PySequence_Fast_GET_ITEM(items.get(), i),
                            elements[static_cast<std::size_t>(i)])) {
        return nullptr;
      }
    }
    // The chunks are only read meanwhile: other threads may select too, but cannot hand them
    // to Arrow until every selection is done. The count changes with the GIL held.
    struct Selecting {
      ValueStreamObject* stream;
      explicit Selecting(ValueStreamObject* s) : stream(s) { ++stream->selecting; }
      Selecting(const Selecting&) = delete;
      Selecting& operator=(const Selecting&) = delete;
      ~Selecting() { --stream->selecting; }
    } selecting(stream);
    const SelectedRows selected =
        without_gil([&] { return select_rows(stream->chunks, elements); });
    PyRef columns = PyRef::steal(PyList_New(size));
    if (!columns) return nullptr;
    for (std::size_t i = 0; i < selected.columns.size(); ++i) {
      PyObject* column = selected_column_tuple(selected.columns[i]);
      if (column == nullptr) return nullptr;
      PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), column);
    }
    PyRef message = PyRef::steal(bytes_of(selected.message));
    if (!message) return nullptr;
    return Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(selected.rows), message.get(),
                         columns.get());
  });
}

PyObject* value_stream_get_rows(PyObject* self, void*) {
  return PyLong_FromSize_t(as_stream(self)->rows);
}

PyMethodDef value_stream_methods[] = {
    {"descriptors", value_stream_descriptors, METH_NOARGS, "descriptors($self)\n--\n\n"},
    {"select", as_method(value_stream_select), METH_VARARGS | METH_KEYWORDS,
     "select($self, elements)\n--\n\n"},
    {"__arrow_c_stream__", as_method(value_stream_arrow_c_stream), METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef value_stream_getset[] = {
    {"rows", value_stream_get_rows, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Reading a whole buffer into columns.

// Rows per chunk: large enough that a table of millions of rows has few batches, small enough
// that the last, partly filled chunk commits little (only written pages count).
constexpr std::size_t kChunkRows = std::size_t{1} << 17;

// The section 1 numbers that choose a message's tables in a definitions tree, packed; centre
// and sub-centre count only with local tables (as the package's table cache keys them).
std::uint64_t table_key(const BufrMessage& message) {
  std::uint64_t key = (std::uint64_t{message.master_table_number} << 48) |
                      (std::uint64_t{message.master_tables_version_number} << 40);
  if (message.local_tables_version_number != 0) {
    key |= (std::uint64_t{message.originating_centre} << 24) |
           (std::uint64_t{message.originating_subcentre} << 8) |
           message.local_tables_version_number;
  }
  return key;
}

// What the caller's chooser said for one message's table numbers and unexpanded descriptors:
// a TableSet object, or the text of its ValueError, given again for every message with the
// same numbers and descriptors. The descriptors count because the package's table cache fills
// a descriptor that the declared master version lacks from newer versions, so two templates
// under the same numbers can get different table sets.
struct TableChoice {
  std::uint64_t numbers = 0;
  std::vector<std::uint32_t> descriptors;
  PyRef tables;
  std::string error;
};

class TableChoices {
 public:
  // The choice for `message`, and whether it was just made (and is still to be asked for).
  // The pointer is valid until the next call.
  std::pair<TableChoice*, bool> find_or_add(const BufrMessage& message) {
    const std::uint64_t numbers = table_key(message);
    const std::span<const std::uint32_t> descriptors(message.unexpanded_descriptors);
    // Messages of one template usually come in runs.
    if (last_ != nullptr && last_->numbers == numbers &&
        std::ranges::equal(last_->descriptors, descriptors)) {
      return {last_, false};
    }
    std::uint64_t hash = numbers * 0x9E3779B97F4A7C15u;
    for (const std::uint32_t code : descriptors) hash = (hash ^ code) * 0x100000001B3u;
    std::vector<TableChoice>& bucket = by_hash_[hash];
    for (TableChoice& choice : bucket) {
      if (choice.numbers == numbers && std::ranges::equal(choice.descriptors, descriptors)) {
        last_ = &choice;
        return {last_, false};
      }
    }
    bucket.push_back(
        TableChoice{.numbers = numbers, .descriptors = {descriptors.begin(), descriptors.end()}});
    last_ = &bucket.back();
    return {last_, true};
  }

 private:
  std::unordered_map<std::uint64_t, std::vector<TableChoice>> by_hash_;
  TableChoice* last_ = nullptr;
};

// The ValueError set by the chooser as its text; false (the error left set) for any other
// exception, which the read does not turn into a message failure.
bool take_value_error(std::string& text) {
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef shown = PyRef::steal(PyObject_Str(owned_value.get()));
  if (!shown) return false;
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(shown.get(), &length);
  if (utf8 == nullptr) return false;
  text.assign(utf8, static_cast<std::size_t>(length));
  return true;
}

PyObject* module_read_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data", "tables_for", "stop_at_failure", "rows"};
    PyObject* objects[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_read_table", names, 4, objects)) return nullptr;
    BufferView buffer;
    if (!buffer.open(objects[0], "data")) return nullptr;
    const OctetView data = buffer.octets();
    PyObject* tables_for = objects[1];
    if (!PyCallable_Check(tables_for)) {
      raise_cast_error(tables_for, "tables_for", "callable");
      return nullptr;
    }
    const int stop = PyObject_IsTrue(objects[2]);
    if (stop < 0) return nullptr;
    // `rows`: True or False for every value with or without the detail columns, or the codes
    // of the only descriptors whose values are wanted (without details).
    const bool details = objects[3] == Py_True;
    std::vector<std::uint32_t> kept;
    const bool keeping = !PyBool_Check(objects[3]);
    if (keeping && !convert_codes(objects[3], "rows", kept)) return nullptr;

    // Asks the caller's chooser for the tables of numbers not seen before; false with an
    // exception set for anything but its ValueError. Needs the GIL.
    auto ask = [&](const BufrMessage& message, TableChoice& choice) -> bool {
      PyRef wrapped = PyRef::steal(wrap_bufr_message(message));
      if (!wrapped) return false;
      PyRef chosen = PyRef::steal(PyObject_CallOneArg(tables_for, wrapped.get()));
      if (!chosen) return take_value_error(choice.error);
      if (!PyObject_TypeCheck(chosen.get(), &table_set_type)) {
        raise_cast_error(chosen.get(), "tables_for()", "TableSet");
        return false;
      }
      choice.tables = std::move(chosen);
      return true;
    };

    // The builder and the decode's buffers are freed with the GIL released (see below).
    auto builder = std::make_unique<ValueTableBuilder>(kChunkRows, details);
    if (keeping) builder->keep_only(kept);
    TableChoices choices;
    std::vector<SourceFailure> failures;
    auto scratch = std::make_unique<DecodeScratch>();
    // The scan, the parses and the decodes read only the exported octets and the table sets
    // that `choices` keeps alive, so the GIL is taken back only to ask the chooser; a read the
    // chooser aborts ends with the GIL held and its exception set.
    GilRelease released;
    auto choose = [&](const BufrMessage& message) -> std::optional<ChosenTables> {
      auto [choice, unseen] = choices.find_or_add(message);
      if (unseen) {
        released.acquire();
        if (!ask(message, *choice)) return std::nullopt;
        released.release();
      }
      if (!choice->tables) return ChosenTables{.reason = choice->error};
      return ChosenTables{.tables =
                              &reinterpret_cast<TableSetObject*>(choice->tables.get())->tables};
    };
    const SourceRead read = read_source_rows(data, stop != 0, choose, *scratch, *builder, failures);
    if (read.end == SourceEnd::ChooserAbort) return nullptr;
    if (read.end == SourceEnd::TooMany) {
      released.acquire();
      PyErr_SetString(PyExc_OverflowError, "more than 2147483647 messages in one source");
      return nullptr;
    }
    // Closing the chunks and freeing what the decode grew (megabytes for a large message)
    // need no Python, so other threads keep the GIL meanwhile.
    const std::size_t rows = builder->rows();
    std::vector<ValueChunk> chunks = builder->finish();
    builder.reset();
    scratch.reset();
    released.acquire();
    decode_count += read.decodes;
    PyRef reported = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(failures.size())));
    if (!reported) return nullptr;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      const SourceFailure& failure = failures[i];
      PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
          failure.reason.data(), static_cast<Py_ssize_t>(failure.reason.size()), "replace"));
      if (!text) return nullptr;
      PyObject* item = Py_BuildValue("(nLO)", static_cast<Py_ssize_t>(failure.marker),
                                     static_cast<long long>(failure.index), text.get());
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(reported.get(), static_cast<Py_ssize_t>(i), item);
    }
    PyRef stream = PyRef::steal(wrap_value_stream(std::move(chunks), details));
    if (!stream) return nullptr;
    as_stream(stream.get())->rows = rows;
    return PyTuple_Pack(2, stream.get(), reported.get());
  });
}

// A field that cannot hold a reference to anything: a record made only of these can never
// be part of a cycle.
bool is_atomic(PyObject* object) {
  return object == Py_None || PyLong_CheckExact(object) || PyUnicode_CheckExact(object) ||
         PyFloat_CheckExact(object);
}

// Records again from columns (a FrozenMessage that crossed a process or a pickle): `columns`
// is (lengths, descriptors, names, units, values, meanings), all lists; the result is one
// list of `record` tuples per subset, the fields taken from the five lists in order.
PyObject* module_group_records(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"record", "columns"};
    static const char* const column_names[] = {"lengths", "descriptors", "names",
                                               "units",   "values",      "meanings"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_group_records", names, 2, objects)) return nullptr;
    PyTypeObject* record = nullptr;
    if (!convert_record_type(objects[0], record)) return nullptr;
    if (!PyTuple_Check(objects[1]) || PyTuple_GET_SIZE(objects[1]) != 6) {
      raise_cast_error(objects[1], "columns", "tuple of six lists");
      return nullptr;
    }
    // Tuples of the lists' items: whatever runs while records are allocated (a collection, a
    // finalizer) cannot change what is being read.
    PyRef columns[6];
    for (Py_ssize_t i = 0; i < 6; ++i) {
      PyObject* list = PyTuple_GET_ITEM(objects[1], i);
      if (!PyList_CheckExact(list)) {
        raise_cast_error(list, column_names[i], "list");
        return nullptr;
      }
      columns[i] = PyRef::steal(PyList_AsTuple(list));
      if (!columns[i]) return nullptr;
    }
    PyObject* lengths = columns[0].get();
    const Py_ssize_t count = PyTuple_GET_SIZE(columns[1].get());
    for (int i = 2; i < 6; ++i) {
      if (PyTuple_GET_SIZE(columns[i].get()) != count) {
        PyErr_Format(PyExc_ValueError, "columns differ in length: %zd descriptors, %zd %s", count,
                     PyTuple_GET_SIZE(columns[i].get()), column_names[i]);
        return nullptr;
      }
    }
    const Py_ssize_t subsets = PyTuple_GET_SIZE(lengths);
    PyRef grouped = PyRef::steal(PyList_New(subsets));
    if (!grouped) return nullptr;
    Py_ssize_t next = 0;
    for (Py_ssize_t s = 0; s < subsets; ++s) {
      const Py_ssize_t length = PyLong_AsSsize_t(PyTuple_GET_ITEM(lengths, s));
      if (length == -1 && PyErr_Occurred()) return nullptr;
      if (length < 0 || length > count - next) {
        PyErr_SetString(PyExc_ValueError, "subset lengths do not add up to the columns");
        return nullptr;
      }
      PyRef rows = PyRef::steal(PyList_New(length));
      if (!rows) return nullptr;
      for (Py_ssize_t i = 0; i < length; ++i, ++next) {
        PyObject* tuple = record->tp_alloc(record, 5);
        if (tuple == nullptr) return nullptr;
        bool atomic = true;
        for (Py_ssize_t f = 0; f < 5; ++f) {
          PyObject* field = PyTuple_GET_ITEM(columns[1 + f].get(), next);
          atomic = atomic && is_atomic(field);
          PyTuple_SET_ITEM(tuple, f, Py_NewRef(field));
        }
        if (atomic) PyObject_GC_UnTrack(tuple);
        PyList_SET_ITEM(rows.get(), i, tuple);
      }
      PyList_SET_ITEM(grouped.get(), s, rows.release());
    }
    if (next != count) {
      PyErr_SetString(PyExc_ValueError, "subset lengths do not add up to the columns");
      return nullptr;
    }
    return grouped.release();
  });
}

// One table of many decoded messages: `parts` is a list of (decoded message, index, offset),
// appended in order into the same chunks, so that a table of thousands of small messages is not
// thousands of small tables.
PyObject* module_join_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"parts", "details"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_join_tables", names, 2, objects)) return nullptr;
    PyObject* object = objects[0];
    const int details = PyObject_IsTrue(objects[1]);
    if (details < 0) return nullptr;
    if (!PyList_CheckExact(object)) {
      raise_cast_error(object, "parts", "list");
      return nullptr;
    }
    // A tuple of the items keeps every decoded message (and its tables) alive for the call.
    PyRef parts = PyRef::steal(PyList_AsTuple(object));
    if (!parts) return nullptr;
    ValueTableBuilder builder(kChunkRows, details != 0);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.get()); ++i) {
      PyObject* part = PyTuple_GET_ITEM(parts.get(), i);
      if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 3) {
        raise_cast_error(part, "parts", "list of (decoded message, index, offset)");
        return nullptr;
      }
      PyObject* decoded = PyTuple_GET_ITEM(part, 0);
      if (!convert_instance(decoded, "parts", &decoded_message_type)) return nullptr;
      std::uint32_t index = 0;
      std::uint64_t offset = 0;
      if (!convert_u32(PyTuple_GET_ITEM(part, 1), "index", index)) return nullptr;
      if (!convert_u64(PyTuple_GET_ITEM(part, 2), "offset", offset)) return nullptr;
      if (index > INT32_MAX || offset > INT64_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return nullptr;
      }
      DecodedMessageObject* message = as_decoded(decoded);
      builder.begin_message(static_cast<std::int32_t>(index), static_cast<std::int64_t>(offset),
                            tables_object(message).tables);
      builder.append(laid_out_values(message));
    }
    return wrap_value_stream(builder.finish(), details != 0);
  });
}

// The sink of a dump: each slice of text goes to Python's `write` as bytes, with the GIL taken
// back for the call; an exception it raises stops the dump and stays set.
struct DumpWriter {
  PyObject* write = nullptr;
  GilRelease* released = nullptr;
};

bool write_dump_slice(void* context, std::string_view text) {
  auto* writer = static_cast<DumpWriter*>(context);
  writer->released->acquire();
  bool written = false;
  {
    PyRef octets =
        PyRef::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (octets)
      written = static_cast<bool>(PyRef::steal(PyObject_CallOneArg(writer->write, octets.get())));
  }
  if (written) writer->released->release();
  return written;
}

// The layouts of _dump_text by name: "text" (a compressed message one line per element),
// "text-per-subset", "json" (values grouped by subset) and "json-columns".
bool convert_dump_layout(PyObject* object, DumpOptions& out) {
  std::string name;
  if (!convert_str(object, "layout", name)) return false;
  if (name == "text" || name == "text-per-subset") {
    out = {.format = DumpFormat::Text, .per_subset = name == "text-per-subset"};
  } else if (name == "json" || name == "json-columns") {
    out = {.format = DumpFormat::Json, .json_columns = name == "json-columns"};
  } else {
    PyErr_Format(PyExc_ValueError,
                 "argument 'layout': expected 'text', 'text-per-subset', 'json' or "
                 "'json-columns', not %R",
                 object);
    return false;
  }
  return true;
}

// _dump_text(parts, layout, write, slice_lines): the text of `quorvel dump` for `parts`, a list
// of (decoded message, head as bytes, subset shown or 0 for every one), handed to write(bytes)
// every `slice_lines` lines, formatted with the GIL released.
PyObject* module_dump_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"parts", "layout", "write", "slice_lines"};
    PyObject* objects[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_dump_text", names, 4, objects)) return nullptr;
    if (!PyList_CheckExact(objects[0])) {
      raise_cast_error(objects[0], "parts", "list");
      return nullptr;
    }
    DumpOptions options;
    if (!convert_dump_layout(objects[1], options)) return nullptr;
    if (!PyCallable_Check(objects[2])) {
      raise_cast_error(objects[2], "write", "callable");
      return nullptr;
    }
    std::uint64_t slice_lines = 0;
    if (!convert_u64(objects[3], "slice_lines", slice_lines)) return nullptr;
    // A tuple of the items keeps every decoded message, its tables and its head alive for the
    // call, whatever `write` does to the list.
    PyRef parts = PyRef::steal(PyList_AsTuple(objects[0]));
    if (!parts) return nullptr;
    std::vector<DumpedMessage> messages;
    messages.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(parts.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.get()); ++i) {
      PyObject* part = PyTuple_GET_ITEM(parts.get(), i);
      if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 3) {
        raise_cast_error(part, "parts", "list of (decoded message, head, subset)");
        return nullptr;
      }
      PyObject* decoded = PyTuple_GET_ITEM(part, 0);
      if (!convert_instance(decoded, "parts", &decoded_message_type)) return nullptr;
      std::span<const std::uint8_t> head;
      if (!convert_bytes(PyTuple_GET_ITEM(part, 1), "head", head)) return nullptr;
      std::uint32_t subset = 0;
      if (!convert_u32(PyTuple_GET_ITEM(part, 2), "subset", subset)) return nullptr;
      DecodedMessageObject* message = as_decoded(decoded);
      // A compressed message of several subsets shown whole, one line per element, is read
      // straight from its columns.
      const bool by_column = message->columns_pending && message->columns.subsets > 1 &&
                             subset == 0 && options.format == DumpFormat::Text &&
                             !options.per_subset;
      const DecodedValues& values = by_column ? message->values : laid_out_values(message);
      const std::size_t subsets = by_column ? message->columns.subsets : values.subset_ends.size();
      if (subset > subsets) {
        PyErr_Format(PyExc_ValueError, "subset %u of a message of %zu subsets", subset, subsets);
        return nullptr;
      }
      messages.push_back(
          {.values = &values,
           .columns = by_column ? &message->columns : nullptr,
           .tables = &tables_object(message).tables,
           .compressed = bufr_message_record(message->message).compressed_data,
           .head = std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
           .subset = subset});
    }
    GilRelease released;
    DumpWriter writer{.write = objects[2], .released = &released};
    const DumpSink sink{
        .context = &writer,
        .write = write_dump_slice,
        .slice_lines = static_cast<std::size_t>(std::max<std::uint64_t>(slice_lines, 1))};
    const bool done = write_dump(messages, options, sink);
    released.acquire();
    if (!done) return nullptr;
    Py_RETURN_NONE;
  });
}

// _dump_numbers(values, whole, json): the texts dump writes for `values`, the native float64
// octets of numbers, as a list of str: how tests compare the core's layout of numbers with
// Python's repr over many numbers at once.
PyObject* module_dump_numbers(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"values", "whole", "json"};
    PyObject* objects[3] = {nullptr, nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_dump_numbers", names, 3, objects)) return nullptr;
    BufferView buffer;
    if (!buffer.open(objects[0], "values")) return nullptr;
    const int whole = PyObject_IsTrue(objects[1]);
    const int json = PyObject_IsTrue(objects[2]);
    if (whole < 0 || json < 0) return nullptr;
    const std::span<const std::uint8_t> octets = buffer.octets();
    if (octets.size() % sizeof(double) != 0) {
      PyErr_SetString(PyExc_ValueError, "argument 'values': not a whole number of float64");
      return nullptr;
    }
    const std::size_t count = octets.size() / sizeof(double);
    PyRef texts = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!texts) return nullptr;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      double value = 0.0;
      std::memcpy(&value, octets.data() + i * sizeof(double), sizeof(double));
      text.clear();
      append_number_text(text, value, whole != 0, json != 0 ? DumpFormat::Json : DumpFormat::Text);
      PyObject* item =
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), item);
    }
    return texts.release();
  });
}

PyObject* module_decode_count(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(decode_count);
}

}  // namespace

PyTypeObject decoded_message_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "_DecodedMessage",
    .tp_basicsize = sizeof(DecodedMessageObject),
    .tp_dealloc = decoded_message_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_methods = decoded_message_methods,
    .tp_getset = decoded_message_getset,
};

PyTypeObject value_stream_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "_ValueStream",
    .tp_basicsize = sizeof(ValueStreamObject),
    .tp_dealloc = value_stream_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_methods = value_stream_methods,
    .tp_getset = value_stream_getset,
};

PyObject* wrap_value_stream(std::vector<ValueChunk> chunks, bool details) {
  PyObject* self = value_stream_type.tp_alloc(&value_stream_type, 0);
  if (self == nullptr) return nullptr;
  ValueStreamObject* stream = as_stream(self);
  std::size_t rows = 0;
  for (const ValueChunk& chunk : chunks) rows += chunk.rows;
  std::construct_at(&stream->chunks, std::move(chunks));
  stream->rows = rows;
  stream->details = details;
  stream->handed_out = false;
  stream->selecting = 0;
  return self;
}

PyObject* module_decode_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"message", "data", "tables"};
    PyObject* objects[3] = {nullptr, nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_decode_message", names, 3, objects)) return nullptr;
    if (!convert_instance(objects[0], "message", &bufr_message_type)) return nullptr;
    BufferView buffer;
    if (!buffer.open(objects[1], "data")) return nullptr;
    const OctetView data = buffer.octets();
    if (!convert_instance(objects[2], "tables", &table_set_type)) return nullptr;
    const BufrMessage& message = bufr_message_record(objects[0]);
    if (message.section4_data_offset > data.size() ||
        message.section4_data_length > data.size() - message.section4_data_offset) {
      PyErr_SetString(PyExc_ValueError, "data do not hold the section 4 of the message");
      return nullptr;
    }
    // The message, the tables and the exported octets are held by the arguments for the call,
    // and none of them changes once made.
    const TableSet& tables = reinterpret_cast<TableSetObject*>(objects[2])->tables;
    ++decode_count;
    DecodeScratch scratch;
    auto decoded = without_gil([&] {
      return decode_keeping_columns(message, tables, section4_data(message, data), scratch);
    });
    if (!decoded) return raise_error(decoded.error());
    PyObject* self = decoded_message_type.tp_alloc(&decoded_message_type, 0);
    if (self == nullptr) return nullptr;
    DecodedMessageObject* object = as_decoded(self);
    object->message = Py_NewRef(objects[0]);
    object->tables = Py_NewRef(objects[2]);
    std::construct_at(&object->values, std::move(scratch.records));
    std::construct_at(&object->columns, std::move(scratch.columns));
    object->columns.output = nullptr;  // the scratch's records, which the walk wrote to
    object->columns_pending = message.compressed_data;
    return self;
  });
}

// The whole message `read` with the header keys changed and section 4 from
// section4(changed record); `original` (the message's octets, or null) gives what the record
// does not hold: local octets of section 1, section 2, reserved octets and section 4's length.
template <class Section4>
Result<std::vector<std::uint8_t>> write_around(const BufrMessage& read, const OctetView* original,
                                               std::span<const HeaderKeyValue> header_changes,
                                               Section4&& section4) {
  MessageExtras extras;
  if (original != nullptr) {
    auto parsed = parse_message(*original, Editions::TwoToFour);
    if (!parsed) return std::move(parsed).error();
    extras = extras_of(parsed.value(), *original);
  }
  BufrMessage message = read;
  if (auto set = set_header_keys(message, header_changes); !set) return set.error();
  auto data = section4(std::as_const(message));
  if (!data) return std::move(data).error();
  return write_message(message, extras, data.value());
}

// Section 4 of `message` from the values of a decode, with `changes` made to them, each value
// from its raw figure when `raw`, else from its number or text alone.
Result<std::vector<std::uint8_t>> write_decoded(const BufrMessage& message, const TableSet& tables,
                                                const DecodedValues& values, bool raw,
                                                std::span<const ValueChange> changes) {
  const auto write_data = message.compressed_data ? write_compressed : write_uncompressed;
  if (raw && changes.empty()) return write_data(message, tables, values);
  // A copy only when some value must change: a copy of a large message's values costs as much
  // as encoding them.
  DecodedValues changed = values;
  if (!raw) {
    for (DecodedValue& value : changed.values)
      value.flags = static_cast<std::uint8_t>(value.flags & ~kHasRaw);
  }
  if (auto applied = apply_value_changes(changed, changes); !applied) return applied.error();
  return write_data(message, tables, changed);
}

PyObject* bytes_of(std::span<const std::uint8_t> octets) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(octets.data()),
                                   static_cast<Py_ssize_t>(octets.size()));
}

// _write_message(decoded, original, raw, header, values): the message of a decode written anew,
// section 4 encoded from its values (from their raw figures when `raw` is true, else from their
// numbers and texts alone), compressed or not as the message is, and never copied. `original`
// (the octets decoded, or None) gives what the header record does not hold: local octets of
// section 1, section 2, reserved octets and section 4's length. `header` holds (key, int) pairs
// set as set_header_keys sets them, `values` (index, number, text or None) pairs applied as
// apply_value_changes applies them.
PyObject* module_write_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"decoded", "original", "raw", "header", "values"};
    PyObject* objects[5] = {};
    if (!parse_arguments(args, kwargs, "_write_message", names, 5, objects)) return nullptr;
    if (!convert_instance(objects[0], "decoded", &decoded_message_type)) return nullptr;
    BufferView buffer;
    const bool has_original = objects[1] != Py_None;
    if (has_original && !buffer.open(objects[1], "original")) return nullptr;
    const int raw = PyObject_IsTrue(objects[2]);
    if (raw < 0) return nullptr;
    std::vector<HeaderKeyValue> header_changes;
    if (!convert_header_changes(objects[3], "header", header_changes)) return nullptr;
    std::vector<ValueChange> value_changes;
    if (!convert_value_changes(objects[4], "values", value_changes)) return nullptr;
    DecodedMessageObject* decoded = as_decoded(objects[0]);
    const BufrMessage& read = bufr_message_record(decoded->message);
    const TableSet& tables = tables_object(decoded).tables;
    const DecodedValues& values = laid_out_values(decoded);
    const OctetView original = buffer.octets();
    // The decode, its tables and the exported octets are held by the arguments for the call, and
    // none of them changes once made.
    auto written = without_gil([&]() -> Result<std::vector<std::uint8_t>> {
      return write_around(read, has_original ? &original : nullptr, header_changes,
                          [&](const BufrMessage& message) {
                            return write_decoded(message, tables, values, raw != 0, value_changes);
                          });
    });
    if (!written) return raise_error(written.error());
    return bytes_of(written.value());
  });
}

// _rewrite_compressed(message, data, tables, header): a compressed message of more than one subset
// written anew straight from the columns of its decode, never laid out subset by subset, with the
// header keys changed; None where the columns do not hold the whole message (a single subset,
// 203YYY new reference values): _write_message writes those. `data` are the message's octets.
PyObject* module_rewrite_compressed(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"message", "data", "tables", "header"};
    PyObject* objects[4] = {};
    if (!parse_arguments(args, kwargs, "_rewrite_compressed", names, 4, objects)) return nullptr;
    if (!convert_instance(objects[0], "message", &bufr_message_type)) return nullptr;
    BufferView buffer;
    if (!buffer.open(objects[1], "data")) return nullptr;
    if (!convert_instance(objects[2], "tables", &table_set_type)) return nullptr;
    std::vector<HeaderKeyValue> header_changes;
    if (!convert_header_changes(objects[3], "header", header_changes)) return nullptr;
    const BufrMessage& read = bufr_message_record(objects[0]);
    const OctetView data = buffer.octets();
    if (!read.compressed_data || read.section4_data_offset > data.size() ||
        read.section4_data_length > data.size() - read.section4_data_offset) {
      PyErr_SetString(PyExc_ValueError, "data do not hold the section 4 of a compressed message");
      return nullptr;
    }
    const TableSet& tables = reinterpret_cast<TableSetObject*>(objects[2])->tables;
    bool whole = true;
    // The message, the tables and the exported octets are held by the arguments for the call,
    // and none of them changes once made.
    auto written = without_gil([&]() -> Result<std::vector<std::uint8_t>> {
      DecodedValues records;
      ColumnStore columns;
      if (auto decoded =
              read_compressed_columns(read, tables, section4_data(read, data), columns, records);
          !decoded)
        return std::move(decoded).error();
      whole = columns_hold_message(columns);
      if (!whole) return std::vector<std::uint8_t>{};
      return write_around(read, &data, header_changes, [&](const BufrMessage&) {
        return write_compressed_columns(columns, records);
      });
    });
    if (!written) return raise_error(written.error());
    if (!whole) Py_RETURN_NONE;
    return bytes_of(written.value());
  });
}

// Names and functions of the package's private entry points, added to the module by its init.
PyMethodDef private_methods[] = {
    {"_decode_message", as_method(module_decode_message), METH_VARARGS | METH_KEYWORDS,
     "_decode_message(message, data, tables)\n--\n\n"},
    {"_read_table", as_method(module_read_table), METH_VARARGS | METH_KEYWORDS,
     "_read_table(data, tables_for, stop_at_failure, rows)\n--\n\n"},
    {"_group_records", as_method(module_group_records), METH_VARARGS | METH_KEYWORDS,
     "_group_records(record, columns)\n--\n\n"},
    {"_join_tables", as_method(module_join_tables), METH_VARARGS | METH_KEYWORDS,
     "_join_tables(parts, details)\n--\n\n"},
    {"_write_message", as_method(module_write_message), METH_VARARGS | METH_KEYWORDS,
     "_write_message(decoded, original, raw, header, values)\n--\n\n"},
    {"_rewrite_compressed", as_method(module_rewrite_compressed), METH_VARARGS | METH_KEYWORDS,
     "_rewrite_compressed(message, data, tables, header)\n--\n\n"},
    {"_dump_text", as_method(module_dump_text), METH_VARARGS | METH_KEYWORDS,
     "_dump_text(parts, layout, write, slice_lines)\n--\n\n"},
    {"_dump_numbers", as_method(module_dump_numbers), METH_VARARGS | METH_KEYWORDS,
     "_dump_numbers(values, whole, json)\n--\n\n"},
    {"_decode_count", module_decode_count, METH_NOARGS, "_decode_count()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorvel::py

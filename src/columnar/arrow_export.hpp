// Value chunks handed to Arrow through its C data interface, without copying their buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "columnar/value_table.hpp"

// The structures of the Arrow C data and stream interfaces, as every producer declares them
// (the ABI is fixed; the guards let another declaration of the same ABI coexist).
extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
#endif  // ARROW_C_STREAM_INTERFACE
}

namespace quorvel {

// The table's columns, in order: message (int32), offset (int64), subset (int32), position
// (int32), descriptor (int32), name and unit (dictionary of int32 indices into strings), value
// (float64, null where missing and for character data), text (string, null where none) and
// meaning (dictionary, null where none). Offset, position, name and unit are the detail
// columns: without details a table has the other six, in the same order.
inline constexpr int kValueColumns = 10;
inline constexpr int kValueColumnsWithoutDetails = 6;

// Fills `out` with the schema of a record batch of value chunks, with or without the detail
// columns; `out` is released by its consumer. Only std::bad_alloc can escape, and then `out`
// is left untouched.
void export_value_schema(ArrowSchema* out, bool details);

// Fills `out` with a stream of one record batch per chunk of `chunks`, which it takes over:
// each batch owns its chunk's buffers (and frees them when Arrow releases the batch), and
// the stream frees the chunks it never handed out. `details` says whether the chunks hold the
// detail columns (as ValueChunk::details does), so that an empty stream has a schema too.
void export_value_stream(std::vector<ValueChunk> chunks, bool details, ArrowArrayStream* out);

}  // namespace quorvel

// The Python TableSet object, shared with the decode entry points that read it.
#pragma once

#include <Python.h>

#include "binding/decode_memo.hpp"
#include "tables/table_set.hpp"

namespace quorvel::py {

struct TableSetObject {
  PyObject_HEAD
  TableSet tables;
  // The kinds and str objects of the names and meanings that decodes with these tables handed
  // out, kept for the next decode: a stream of small messages would otherwise make the same
  // objects again for every message. Created by the first decode; the GIL guards it.
  DecodeMemo* memo;
};

// The memo of `self`, created when first asked for.
inline DecodeMemo& memo_of(TableSetObject& self) {
  if (self.memo == nullptr) self.memo = new DecodeMemo();
  return *self.memo;
}

// A new TableSet object that takes ownership of `tables`; nullptr with an exception set.
PyObject* wrap_table_set(TableSet tables);

}  // namespace quorvel::py

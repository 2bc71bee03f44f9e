// The Python TableSet object, shared with the decode entry points that read it.
#pragma once

#include <Python.h>

#include "tables/table_set.hpp"

namespace quorvel::py {

struct TableSetObject {
  PyObject_HEAD
  TableSet tables;
};

// A new TableSet object that takes ownership of `tables`; nullptr with an exception set.
PyObject* wrap_table_set(TableSet tables);

}  // namespace quorvel::py

/*
 * Defines a Python type, DecodedValue, that Python code cannot instantiate, and three module-level
 * decode functions that each raise NotImplementedError through one shared helper.
 */
#include <Python.h>

#include "lib/bindings.hpp"

namespace quorvel::py {

PyTypeObject decoded_value_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "DecodedValue",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
};

namespace {
// Sets the pending Python exception and returns null, which tells the interpreter that the calling
// function raised it.
PyObject* not_yet() {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  return nullptr;
}
}  // namespace

PyObject* module_decode_values(PyObject*, PyObject*, PyObject*) {
  return not_yet();
}
PyObject* module_decode_values_with_tables(PyObject*, PyObject*, PyObject*) {
  return not_yet();
}
PyObject* module_decode_values_with_definitions(PyObject*, PyObject*, PyObject*) {
  return not_yet();
}

}  // namespace quorvel::py

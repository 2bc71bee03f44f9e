#include <Python.h>

#include "lib/bindings.hpp"

namespace quorvel::py {

PyTypeObject bufr_message_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "BufrMessage",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
};

namespace {
PyObject* not_yet() {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  return nullptr;
}
}  // namespace

PyObject* module_parse_bytes(PyObject*, PyObject*, PyObject*) { return not_yet(); }
PyObject* module_parse_file(PyObject*, PyObject*, PyObject*) { return not_yet(); }
PyObject* module_parse_all_bytes(PyObject*, PyObject*, PyObject*) { return not_yet(); }
PyObject* module_parse_all_file(PyObject*, PyObject*, PyObject*) { return not_yet(); }

}  // namespace quorvel::py

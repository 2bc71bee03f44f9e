/*
 * Defines the Python type objects for element definitions, sequence definitions and table sets,
 * none of which Python code can instantiate directly.
 */
#include <Python.h>

#include "lib/bindings.hpp"
#include "tables/table_set_py.hpp"

namespace quorvel::py {

PyTypeObject element_definition_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "ElementDefinition",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
};

PyTypeObject sequence_definition_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "SequenceDefinition",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
};

// Sized to TableSetObject, so each instance carries its C++ TableSet inline after the Python
// object header.
PyTypeObject table_set_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "TableSet",
    .tp_basicsize = sizeof(TableSetObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
};

PyObject* module_expand_descriptors(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  return nullptr;
}

}  // namespace quorvel::py

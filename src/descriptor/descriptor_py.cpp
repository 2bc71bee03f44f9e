/*
 * A Python type named Descriptor whose instances hold only the object header and cannot be created
 * by calling it.
 */
#include <Python.h>

#include "lib/bindings.hpp"

namespace quorvel::py {

PyTypeObject descriptor_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "Descriptor",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
};

}  // namespace quorvel::py

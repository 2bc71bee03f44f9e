/*
 * Exposes a three-component descriptor to Python as a read-only type. Each object embeds an Fxy
 * record, filled once when the object is made: from f, x and y through descriptor_new, or from a
 * packed code through the static from_fxy. The getters read the components from that record, while
 * fxy and the repr rebuild the packed code with make_code on every access.
 */
#include <Python.h>

#include <string>

#include "base/fxy.hpp"
#include "base/text.hpp"
#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/guard.hpp"

namespace quorvel::py {

namespace {

// Embeds the three components; the code is computed on access.
struct DescriptorObject {
  PyObject_HEAD
  Fxy record;
};

const Fxy& descriptor_record(PyObject* self) {
  // self must be a Descriptor; the cast works because PyObject_HEAD leads the struct, so the
  // record sits at a fixed offset after it.
  return reinterpret_cast<DescriptorObject*>(self)->record;
}

std::uint32_t descriptor_code(const Fxy& fxy) {
  return make_code(fxy.f, fxy.x, fxy.y);
}

PyObject* new_descriptor(PyTypeObject* type, Fxy fxy) {
  // PyType_GenericAlloc zero-fills the object and runs no C++ constructor, so the record is only
  // assigned over that memory afterwards.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<DescriptorObject*>(object)->record = fxy;
  return object;
}

PyObject* descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"f", "x", "y"};
    PyObject* objects[3] = {};
    if (!parse_arguments(args, kwargs, "Descriptor", names, 3, objects)) return nullptr;
    Fxy fxy{};
    // The checks short-circuit in f, x, y order, so the error names only the first argument that
    // does not fit in 8 bits.
    if (!convert_u8(objects[0], "f", fxy.f) || !convert_u8(objects[1], "x", fxy.x) ||
        !convert_u8(objects[2], "y", fxy.y)) {
      return nullptr;
    }
    return new_descriptor(type, fxy);
  });
}

// Each component keeps its low 8 bits, so a code whose Y exceeds 255 does not round-trip.
PyObject* descriptor_from_fxy(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"code"};
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "from_fxy", names, 1, &object)) return nullptr;
    std::uint32_t code = 0;
    if (!convert_u32(object, "code", code)) return nullptr;
    // The object is always made with the base Descriptor type, whatever the call went through.
    return new_descriptor(&descriptor_type, split_code(code));
  });
}

PyObject* descriptor_get_f(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(descriptor_record(self).f);
}

PyObject* descriptor_get_x(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(descriptor_record(self).x);
}

PyObject* descriptor_get_y(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(descriptor_record(self).y);
}

PyObject* descriptor_get_fxy(PyObject* self, void*) {
  // Nothing is cached: each read of fxy packs the three stored components again.
  return PyLong_FromUnsignedLong(descriptor_code(descriptor_record(self)));
}

PyObject* descriptor_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    std::string text = "Descriptor(";
    // The repr shows the packed code, not the separate components.
    append_code(text, descriptor_code(descriptor_record(self)));
    text += ')';
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Every setter is null, so all four attributes are read-only.
PyGetSetDef descriptor_getset[] = {
    {"f", descriptor_get_f, nullptr, nullptr, nullptr},
    {"x", descriptor_get_x, nullptr, nullptr, nullptr},
    {"y", descriptor_get_y, nullptr, nullptr, nullptr},
    {"fxy", descriptor_get_fxy, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef descriptor_methods[] = {
    {"from_fxy", as_method(descriptor_from_fxy), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_fxy(code)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No tp_richcompare or tp_hash: equality and hashing are object identity.
PyTypeObject descriptor_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "Descriptor",
    .tp_basicsize = sizeof(DescriptorObject),
    .tp_repr = descriptor_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Descriptor(f, x, y)\n--\n\n",
    .tp_methods = descriptor_methods,
    .tp_getset = descriptor_getset,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = descriptor_new,
    .tp_free = PyObject_Del,
};

}  // namespace quorvel::py

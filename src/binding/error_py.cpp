#include <Python.h>

#include "base/bufr_error.hpp"
#include "binding/bindings.hpp"
#include "binding/py_ref.hpp"

namespace quorvel::py {

namespace {

// Texts may quote file content, so octets that are not UTF-8 are replaced, never refused.
PyObject* raise_text(PyObject* type, const std::string& text) {
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace

PyObject* raise_error(const BufrError& error) {
  return raise_text(PyExc_ValueError, display(error));
}

PyObject* raise_os_error(const BufrError& error) {
  // PyErr_SetObject with a str builds OSError(text): one argument, so errno and filename
  // stay None and no subclass is chosen by error number.
  return raise_text(PyExc_OSError, os_error_text(error));
}

}  // namespace quorvel::py

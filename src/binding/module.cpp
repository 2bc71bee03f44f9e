// The extension module: registration of the six classes and eight functions (and the
// package's private ones), once per process.
#include <Python.h>

#include <cstdint>

#include "binding/bindings.hpp"
#include "binding/decode_memo.hpp"
#include "binding/py_ref.hpp"

namespace quorvel::py {

bool add_type(PyObject* module, PyTypeObject* type) {
  if (PyType_Ready(type) < 0) return false;
  return PyModule_AddObjectRef(module, type->tp_name, reinterpret_cast<PyObject*>(type)) == 0;
}

namespace {

PyMethodDef module_methods[] = {
    {"parse_bytes", as_method(module_parse_bytes), METH_VARARGS | METH_KEYWORDS,
     "parse_bytes(data)\n--\n\n"},
    {"parse_file", as_method(module_parse_file), METH_VARARGS | METH_KEYWORDS,
     "parse_file(path)\n--\n\n"},
    {"parse_all_bytes", as_method(module_parse_all_bytes), METH_VARARGS | METH_KEYWORDS,
     "parse_all_bytes(data)\n--\n\n"},
    {"parse_all_file", as_method(module_parse_all_file), METH_VARARGS | METH_KEYWORDS,
     "parse_all_file(path)\n--\n\n"},
    {"expand_descriptors", as_method(module_expand_descriptors), METH_VARARGS | METH_KEYWORDS,
     "expand_descriptors(table_dir, descriptors)\n--\n\n"},
    {"decode_values", as_method(module_decode_values), METH_VARARGS | METH_KEYWORDS,
     "decode_values(data, table_dir)\n--\n\n"},
    {"decode_values_with_tables", as_method(module_decode_values_with_tables),
     METH_VARARGS | METH_KEYWORDS, "decode_values_with_tables(data, tables)\n--\n\n"},
    {"decode_values_with_definitions", as_method(module_decode_values_with_definitions),
     METH_VARARGS | METH_KEYWORDS,
     "decode_values_with_definitions(data, definitions_root)\n--\n\n"},
    {"_parse_message", as_method(module_parse_message), METH_VARARGS | METH_KEYWORDS,
     "_parse_message(data)\n--\n\n"},
    {"_set_header_keys", as_method(module_set_header_keys), METH_VARARGS | METH_KEYWORDS,
     "_set_header_keys(message, changes)\n--\n\n"},
    {"_scan_message", as_method(module_scan_message), METH_VARARGS | METH_KEYWORDS,
     "_scan_message(data, position)\n--\n\n"},
    {"_scan_ends", as_method(module_scan_ends), METH_VARARGS | METH_KEYWORDS,
     "_scan_ends(data)\n--\n\n"},
    {"_scan_headers", as_method(module_scan_headers), METH_VARARGS | METH_KEYWORDS,
     "_scan_headers(data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Single-phase initialisation with m_size 0: a second import in the same interpreter calls
// PyInit__quorvel again, and we hand back the module made the first time. The classes are
// static types, which cannot be shared safely with another interpreter, so that one is refused.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_quorvel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;
std::int64_t the_interpreter = -1;

PyObject* create_module() {
  PyRef module = PyRef::steal(PyModule_Create(&module_definition));
  if (!module) return nullptr;
  PyTypeObject* const types[] = {&bufr_message_type,        &decoded_value_type,
                                 &descriptor_type,          &element_definition_type,
                                 &sequence_definition_type, &table_set_type};
  for (PyTypeObject* type : types) {
    if (!add_type(module.get(), type)) return nullptr;
  }
  for (PyTypeObject* type : {&decoded_message_type, &value_stream_type}) {
    if (!add_type(module.get(), type)) return nullptr;
  }
  // Shared by decoded values, never handed out, so not in the module.
  if (PyType_Ready(&value_kind_type) < 0) return nullptr;
  if (PyModule_AddFunctions(module.get(), module_methods) < 0) return nullptr;
  if (PyModule_AddFunctions(module.get(), private_methods) < 0) return nullptr;
  if (PyModule_AddFunctions(module.get(), in_file_methods) < 0) return nullptr;
  if (PyModule_AddFunctions(module.get(), write_rows_methods) < 0) return nullptr;
  if (PyModule_AddFunctions(module.get(), validate_methods) < 0) return nullptr;
  // The one list of header fields, for the package's Header.
  PyRef fields = PyRef::steal(message_field_names());
  if (!fields || PyModule_AddObjectRef(module.get(), "_message_fields", fields.get()) < 0) {
    return nullptr;
  }
  return module.release();
}

}  // namespace

}  // namespace quorvel::py

PyMODINIT_FUNC PyInit__quorvel(void) {  // NOLINT(bugprone-reserved-identifier)
  using namespace quorvel::py;
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (the_module != nullptr) {
    if (interpreter != the_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "quorvel._quorvel can be imported in one interpreter per process only");
      return nullptr;
    }
    return Py_NewRef(the_module);
  }
  PyObject* module = create_module();
  if (module == nullptr) return nullptr;
  the_module = Py_NewRef(module);
  the_interpreter = interpreter;
  return module;
}

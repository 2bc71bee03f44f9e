// The validator's entry point: the findings of one message as tuples.
#include <Python.h>

#include <vector>

#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/gil.hpp"
#include "binding/guard.hpp"
#include "binding/py_ref.hpp"
#include "binding/table_set_py.hpp"
#include "codec/validate.hpp"

namespace quorvel::py {

namespace {

PyObject* finding_tuple(const Finding& finding) {
  PyRef subset = PyRef::steal(PyLong_FromUnsignedLong(finding.subset));
  PyRef level = PyRef::steal(
      PyUnicode_FromString(finding.level == FindingLevel::Error ? "error" : "warning"));
  PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(
      finding.key.data(), static_cast<Py_ssize_t>(finding.key.size()), "replace"));
  PyRef rule = PyRef::steal(PyUnicode_FromStringAndSize(
      finding.rule.data(), static_cast<Py_ssize_t>(finding.rule.size())));
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
      finding.text.data(), static_cast<Py_ssize_t>(finding.text.size()), "replace"));
  if (!subset || !level || !key || !rule || !text) return nullptr;
  return PyTuple_Pack(5, subset.get(), level.get(), key.get(), rule.get(), text.get());
}

// _validate_message(data, tables): the findings of the one message `data` holds, as tuples
// (subset, level, key, rule, text); with tables None, only those of its structure and header.
PyObject* module_validate_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data", "tables"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_validate_message", names, 2, objects)) return nullptr;
    BufferView buffer;
    if (!buffer.open(objects[0], "data")) return nullptr;
    const TableSet* tables = nullptr;
    if (objects[1] != Py_None) {
      if (!convert_instance(objects[1], "tables", &table_set_type)) return nullptr;
      tables = &reinterpret_cast<TableSetObject*>(objects[1])->tables;
    }
    // The octets and the tables are held by the arguments for the call and never change.
    const OctetView octets = buffer.octets();
    std::vector<Finding> findings = without_gil([&] {
      std::vector<Finding> found;
      const auto message = check_structure(octets, found);
      if (message && tables != nullptr) {
        DecodeScratch scratch;
        check_data(*message, octets, *tables, scratch, found);
      }
      return found;
    });
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < findings.size(); ++i) {
      PyObject* item = finding_tuple(findings[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

}  // namespace

PyMethodDef validate_methods[] = {
    {"_validate_message", as_method(module_validate_message), METH_VARARGS | METH_KEYWORDS,
     "_validate_message(data, tables)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorvel::py

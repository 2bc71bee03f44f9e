// quorvel._layout: where each subset's values end in a decoded message. The flat list of the
// decode entry points has no subset separators, and an uncompressed subset's length depends on
// its own replication factors, so the package asks the core walk for its subset boundaries
// here, without building a Python object per value.
#include <Python.h>

#include <cstdint>
#include <utility>

#include "data/walk.hpp"
#include "error/bufr_error.hpp"
#include "lib/args.hpp"
#include "lib/bindings.hpp"
#include "lib/guard.hpp"
#include "lib/py_ref.hpp"
#include "message/message.hpp"
#include "tables/table_set_py.hpp"

namespace quorvel::py {

namespace {

// quorvel._quorvel.TableSet. Its objects embed the record this module reads, from the same
// header; the reference is held for the life of the process, as the module's classes are.
PyTypeObject* table_set_class = nullptr;

PyObject* layout_subset_lengths(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data", "tables"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "subset_lengths", names, 2, objects))
      return nullptr;
    OctetView octets;
    if (!convert_bytes(objects[0], "data", octets))
      return nullptr;
    if (!convert_instance(objects[1], "tables", table_set_class))
      return nullptr;
    const TableSet& tables = reinterpret_cast<TableSetObject*>(objects[1])->tables;

    // The same steps as decode_values_with_tables, so that both fail alike on the same input.
    auto views = split_messages(octets);
    if (!views)
      return raise_error(views.error());
    if (views.value().empty())
      return raise_error(BufrError::missing_marker());
    const OctetView view = views.value().front();
    auto message = parse_message(view);
    if (!message)
      return raise_error(message.error());
    auto decoded =
        decode_uncompressed_values(message.value(), tables, section4_data(message.value(), view));
    if (!decoded)
      return raise_error(decoded.error());

    const auto& ends = decoded.value().subset_ends;
    PyRef lengths = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
    if (!lengths)
      return nullptr;
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      PyObject* length = PyLong_FromUnsignedLong(ends[i] - start);
      if (length == nullptr)
        return nullptr;
      PyList_SET_ITEM(lengths.get(), static_cast<Py_ssize_t>(i), length);
      start = ends[i];
    }
    return lengths.release();
  });
}

PyMethodDef layout_methods[] = {
    {"subset_lengths", as_method(layout_subset_lengths), METH_VARARGS | METH_KEYWORDS,
     "subset_lengths(data, tables)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef layout_definition = {
    PyModuleDef_HEAD_INIT, "_layout", "", 0, layout_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace quorvel::py

PyMODINIT_FUNC PyInit__layout(void) {  // NOLINT(bugprone-reserved-identifier)
  using namespace quorvel::py;
  if (table_set_class == nullptr) {
    PyRef core = PyRef::steal(PyImport_ImportModule("quorvel._quorvel"));
    if (!core)
      return nullptr;
    PyRef type = PyRef::steal(PyObject_GetAttrString(core.get(), "TableSet"));
    if (!type)
      return nullptr;
    if (!PyType_Check(type.get())) {
      PyErr_SetString(PyExc_ImportError, "quorvel._quorvel.TableSet is not a class");
      return nullptr;
    }
    table_set_class = reinterpret_cast<PyTypeObject*>(type.release());
  }
  return PyModule_Create(&layout_definition);
}

// The package's private functions for tables carried in a file: the table set of one data
// category 11 message, the check of its sequences, and the entries of such a set as tuples.
#include <Python.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/guard.hpp"
#include "binding/lists.hpp"
#include "binding/py_ref.hpp"
#include "binding/table_set_py.hpp"
#include "tables/in_file.hpp"

namespace quorvel::py {

namespace {

const TableSet& table_set_of(PyObject* object) {
  return reinterpret_cast<TableSetObject*>(object)->tables;
}

PyObject* to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A new tuple of the objects made by `parts`, each a new reference or nullptr on failure.
template <typename... Parts>
PyObject* tuple_of(Parts... parts) {
  PyRef items[] = {PyRef::steal(parts)...};
  for (const PyRef& item : items) {
    if (!item) return nullptr;
  }
  PyObject* tuple = PyTuple_New(sizeof...(Parts));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < sizeof...(Parts); ++i)
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i].release());
  return tuple;
}

// Appends the tuples that `make` builds for each of `keys`, in order, to a new list.
template <typename Make>
PyObject* list_of(const std::vector<std::uint32_t>& keys, Make make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    PyObject* item = make(keys[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

template <typename Map>
std::vector<std::uint32_t> sorted_keys(const Map& map) {
  std::vector<std::uint32_t> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// _in_file_tables(values): the table set of the entries that the values of one table message
// define; `values` is a sequence of (descriptor, text or None) pairs in data order.
// ValueError naming a malformed entry.
PyObject* module_in_file_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"values"};
    PyObject* objects[1] = {nullptr};
    if (!parse_arguments(args, kwargs, "_in_file_tables", names, 1, objects)) return nullptr;
    PyRef items = PyRef::steal(PySequence_Fast(objects[0], "argument 'values': a sequence"));
    if (!items) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // The texts are borrowed from the str objects, which the list keeps alive.
    std::vector<InFileValue> values;
    values.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        raise_cast_error(item, "values", "tuple[int, str | None]");
        return nullptr;
      }
      PyObject* code = PyTuple_GET_ITEM(item, 0);
      PyObject* text = PyTuple_GET_ITEM(item, 1);
      InFileValue value;
      if (!convert_u32(code, "values", value.code)) return nullptr;
      if (text != Py_None) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data == nullptr) return nullptr;
        value.text = std::string_view(data, static_cast<std::size_t>(size));
      }
      values.push_back(value);
    }
    auto read = read_in_file_tables(values);
    if (!read) return raise_error(read.error());
    return wrap_table_set(in_file_table_set(read.value()));
  });
}

// _in_file_check(tables, known): None when every Table D entry of `tables` refers to
// descriptors that it or `known` defines and none contains itself; else ValueError naming
// the entry.
PyObject* module_in_file_check(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"tables", "known"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_in_file_check", names, 2, objects)) return nullptr;
    if (!convert_instance(objects[0], "tables", &table_set_type) ||
        !convert_instance(objects[1], "known", &table_set_type)) {
      return nullptr;
    }
    auto checked = check_in_file_sequences(table_set_of(objects[0]), table_set_of(objects[1]));
    if (!checked) return raise_error(checked.error());
    Py_RETURN_NONE;
  });
}

// _in_file_entries(tables): (Table A, Table B, Table D) of a table set, each by code:
// (number, mnemonic, description), (code, mnemonic, name, unit, scale, reference, width) and
// (code, mnemonic, description, members).
PyObject* module_in_file_entries(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"tables"};
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "_in_file_entries", names, 1, &object)) return nullptr;
    if (!convert_instance(object, "tables", &table_set_type)) return nullptr;
    const TableSet& tables = table_set_of(object);
    PyRef table_a = PyRef::steal(list_of(sorted_keys(tables.table_a), [&](std::uint32_t number) {
      const EntryTitle& title = tables.table_a.at(number);
      return tuple_of(PyLong_FromUnsignedLong(number), to_str(title.mnemonic),
                      to_str(title.description));
    }));
    if (!table_a) return nullptr;
    PyRef elements = PyRef::steal(list_of(sorted_keys(tables.elements), [&](std::uint32_t code) {
      const ElementDefinition& element = tables.elements.at(code);
      return tuple_of(PyLong_FromUnsignedLong(code), to_str(element.abbreviation),
                      to_str(element.name), to_str(element.unit), PyLong_FromLong(element.scale),
                      PyLong_FromLongLong(element.reference),
                      PyLong_FromUnsignedLong(element.width));
    }));
    if (!elements) return nullptr;
    PyRef sequences = PyRef::steal(list_of(sorted_keys(tables.sequences), [&](std::uint32_t code) {
      const auto title = tables.sequence_titles.find(code);
      const EntryTitle none;
      const EntryTitle& shown = title == tables.sequence_titles.end() ? none : title->second;
      return tuple_of(PyLong_FromUnsignedLong(code), to_str(shown.mnemonic),
                      to_str(shown.description), int_list(tables.sequences.at(code).members));
    }));
    if (!sequences) return nullptr;
    return PyTuple_Pack(3, table_a.get(), elements.get(), sequences.get());
  });
}

PyMethodDef in_file_methods[] = {
    {"_in_file_tables", as_method(module_in_file_tables), METH_VARARGS | METH_KEYWORDS,
     "_in_file_tables(values)\n--\n\n"},
    {"_in_file_check", as_method(module_in_file_check), METH_VARARGS | METH_KEYWORDS,
     "_in_file_check(tables, known)\n--\n\n"},
    {"_in_file_entries", as_method(module_in_file_entries), METH_VARARGS | METH_KEYWORDS,
     "_in_file_entries(tables)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorvel::py

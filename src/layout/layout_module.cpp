// quorvel._layout: what the Python package needs of a decode beyond the flat list of the
// decode entry points. That list has no subset separators, and an uncompressed subset's length
// depends on its own replication factors, so the subset boundaries come from the core walk
// here; and the package's per-value records are built here in one pass over the core's values,
// since building them in Python from DecodedValue objects costs some twenty times as much.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The values of the first message of `data`, by the same steps as decode_values_with_tables,
// so that both fail alike on the same input; nullopt with a ValueError set on failure.
std::optional<DecodedValues> decode_first(OctetView octets, const TableSet& tables) {
  auto views = split_messages(octets);
  if (!views) {
    raise_error(views.error());
    return std::nullopt;
  }
  if (views.value().empty()) {
    raise_error(BufrError::missing_marker());
    return std::nullopt;
  }
  const OctetView view = views.value().front();
  auto message = parse_message(view);
  if (!message) {
    raise_error(message.error());
    return std::nullopt;
  }
  auto decoded =
      decode_uncompressed_values(message.value(), tables, section4_data(message.value(), view));
  if (!decoded) {
    raise_error(decoded.error());
    return std::nullopt;
  }
  return std::move(decoded).value();
}

PyObject* layout_subset_lengths(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data", "tables"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "subset_lengths", names, 2, objects)) return nullptr;
    OctetView octets;
    if (!convert_bytes(objects[0], "data", octets)) return nullptr;
    if (!convert_instance(objects[1], "tables", table_set_class)) return nullptr;
    const TableSet& tables = reinterpret_cast<TableSetObject*>(objects[1])->tables;
    auto decoded = decode_first(octets, tables);
    if (!decoded) return nullptr;

    const auto& ends = decoded->subset_ends;
    PyRef lengths = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
    if (!lengths) return nullptr;
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      PyObject* length = PyLong_FromUnsignedLong(ends[i] - start);
      if (length == nullptr) return nullptr;
      PyList_SET_ITEM(lengths.get(), static_cast<Py_ssize_t>(i), length);
      start = ends[i];
    }
    return lengths.release();
  });
}

// Python objects shared by many records of one call. Names, units and meanings are borrowed
// from the table set (or the decoder's static names), so their addresses identify them.
class RecordParts {
 public:
  explicit RecordParts(const TableSet& tables) : tables_(tables) {}

  struct Descriptor {
    PyRef code;
    PyRef unit;
    bool character = false;
  };

  // The code as an int, its Table B unit ("" without an entry) and whether it is text.
  const Descriptor* descriptor(std::uint32_t code) {
    const auto found = descriptors_.find(code);
    if (found != descriptors_.end()) return &found->second;
    Descriptor entry;
    entry.code = PyRef::steal(PyLong_FromUnsignedLong(code));
    if (!entry.code) return nullptr;
    const ElementDefinition* element = find_element(tables_, code);
    const std::string_view unit = element != nullptr ? element->unit : std::string_view();
    entry.unit = text(unit);
    if (!entry.unit) return nullptr;
    entry.character = element != nullptr && is_character(*element);
    return &descriptors_.emplace(code, std::move(entry)).first->second;
  }

  // One str per distinct borrowed text; a borrowed reference valid for the call.
  PyObject* shared(const std::string* borrowed) {
    if (borrowed == nullptr) return empty();
    const auto found = shared_.find(borrowed);
    if (found != shared_.end()) return found->second.get();
    PyRef made = text(*borrowed);
    if (!made) return nullptr;
    return shared_.emplace(borrowed, std::move(made)).first->second.get();
  }

  PyObject* empty() {
    if (!empty_) empty_ = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
    return empty_.get();
  }

  // Texts quote table files and message octets; undecodable octets are replaced, not refused.
  static PyRef text(std::string_view octets) {
    return PyRef::steal(
        PyUnicode_DecodeUTF8(octets.data(), static_cast<Py_ssize_t>(octets.size()), "replace"));
  }

 private:
  const TableSet& tables_;
  std::unordered_map<std::uint32_t, Descriptor> descriptors_;
  std::unordered_map<const std::string*, PyRef> shared_;
  PyRef empty_;
};

// A new `record` tuple (descriptor, name, unit, value, meaning) for one decoded value: value is
// the text of a character element (None when missing, whatever number the decoder gave it),
// else the number, else None.
PyObject* make_record(PyTypeObject* record, RecordParts& parts, const DecodedValues& values,
                      const DecodedValue& value) {
  const RecordParts::Descriptor* descriptor = parts.descriptor(value.descriptor);
  if (descriptor == nullptr) return nullptr;
  PyObject* name = parts.shared(value.name);
  if (name == nullptr) return nullptr;
  PyRef meaning = PyRef::borrow(value.has_meaning() ? parts.shared(value.meaning) : Py_None);
  if (!meaning) return nullptr;
  PyRef data;
  if (value.has_text()) {
    data = RecordParts::text(text_of(values, value));
  } else if (value.has_value() && !descriptor->character) {
    data = PyRef::steal(PyFloat_FromDouble(value.raw_value));
  } else {
    data = PyRef::borrow(Py_None);
  }
  if (!data) return nullptr;
  PyObject* tuple = record->tp_alloc(record, 5);
  if (tuple == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple, 0, Py_NewRef(descriptor->code.get()));
  PyTuple_SET_ITEM(tuple, 1, Py_NewRef(name));
  PyTuple_SET_ITEM(tuple, 2, Py_NewRef(descriptor->unit.get()));
  PyTuple_SET_ITEM(tuple, 3, data.release());
  PyTuple_SET_ITEM(tuple, 4, meaning.release());
  // Every field is an int, str, float or None, so the record can never be part of a cycle.
  // Left tracked, millions of records would make each full collection walk them all; the
  // collector itself untracks such tuples, but only once it has walked them.
  PyObject_GC_UnTrack(tuple);
  return tuple;
}

PyObject* layout_records(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data", "tables", "record"};
    PyObject* objects[3] = {nullptr, nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "records", names, 3, objects)) return nullptr;
    OctetView octets;
    if (!convert_bytes(objects[0], "data", octets)) return nullptr;
    if (!convert_instance(objects[1], "tables", table_set_class)) return nullptr;
    // The record class is a tuple subclass (a NamedTuple of five fields), allocated as tuple's
    // own constructor does.
    if (!PyType_Check(objects[2]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(objects[2]), &PyTuple_Type)) {
      raise_cast_error(objects[2], "record", "tuple subclass");
      return nullptr;
    }
    PyTypeObject* record = reinterpret_cast<PyTypeObject*>(objects[2]);
    const TableSet& tables = reinterpret_cast<TableSetObject*>(objects[1])->tables;
    auto decoded = decode_first(octets, tables);
    if (!decoded) return nullptr;

    RecordParts parts(tables);
    const auto& ends = decoded->subset_ends;
    PyRef subsets = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
    if (!subsets) return nullptr;
    std::size_t start = 0;
    for (std::size_t s = 0; s < ends.size(); ++s) {
      const std::size_t end = ends[s];
      PyRef rows = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(end - start)));
      if (!rows) return nullptr;
      for (std::size_t i = start; i < end; ++i) {
        PyObject* row = make_record(record, parts, *decoded, decoded->values[i]);
        if (row == nullptr) return nullptr;
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i - start), row);
      }
      PyList_SET_ITEM(subsets.get(), static_cast<Py_ssize_t>(s), rows.release());
      start = end;
    }
    return subsets.release();
  });
}

PyMethodDef layout_methods[] = {
    {"subset_lengths", as_method(layout_subset_lengths), METH_VARARGS | METH_KEYWORDS,
     "subset_lengths(data, tables)\n--\n\n"},
    {"records", as_method(layout_records), METH_VARARGS | METH_KEYWORDS,
     "records(data, tables, record)\n--\n\n"},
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
    if (!core) return nullptr;
    PyRef type = PyRef::steal(PyObject_GetAttrString(core.get(), "TableSet"));
    if (!type) return nullptr;
    if (!PyType_Check(type.get())) {
      PyErr_SetString(PyExc_ImportError, "quorvel._quorvel.TableSet is not a class");
      return nullptr;
    }
    table_set_class = reinterpret_cast<PyTypeObject*>(type.release());
  }
  return PyModule_Create(&layout_definition);
}

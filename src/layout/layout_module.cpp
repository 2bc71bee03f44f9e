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
#include <vector>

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

// The values of the first message of `data`, by the same steps as _quorvel._decode_message
// (the package's decode, editions 2 to 4), so that both fail alike on the same input; nullopt
// with a ValueError set on failure.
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
  auto message = parse_message(view, Editions::TwoToFour);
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

// A new list of the number of values of each subset, from the subsets' end indexes.
PyObject* subset_lengths_of(const std::vector<std::uint32_t>& ends) {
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
}

// The first message of the (data, tables) arguments of `function`, decoded, and the tables it
// was decoded with (borrowed from the argument); nullopt with an exception set.
struct DecodedArguments {
  const TableSet* tables;
  DecodedValues values;
};

std::optional<DecodedArguments> decode_arguments(PyObject* args, PyObject* kwargs,
                                                 const char* function) {
  static const char* const names[] = {"data", "tables"};
  PyObject* objects[2] = {nullptr, nullptr};
  if (!parse_arguments(args, kwargs, function, names, 2, objects)) return std::nullopt;
  OctetView octets;
  if (!convert_bytes(objects[0], "data", octets)) return std::nullopt;
  if (!convert_instance(objects[1], "tables", table_set_class)) return std::nullopt;
  const TableSet& tables = reinterpret_cast<TableSetObject*>(objects[1])->tables;
  auto decoded = decode_first(octets, tables);
  if (!decoded) return std::nullopt;
  return DecodedArguments{&tables, std::move(decoded).value()};
}

PyObject* layout_subset_lengths(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    auto decoded = decode_arguments(args, kwargs, "subset_lengths");
    if (!decoded) return nullptr;
    return subset_lengths_of(decoded->values.subset_ends);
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
    // 205YYY's inserted text is character data without a Table B entry.
    const Fxy fxy = split_code(code);
    entry.character = element != nullptr ? is_character(*element) : fxy.f == 2 && fxy.x == 5;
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

// The five fields of one decoded value as Python objects: descriptor, name, unit, value and
// meaning. The value is the text of a character element (None when missing, whatever number
// the decoder gave it), else the number, else None.
struct RecordFields {
  PyRef descriptor, name, unit, value, meaning;
};

bool record_fields(RecordParts& parts, const DecodedValues& values, const DecodedValue& value,
                   RecordFields& out) {
  const RecordParts::Descriptor* descriptor = parts.descriptor(value.descriptor);
  if (descriptor == nullptr) return false;
  out.descriptor = PyRef::borrow(descriptor->code.get());
  out.unit = PyRef::borrow(descriptor->unit.get());
  out.name = PyRef::borrow(parts.shared(value.name));
  if (!out.name) return false;
  out.meaning = PyRef::borrow(value.has_meaning() ? parts.shared(value.meaning) : Py_None);
  if (!out.meaning) return false;
  if (value.has_text()) {
    out.value = RecordParts::text(text_of(values, value));
  } else if (value.has_value() && !descriptor->character) {
    out.value = PyRef::steal(PyFloat_FromDouble(value.raw_value));
  } else {
    out.value = PyRef::borrow(Py_None);
  }
  return static_cast<bool>(out.value);
}

// A new `record` tuple of the fields of one decoded value.
PyObject* make_record(PyTypeObject* record, RecordParts& parts, const DecodedValues& values,
                      const DecodedValue& value) {
  RecordFields fields;
  if (!record_fields(parts, values, value, fields)) return nullptr;
  PyObject* tuple = record->tp_alloc(record, 5);
  if (tuple == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple, 0, fields.descriptor.release());
  PyTuple_SET_ITEM(tuple, 1, fields.name.release());
  PyTuple_SET_ITEM(tuple, 2, fields.unit.release());
  PyTuple_SET_ITEM(tuple, 3, fields.value.release());
  PyTuple_SET_ITEM(tuple, 4, fields.meaning.release());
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

// The same decode as six flat lists: the number of values of each subset, then the
// descriptors, names, units, values and meanings of every value in order. Columns are what
// DataFrames and pickles want: no object per value beyond its fields, and repeated names
// stay one object.
PyObject* layout_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    auto arguments = decode_arguments(args, kwargs, "columns");
    if (!arguments) return nullptr;
    const TableSet& tables = *arguments->tables;
    const DecodedValues* decoded = &arguments->values;

    PyRef lengths = PyRef::steal(subset_lengths_of(decoded->subset_ends));
    if (!lengths) return nullptr;
    const auto count = static_cast<Py_ssize_t>(decoded->values.size());
    PyRef lists[5];
    for (PyRef& list : lists) {
      list = PyRef::steal(PyList_New(count));
      if (!list) return nullptr;
    }
    RecordParts parts(tables);
    for (Py_ssize_t i = 0; i < count; ++i) {
      RecordFields fields;
      if (!record_fields(parts, *decoded, decoded->values[static_cast<std::size_t>(i)], fields))
        return nullptr;
      PyList_SET_ITEM(lists[0].get(), i, fields.descriptor.release());
      PyList_SET_ITEM(lists[1].get(), i, fields.name.release());
      PyList_SET_ITEM(lists[2].get(), i, fields.unit.release());
      PyList_SET_ITEM(lists[3].get(), i, fields.value.release());
      PyList_SET_ITEM(lists[4].get(), i, fields.meaning.release());
    }
    return PyTuple_Pack(6, lengths.get(), lists[0].get(), lists[1].get(), lists[2].get(),
                        lists[3].get(), lists[4].get());
  });
}

// A field that cannot hold a reference to anything: a record made only of these can never
// be part of a cycle.
bool is_atomic(PyObject* object) {
  return object == Py_None || PyLong_CheckExact(object) || PyUnicode_CheckExact(object) ||
         PyFloat_CheckExact(object);
}

// Records again from columns (a FrozenMessage that crossed a process or a pickle): `columns`
// is (lengths, descriptors, names, units, values, meanings), all lists; the result is one
// list of `record` tuples per subset, the fields taken from the five lists in order.
PyObject* layout_group_records(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"record", "columns"};
    static const char* const column_names[] = {"lengths", "descriptors", "names",
                                               "units",   "values",      "meanings"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "group_records", names, 2, objects)) return nullptr;
    if (!PyType_Check(objects[0]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(objects[0]), &PyTuple_Type)) {
      raise_cast_error(objects[0], "record", "tuple subclass");
      return nullptr;
    }
    PyTypeObject* record = reinterpret_cast<PyTypeObject*>(objects[0]);
    if (!PyTuple_Check(objects[1]) || PyTuple_GET_SIZE(objects[1]) != 6) {
      raise_cast_error(objects[1], "columns", "tuple of six lists");
      return nullptr;
    }
    // Tuples of the lists' items: whatever runs while records are allocated (a collection, a
    // finalizer) cannot change what is being read.
    PyRef columns[6];
    for (Py_ssize_t i = 0; i < 6; ++i) {
      PyObject* list = PyTuple_GET_ITEM(objects[1], i);
      if (!PyList_CheckExact(list)) {
        raise_cast_error(list, column_names[i], "list");
        return nullptr;
      }
      columns[i] = PyRef::steal(PyList_AsTuple(list));
      if (!columns[i]) return nullptr;
    }
    PyObject* lengths = columns[0].get();
    const Py_ssize_t count = PyTuple_GET_SIZE(columns[1].get());
    for (int i = 2; i < 6; ++i) {
      if (PyTuple_GET_SIZE(columns[i].get()) != count) {
        PyErr_Format(PyExc_ValueError, "columns differ in length: %zd descriptors, %zd %s", count,
                     PyTuple_GET_SIZE(columns[i].get()), column_names[i]);
        return nullptr;
      }
    }
    const Py_ssize_t subsets = PyTuple_GET_SIZE(lengths);
    PyRef grouped = PyRef::steal(PyList_New(subsets));
    if (!grouped) return nullptr;
    Py_ssize_t next = 0;
    for (Py_ssize_t s = 0; s < subsets; ++s) {
      const Py_ssize_t length = PyLong_AsSsize_t(PyTuple_GET_ITEM(lengths, s));
      if (length == -1 && PyErr_Occurred()) return nullptr;
      if (length < 0 || length > count - next) {
        PyErr_SetString(PyExc_ValueError, "subset lengths do not add up to the columns");
        return nullptr;
      }
      PyRef rows = PyRef::steal(PyList_New(length));
      if (!rows) return nullptr;
      for (Py_ssize_t i = 0; i < length; ++i, ++next) {
        PyObject* tuple = record->tp_alloc(record, 5);
        if (tuple == nullptr) return nullptr;
        bool atomic = true;
        for (Py_ssize_t f = 0; f < 5; ++f) {
          PyObject* field = PyTuple_GET_ITEM(columns[1 + f].get(), next);
          atomic = atomic && is_atomic(field);
          PyTuple_SET_ITEM(tuple, f, Py_NewRef(field));
        }
        if (atomic) PyObject_GC_UnTrack(tuple);
        PyList_SET_ITEM(rows.get(), i, tuple);
      }
      PyList_SET_ITEM(grouped.get(), s, rows.release());
    }
    if (next != count) {
      PyErr_SetString(PyExc_ValueError, "subset lengths do not add up to the columns");
      return nullptr;
    }
    return grouped.release();
  });
}

PyMethodDef layout_methods[] = {
    {"subset_lengths", as_method(layout_subset_lengths), METH_VARARGS | METH_KEYWORDS,
     "subset_lengths(data, tables)\n--\n\n"},
    {"records", as_method(layout_records), METH_VARARGS | METH_KEYWORDS,
     "records(data, tables, record)\n--\n\n"},
    {"columns", as_method(layout_columns), METH_VARARGS | METH_KEYWORDS,
     "columns(data, tables)\n--\n\n"},
    {"group_records", as_method(layout_group_records), METH_VARARGS | METH_KEYWORDS,
     "group_records(record, columns)\n--\n\n"},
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

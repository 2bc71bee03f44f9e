// The Python DecodedValue class and the three decode entry points.
#include "binding/decoded_value_py.hpp"

#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/decode_memo.hpp"
#include "binding/gil.hpp"
#include "binding/guard.hpp"
#include "binding/py_ref.hpp"
#include "binding/table_set_py.hpp"
#include "codec/columns.hpp"
#include "codec/read.hpp"
#include "tables/loaders.hpp"

namespace quorvel::py {

namespace {

// A decoded value as Python holds it, in 48 bytes (the smallest allocation that holds its two
// numbers): what it shares with many values of the call (descriptor, flags, name) in a kind
// object, its text or meaning in a label. Holds only kinds and strings, which cannot form
// reference cycles, so neither type is under the garbage collector.
struct DecodedValueObject {
  PyObject_HEAD
  ValueKindObject* kind;  // never null
  PyObject* label;        // the text (kHasText) or the meaning (kHasMeaning); null when neither
  double raw_value;
  std::uint64_t raw;
};
static_assert(sizeof(DecodedValueObject) == 48);

DecodedValueObject* as_value(PyObject* self) {
  return reinterpret_cast<DecodedValueObject*>(self);
}

bool has(const DecodedValueObject* value, std::uint8_t flag) {
  return (value->kind->flags & flag) != 0;
}

void value_kind_dealloc(PyObject* self) {
  Py_DECREF(reinterpret_cast<ValueKindObject*>(self)->name);
  PyObject_Free(self);
}

void decoded_value_dealloc(PyObject* self) {
  DecodedValueObject* value = as_value(self);
  Py_DECREF(value->kind);
  Py_XDECREF(value->label);
  // The type has no subclasses and no GC: its objects come from new_plain_object.
  PyObject_Free(self);
}

PyObject* decoded_value_get_descriptor(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_value(self)->kind->descriptor);
}

PyObject* decoded_value_get_name(PyObject* self, void*) {
  return Py_NewRef(as_value(self)->kind->name);
}

PyObject* decoded_value_get_raw_value(PyObject* self, void*) {
  const DecodedValueObject* value = as_value(self);
  if (!has(value, kHasValue)) Py_RETURN_NONE;
  return PyFloat_FromDouble(value->raw_value);
}

PyObject* decoded_value_get_raw(PyObject* self, void*) {
  const DecodedValueObject* value = as_value(self);
  if (!has(value, kHasRaw)) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(value->raw);
}

PyObject* label_if(PyObject* self, std::uint8_t flag) {
  const DecodedValueObject* value = as_value(self);
  return Py_NewRef(has(value, flag) ? value->label : Py_None);
}

PyObject* decoded_value_get_raw_text(PyObject* self, void*) {
  return label_if(self, kHasText);
}

PyObject* decoded_value_get_raw_meaning(PyObject* self, void*) {
  return label_if(self, kHasMeaning);
}

// The text if any, else the meaning, else the value, else None.
PyObject* decoded_value_get_data(PyObject* self, void*) {
  const DecodedValueObject* value = as_value(self);
  if (value->label != nullptr) return Py_NewRef(value->label);
  return decoded_value_get_raw_value(self, nullptr);
}

bool append_quoted_str(std::string& out, PyObject* text) {
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &length);
  if (utf8 == nullptr) return false;
  append_quoted(out, std::string_view(utf8, static_cast<std::size_t>(length)));
  return true;
}

PyObject* decoded_value_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const DecodedValueObject* value = as_value(self);
    std::string out = "DecodedValue(";
    append_code(out, value->kind->descriptor);
    out += ", ";
    if (value->label != nullptr) {
      if (!append_quoted_str(out, value->label)) return nullptr;
    } else if (has(value, kHasValue)) {
      out += "Some(";
      append_float_text(out, value->raw_value);
      out += ')';
    } else {
      out += "None";
    }
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

PyGetSetDef decoded_value_getset[] = {
    {"descriptor", decoded_value_get_descriptor, nullptr, nullptr, nullptr},
    {"name", decoded_value_get_name, nullptr, nullptr, nullptr},
    {"raw_value", decoded_value_get_raw_value, nullptr, nullptr, nullptr},
    {"raw", decoded_value_get_raw, nullptr, nullptr, nullptr},
    {"raw_text", decoded_value_get_raw_text, nullptr, nullptr, nullptr},
    {"raw_meaning", decoded_value_get_raw_meaning, nullptr, nullptr, nullptr},
    {"data", decoded_value_get_data, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Character texts by their place in the pool: the values of a compressed column without
// increments share one pool entry and so one str.
class TextMemo {
 public:
  PyObject* get(const DecodedValues& values, const DecodedValue& value) {
    const std::uint64_t key = (std::uint64_t{value.text_offset} << 32) | value.text_length;
    if (key == last_key_ && last_) return last_;
    auto [entry, inserted] = texts_.try_emplace(key);
    if (inserted) {
      const std::string_view text = text_of(values, value);
      // Pool texts are ASCII by construction (octets from 0x80 became '?').
      entry->second = PyRef::steal(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!entry->second) {
        texts_.erase(entry);
        return nullptr;
      }
    }
    last_key_ = key;
    last_ = entry->second.get();
    return last_;
  }

 private:
  std::uint64_t last_key_ = 0;
  PyObject* last_ = nullptr;
  std::unordered_map<std::uint64_t, PyRef> texts_;
};

// Fills a preallocated list with DecodedValue objects, one kind object per distinct kind and
// one str per distinct name, meaning and text for the whole call.
class ValueWrapper {
 public:
  ValueWrapper(PyObject* list, const DecodedValues& values, DecodeMemo& memo)
      : list_(list), values_(values), memo_(memo) {}

  // Puts the object for `record` at `index`; false with an exception set.
  bool put(Py_ssize_t index, const DecodedValue& record) {
    ValueKindObject* kind = memo_.kind(record);
    if (kind == nullptr) return false;
    PyObject* label = nullptr;
    if (record.has_meaning()) {
      label = memo_.strings.get(record.meaning);
      if (label == nullptr) return false;
    } else if (record.has_text()) {
      label = texts_.get(values_, record);
      if (label == nullptr) return false;
    }
    auto* object = new_plain_object<DecodedValueObject>(&decoded_value_type);
    if (object == nullptr) return false;
    object->kind = kind;
    Py_INCREF(kind);
    object->label = Py_XNewRef(label);
    object->raw_value = record.raw_value;
    object->raw = record.raw;
    PyList_SET_ITEM(list_, index, reinterpret_cast<PyObject*>(object));
    return true;
  }

 private:
  PyObject* list_;
  const DecodedValues& values_;
  DecodeMemo& memo_;
  TextMemo texts_;
};

// One message of a decode_values* call: parsed, then decoded (into the scratch's columns too
// when it is compressed). Filled without the GIL, wrapped after.
struct FirstMessage {
  BufrMessage message;
  OctetView view;
  DecodeScratch decoded;
  bool decoding = false;  // whether the parse and the tables let the decode start
};

// Parses the first message of `data` into `out`; the whole input is split first, so a damaged
// later message fails the call too.
Result<void> parse_first(OctetView data, Editions editions, FirstMessage& out) {
  auto messages = split_messages(data);
  if (!messages) return std::move(messages).error();
  if (messages->empty()) return BufrError::missing_marker();
  out.view = messages->front();
  auto parsed = parse_message(out.view, editions);
  if (!parsed) return std::move(parsed).error();
  out.message = std::move(parsed).value();
  return {};
}

// Decodes the parsed message of `out` with `tables`.
Result<void> decode_first(const TableSet& tables, FirstMessage& out) {
  out.decoding = true;
  RecordSink sink(out.decoded.records, false);
  return decode_into(out.message, tables, section4_data(out.message, out.view), out.decoded, sink);
}

// The DecodedValue list of a decode; `memo` holds the kinds and str objects made for the
// tables the message was decoded with. A large compressed message is wrapped straight from its
// columns, so it never holds its values as records and as objects at once.
PyObject* wrap_first(const FirstMessage& decoded, DecodeMemo& memo) {
  // An uncompressed message leaves the columns empty.
  return wrap_decoded_values(decoded.decoded.records, memo, &decoded.decoded.columns);
}

// Converts (data, <second>) in parameter order; `second` is the borrowed second argument.
bool data_and_second(PyObject* args, PyObject* kwargs, const char* function,
                     const char* second_name, BufferView& data, PyObject*& second) {
  const char* const names[] = {"data", second_name};
  PyObject* objects[2] = {nullptr, nullptr};
  if (!parse_arguments(args, kwargs, function, names, 2, objects)) return false;
  if (!data.open(objects[0], "data")) return false;
  second = objects[1];
  return true;
}

}  // namespace

PyObject* wrap_decoded_values(const DecodedValues& values, DecodeMemo& memo,
                              const ColumnStore* columns) {
  const std::size_t records = values.values.size();
  const std::size_t stride = columns == nullptr ? 0 : columns->columns.size();
  const std::size_t laid_out = columns == nullptr ? 0 : stride * columns->subsets;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records + laid_out)));
  if (!list) return nullptr;
  ValueWrapper wrapper(list.get(), values, memo);
  for (std::size_t i = 0; i < records; ++i) {
    if (!wrapper.put(static_cast<Py_ssize_t>(i), values.values[i])) return nullptr;
  }
  if (columns != nullptr) {
    const auto first = static_cast<Py_ssize_t>(records);
    bool ok = true;
    // Objects are made in runs of list order (see for_each_laid_out_value), so that they lie
    // in memory mostly as the list holds them; a slot not reached after a failure stays NULL,
    // which the list's deallocation allows for.
    for_each_laid_out_value(*columns, [&](std::size_t index, const DecodedValue& value) {
      if (ok) ok = wrapper.put(first + static_cast<Py_ssize_t>(index), value);
    });
    if (!ok) return nullptr;
  }
  return list.release();
}

std::uint64_t decode_count = 0;

PyTypeObject value_kind_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "DecodedValueKind",
    .tp_basicsize = sizeof(ValueKindObject),
    .tp_dealloc = value_kind_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_free = PyObject_Free,
};

PyTypeObject decoded_value_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "DecodedValue",
    .tp_basicsize = sizeof(DecodedValueObject),
    .tp_dealloc = decoded_value_dealloc,
    .tp_repr = decoded_value_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_getset = decoded_value_getset,
    .tp_free = PyObject_Free,
};

// The entry points run the split, the parse, any table load and the decode without the GIL:
// they read only the exported `data`, paths copied out of their str objects and table sets
// that the arguments keep alive, none of which changes once made.

PyObject* module_decode_values(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    BufferView data;
    PyObject* second = nullptr;
    if (!data_and_second(args, kwargs, "decode_values", "table_dir", data, second)) return nullptr;
    std::string table_dir;
    if (!convert_str(second, "table_dir", table_dir)) return nullptr;
    FirstMessage decoded;
    TableSet tables;
    auto done = without_gil([&]() -> Result<void> {
      auto parsed = parse_first(data.octets(), Editions::FourOnly, decoded);
      if (!parsed) return parsed;
      auto loaded = from_eccodes_dir(table_dir);
      if (!loaded) return std::move(loaded).error();
      tables = std::move(loaded).value();
      return decode_first(tables, decoded);
    });
    if (decoded.decoding) ++decode_count;
    if (!done) return raise_error(done.error());
    DecodeMemo memo;
    return wrap_first(decoded, memo);
  });
}

namespace {

// decode_values_with_tables for the messages of `editions`.
PyObject* decode_with_table_set(PyObject* args, PyObject* kwargs, const char* function,
                                Editions editions) {
  return guard([&]() -> PyObject* {
    BufferView data;
    PyObject* second = nullptr;
    if (!data_and_second(args, kwargs, function, "tables", data, second)) return nullptr;
    if (!convert_instance(second, "tables", &table_set_type)) return nullptr;
    // Borrowed from the caller's object, which the arguments keep alive for the whole call.
    auto* tables = reinterpret_cast<TableSetObject*>(second);
    FirstMessage decoded;
    auto done = without_gil([&]() -> Result<void> {
      auto parsed = parse_first(data.octets(), editions, decoded);
      if (!parsed) return parsed;
      return decode_first(tables->tables, decoded);
    });
    if (decoded.decoding) ++decode_count;
    if (!done) return raise_error(done.error());
    return wrap_first(decoded, memo_of(*tables));
  });
}

}  // namespace

PyObject* module_decode_values_with_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  return decode_with_table_set(args, kwargs, "decode_values_with_tables", Editions::FourOnly);
}

PyObject* module_decode_values_with_definitions(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    BufferView data;
    PyObject* second = nullptr;
    if (!data_and_second(args, kwargs, "decode_values_with_definitions", "definitions_root", data,
                         second)) {
      return nullptr;
    }
    std::string root;
    if (!convert_str(second, "definitions_root", root)) return nullptr;
    FirstMessage decoded;
    TableSet tables;
    auto done = without_gil([&]() -> Result<void> {
      auto parsed = parse_first(data.octets(), Editions::FourOnly, decoded);
      if (!parsed) return parsed;
      auto loaded = from_eccodes_definitions(root, decoded.message);
      if (!loaded) return std::move(loaded).error();
      tables = std::move(loaded).value();
      return decode_first(tables, decoded);
    });
    if (decoded.decoding) ++decode_count;
    if (!done) return raise_error(done.error());
    DecodeMemo memo;
    return wrap_first(decoded, memo);
  });
}

}  // namespace quorvel::py

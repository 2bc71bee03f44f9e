#include "binding/message_py.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/gil.hpp"
#include "binding/guard.hpp"
#include "binding/lists.hpp"
#include "binding/py_ref.hpp"

namespace quorvel::py {

namespace {

// Fields are converted on access: numbers (every one fits an unsigned long long), flags as
// bool, the descriptor codes as a new list on every access, so changing it leaves the record
// as it was.
PyObject* field_object(std::uint64_t number) {
  return PyLong_FromUnsignedLongLong(number);
}
PyObject* field_object(bool flag) {
  return PyBool_FromLong(flag ? 1 : 0);
}
PyObject* field_object(const std::vector<std::uint32_t>& codes) {
  return int_list(codes);
}

// A section 1 field is None for the editions before the first that carries it.
template <auto Field, std::uint8_t FirstEdition>
PyObject* bufr_message_get_field(PyObject* self, void*) {
  const BufrMessage& message = bufr_message_record(self);
  if (message.edition < FirstEdition) Py_RETURN_NONE;
  const auto& value = message.*Field;
  if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(value)>> &&
                !std::is_same_v<std::remove_cvref_t<decltype(value)>, bool>) {
    return field_object(static_cast<std::uint64_t>(value));
  } else {
    return field_object(value);
  }
}

PyObject* bufr_message_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const BufrMessage& message = bufr_message_record(self);
    std::string text = "BufrMessage(edition=";
    append_decimal(text, message.edition);
    text += ", length=";
    append_decimal(text, message.total_length);
    text += ", subsets=";
    append_decimal(text, message.number_of_subsets);
    text += ", descriptors=[";
    bool first = true;
    for (const std::uint32_t code : message.unexpanded_descriptors) {
      if (!first) text += ", ";
      first = false;
      append_decimal(text, code);
    }
    text += "])";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

void bufr_message_dealloc(PyObject* self) {
  std::destroy_at(&reinterpret_cast<BufrMessageObject*>(self)->record);
  Py_TYPE(self)->tp_free(self);
}

// Null setters make every attribute read-only.
PyGetSetDef bufr_message_getset[] = {
#define QUORVEL_FIELD_GETTER(type, name, edition) \
  {#name, bufr_message_get_field<&BufrMessage::name, edition>, nullptr, nullptr, nullptr},
    QUORVEL_MESSAGE_FIELDS(QUORVEL_FIELD_GETTER)
#undef QUORVEL_FIELD_GETTER
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One message in a whole view: the view must be exactly that message.
PyObject* parse_one(OctetView octets, Editions editions = Editions::FourOnly) {
  auto message = parse_message(octets, editions);
  if (!message) return raise_error(message.error());
  return wrap_bufr_message(std::move(message).value());
}

// Every message of a buffer, or the first failure; never a partial list.
PyObject* parse_all(OctetView octets) {
  auto split = split_messages(octets);
  if (!split) return raise_error(split.error());
  const std::vector<OctetView>& views = split.value();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(views.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < views.size(); ++i) {
    auto message = parse_message(views[i]);
    if (!message) return raise_error(message.error());
    PyObject* object = wrap_bufr_message(std::move(message).value());
    if (object == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object);
  }
  return list.release();
}

bool parse_data_argument(PyObject* args, PyObject* kwargs, const char* function,
                         OctetView& octets) {
  static const char* const names[] = {"data"};
  PyObject* data = nullptr;
  if (!parse_arguments(args, kwargs, function, names, 1, &data)) return false;
  return convert_bytes(data, "data", octets);
}

// The file's octets; false with OSError set (the system's text, no "io error: " prefix).
bool read_path_argument(PyObject* args, PyObject* kwargs, const char* function,
                        std::vector<std::uint8_t>& content) {
  static const char* const names[] = {"path"};
  PyObject* object = nullptr;
  if (!parse_arguments(args, kwargs, function, names, 1, &object)) return false;
  std::string path;
  if (!convert_str(object, "path", path)) return false;
  auto octets = read_file_octets(path);
  if (!octets) {
    raise_os_error(octets.error());
    return false;
  }
  content = std::move(octets).value();
  return true;
}

// None, or an int for a value that is there.
PyObject* optional_size(const std::optional<std::uint32_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*value);
}

}  // namespace

PyObject* message_field_names() {
  static const char* const names[] = {
#define QUORVEL_FIELD_NAME(type, name, edition) #name,
      QUORVEL_MESSAGE_FIELDS(QUORVEL_FIELD_NAME)
#undef QUORVEL_FIELD_NAME
  };
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(names))));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    PyObject* name = PyUnicode_InternFromString(names[i]);
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
  }
  return tuple.release();
}

PyTypeObject bufr_message_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "BufrMessage",
    .tp_basicsize = sizeof(BufrMessageObject),
    .tp_dealloc = bufr_message_dealloc,
    .tp_repr = bufr_message_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_getset = bufr_message_getset,
    .tp_alloc = PyType_GenericAlloc,
    .tp_free = PyObject_Del,
};

PyObject* wrap_bufr_message(BufrMessage record) {
  PyObject* object = bufr_message_type.tp_alloc(&bufr_message_type, 0);
  if (object == nullptr) return nullptr;
  new (&reinterpret_cast<BufrMessageObject*>(object)->record) BufrMessage(std::move(record));
  return object;
}

PyObject* module_parse_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    OctetView octets;
    if (!parse_data_argument(args, kwargs, "parse_bytes", octets)) return nullptr;
    return parse_one(octets);
  });
}

PyObject* module_parse_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    OctetView octets;
    if (!parse_data_argument(args, kwargs, "_parse_message", octets)) return nullptr;
    return parse_one(octets, Editions::TwoToFour);
  });
}

PyObject* module_set_header_keys(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"message", "changes"};
    PyObject* objects[2] = {};
    if (!parse_arguments(args, kwargs, "_set_header_keys", names, 2, objects)) return nullptr;
    if (!convert_instance(objects[0], "message", &bufr_message_type)) return nullptr;
    std::vector<HeaderKeyValue> changes;
    if (!convert_header_changes(objects[1], "changes", changes)) return nullptr;
    BufrMessage record = bufr_message_record(objects[0]);
    if (auto set = set_header_keys(record, changes); !set) return raise_error(set.error());
    return wrap_bufr_message(std::move(record));
  });
}

PyObject* module_scan_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data", "position"};
    PyObject* objects[2] = {};
    if (!parse_arguments(args, kwargs, "_scan_message", names, 2, objects)) return nullptr;
    BufferView data;
    if (!data.open(objects[0], "data")) return nullptr;
    std::uint64_t start = 0;
    if (!convert_u64(objects[1], "position", start)) return nullptr;
    const OctetView octets = data.octets();
    std::size_t position = static_cast<std::size_t>(std::min<std::uint64_t>(start, octets.size()));
    auto scanned = scan_message(octets, position);
    if (!scanned) Py_RETURN_NONE;
    PyRef declared = PyRef::steal(optional_size(scanned->declared));
    if (!declared) return nullptr;
    PyRef reason = PyRef::borrow(Py_None);
    if (scanned->error) {
      const std::string text = display(*scanned->error);
      reason = PyRef::steal(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!reason) return nullptr;
    }
    return Py_BuildValue("(nOnO)", static_cast<Py_ssize_t>(scanned->marker), declared.get(),
                         static_cast<Py_ssize_t>(position), reason.get());
  });
}

namespace {

// One marker of a header scan: the scan's failure, or the parse of its octets.
struct ScannedHeader {
  std::size_t marker = 0;
  std::optional<std::uint32_t> declared;
  std::optional<BufrError> scan_error;
  std::optional<BufrMessage> message;
  std::optional<BufrError> parse_error;
};

PyObject* optional_text(const std::optional<BufrError>& error) {
  if (!error) Py_RETURN_NONE;
  const std::string text = display(*error);
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

// Every marker of `data` as _scan_message finds them, each message parsed as _read_table
// parses one (editions 2 to 4): (marker, declared length or None, scan failure or None,
// BufrMessage or None, parse failure or None). What a selection reads header keys from,
// without a Python object per message besides its sections.
PyObject* module_scan_headers(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data"};
    PyObject* objects[1] = {};
    if (!parse_arguments(args, kwargs, "_scan_headers", names, 1, objects)) return nullptr;
    BufferView data;
    if (!data.open(objects[0], "data")) return nullptr;
    const OctetView octets = data.octets();
    std::vector<ScannedHeader> found;
    {
      GilRelease released;
      std::size_t position = 0;
      while (auto scanned = scan_message(octets, position)) {
        ScannedHeader& header = found.emplace_back();
        header.marker = scanned->marker;
        header.declared = scanned->declared;
        if (scanned->error) {
          header.scan_error = std::move(scanned->error);
          continue;
        }
        auto message = parse_message(scanned->view, Editions::TwoToFour);
        if (message) {
          header.message = std::move(message).value();
        } else {
          header.parse_error = message.error();
        }
      }
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
      ScannedHeader& header = found[i];
      PyRef declared = PyRef::steal(optional_size(header.declared));
      PyRef scan_error = PyRef::steal(optional_text(header.scan_error));
      PyRef message = header.message ? PyRef::steal(wrap_bufr_message(std::move(*header.message)))
                                     : PyRef::borrow(Py_None);
      PyRef parse_error = PyRef::steal(optional_text(header.parse_error));
      PyRef marker = PyRef::steal(PyLong_FromSize_t(header.marker));
      if (!declared || !scan_error || !message || !parse_error || !marker) return nullptr;
      PyObject* item = PyTuple_Pack(5, marker.get(), declared.get(), scan_error.get(),
                                    message.get(), parse_error.get());
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* module_parse_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    std::vector<std::uint8_t> content;
    if (!read_path_argument(args, kwargs, "parse_file", content)) return nullptr;
    return parse_one(content);
  });
}

PyObject* module_parse_all_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    OctetView octets;
    if (!parse_data_argument(args, kwargs, "parse_all_bytes", octets)) return nullptr;
    return parse_all(octets);
  });
}

// One int per "BUFR" marker that the scan finds in `data` (any bytes-like object, an mmap
// too): the position after the message, where the search for the next one starts, or -1 for a
// marker the scan reports as a failure (a message cut by the end of the input) and for a message
// that declares fewer octets than section 0 holds, whose end lies inside its own marker. Cut
// at any other end, a buffer scans to the same messages in both pieces, which is how the
// package splits large files into blocks.
PyObject* module_scan_ends(PyObject*, PyObject* args, PyObject* kwargs) {
  // Section 0: "BUFR", the total length in three octets and the edition number.
  constexpr std::size_t kSection0Octets = 8;
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"data"};
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, "_scan_ends", names, 1, &object)) return nullptr;
    BufferView buffer;
    if (!buffer.open(object, "data")) return nullptr;
    // The scan reads only the exported octets; a file mapping cannot be closed meanwhile.
    const std::vector<std::int64_t> ends = without_gil([&] {
      std::vector<std::int64_t> found;
      std::size_t position = 0;
      while (auto scanned = scan_message(buffer.octets(), position)) {
        const bool whole = !scanned->error && scanned->view.size() >= kSection0Octets;
        found.push_back(whole ? static_cast<std::int64_t>(position) : -1);
      }
      return found;
    });
    return int_list(ends);
  });
}

PyObject* module_parse_all_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    std::vector<std::uint8_t> content;
    if (!read_path_argument(args, kwargs, "parse_all_file", content)) return nullptr;
    return parse_all(content);
  });
}

}  // namespace quorvel::py

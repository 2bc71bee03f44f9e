#include "message/message_py.hpp"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error/files.hpp"
#include "error/text.hpp"
#include "lib/args.hpp"
#include "lib/bindings.hpp"
#include "lib/gil.hpp"
#include "lib/guard.hpp"
#include "lib/py_ref.hpp"

namespace quorvel::py {

namespace {

// Numbers are converted on access; every field fits an unsigned long long.
template <auto Field>
PyObject* bufr_message_get_number(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(bufr_message_record(self).*Field);
}

// A section 1 field that some editions do not carry: None for those.
template <auto Field, bool (*Carries)(const BufrMessage&)>
PyObject* bufr_message_get_carried(PyObject* self, void*) {
  const BufrMessage& message = bufr_message_record(self);
  if (!Carries(message)) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(message.*Field);
}

template <auto Field>
PyObject* bufr_message_get_flag(PyObject* self, void*) {
  return PyBool_FromLong(bufr_message_record(self).*Field ? 1 : 0);
}

// A new list on every access, so changing it leaves the record as it was.
PyObject* bufr_message_get_unexpanded_descriptors(PyObject* self, void*) {
  const std::vector<std::uint32_t>& codes = bufr_message_record(self).unexpanded_descriptors;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(codes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    PyObject* code = PyLong_FromUnsignedLong(codes[i]);
    if (code == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), code);
  }
  return list.release();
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

// In the order of the record's fields. Null setters make every attribute read-only.
PyGetSetDef bufr_message_getset[] = {
    {"total_length", bufr_message_get_number<&BufrMessage::total_length>, nullptr, nullptr,
     nullptr},
    {"edition", bufr_message_get_number<&BufrMessage::edition>, nullptr, nullptr, nullptr},
    {"section1_length", bufr_message_get_number<&BufrMessage::section1_length>, nullptr, nullptr,
     nullptr},
    {"master_table_number", bufr_message_get_number<&BufrMessage::master_table_number>, nullptr,
     nullptr, nullptr},
    {"originating_centre", bufr_message_get_number<&BufrMessage::originating_centre>, nullptr,
     nullptr, nullptr},
    {"originating_subcentre",
     bufr_message_get_carried<&BufrMessage::originating_subcentre, carries_subcentre>, nullptr,
     nullptr, nullptr},
    {"update_sequence_number", bufr_message_get_number<&BufrMessage::update_sequence_number>,
     nullptr, nullptr, nullptr},
    {"local_section_present", bufr_message_get_flag<&BufrMessage::local_section_present>, nullptr,
     nullptr, nullptr},
    {"data_category", bufr_message_get_number<&BufrMessage::data_category>, nullptr, nullptr,
     nullptr},
    {"international_data_subcategory",
     bufr_message_get_carried<&BufrMessage::international_data_subcategory,
                              carries_international_subcategory>,
     nullptr, nullptr, nullptr},
    {"local_data_subcategory", bufr_message_get_number<&BufrMessage::local_data_subcategory>,
     nullptr, nullptr, nullptr},
    {"master_tables_version_number",
     bufr_message_get_number<&BufrMessage::master_tables_version_number>, nullptr, nullptr,
     nullptr},
    {"local_tables_version_number",
     bufr_message_get_number<&BufrMessage::local_tables_version_number>, nullptr, nullptr, nullptr},
    {"typical_year", bufr_message_get_number<&BufrMessage::typical_year>, nullptr, nullptr,
     nullptr},
    {"typical_month", bufr_message_get_number<&BufrMessage::typical_month>, nullptr, nullptr,
     nullptr},
    {"typical_day", bufr_message_get_number<&BufrMessage::typical_day>, nullptr, nullptr, nullptr},
    {"typical_hour", bufr_message_get_number<&BufrMessage::typical_hour>, nullptr, nullptr,
     nullptr},
    {"typical_minute", bufr_message_get_number<&BufrMessage::typical_minute>, nullptr, nullptr,
     nullptr},
    {"typical_second", bufr_message_get_carried<&BufrMessage::typical_second, carries_second>,
     nullptr, nullptr, nullptr},
    {"section2_length", bufr_message_get_number<&BufrMessage::section2_length>, nullptr, nullptr,
     nullptr},
    {"section3_length", bufr_message_get_number<&BufrMessage::section3_length>, nullptr, nullptr,
     nullptr},
    {"number_of_subsets", bufr_message_get_number<&BufrMessage::number_of_subsets>, nullptr,
     nullptr, nullptr},
    {"observed_data", bufr_message_get_flag<&BufrMessage::observed_data>, nullptr, nullptr,
     nullptr},
    {"compressed_data", bufr_message_get_flag<&BufrMessage::compressed_data>, nullptr, nullptr,
     nullptr},
    {"unexpanded_descriptors", bufr_message_get_unexpanded_descriptors, nullptr, nullptr, nullptr},
    {"section4_length", bufr_message_get_number<&BufrMessage::section4_length>, nullptr, nullptr,
     nullptr},
    {"section4_data_offset", bufr_message_get_number<&BufrMessage::section4_data_offset>, nullptr,
     nullptr, nullptr},
    {"section4_data_length", bufr_message_get_number<&BufrMessage::section4_data_length>, nullptr,
     nullptr, nullptr},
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

}  // namespace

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
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      PyObject* end = PyLong_FromLongLong(ends[i]);
      if (end == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), end);
    }
    return list.release();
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

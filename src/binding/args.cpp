/*
 * Turns the Python arguments of the binding's entry points into core values. parse_arguments
 * collects the raw objects as borrowed references; each converter then checks one object's type
 * and range. On failure a converter sets an exception naming the parameter and returns false, so
 * callers just return nullptr. convert_unsigned backs every integer converter, and for_each_pair
 * backs both change lists.
 */
#include "binding/args.hpp"

#include <algorithm>
#include <climits>
#include <limits>

#include "binding/bindings.hpp"
#include "binding/gil.hpp"
#include "binding/py_ref.hpp"
#include "tables/expand.hpp"

namespace quorvel::py {

namespace {

// Matches the five slot addresses handed to PyArg_ParseTupleAndKeywords below.
constexpr std::size_t kMaxParameters = 5;

bool raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// Reads an int into [0, max]. Values that even a C long cannot hold get CPython's own
// OverflowError; other out-of-range values ours.
bool convert_unsigned(PyObject* object, const char* name, std::uint64_t max, std::uint64_t& out) {
  if (!PyLong_Check(object)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': '%.200s' object cannot be interpreted as an integer", name,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  int overflow = 0;
  // A value outside long long sets overflow to +1 or -1 instead of raising, so the branches below
  // can choose the error text.
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    // Example: 256 for a uint8_t parameter, or -1 for any of them, gets our OverflowError.
    if (value < 0 || static_cast<std::uint64_t>(value) > max) return raise_out_of_range();
    out = static_cast<std::uint64_t>(value);
    return true;
  }
  // Only the uint64_t converter reaches past long long: 2**63 to 2**64-1 are read as unsigned long
  // long, and for a larger int CPython raises OverflowError.
  if (overflow > 0 && max == std::numeric_limits<std::uint64_t>::max()) {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(object);
    // The error sentinel is also the valid value 2**64-1, so only a set exception marks failure.
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = wide;
    return true;
  }
  // Let CPython word it: "Python int too large to convert to C long".
  (void)PyLong_AsLong(object);
  // The fallback keeps an exception set whatever PyLong_AsLong did.
  if (!PyErr_Occurred()) return raise_out_of_range();
  return false;
}

}  // namespace

bool raise_cast_error(PyObject* object, const char* name, const char* expected) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object cannot be cast as '%s'", name,
               Py_TYPE(object)->tp_name, expected);
  return false;
}

bool parse_arguments(PyObject* args, PyObject* kwargs, const char* function,
                     const char* const* names, std::size_t count, PyObject** out) {
  // The slots below are passed to CPython one by one, so a function with more parameters
  // would have its extra ones neither parsed nor written: a binding error, never a user's.
  if (count > kMaxParameters) {
    PyErr_Format(PyExc_SystemError, "%s() declares %zu parameters; the parser takes at most %zu",
                 function, count, kMaxParameters);
    return false;
  }
  // Room for up to five 'O's, the ':' and the NUL, with 64 octets for the name; the name copy
  // stops one short, so the NUL always fits and a longer name is cut.
  char format[kMaxParameters + 2 + 64];
  // Zero-initialised, so keywords[count] is the null entry that ends CPython's keyword list.
  char* keywords[kMaxParameters + 1] = {};
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    format[at++] = 'O';
    keywords[i] = const_cast<char*>(names[i]);
  }
  format[at++] = ':';
  for (const char* c = function; *c != '\0' && at + 1 < sizeof format; ++c) format[at++] = *c;
  format[at] = '\0';
  PyObject* slots[kMaxParameters] = {};
  // The format holds only `count` 'O' units, so the slots past count are passed but never written;
  // the ones written receive borrowed references.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &slots[0], &slots[1], &slots[2],
                                   &slots[3], &slots[4])) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = slots[i];
  return true;
}

bool convert_bytes(PyObject* object, const char* name, std::span<const std::uint8_t>& out) {
  // PyBytes_Check admits subclasses but not bytearray or memoryview, which BufferView::open takes.
  if (!PyBytes_Check(object)) return raise_cast_error(object, name, "bytes");
  out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
         static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
  return true;
}

bool BufferView::open(PyObject* object, const char* name) {
  if (!PyObject_CheckBuffer(object)) return raise_cast_error(object, name, "bytes-like object");
  // PyBUF_SIMPLE asks for one contiguous run of bytes; a failed export leaves CPython's exception
  // set.
  return PyObject_GetBuffer(object, &buffer_, PyBUF_SIMPLE) == 0;
}

bool convert_str(PyObject* object, const char* name, std::string& out) {
  if (!PyUnicode_Check(object)) return raise_cast_error(object, name, "str");
  Py_ssize_t size = 0;
  // Null for a str CPython cannot encode as UTF-8, such as one with a lone surrogate; the explicit
  // size keeps embedded NULs.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool convert_u8(PyObject* object, const char* name, std::uint8_t& out) {
  std::uint64_t value = 0;
  if (!convert_unsigned(object, name, std::numeric_limits<std::uint8_t>::max(), value)) {
    return false;
  }
  out = static_cast<std::uint8_t>(value);
  return true;
}

bool convert_u32(PyObject* object, const char* name, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!convert_unsigned(object, name, std::numeric_limits<std::uint32_t>::max(), value)) {
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool convert_u64(PyObject* object, const char* name, std::uint64_t& out) {
  return convert_unsigned(object, name, std::numeric_limits<std::uint64_t>::max(), out);
}

bool convert_codes(PyObject* object, const char* name, std::vector<std::uint32_t>& out) {
  // A str is a sequence of one-character strs, so it gets its own message instead of failing on
  // its first character.
  if (PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': a str cannot be taken as a list of descriptor codes", name);
    return false;
  }
  if (!PySequence_Check(object) || PyDict_Check(object)) {
    return raise_cast_error(object, name, "Sequence");
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  // The length is the object's own claim: range(2**40) is a sequence, and __len__ can say
  // anything. Codes only ever go to an expansion, which cannot handle a list longer than its
  // step limit, so such a list fails here before it fills memory, with the expansion's text.
  if (static_cast<std::size_t>(size) > kMaxExpansionSteps) {
    raise_error(expansion_steps_exceeded());
    return false;
  }
  out.clear();
  // Capped at 65536, so a sequence that claims a large length within the step limit does not
  // reserve it before any item is read.
  out.reserve(std::min(static_cast<std::size_t>(size), std::size_t{1} << 16));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(object, i);
    if (item == nullptr) return false;
    std::uint32_t code = 0;
    const bool converted = convert_u32(item, name, code);
    Py_DECREF(item);
    if (!converted) return false;
    out.push_back(code);
  }
  return true;
}

namespace {

// The items of a sequence of pairs, each checked to be a tuple of two; calls `each(first,
// second)` for every pair and stops at the first false.
template <typename Each>
bool for_each_pair(PyObject* object, const char* name, Each each) {
  // A str would otherwise be walked character by character, and each character would fail as not a
  // pair.
  if (PyUnicode_Check(object) || !PySequence_Check(object) || PyDict_Check(object)) {
    return raise_cast_error(object, name, "Sequence");
  }
  // A list or tuple of the items, held while `each` runs so that the borrowed items and pair
  // members stay alive; `name` is the TypeError text when the object cannot be iterated.
  PyRef items = PyRef::steal(PySequence_Fast(object, name));
  if (!items) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Pairs must be tuples: a two-item list such as [key, value] is refused.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zd is not a pair", name, i);
      return false;
    }
    if (!each(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return false;
  }
  return true;
}

}  // namespace

bool convert_header_changes(PyObject* object, const char* name, std::vector<HeaderKeyValue>& out) {
  out.clear();
  return for_each_pair(object, name, [&](PyObject* key, PyObject* value) {
    HeaderKeyValue change;
    if (!convert_str(key, name, change.key)) return false;
    if (!PyLong_Check(value)) return raise_cast_error(value, name, "int");
    // Negative values are kept; an int outside long long sets OverflowError, which the -1 check
    // below catches.
    change.value = PyLong_AsLongLong(value);
    if (change.value == -1 && PyErr_Occurred()) return false;
    out.push_back(std::move(change));
    return true;
  });
}

bool convert_value_changes(PyObject* object, const char* name, std::vector<ValueChange>& out) {
  out.clear();
  return for_each_pair(object, name, [&](PyObject* index, PyObject* value) {
    ValueChange change;
    std::uint64_t position = 0;
    if (!convert_u64(index, name, position)) return false;
    change.index = static_cast<std::size_t>(position);
    // None is tested first. bool is a subclass of int, so True passes PyLong_Check and becomes the
    // number 1.0.
    if (value == Py_None) {
      change.kind = ValueChange::Kind::Missing;
    } else if (PyUnicode_Check(value)) {
      change.kind = ValueChange::Kind::Text;
      if (!convert_str(value, name, change.text)) return false;
    } else if (PyFloat_Check(value) || PyLong_Check(value)) {
      change.kind = ValueChange::Kind::Number;
      // Also converts an int; one beyond the range of double, such as 10**400, raises
      // OverflowError.
      change.number = PyFloat_AsDouble(value);
      if (change.number == -1.0 && PyErr_Occurred()) return false;
    } else {
      return raise_cast_error(value, name, "float | str | None");
    }
    out.push_back(std::move(change));
    return true;
  });
}

bool convert_instance(PyObject* object, const char* name, PyTypeObject* type) {
  // An exact test: an instance of a subclass is refused, with the type's name in the message.
  if (Py_TYPE(object) != type) return raise_cast_error(object, name, type->tp_name);
  return true;
}

}  // namespace quorvel::py

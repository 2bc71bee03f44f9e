// Argument conversion shared by every entry point: Python objects in, core values out.
// Each converter returns false with a Python exception set, naming the parameter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/value_changes.hpp"
#include "message/header_keys.hpp"

namespace quorvel::py {

// Parses exactly `count` required parameters by position or keyword with CPython's own
// texts for missing, surplus, unknown and doubled arguments. `names` holds `count` names;
// `function` is the name shown in those texts.
bool parse_arguments(PyObject* args, PyObject* kwargs, const char* function,
                     const char* const* names, std::size_t count, PyObject** out);

// `bytes` (or a subclass) only, borrowed in place: the view lives as long as the object.
bool convert_bytes(PyObject* object, const char* name, std::span<const std::uint8_t>& out);
// `str` only, as UTF-8.
bool convert_str(PyObject* object, const char* name, std::string& out);
// `int` only; out of range raises OverflowError "out of range integral type conversion
// attempted" (or CPython's own text beyond the native long).
bool convert_u8(PyObject* object, const char* name, std::uint8_t& out);
bool convert_u32(PyObject* object, const char* name, std::uint32_t& out);
bool convert_u64(PyObject* object, const char* name, std::uint64_t& out);
// Any sequence except `str` of ints within 32 bits.
bool convert_codes(PyObject* object, const char* name, std::vector<std::uint32_t>& out);
// Any sequence except `str` of (key, value) pairs: a str and an int within 64 bits.
bool convert_header_changes(PyObject* object, const char* name, std::vector<HeaderKeyValue>& out);
// Any sequence except `str` of (index, value) pairs: an int index of the flat values and a
// float or int (a number), a str (a text) or None (missing).
bool convert_value_changes(PyObject* object, const char* name, std::vector<ValueChange>& out);
// An instance of `type` (the classes are final, so an exact type test).
bool convert_instance(PyObject* object, const char* name, PyTypeObject* type);

// Raises TypeError "argument '{name}': '{given}' object cannot be cast as '{expected}'".
bool raise_cast_error(PyObject* object, const char* name, const char* expected);

}  // namespace quorvel::py

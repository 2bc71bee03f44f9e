// Declarations shared across the binding layer: the six classes, the eight module functions
// and the conversion of a BufrError into a Python exception.
#pragma once

#include <Python.h>

#include <vector>

#include "base/bufr_error.hpp"
#include "columnar/value_table.hpp"

namespace quorvel::py {

// Sets ValueError with the error's display text (undecodable octets replaced) and returns
// nullptr, so that an entry point can `return raise_error(...)`.
PyObject* raise_error(const BufrError& error);
// Sets a plain OSError whose single argument is the system's text of an Io error.
PyObject* raise_os_error(const BufrError& error);

// The names of a message's header fields in attribute order, as a new tuple of str.
PyObject* message_field_names();

// Readies the type and adds it to the module; false with an exception set on failure.
bool add_type(PyObject* module, PyTypeObject* type);

// Classes, in registration order.
extern PyTypeObject bufr_message_type;
extern PyTypeObject decoded_value_type;
extern PyTypeObject descriptor_type;
extern PyTypeObject element_definition_type;
extern PyTypeObject sequence_definition_type;
extern PyTypeObject table_set_type;
// Private classes of the package, added to the module under their underscore names.
extern PyTypeObject decoded_message_type;
extern PyTypeObject value_stream_type;

// A new _ValueStream that owns `chunks` (with the detail columns when `details` is set) until
// Arrow takes them; nullptr with an exception set.
PyObject* wrap_value_stream(std::vector<ValueChunk> chunks, bool details);

// Module functions, in registration order.
PyObject* module_parse_bytes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_parse_file(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_parse_all_bytes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_parse_all_file(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_expand_descriptors(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_decode_values(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_decode_values_with_tables(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* module_decode_values_with_definitions(PyObject* self, PyObject* args, PyObject* kwargs);
// The package's read path: parse_bytes and decode_values_with_tables for editions 2 to 4.
PyObject* module_parse_message(PyObject* self, PyObject* args, PyObject* kwargs);
// The record of a BufrMessage with header keys set, as a new BufrMessage: (key, int) pairs set
// as set_header_keys sets them; ValueError naming key, value and range for one that fails.
PyObject* module_set_header_keys(PyObject* self, PyObject* args, PyObject* kwargs);
// The package's splitter: the next "BUFR" marker of a buffer from a position on, as
// (marker, declared length or None, position to go on from, failure text or None), or None.
PyObject* module_scan_message(PyObject* self, PyObject* args, PyObject* kwargs);
// Every marker of a buffer with its section 0 to 3 parse, for header keys.
PyObject* module_scan_headers(PyObject* self, PyObject* args, PyObject* kwargs);
// Where the scan of read_table ends each message of a buffer, without parsing any.
PyObject* module_scan_ends(PyObject* self, PyObject* args, PyObject* kwargs);

// The package's private functions (underscore names), added after the public ones.
extern PyMethodDef private_methods[];
// Those of tables carried in a file (binding/in_file_py.cpp).
extern PyMethodDef in_file_methods[];
// Those of messages written from rows of values (binding/write_rows_py.cpp).
extern PyMethodDef write_rows_methods[];
// Those of the validator (binding/validate_py.cpp).
extern PyMethodDef validate_methods[];

// Casts a keyword function for a PyMethodDef without a function-pointer cast warning.
template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quorvel::py

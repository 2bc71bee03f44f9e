// The package's private functions behind quorvel.encode_table: the value slots of a template,
// and messages written from columns of values with the GIL released.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "binding/args.hpp"
#include "binding/bindings.hpp"
#include "binding/gil.hpp"
#include "binding/guard.hpp"
#include "binding/py_ref.hpp"
#include "binding/table_set_py.hpp"
#include "codec/write_rows.hpp"
#include "message/header_keys.hpp"

namespace quorvel::py {

namespace {

// Callers check the type with convert_instance before this cast. The returned reference points
// into the Python object, so it stays valid only while that object does.
const TableSet& table_set_of(PyObject* object) {
  return reinterpret_cast<TableSetObject*>(object)->tables;
}

// (code, abbreviation, replication, factor, text, depth) for one slot.
PyObject* slot_tuple(const TemplateSlot& slot) {
  // A slot without a definition gets an empty abbreviation. The local `empty` outlives the
  // reference bound to it for the rest of the function.
  const std::string empty;
  const std::string& abbreviation =
      slot.definition != nullptr ? slot.definition->abbreviation : empty;
  PyRef code = PyRef::steal(PyLong_FromUnsignedLong(slot.code));
  // "replace" turns octets that are not valid UTF-8 into replacement characters instead of
  // raising.
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(
      abbreviation.data(), static_cast<Py_ssize_t>(abbreviation.size()), "replace"));
  PyRef replication = PyRef::steal(PyLong_FromLong(slot.replication));
  PyRef depth = PyRef::steal(PyLong_FromUnsignedLong(slot.depth));
  // Any failed allocation has already set the Python error; PyRef drops the objects that were
  // made. PyTuple_Pack takes its own references, so the PyRefs still release theirs afterwards.
  if (!code || !name || !replication || !depth) return nullptr;
  return PyTuple_Pack(6, code.get(), name.get(), replication.get(),
                      slot.factor ? Py_True : Py_False, slot.text ? Py_True : Py_False,
                      depth.get());
}

// The header of every message: (descriptors, [(ecCodes key, int), ...]) set on an empty
// record as set_header_keys sets them.
bool convert_header(PyObject* header, BufrMessage& message) {
  PyObject* descriptors = nullptr;
  PyObject* keys = nullptr;
  // The header must be a tuple of exactly two items, the second a list (or a list subclass).
  if (!PyArg_ParseTuple(header, "OO!:header", &descriptors, &PyList_Type, &keys)) return false;
  if (!convert_codes(descriptors, "descriptors", message.unexpanded_descriptors)) return false;
  std::vector<HeaderKeyValue> changes;
  if (!convert_header_changes(keys, "header", changes)) return false;
  // The header keys are applied only after the descriptors are stored. A rejected key becomes a
  // Python exception through raise_error.
  auto set = set_header_keys(message, changes);
  if (!set) {
    raise_error(set.error());
    return false;
  }
  return true;
}

// A column's buffers exported for the call, and its texts gathered into one pool.
struct ColumnHold {
  // Each BufferView keeps a buffer exported for the whole call, because the ValueColumn spans
  // point straight into its memory.
  BufferView numbers;
  BufferView row_offsets;
  BufferView row_present;
  BufferView group_offsets;
  BufferView group_present;
  // The UTF-8 of every present text, concatenated. text_offsets starts at 0 and gets one entry per
  // item, so it ends with item_count + 1 entries; text_present has one flag per item.
  std::string text_pool;
  std::vector<std::uint64_t> text_offsets;
  std::vector<std::uint8_t> text_present;
};

// The octets are reinterpreted in place. A trailing part too short for a whole T is dropped by the
// division, for example 17 octets as double give 2 values. The later count checks then report the
// mismatch.
template <typename T>
std::span<const T> typed(const BufferView& view) {
  const auto octets = view.octets();
  return {reinterpret_cast<const T*>(octets.data()), octets.size() / sizeof(T)};
}

// Returns false so that callers can `return fail_column(...)` with the ValueError already set.
bool fail_column(const ValueColumn& column, const char* what) {
  PyErr_Format(PyExc_ValueError, "column '%s': %s", column.name.c_str(), what);
  return false;
}

// The entry of `offsets` (ascending, from 0) whose range [offsets[i], offsets[i + 1]) holds
// `item`, the last one of equal offsets.
std::size_t range_of(std::span<const std::uint64_t> offsets, std::size_t item) {
  // upper_bound finds the first offset greater than `item`; one before it is the last offset not
  // above it. With offsets [0, 2, 2, 5], item 2 gives entry 2, skipping the empty range at entry
  // 1; item 4 also gives entry 2.
  const auto found = std::upper_bound(offsets.begin(), offsets.end(), item);
  return static_cast<std::size_t>(found - offsets.begin()) - 1;
}

// ValueError "row 3, column 'name': 5 is not a text" ("row 3 item 1, ..." in a list column,
// "row 3 list 0 item 1, ..." in a nested one).
bool not_a_text(const ValueColumn& column, std::size_t item, PyObject* value) {
  // The flat item index is mapped back to its place in the nested lists. With row_offsets [0, 2,
  // 3], group_offsets [0, 1, 4, 6] and item 5: the group is 2, the row is 1, the list is 2 - 2 = 0
  // and the item is 5 - 4 = 1. The message then reads "row 1 list 0 item 1".
  std::string place = "row ";
  if (column.is_nested) {
    const std::size_t group = range_of(column.group_offsets, item);
    const std::size_t row = range_of(column.row_offsets, group);
    append_decimal(place, row);
    place += " list ";
    append_decimal(place, group - column.row_offsets[row]);
    place += " item ";
    append_decimal(place, item - column.group_offsets[group]);
  } else if (column.is_list) {
    const std::size_t row = range_of(column.row_offsets, item);
    append_decimal(place, row);
    place += " item ";
    append_decimal(place, item - column.row_offsets[row]);
  } else {
    append_decimal(place, item);
  }
  // If repr itself fails, its exception is the one left set. %U formats the resulting str object.
  PyRef shown = PyRef::steal(PyObject_Repr(value));
  if (!shown) return false;
  PyErr_Format(PyExc_ValueError, "%s, column '%s': %U is not a text", place.c_str(),
               column.name.c_str(), shown.get());
  return false;
}

// Offsets of `count` ranges (count + 1 of them, ascending) and their `count` presence flags
// from two buffers.
bool open_ranges(PyObject* offsets, PyObject* present, std::size_t count, BufferView& offsets_hold,
                 BufferView& present_hold, std::span<const std::uint64_t>& offsets_out,
                 std::span<const std::uint8_t>& present_out, const ValueColumn& column) {
  // Both buffers are opened into the hold before any check, so a failing column still releases
  // them through the hold.
  if (!offsets_hold.open(offsets, "offsets") || !present_hold.open(present, "present"))
    return false;
  offsets_out = typed<std::uint64_t>(offsets_hold);
  present_out = typed<std::uint8_t>(present_hold);
  // For 3 ranges there must be 4 offsets and 3 flags. The order loop then requires the offsets to
  // be non-decreasing, so every range has a length of zero or more.
  if (offsets_out.size() != count + 1 || present_out.size() != count)
    return fail_column(column, "list offsets do not match the rows");
  for (std::size_t i = 0; i < count; ++i) {
    if (offsets_out[i] > offsets_out[i + 1])
      return fail_column(column, "list offsets are out of order");
  }
  return true;
}

// Reads one column tuple (slot, name, values, row_offsets, row_present[, group_offsets,
// group_present]): `values` a float64 buffer or a list of str or None; row_offsets and
// row_present None for a scalar column, else a uint64 buffer of row_count + 1 offsets and a
// uint8 buffer of row_count flags; the group buffers, for a nested column, as many again for
// the entries of the row lists.
bool convert_column(PyObject* tuple, std::size_t row_count, ColumnHold& hold, ValueColumn& column) {
  // The group arguments default to None, so five-item tuples describe scalar and single-level list
  // columns.
  PyObject* slot = nullptr;
  PyObject* name = nullptr;
  PyObject* values = nullptr;
  PyObject* offsets = nullptr;
  PyObject* present = nullptr;
  PyObject* group_offsets = Py_None;
  PyObject* group_present = Py_None;
  if (!PyArg_ParseTuple(tuple, "OOOOO|OO:column", &slot, &name, &values, &offsets, &present,
                        &group_offsets, &group_present))
    return false;
  if (!convert_u32(slot, "slot", column.slot) || !convert_str(name, "name", column.name))
    return false;
  // The number of values grows with each level. For example, row_count 2 with row_offsets [0, 3,
  // 5] gives 5 list entries; group offsets ending at 9 then give 9 values.
  std::size_t item_count = row_count;
  if (offsets != Py_None) {
    column.is_list = true;
    if (!open_ranges(offsets, present, row_count, hold.row_offsets, hold.row_present,
                     column.row_offsets, column.row_present, column))
      return false;
    item_count = column.row_offsets[row_count];
    // The group buffers are read only for a list column; for a scalar column they are ignored.
    if (group_offsets != Py_None) {
      column.is_nested = true;
      if (!open_ranges(group_offsets, group_present, item_count, hold.group_offsets,
                       hold.group_present, column.group_offsets, column.group_present, column))
        return false;
      item_count = column.group_offsets[item_count];
    }
  }
  // A list of values makes a text column; anything else must export a float64 buffer.
  if (PyList_Check(values)) {
    column.is_text = true;
    const Py_ssize_t size = PyList_GET_SIZE(values);
    if (static_cast<std::size_t>(size) != item_count)
      return fail_column(column, "the number of texts does not match the rows");
    // The sizes are known in advance, so the pool offsets and flags never reallocate inside the
    // loop.
    hold.text_offsets.reserve(item_count + 1);
    hold.text_offsets.push_back(0);
    hold.text_present.reserve(item_count);
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(values, i);
      // None, and the NaN that pandas puts in a column of objects, are missing.
      if (item == Py_None || (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)))) {
        // A missing item appends nothing to the pool, so its offset range is empty.
        hold.text_present.push_back(0);
      } else if (PyUnicode_Check(item)) {
        Py_ssize_t length = 0;
        // The conversion fails for a str that cannot be encoded as UTF-8, such as one with lone
        // surrogates. The Python error is left set.
        const char* text = PyUnicode_AsUTF8AndSize(item, &length);
        if (text == nullptr) return false;
        hold.text_pool.append(text, static_cast<std::size_t>(length));
        hold.text_present.push_back(1);
      } else {
        // The error names the flat index i, which not_a_text maps back to its row, list and item.
        return not_a_text(column, static_cast<std::size_t>(i), item);
      }
      // An offset is pushed after every item, present or not. Text i is therefore
      // text_pool[text_offsets[i], text_offsets[i + 1]).
      hold.text_offsets.push_back(hold.text_pool.size());
    }
    // The column is given the hold's storage only after the loop, once appending can no longer
    // move it.
    column.text_pool = hold.text_pool;
    column.text_offsets = hold.text_offsets;
    column.text_present = hold.text_present;
    return true;
  }
  // Numbers come from a buffer, and their count must match the item count worked out from the
  // offsets.
  if (!hold.numbers.open(values, "values")) return false;
  column.numbers = typed<double>(hold.numbers);
  if (column.numbers.size() != item_count)
    return fail_column(column, "the number of values does not match the rows");
  return true;
}

// written.ends holds cumulative end octets, so message i spans [ends[i - 1], ends[i]). For
// example, ends [120, 250] give two messages of 120 and 130 octets.
PyObject* messages_list(const WrittenMessages& written) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(written.ends.size())));
  if (!list) return nullptr;
  std::size_t start = 0;
  for (std::size_t i = 0; i < written.ends.size(); ++i) {
    const std::size_t end = written.ends[i];
    PyObject* octets =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(written.octets.data() + start),
                                  static_cast<Py_ssize_t>(end - start));
    // The list still has NULL items here, and freeing it tolerates them.
    if (octets == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to `octets`.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), octets);
    start = end;
  }
  return list.release();
}

// Returns one slot tuple per TemplateSlot, in the order layout_template produces them for the
// given descriptors.
PyObject* module_template_slots(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"tables", "descriptors"};
    PyObject* objects[2] = {nullptr, nullptr};
    if (!parse_arguments(args, kwargs, "_template_slots", names, 2, objects)) return nullptr;
    if (!convert_instance(objects[0], "tables", &table_set_type)) return nullptr;
    std::vector<std::uint32_t> descriptors;
    if (!convert_codes(objects[1], "descriptors", descriptors)) return nullptr;
    auto layout = layout_template(table_set_of(objects[0]), descriptors);
    // raise_error sets the Python exception, and its result is returned as the call's result.
    if (!layout) return raise_error(layout.error());
    const std::vector<TemplateSlot>& slots = layout.value().slots;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(slots.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      PyObject* item = slot_tuple(slots[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* module_write_rows(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* const names[] = {"tables", "header", "columns", "options"};
    // Zero-initialized so that any argument parse_arguments leaves unset is null.
    PyObject* objects[4] = {};
    if (!parse_arguments(args, kwargs, "_write_rows", names, 4, objects)) return nullptr;
    if (!convert_instance(objects[0], "tables", &table_set_type)) return nullptr;
    RowsRequest request;
    if (!convert_header(objects[1], request.header)) return nullptr;
    unsigned long long row_count = 0;
    unsigned long long per_message = 0;
    // The options are a tuple (row_count, rows_per_message, compressed, out_of_range_missing,
    // typical_time_from_rows). "K" reads unsigned long long, and "p" takes the truth value of any
    // object.
    int flags[3] = {};
    if (!PyArg_ParseTuple(objects[3], "KKppp:options", &row_count, &per_message, &flags[0],
                          &flags[1], &flags[2]))
      return nullptr;
    request.row_count = static_cast<std::size_t>(row_count);
    request.rows_per_message = static_cast<std::size_t>(per_message);
    request.compressed = flags[0] != 0;
    request.out_of_range_missing = flags[1] != 0;
    request.typical_time_from_rows = flags[2] != 0;
    PyObject* column_list = objects[2];
    // List subclasses pass this check too; PyList_GET_ITEM below then reads their items directly.
    if (!PyList_Check(column_list)) {
      raise_cast_error(column_list, "columns", "list");
      return nullptr;
    }
    const auto column_count = static_cast<std::size_t>(PyList_GET_SIZE(column_list));
    // A deque keeps each hold in place while the columns borrow its pool and offsets.
    std::deque<ColumnHold> holds;
    std::vector<ValueColumn> columns(column_count);
    for (std::size_t i = 0; i < column_count; ++i) {
      holds.emplace_back();
      // A borrowed item: the argument list keeps it alive for the call. The hold is appended first
      // so that convert_column fills it in place.
      if (!convert_column(PyList_GET_ITEM(column_list, static_cast<Py_ssize_t>(i)),
                          request.row_count, holds.back(), columns[i]))
        return nullptr;
    }
    const TableSet& tables = table_set_of(objects[0]);
    // The tables and every buffer are held by the arguments for the call; the holds die after
    // the GIL is taken back.
    auto written = without_gil([&]() -> Result<WrittenMessages> {
      // The layout is built again here from the descriptors that convert_header stored. This keeps
      // the work done without the GIL, since it needs only C++ data.
      auto layout = layout_template(tables, request.header.unexpanded_descriptors);
      if (!layout) return std::move(layout).error();
      return write_rows(tables, layout.value(), columns, request);
    });
    // The error is raised only after without_gil returns, because setting a Python exception needs
    // the GIL.
    if (!written) return raise_error(written.error());
    return messages_list(written.value());
  });
}

// Under METH_NOARGS the second parameter carries nothing and goes unused.
PyObject* module_settable_header_keys(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    const auto keys = settable_header_keys();
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The key's octets are decoded as UTF-8.
      PyObject* key =
          PyUnicode_FromStringAndSize(keys[i].data(), static_cast<Py_ssize_t>(keys[i].size()));
      if (key == nullptr) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), key);
    }
    return tuple.release();
  });
}

}  // namespace

// Each docstring starts with "name(signature)\n--\n\n", which CPython exposes as
// __text_signature__. The table ends with a null sentinel entry.
PyMethodDef write_rows_methods[] = {
    {"_settable_header_keys", module_settable_header_keys, METH_NOARGS,
     "_settable_header_keys()\n--\n\n"},
    {"_template_slots", as_method(module_template_slots), METH_VARARGS | METH_KEYWORDS,
     "_template_slots(tables, descriptors)\n--\n\n"},
    {"_write_rows", as_method(module_write_rows), METH_VARARGS | METH_KEYWORDS,
     "_write_rows(tables, header, columns, options)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorvel::py

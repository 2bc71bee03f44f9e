// What the binding's decode entry points share: DecodedValue objects and the decode counter.
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/decode_memo.hpp"
#include "codec/columns.hpp"
#include "codec/decoded_value.hpp"

namespace quorvel::py {

// A new list of DecodedValue objects: the records of `values`, then, when `columns` is given,
// the values of its columns laid out subset after subset as lay_out_columns would, but built
// straight from the columns (no intermediate record per value). nullptr with an exception set.
PyObject* wrap_decoded_values(const DecodedValues& values, DecodeMemo& memo,
                              const ColumnStore* columns = nullptr);

// Section 4 decodes the binding has run since the module was loaded: every entry point that
// walks a message's data adds one per message, so a test can tell whether a view decoded again.
extern std::uint64_t decode_count;

}  // namespace quorvel::py

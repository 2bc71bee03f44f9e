// The text of `quorvel dump`: the decoded values of messages as aligned lines or JSON Lines,
// written straight from the decodes without a value table in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/columns.hpp"
#include "codec/decoded_value.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// One message to dump: its decode and the table set it ran with (both borrowed for the call),
// whether its section 4 is compressed, the text before its values (the "# message ..." line of
// the text layouts; for JSON the object's opening brace and fields up to and with ", ") and the
// subset shown (from 1; 0 for every subset, which must be below the message's subset count + 1).
// A compressed message of several subsets may come as its columns instead (not laid out, as
// decode_keeping_columns leaves them, with `values` holding their text pool), when it is shown
// whole in the Text format, one line per element.
struct DumpedMessage {
  const DecodedValues* values = nullptr;
  const ColumnStore* columns = nullptr;
  const TableSet* tables = nullptr;
  bool compressed = false;
  std::string_view head;
  std::uint32_t subset = 0;
};

enum class DumpFormat : std::uint8_t { Text, Json };

// How messages are laid out. Text: a compressed message of several subsets one line per
// element with its values across the subsets (unless `per_subset`), any other one line per
// value, subset after subset. Json: one object per message, values grouped by subset, or with
// `json_columns` one array per element where every subset shown has the same elements.
struct DumpOptions {
  DumpFormat format = DumpFormat::Text;
  bool per_subset = false;
  bool json_columns = false;
};

// Where the text goes: write(context, text) is called with every `slice_lines` lines (at least
// one) and once more at the end; the text is only valid during the call. A write that returns
// false stops the dump.
struct DumpSink {
  void* context = nullptr;
  bool (*write)(void* context, std::string_view text) = nullptr;
  std::size_t slice_lines = 1;
};

// Writes `messages` in order to `sink`; false when the sink stopped it.
bool write_dump(std::span<const DumpedMessage> messages, const DumpOptions& options,
                const DumpSink& sink);

// Appends a number as Python's repr writes a float: the shortest digits that read back to the
// same double, positional from 1e-4 up to 1e16 (with ".0" on a whole number), else with an
// exponent of at least two digits ("1e-05", "1.5e+16"); "nan", "inf", "-inf".
void append_float_repr(std::string& out, double value);

// Appends a number as dump writes it: as an integer when `whole_numbers` (its element holds
// integers) and it is one, whatever its size; else as append_float_repr, quoted in JSON where
// JSON has no number (NaN and the infinities).
void append_number_text(std::string& out, double value, bool whole_numbers, DumpFormat format);

// Appends `text` as Python's json.dumps(text, ensure_ascii=False) writes it: in double quotes,
// with \" \\ \b \f \n \r \t and \u00XX for the other control characters.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvel

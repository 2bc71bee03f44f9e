// Messages written from rows of values: one subset per row, the values given by column.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// One place of a template that takes a value, in the order the decoder reports values (fixed
// replications unrolled, the body of a delayed replication once).
struct TemplateSlot {
  std::uint32_t code = 0;
  // The Table B entry; nullptr for the text of a 205YYY operator.
  const ElementDefinition* definition = nullptr;
  // The innermost delayed replication whose body holds the slot, or of which it is the factor;
  // -1: none.
  std::int32_t replication = -1;
  bool factor = false;
  bool text = false;
  // How many delayed replications repeat the slot's value: those whose bodies hold it (0 to 2;
  // a factor is not repeated by its own replication).
  std::uint8_t depth = 0;
};

// A delayed replication of a template: its factor slot, then the slots [begin, end) of its body,
// which may hold one more delayed replication level.
struct TemplateReplication {
  std::uint32_t factor_slot = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  // The delayed replication whose body holds this one; -1: none.
  std::int32_t parent = -1;
};

// The replications come in template order, each before those its body holds.
struct TemplateLayout {
  std::vector<TemplateSlot> slots;
  std::vector<TemplateReplication> replications;
};

// The slots of `descriptors` in `tables`; the layout borrows the tables' entries. Fails with
// the errors a walk of the descriptors reports (MissingElement, MissingSequence,
// UnsupportedReplication, IncompleteDelayedReplication, Parse for invalid descriptors and
// depth), and with Encode for what rows cannot give: a delayed replication inside two others,
// and operators that add values of their own or need more than a value per element (203YYY,
// 204YYY, 206YYY, 221YYY, markers and bitmaps).
Result<TemplateLayout> layout_template(const TableSet& tables,
                                       std::span<const std::uint32_t> descriptors);

// The values of one template slot for every row, borrowed from the caller. A column holds
// `numbers` (NaN: missing) or texts (item i is text_pool[text_offsets[i], text_offsets[i + 1]),
// missing where text_present[i] is 0). A scalar column holds one item per row; a list column
// (for a slot inside a delayed replication) the items [row_offsets[r], row_offsets[r + 1]) for
// row r, or none at all where row_present[r] is 0 (every repetition missing). A list column of a
// slot inside two delayed replications may be nested: its row lists then hold one group per
// repetition of the outer replication (the row list's entries index `group_offsets`), group g
// the items [group_offsets[g], group_offsets[g + 1]) for the inner repetitions, or none where
// group_present[g] is 0. A column that holds fewer levels than its slot's depth gives each of
// its values to every repetition of the levels it lacks.
struct ValueColumn {
  std::uint32_t slot = 0;
  std::string name;  // for error texts: the caller's name of the column
  bool is_text = false;
  std::span<const double> numbers;
  std::string_view text_pool;
  std::span<const std::uint64_t> text_offsets;
  std::span<const std::uint8_t> text_present;
  bool is_list = false;
  std::span<const std::uint64_t> row_offsets;
  std::span<const std::uint8_t> row_present;
  bool is_nested = false;
  std::span<const std::uint64_t> group_offsets;
  std::span<const std::uint8_t> group_present;
};

struct RowsRequest {
  // Sections 0 to 3 of every message: the descriptors, edition and section 1 fields.
  // number_of_subsets and compressed_data are set per message.
  BufrMessage header;
  std::size_t row_count = 0;
  std::size_t rows_per_message = 1;  // 1 to 65,535
  bool compressed = false;
  // Whether a number or text that its element cannot hold is written as missing instead of
  // failing.
  bool out_of_range_missing = false;
  // When set, each message's typical date and time are those of its first row's year, month,
  // day, hour, minute and second elements (004001 to 004006, the first of each outside any
  // delayed replication, where present and not missing); the header's fields otherwise.
  bool typical_time_from_rows = false;
};

// Every message, one after the other, and where each ends.
struct WrittenMessages {
  std::vector<std::uint8_t> octets;
  std::vector<std::size_t> ends;
};

// Writes ceil(row_count / rows_per_message) messages of `layout` (from layout_template of
// request.header.unexpanded_descriptors in `tables`) with the values of `columns`; slots
// without a column are missing. Section 4 is written by the walk that write_uncompressed and
// write_compressed run, reading the columns in place (no value record is built), with their
// figures and layouts: a compressed message column by column. A delayed replication runs, per
// row, as often as its factor's column says, or else as many times as the lists of its body's
// columns hold items (a row whose lists are all null runs it 0 times); one inside another, per
// repetition of the outer one, as often as its factor's column says for that repetition (a
// list per row, or one count for every repetition), or else as many times as the groups of its
// body's nested columns hold items. The rows of a compressed message must agree on every count.
// Fails with Encode naming the column and row (counted from 0), and the list within the row of a
// nested column, for a count that is missing, negative or not whole, list lengths that differ
// from each other or from the count, counts that differ between the rows of a compressed
// message, a list column of a slot outside every delayed replication or a nested one of a slot
// inside only one, and a value that its element cannot hold (with the range it can); with the
// walk's errors for the descriptors and write_message's for the header. Nothing is returned
// unless every message was written.
Result<WrittenMessages> write_rows(const TableSet& tables, const TemplateLayout& layout,
                                   std::span<const ValueColumn> columns,
                                   const RowsRequest& request);

}  // namespace quorvel

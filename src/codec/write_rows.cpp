#include "codec/write_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/fxy.hpp"
#include "base/text.hpp"
#include "codec/decoded_value.hpp"
#include "codec/rules.hpp"
#include "codec/write_uncompressed.hpp"
#include "codec/write_walk.hpp"
#include "message/write.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

namespace quorvel {

namespace {

// A template whose fixed replications unroll to more slots than this is refused: a row of
// values that size is no longer a table row.
constexpr std::size_t kMaxTemplateSlots = std::size_t{1} << 22;

// The longest message: its total length has 24 bits (section 0). Data that outgrow it fail at
// once rather than after the rows that cannot fit have all been written.
constexpr std::uint64_t kMaxMessageOctets = (std::uint64_t{1} << 24) - 1;

Result<void> check_size(const BitWriter& writer) {
  if (writer.bit_count() / 8 <= kMaxMessageOctets) return {};
  std::string text = "the data of a message outgrow the ";
  append_decimal(text, kMaxMessageOctets);
  text += " octets a message can hold: give fewer rows a message (subsets=)";
  return BufrError::encode(std::move(text));
}

// Rows give the values of a delayed replication's repetitions as a list, and those of one inside
// another as a list of lists: no deeper.
constexpr std::uint8_t kMaxDelayedDepth = 2;

struct LayoutWalk {
  const DescriptorProgram& program;
  TemplateLayout& layout;
  std::int32_t replication = -1;
  std::uint8_t depth = 0;  // the delayed replications whose bodies hold the walk
};

BufrError refused_operator(std::uint32_t code) {
  std::string text = "operator ";
  append_code(text, code);
  text += " cannot be written from rows of values";
  return BufrError::encode(std::move(text));
}

Result<void> add_slot(LayoutWalk& walk, TemplateSlot slot) {
  if (walk.layout.slots.size() >= kMaxTemplateSlots) {
    std::string text = "the template expands to more than ";
    append_decimal(text, kMaxTemplateSlots);
    text += " values a subset";
    return BufrError::encode(std::move(text));
  }
  walk.layout.slots.push_back(slot);
  return {};
}

Result<void> lay_out(LayoutWalk& walk, std::uint32_t begin, std::uint32_t end, unsigned depth);

Result<void> lay_out_delayed(LayoutWalk& walk, std::uint32_t k, unsigned depth) {
  const Instruction& replication = walk.program.instructions[k];
  if (walk.depth >= kMaxDelayedDepth) {
    std::string text = "delayed replication ";
    append_code(text, replication.code);
    text += " lies inside two other delayed replications, which rows of values cannot give";
    return BufrError::encode(std::move(text));
  }
  const Instruction& factor = walk.program.instructions[k + 1];
  if (factor.op != Op::Factor || factor.f != 0) return refused_operator(factor.code);
  if (factor.entry.definition == nullptr) return BufrError::missing_element(factor.code);
  const auto index = static_cast<std::int32_t>(walk.layout.replications.size());
  const auto at = static_cast<std::size_t>(index);
  // Placed before its body, so that a replication comes before those it holds.
  walk.layout.replications.push_back(
      {.factor_slot = static_cast<std::uint32_t>(walk.layout.slots.size()),
       .parent = walk.replication});
  auto added =
      add_slot(walk, {factor.code, factor.entry.definition, index, true, false, walk.depth});
  if (!added) return added;
  walk.layout.replications[at].begin = static_cast<std::uint32_t>(walk.layout.slots.size());
  const std::int32_t outer = walk.replication;
  walk.replication = index;
  ++walk.depth;
  auto body = lay_out(walk, replication.body, replication.end, depth + 1);
  walk.replication = outer;
  --walk.depth;
  if (!body) return body;
  walk.layout.replications[at].end = static_cast<std::uint32_t>(walk.layout.slots.size());
  return {};
}

Result<void> lay_out(LayoutWalk& walk, std::uint32_t begin, std::uint32_t end, unsigned depth) {
  if (depth > kMaxNestingDepth) {
    return BufrError::parse("descriptor expansion exceeded recursion depth");
  }
  const DescriptorProgram& program = walk.program;
  std::uint32_t k = begin;
  while (k < end) {
    const Instruction& instruction = program.instructions[k];
    switch (instruction.op) {
      case Op::Element: {
        const ElementDefinition* definition = instruction.entry.definition;
        if (definition == nullptr) return BufrError::missing_element(instruction.code);
        auto added = add_slot(walk, {instruction.code, definition, walk.replication, false,
                                     is_character(*definition), walk.depth});
        if (!added) return added;
        break;
      }
      case Op::Sequence: {
        const Block& block = program.blocks[instruction.block];
        auto inner = lay_out(walk, block.begin, block.end, depth + 1);
        if (!inner) return inner;
        break;
      }
      case Op::Replication:
        for (unsigned pass = 0; pass < instruction.y; ++pass) {
          auto inner = lay_out(walk, instruction.body, instruction.end, depth + 1);
          if (!inner) return inner;
        }
        break;
      case Op::DelayedReplication: {
        auto inner = lay_out_delayed(walk, k, depth);
        if (!inner) return inner;
        break;
      }
      case Op::Operator:
        // 201, 202, 207 and 208 change how the elements after them are coded, which the
        // write walk follows; 205YYY inserts a text of YYY characters. Every other operator
        // adds values or figures that one value per element cannot give.
        if (instruction.x == 5) {
          auto added = add_slot(
              walk, {instruction.code, nullptr, walk.replication, false, true, walk.depth});
          if (!added) return added;
        } else if (instruction.x != 1 && instruction.x != 2 && instruction.x != 7 &&
                   instruction.x != 8) {
          return refused_operator(instruction.code);
        }
        break;
      case Op::Fail:
        return program.errors[instruction.block];
      case Op::Factor:  // laid out by its replication
        break;
    }
    k = instruction.end;
  }
  return {};
}

// A value's place in a subset: its slot and its repetition of each delayed replication whose
// body holds it, the outermost first.
struct Origin {
  std::uint32_t slot = 0;
  std::array<std::uint32_t, kMaxDelayedDepth> passes{};
};

// What the writing of one call shares: the column of each slot and the current replication
// counts.
struct RowWriter {
  const TableSet& tables;
  const TemplateLayout& layout;
  const RowsRequest& request;
  std::vector<const ValueColumn*> by_slot;
  // Per delayed replication, its count in each repetition of the one whose body holds it (one
  // count for a replication outside every other).
  std::vector<std::vector<std::uint64_t>> counts;
  // Per delayed replication, whether any column gives its count (its factor's, or a list of
  // its body's at its own level): the others run 0 times in every row, with nothing to look at.
  std::vector<bool> counted;
};

// "row 3, column 'name': ", or with `part` "row 3, column 'name' list 1: " (`part` and
// `index`), for a failure in one item or list of a row.
std::string row_place(std::size_t row, const ValueColumn& column, std::string_view part = {},
                      std::uint64_t index = 0) {
  std::string text = "row ";
  append_decimal(text, row);
  text += ", column '";
  text += column.name;
  text += "'";
  if (!part.empty()) {
    text += ' ';
    text += part;
    text += ' ';
    append_decimal(text, index);
  }
  text += ": ";
  return text;
}

std::uint64_t list_length(const ValueColumn& column, std::size_t row) {
  return column.row_offsets[row + 1] - column.row_offsets[row];
}

// The item of `column` that gives `row`'s value at `at`: a scalar column's one item, a list
// column's item for the outer repetition, a nested column's item of the inner repetition in the
// group of the outer one. nullopt where the row's list or the group is null. The counts were
// checked against the lists before (count_replications), so every index lies inside them.
std::optional<std::size_t> item_of(const ValueColumn& column, std::size_t row, const Origin& at) {
  if (!column.is_list) return row;
  if (column.row_present[row] == 0) return std::nullopt;
  const std::uint64_t entry = column.row_offsets[row] + at.passes[0];
  if (!column.is_nested) return entry;
  if (column.group_present[entry] == 0) return std::nullopt;
  return column.group_offsets[entry] + at.passes[1];
}

// The number of a cell (NaN where missing) and the text of one (nullopt where missing).
double number_at(const ValueColumn& column, std::size_t row, const Origin& at) {
  const auto item = item_of(column, row, at);
  return item ? column.numbers[*item] : std::nan("");
}

std::optional<std::string_view> text_at(const ValueColumn& column, std::size_t row,
                                        const Origin& at) {
  const auto item = item_of(column, row, at);
  if (!item || column.text_present[*item] == 0) return std::nullopt;
  const std::uint64_t start = column.text_offsets[*item];
  return column.text_pool.substr(start, column.text_offsets[*item + 1] - start);
}

// The count of delayed replication `r` in `row`, in repetition `outer` of the replication
// whose body holds it (0 for one outside every other): its factor's column, else the lists of
// its body's columns (inside another replication, the groups of their nested lists).
Result<std::uint64_t> count_in(const RowWriter& writer, std::size_t r, std::size_t row,
                               std::uint32_t outer) {
  const TemplateReplication& replication = writer.layout.replications[r];
  const bool inner = replication.parent >= 0;
  std::optional<std::uint64_t> count;
  const ValueColumn* const factor_column = writer.by_slot[replication.factor_slot];
  const ValueColumn* source = factor_column;
  if (source != nullptr) {
    const Origin at{.slot = replication.factor_slot, .passes = {outer, 0}};
    const double number = number_at(*source, row, at);
    const auto place = [&] {
      return row_place(row, *source, source->is_list ? "item" : "", outer);
    };
    if (std::isnan(number))
      return BufrError::encode(place() + "a replication count cannot be missing");
    if (!(number >= 0.0 && number <= 4294967295.0) || number != std::floor(number)) {
      std::string text = place();
      append_float_text(text, number);
      text += " is not a replication count";
      return BufrError::encode(std::move(text));
    }
    count = static_cast<std::uint64_t>(number);
  }
  for (std::uint32_t slot = replication.begin; slot < replication.end; ++slot) {
    const ValueColumn* column = writer.by_slot[slot];
    if (column == nullptr || !column->is_list || column->row_present[row] == 0) continue;
    std::uint64_t length = 0;
    if (!inner) {
      length = list_length(*column, row);
    } else {
      // A list of a row inside another replication holds one value per outer repetition: only
      // the groups of a nested column count this one's repetitions.
      if (!column->is_nested) continue;
      const std::uint64_t group = column->row_offsets[row] + outer;
      if (column->group_present[group] == 0) continue;
      length = column->group_offsets[group + 1] - column->group_offsets[group];
    }
    if (!count) {
      count = length;
      source = column;
      continue;
    }
    if (length == *count) continue;
    std::string text = row_place(row, *column, inner ? "list" : "", outer);
    text += "a list of ";
    append_decimal(text, length);
    text += " values where column '";
    text += source->name;
    text += source == factor_column ? "' gives a count of " : "' holds ";
    append_decimal(text, *count);
    return BufrError::encode(std::move(text));
  }
  // Checked before any pass is laid out: a count its factor cannot hold would otherwise
  // cost time and memory for a message that cannot be written.
  const ElementDefinition& factor = *writer.layout.slots[replication.factor_slot].definition;
  if (count && factor.width < 64 && *count > all_ones(factor.width)) {
    std::string text = row_place(
        row, *source, inner && source->is_list ? (source->is_nested ? "list" : "item") : "", outer);
    text += "a count of ";
    append_decimal(text, *count);
    text += " is more than factor ";
    append_code(text, factor.code);
    text += " holds (";
    append_decimal(text, all_ones(factor.width));
    text += ")";
    return BufrError::encode(std::move(text));
  }
  return count.value_or(0);
}

// The counts of every delayed replication in `row`: an outer replication's before those of the
// replications its body holds, which run that many times over.
Result<void> count_replications(RowWriter& writer, std::size_t row) {
  for (std::size_t r = 0; r < writer.layout.replications.size(); ++r) {
    const std::int32_t parent = writer.layout.replications[r].parent;
    // A parent lies outside every other replication (layout_template nests two levels at
    // most), so it has one count.
    const std::uint64_t outer_passes =
        parent < 0 ? 1 : writer.counts[static_cast<std::size_t>(parent)].front();
    std::vector<std::uint64_t>& counts = writer.counts[r];
    counts.clear();
    if (!writer.counted[r]) {
      counts.assign(outer_passes, 0);
      continue;
    }
    for (std::uint64_t outer = 0; outer < outer_passes; ++outer) {
      auto count = count_in(writer, r, row, static_cast<std::uint32_t>(outer));
      if (!count) return std::move(count).error();
      counts.push_back(count.value());
    }
  }
  return {};
}

// The value of slot `at` for a number: the cell's number, or missing.
DecodedValue number_value(const RowWriter& writer, const Origin& at, std::size_t row) {
  DecodedValue value{.descriptor = writer.layout.slots[at.slot].code};
  const ValueColumn* column = writer.by_slot[at.slot];
  if (column == nullptr || column->is_text) return value;
  const double number = number_at(*column, row, at);
  if (!std::isnan(number)) {
    value.flags = kHasValue;
    value.raw_value = number;
  }
  return value;
}

// The count that the factor at `at` gives: its replication's count in the repetition of the
// replication around it.
std::uint64_t factor_count(const RowWriter& writer, const Origin& at) {
  const TemplateSlot& place = writer.layout.slots[at.slot];
  const std::vector<std::uint64_t>& counts =
      writer.counts[static_cast<std::size_t>(place.replication)];
  return counts[place.depth == 0 ? 0 : at.passes[0]];
}

// Calls visit(origin) for each value of slots [begin, end) of a subset with the writer's
// counts, in the decoder's order: a factor, then its body as often as the count says. `at`
// holds the repetitions of the replications around the slots.
template <typename Visit>
void each_value_in(const RowWriter& writer, std::uint32_t begin, std::uint32_t end, Origin at,
                   Visit& visit) {
  const std::vector<TemplateSlot>& slots = writer.layout.slots;
  std::uint32_t slot = begin;
  while (slot < end) {
    const TemplateSlot& place = slots[slot];
    at.slot = slot;
    visit(at);
    if (!place.factor) {
      ++slot;
      continue;
    }
    const TemplateReplication& replication =
        writer.layout.replications[static_cast<std::size_t>(place.replication)];
    const std::uint64_t count = factor_count(writer, at);
    Origin inner = at;
    for (std::uint64_t pass = 0; pass < count; ++pass) {
      inner.passes[place.depth] = static_cast<std::uint32_t>(pass);
      each_value_in(writer, replication.begin, replication.end, inner, visit);
    }
    slot = replication.end;
  }
}

template <typename Visit>
void each_value(const RowWriter& writer, Visit visit) {
  each_value_in(writer, 0, static_cast<std::uint32_t>(writer.layout.slots.size()), Origin{}, visit);
}

// A failure of the value of `row` at `origin`, named by its row and column: "row 3, column
// 'pressure' item 2: " (a nested column: "... list 1 item 2: ") then `detail`.
BufrError failure_at(const RowWriter& writer, std::size_t row, const Origin& origin,
                     std::string_view detail) {
  const TemplateSlot& place = writer.layout.slots[origin.slot];
  const ValueColumn* column = writer.by_slot[origin.slot];
  std::string text = "row ";
  append_decimal(text, row);
  if (column != nullptr) {
    text += ", column '";
    text += column->name;
    text += "'";
    if (column->is_nested) {
      text += " list ";
      append_decimal(text, origin.passes[0]);
      text += " item ";
      append_decimal(text, origin.passes[1]);
    } else if (column->is_list) {
      text += " item ";
      append_decimal(text, origin.passes[0]);
    }
  } else {
    text += ", element ";
    append_code(text, place.code);
  }
  text += ": ";
  text += detail;
  return BufrError::encode(std::move(text));
}

using write_detail::ValuePlace;

// Counts every row's replications, which must be those of the first row of the message.
Result<void> count_shared(RowWriter& writer, std::size_t first, std::size_t last) {
  auto counted = count_replications(writer, first);
  if (!counted) return counted;
  const std::vector<std::vector<std::uint64_t>> shared = writer.counts;
  for (std::size_t row = first + 1; row < last; ++row) {
    counted = count_replications(writer, row);
    if (!counted) return counted;
    for (std::size_t r = 0; r < shared.size(); ++r) {
      if (writer.counts[r] == shared[r]) continue;
      // The replications around this one agree (they come first), so both rows have as many
      // counts of it.
      const std::vector<std::uint64_t>& mine = writer.counts[r];
      std::size_t outer = 0;
      while (mine[outer] == shared[r][outer]) ++outer;
      std::string text = "row ";
      append_decimal(text, row);
      text += ": delayed replication ";
      append_decimal(text, r + 1);
      text += " runs ";
      append_decimal(text, mine[outer]);
      text += " times";
      if (const std::int32_t parent = writer.layout.replications[r].parent; parent >= 0) {
        text += " in repetition ";
        append_decimal(text, outer);
        text += " of delayed replication ";
        append_decimal(text, static_cast<std::uint64_t>(parent) + 1);
      }
      text += " where row ";
      append_decimal(text, first);
      text += "'s runs ";
      append_decimal(text, shared[r][outer]);
      text += ": a compressed message holds one descriptor expansion for all its subsets";
      return BufrError::encode(std::move(text));
    }
  }
  writer.counts = shared;
  return {};
}

// The place of the walk in the values of a subset, shared by both layouts: the subset's
// places in the decoder's order (`sequence`, from the writer's counts) and the one next in line.
struct RowCursor {
  const RowWriter& rows;
  std::vector<Origin> sequence;
  std::size_t column = 0;

  // Starts over with the order of places that the writer's counts give.
  void restart() {
    sequence.clear();
    column = 0;
    each_value(rows, [&](const Origin& at) { sequence.push_back(at); });
  }

  const Origin& origin() const { return sequence[column]; }
  const TemplateSlot& slot() const { return rows.layout.slots[origin().slot]; }
  const ValueColumn* source() const { return rows.by_slot[origin().slot]; }

  Result<void> take(const ValuePlace& place) const {
    if (column >= sequence.size()) return write_detail::values_run_out(place);
    const std::uint32_t found = slot().code;
    if (found != place.code) return write_detail::unexpected_value(place, found);
    return {};
  }

  // The count of the factor here.
  std::uint64_t count() const { return factor_count(rows, origin()); }

  // The value of `row` here as a number: the factor's count, the cell's number, or missing.
  DecodedValue number(std::size_t row) const {
    const TemplateSlot& place = slot();
    if (place.factor)
      return {
          .descriptor = place.code, .flags = kHasValue, .raw_value = static_cast<double>(count())};
    return number_value(rows, origin(), row);
  }

  // The text of `row` here (nullopt: absent).
  std::optional<std::string_view> text(std::size_t row) const {
    const ValueColumn* column_of = source();
    if (column_of == nullptr || !column_of->is_text) return std::nullopt;
    return text_at(*column_of, row, origin());
  }

  // The figure of `number` in `encoding`: nullopt for missing, out-of-range values included
  // when the request says so. Errors are named by row and column.
  Result<std::optional<std::uint64_t>> figure(const DecodedValue& value,
                                              const NumericEncoding& encoding,
                                              const ValuePlace& place, std::size_t row,
                                              bool all_ones_present) const {
    auto figure = write_detail::numeric_figure(value, encoding, place, all_ones_present);
    if (figure) return figure;
    const auto failure = value_failure(figure.error());
    if (failure && failure->out_of_range && rows.request.out_of_range_missing &&
        can_be_missing(place.code, encoding.width))
      return std::optional<std::uint64_t>{};
    return failed(row, figure.error());
  }

  // The text of `row` here checked against `width`: too long fails, or is absent when the
  // request says so.
  Result<std::optional<std::string_view>> checked_text(std::size_t row, unsigned width,
                                                       const ValuePlace& place) const {
    auto found = text(row);
    if (found && found->size() > width / 8) {
      if (!rows.request.out_of_range_missing)
        return failed(row, write_detail::text_too_long(place, found->size(), width));
      found.reset();
    }
    return found;
  }

  // An error of the value of `row` here, named by its row and column.
  BufrError failed(std::size_t row, const BufrError& error) const {
    const auto failure = value_failure(error);
    if (!failure) return error;
    return failure_at(rows, row, origin(), failure->detail);
  }
};

// Writes one row's values after the other, each in its element's width, straight from the
// caller's columns.
class RowSubsetLayout {
 public:
  // The decoder reads a factor like any element.
  static constexpr bool kFactorAssociatedField = true;

  RowSubsetLayout(const RowWriter& rows, BitWriter& writer, std::size_t first)
      : cursor_{rows, {}, 0}, writer_(writer), first_(first) {}

  // Starts row `row`, whose counts the writer holds.
  void begin_row(std::size_t row) {
    row_ = row;
    cursor_.restart();
  }
  bool complete() const { return cursor_.column == cursor_.sequence.size(); }
  std::size_t left() const { return cursor_.sequence.size() - cursor_.column; }

  ValuePlace place(std::uint32_t code) const {
    return {static_cast<std::uint32_t>(row_ - first_), cursor_.column, code};
  }
  Result<void> take(std::uint32_t code) const { return cursor_.take(place(code)); }

  Result<void> write_numeric(const NumericEncoding& encoding, std::uint32_t code) {
    // Most places of a template have no column: missing, all ones, without a figure to work out.
    if (cursor_.source() == nullptr && !cursor_.slot().factor && encoding.width <= 64 &&
        can_be_missing(code, encoding.width)) {
      writer_.write_u64(all_ones(encoding.width), encoding.width);
      return {};
    }
    auto figure = cursor_.figure(cursor_.number(row_), encoding, place(code), row_, false);
    if (!figure) return std::move(figure).error();
    writer_.write_u64(figure.value().value_or(all_ones(encoding.width)), encoding.width);
    return {};
  }

  Result<void> write_text(unsigned width, std::uint32_t code) {
    auto text = cursor_.checked_text(row_, width, place(code));
    if (!text) return std::move(text).error();
    const std::size_t octet_count = (width + 7) / 8;
    std::uint8_t octets[8192];  // ceil(65535 / 8)
    if (!text.value()) {
      std::fill(octets, octets + octet_count, std::uint8_t{0xFF});
    } else {
      std::fill(octets, octets + octet_count, std::uint8_t{' '});
      std::copy(text.value()->begin(), text.value()->end(), octets);
    }
    writer_.write_octets(std::span<const std::uint8_t>(octets, octet_count), width);
    return {};
  }

  Result<void> write_associated(std::uint8_t) const {
    return refused_operator(kAssociatedFieldCode);  // layout_template refuses 204YYY
  }

  Result<std::uint64_t> write_new_reference(std::uint8_t width) const {
    return refused_operator(reference_definition_code(width));  // and 203YYY
  }

  void advance() { ++cursor_.column; }

  Result<std::uint64_t> replication_count(bool) const { return cursor_.count(); }

  std::optional<std::uint8_t> bitmap_entry() const { return std::nullopt; }

 private:
  RowCursor cursor_;
  BitWriter& writer_;
  std::size_t first_;
  std::size_t row_ = 0;
};

// Writes each template place as a compressed column of every row of one message, straight from
// the caller's columns: a place without a column costs one missing R0, whatever the rows. The
// rows share their replication counts (compressed data hold one expansion for all subsets),
// so one subset's order of places serves them all.
class RowColumnLayout {
 public:
  static constexpr bool kFactorAssociatedField = false;

  RowColumnLayout(const RowWriter& rows, BitWriter& writer, std::size_t first, std::size_t last)
      : cursor_{rows, {}, 0}, writer_(writer), first_(first), last_(last) {
    cursor_.restart();
  }

  bool complete() const { return cursor_.column == cursor_.sequence.size(); }
  std::size_t left() const { return cursor_.sequence.size() - cursor_.column; }

  ValuePlace place(std::uint32_t code) const { return {0, cursor_.column, code}; }
  Result<void> take(std::uint32_t code) const { return cursor_.take(place(code)); }

  Result<void> write_numeric(const NumericEncoding& encoding, std::uint32_t code) {
    if (auto fits = check_size(writer_); !fits) return fits;
    const ValueColumn* source = cursor_.source();
    figures_.clear();
    // A factor, or a place without a column, has one value for every row, and one figure
    // writes what as many equal figures would: R0 and NBINC 0.
    const bool constant =
        cursor_.slot().factor || source == nullptr || source->is_text || last_ == first_ + 1;
    const std::size_t end = constant ? first_ + 1 : last_;
    write_detail::FigureRange range;
    if (!constant && !source->is_list &&
        write_detail::exact_figures(source->numbers.subspan(first_, last_ - first_), encoding, code,
                                    exact_, range)) {
      return write_detail::write_figure_column(writer_, exact_, range, encoding.width,
                                               !is_class31(code), place(code));
    }
    for (std::size_t row = first_; row < end; ++row) {
      auto figure = cursor_.figure(cursor_.number(row), encoding, place(code), row, true);
      if (!figure) return std::move(figure).error();
      figures_.push_back(figure.value());
    }
    return write_detail::write_figure_column(writer_, figures_, encoding.width, !is_class31(code),
                                             place(code));
  }

  Result<void> write_text(unsigned width, std::uint32_t code) {
    if (auto fits = check_size(writer_); !fits) return fits;
    texts_.clear();
    const ValueColumn* source = cursor_.source();
    const std::size_t end = source == nullptr || !source->is_text ? first_ + 1 : last_;
    for (std::size_t row = first_; row < end; ++row) {
      auto text = cursor_.checked_text(row, width, place(code));
      if (!text) return std::move(text).error();
      texts_.push_back(text.value());
    }
    return write_detail::write_text_column(writer_, texts_, width, place(code));
  }

  Result<void> write_associated(std::uint8_t) const {
    return refused_operator(kAssociatedFieldCode);  // layout_template refuses 204YYY
  }

  Result<std::uint64_t> write_new_reference(std::uint8_t width) const {
    return refused_operator(reference_definition_code(width));  // and 203YYY
  }

  void advance() { ++cursor_.column; }

  Result<std::uint64_t> replication_count(bool) const { return cursor_.count(); }

  std::optional<std::uint8_t> bitmap_entry() const { return std::nullopt; }

 private:
  RowCursor cursor_;
  BitWriter& writer_;
  std::size_t first_;
  std::size_t last_;
  std::vector<std::optional<std::uint64_t>> figures_;
  std::vector<std::uint64_t> exact_;  // the figures of exact_figures
  std::vector<std::optional<std::string_view>> texts_;
};

// Section 4 of the message of rows [first, last): uncompressed, row after row, each with its
// own counts; or compressed, a column at a time, with the counts every row shares.
Result<std::vector<std::uint8_t>> write_data(RowWriter& rows, const BufrMessage& message,
                                             std::size_t first, std::size_t last) {
  const std::shared_ptr<const DescriptorProgram> program =
      program_for(rows.tables, message.unexpanded_descriptors);
  const Block& list = program->blocks[0];
  BitWriter writer;
  ValueCodingState state;
  // The bound of a decode of as many values: a body that writes none cannot loop for ever.
  WalkBudget budget;
  budget.max_steps = std::max<std::uint64_t>(
      kMinStepLimit, kStepsPerOctet * (last - first) * rows.layout.slots.size());
  if (rows.request.compressed) {
    auto counted = count_shared(rows, first, last);
    if (!counted) return std::move(counted).error();
    RowColumnLayout layout(rows, writer, first, last);
    write_detail::WriteWalk<RowColumnLayout> walk{*program, state, budget, layout};
    auto walked = write_detail::walk_range(walk, list.begin, list.end, 0);
    if (!walked) return std::move(walked).error();
    if (!layout.complete()) return write_detail::values_left_over(0, layout.left());
  } else {
    RowSubsetLayout layout(rows, writer, first);
    write_detail::WriteWalk<RowSubsetLayout> walk{*program, state, budget, layout};
    for (std::size_t row = first; row < last; ++row) {
      auto counted = count_replications(rows, row);
      if (!counted) return std::move(counted).error();
      layout.begin_row(row);
      reset_for_subset(state, 0);
      auto walked = write_detail::walk_range(walk, list.begin, list.end, 0);
      if (!walked) return std::move(walked).error();
      if (!layout.complete())
        return write_detail::values_left_over(static_cast<std::uint32_t>(row - first),
                                              layout.left());
      if (auto fits = check_size(writer); !fits) return std::move(fits).error();
    }
  }
  writer.pad_to_octet();
  return writer.take();
}

// The typical date and time elements (004001 to 004006), in the order of the fields they fill.
constexpr std::uint32_t kTimeCodes[] = {4001, 4002, 4003, 4004, 4005, 4006};

// The columns of the first slot of each time element outside every delayed replication.
std::array<const ValueColumn*, 6> time_columns(const RowWriter& writer) {
  std::array<const ValueColumn*, 6> found{};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::uint32_t slot = 0; slot < writer.layout.slots.size(); ++slot) {
      const TemplateSlot& place = writer.layout.slots[slot];
      if (place.code != kTimeCodes[i] || place.replication >= 0) continue;
      const ValueColumn* column = writer.by_slot[slot];
      if (column != nullptr && !column->is_text) found[i] = column;
      break;
    }
  }
  return found;
}

// The typical date and time of a message: `row`'s time elements where they hold a whole number
// its field can hold, else the header's.
void typical_time_of_row(const std::array<const ValueColumn*, 6>& columns, std::size_t row,
                         const BufrMessage& header, BufrMessage& message) {
  const auto field = [&](std::size_t i, auto member, double high) {
    message.*member = header.*member;
    if (columns[i] == nullptr) return;
    const double number = columns[i]->numbers[row];
    if (!(number >= 0.0 && number <= high) || number != std::floor(number)) return;
    message.*member = static_cast<std::remove_reference_t<decltype(message.*member)>>(number);
  };
  field(0, &BufrMessage::typical_year, 65535.0);
  field(1, &BufrMessage::typical_month, 255.0);
  field(2, &BufrMessage::typical_day, 255.0);
  field(3, &BufrMessage::typical_hour, 255.0);
  field(4, &BufrMessage::typical_minute, 255.0);
  field(5, &BufrMessage::typical_second, 255.0);
}

}  // namespace

Result<TemplateLayout> layout_template(const TableSet& tables,
                                       std::span<const std::uint32_t> descriptors) {
  const std::shared_ptr<const DescriptorProgram> program = program_for(tables, descriptors);
  TemplateLayout layout;
  LayoutWalk walk{*program, layout};
  const Block& list = program->blocks[0];
  auto laid = lay_out(walk, list.begin, list.end, 0);
  if (!laid) return std::move(laid).error();
  return layout;
}

Result<WrittenMessages> write_rows(const TableSet& tables, const TemplateLayout& layout,
                                   std::span<const ValueColumn> columns,
                                   const RowsRequest& request) {
  if (request.rows_per_message == 0 || request.rows_per_message > 65535)
    return BufrError::encode("a message holds 1 to 65535 subsets");
  RowWriter writer{tables, layout, request, {}, {}, {}};
  writer.by_slot.assign(layout.slots.size(), nullptr);
  for (const ValueColumn& column : columns) {
    if (column.slot >= layout.slots.size())
      return BufrError::encode("a column names a slot past the template's");
    const std::uint8_t depth = layout.slots[column.slot].depth;
    if ((column.is_list && depth == 0) || (column.is_nested && depth < 2)) {
      std::string text = "column '";
      text += column.name;
      text += column.is_nested ? "' holds lists of lists, but its element lies inside fewer than "
                                 "two delayed replications"
                               : "' holds lists, but its element lies outside every delayed "
                                 "replication";
      return BufrError::encode(std::move(text));
    }
    writer.by_slot[column.slot] = &column;
  }
  writer.counts.resize(layout.replications.size());
  for (const TemplateReplication& replication : layout.replications) {
    bool counted = writer.by_slot[replication.factor_slot] != nullptr;
    for (std::uint32_t slot = replication.begin; slot < replication.end; ++slot) {
      const ValueColumn* column = writer.by_slot[slot];
      // Inside another replication, only a nested column has lists of this one's repetitions.
      const bool lists =
          column != nullptr && (replication.parent < 0 ? column->is_list : column->is_nested);
      counted = counted || lists;
    }
    // A value given for a replication that nothing counts would be dropped with its zero
    // repetitions: the caller meant some count, and must say which.
    for (std::uint32_t slot = replication.begin; slot < replication.end && !counted; ++slot) {
      const ValueColumn* column = writer.by_slot[slot];
      if (column == nullptr) continue;
      const ElementDefinition& factor = *layout.slots[replication.factor_slot].definition;
      std::string text = "column '";
      text += column->name;
      text += "' lies inside the delayed replication of factor ";
      append_code(text, factor.code);
      text += " (";
      text += factor.abbreviation;
      text += "), which no column counts: give its cells ";
      text += replication.parent < 0 ? "a list a row (one value a repetition)"
                                     : "lists of lists (one list a repetition of the replication "
                                       "around it)";
      text += ", or the counts in a column of the factor's key";
      return BufrError::encode(std::move(text));
    }
    writer.counted.push_back(counted);
  }
  std::array<const ValueColumn*, 6> times{};
  if (request.typical_time_from_rows) times = time_columns(writer);
  WrittenMessages written;
  BufrMessage message = request.header;
  message.compressed_data = request.compressed;
  for (std::size_t first = 0; first < request.row_count; first += request.rows_per_message) {
    const std::size_t last = std::min(request.row_count, first + request.rows_per_message);
    message.number_of_subsets = static_cast<std::uint16_t>(last - first);
    if (request.typical_time_from_rows) typical_time_of_row(times, first, request.header, message);
    auto data = write_data(writer, message, first, last);
    if (!data) return std::move(data).error();
    auto octets = write_message(message, MessageExtras{}, data.value());
    if (!octets) return std::move(octets).error();
    written.octets.insert(written.octets.end(), octets.value().begin(), octets.value().end());
    written.ends.push_back(written.octets.size());
  }
  return written;
}

}  // namespace quorvel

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

struct LayoutWalk {
  const DescriptorProgram& program;
  TemplateLayout& layout;
  std::int32_t replication = -1;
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
  if (walk.replication >= 0) {
    std::string text = "delayed replication ";
    append_code(text, replication.code);
    text += " lies inside another delayed replication, which rows of values cannot give";
    return BufrError::encode(std::move(text));
  }
  const Instruction& factor = walk.program.instructions[k + 1];
  if (factor.op != Op::Factor || factor.f != 0) return refused_operator(factor.code);
  if (factor.entry.definition == nullptr) return BufrError::missing_element(factor.code);
  const auto index = static_cast<std::int32_t>(walk.layout.replications.size());
  TemplateReplication placed;
  placed.factor_slot = static_cast<std::uint32_t>(walk.layout.slots.size());
  auto added = add_slot(walk, {factor.code, factor.entry.definition, index, true, false});
  if (!added) return added;
  placed.begin = static_cast<std::uint32_t>(walk.layout.slots.size());
  walk.replication = index;
  auto body = lay_out(walk, replication.body, replication.end, depth + 1);
  walk.replication = -1;
  if (!body) return body;
  placed.end = static_cast<std::uint32_t>(walk.layout.slots.size());
  walk.layout.replications.push_back(placed);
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
                                     is_character(*definition)});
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
          auto added = add_slot(walk, {instruction.code, nullptr, walk.replication, false, true});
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

// A value's place in a subset: its slot and repetition.
struct Origin {
  std::uint32_t slot = 0;
  std::uint32_t pass = 0;
};

// What the writing of one call shares: the column of each slot and the current replication
// counts.
struct RowWriter {
  const TableSet& tables;
  const TemplateLayout& layout;
  const RowsRequest& request;
  std::vector<const ValueColumn*> by_slot;
  std::vector<std::uint64_t> counts;
  // Per delayed replication, whether any column gives its count (its factor's or a list of
  // its body): the others run 0 times in every row, with nothing to look at.
  std::vector<bool> counted;
};

std::string row_place(std::size_t row, const ValueColumn& column) {
  std::string text = "row ";
  append_decimal(text, row);
  text += ", column '";
  text += column.name;
  text += "': ";
  return text;
}

std::uint64_t list_length(const ValueColumn& column, std::size_t row) {
  return column.row_offsets[row + 1] - column.row_offsets[row];
}

// The count of each delayed replication in `row`: its factor's column, else its lists.
Result<void> count_replications(RowWriter& writer, std::size_t row) {
  for (std::size_t r = 0; r < writer.layout.replications.size(); ++r) {
    if (!writer.counted[r]) continue;
    const TemplateReplication& replication = writer.layout.replications[r];
    std::optional<std::uint64_t> count;
    const ValueColumn* source = writer.by_slot[replication.factor_slot];
    if (source != nullptr) {
      const double number = source->numbers[row];
      if (std::isnan(number)) {
        std::string text = row_place(row, *source);
        text += "a replication count cannot be missing";
        return BufrError::encode(std::move(text));
      }
      if (!(number >= 0.0 && number <= 4294967295.0) || number != std::floor(number)) {
        std::string text = row_place(row, *source);
        append_float_text(text, number);
        text += " is not a replication count";
        return BufrError::encode(std::move(text));
      }
      count = static_cast<std::uint64_t>(number);
    }
    for (std::uint32_t slot = replication.begin; slot < replication.end; ++slot) {
      const ValueColumn* column = writer.by_slot[slot];
      if (column == nullptr || !column->is_list || column->row_present[row] == 0) continue;
      const std::uint64_t length = list_length(*column, row);
      if (!count) {
        count = length;
        source = column;
        continue;
      }
      if (length == *count) continue;
      std::string text = row_place(row, *column);
      text += "a list of ";
      append_decimal(text, length);
      text += " values where column '";
      text += source->name;
      text += source->is_list ? "' holds " : "' gives a count of ";
      append_decimal(text, *count);
      return BufrError::encode(std::move(text));
    }
    // Checked before any pass is laid out: a count its factor cannot hold would otherwise
    // cost time and memory for a message that cannot be written.
    const ElementDefinition& factor = *writer.layout.slots[replication.factor_slot].definition;
    if (count && factor.width < 64 && *count > all_ones(factor.width)) {
      std::string text = row_place(row, *source);
      text += "a count of ";
      append_decimal(text, *count);
      text += " is more than factor ";
      append_code(text, factor.code);
      text += " holds (";
      append_decimal(text, all_ones(factor.width));
      text += ")";
      return BufrError::encode(std::move(text));
    }
    writer.counts[r] = count.value_or(0);
  }
  return {};
}

// The item of `column` that gives `row`'s value in repetition `pass`; nullopt where the cell of
// a list column is null.
std::optional<std::size_t> item_of(const ValueColumn& column, std::size_t row, std::uint32_t pass) {
  if (!column.is_list) return row;
  if (column.row_present[row] == 0) return std::nullopt;
  return column.row_offsets[row] + pass;
}

// The number of a cell (NaN where missing) and the text of one (nullopt where missing).
double number_at(const ValueColumn& column, std::size_t row, std::uint32_t pass) {
  const auto item = item_of(column, row, pass);
  return item ? column.numbers[*item] : std::nan("");
}

std::optional<std::string_view> text_at(const ValueColumn& column, std::size_t row,
                                        std::uint32_t pass) {
  const auto item = item_of(column, row, pass);
  if (!item || column.text_present[*item] == 0) return std::nullopt;
  const std::uint64_t start = column.text_offsets[*item];
  return column.text_pool.substr(start, column.text_offsets[*item + 1] - start);
}

// The value of slot `slot` for a number: the cell's number, or missing.
DecodedValue number_value(const RowWriter& writer, std::uint32_t slot, std::size_t row,
                          std::uint32_t pass) {
  DecodedValue value{.descriptor = writer.layout.slots[slot].code};
  const ValueColumn* column = writer.by_slot[slot];
  if (column == nullptr || column->is_text) return value;
  const double number = number_at(*column, row, pass);
  if (!std::isnan(number)) {
    value.flags = kHasValue;
    value.raw_value = number;
  }
  return value;
}

// Calls visit(slot, pass) for each value of a subset with the writer's counts, in the
// decoder's order: a factor, then its body as often as the count says.
template <typename Visit>
void each_value(const RowWriter& writer, Visit visit) {
  const std::vector<TemplateSlot>& slots = writer.layout.slots;
  const auto slot_count = static_cast<std::uint32_t>(slots.size());
  std::uint32_t slot = 0;
  while (slot < slot_count) {
    const TemplateSlot& place = slots[slot];
    visit(slot, std::uint32_t{0});
    if (!place.factor) {
      ++slot;
      continue;
    }
    const TemplateReplication& replication =
        writer.layout.replications[static_cast<std::size_t>(place.replication)];
    const std::uint64_t count = writer.counts[static_cast<std::size_t>(place.replication)];
    for (std::uint64_t pass = 0; pass < count; ++pass) {
      for (std::uint32_t body = replication.begin; body < replication.end; ++body)
        visit(body, static_cast<std::uint32_t>(pass));
    }
    slot = replication.end;
  }
}

// A failure of the value of `row` at `origin`, named by its row and column: "row 3, column
// 'pressure' item 2: " then `detail`.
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
    if (column->is_list) {
      text += " item ";
      append_decimal(text, origin.pass);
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
  const std::vector<std::uint64_t> shared = writer.counts;
  for (std::size_t row = first + 1; row < last; ++row) {
    counted = count_replications(writer, row);
    if (!counted) return counted;
    for (std::size_t r = 0; r < shared.size(); ++r) {
      if (writer.counts[r] == shared[r]) continue;
      std::string text = "row ";
      append_decimal(text, row);
      text += ": delayed replication ";
      append_decimal(text, r + 1);
      text += " runs ";
      append_decimal(text, writer.counts[r]);
      text += " times where row ";
      append_decimal(text, first);
      text += "'s runs ";
      append_decimal(text, shared[r]);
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
    each_value(rows, [&](std::uint32_t slot, std::uint32_t pass) {
      sequence.push_back({slot, pass});
    });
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

  std::uint64_t count_of(const TemplateSlot& place) const {
    return rows.counts[static_cast<std::size_t>(place.replication)];
  }

  // The value of `row` here as a number: the factor's count, the cell's number, or missing.
  DecodedValue number(std::size_t row) const {
    const TemplateSlot& place = slot();
    if (place.factor)
      return {.descriptor = place.code,
              .flags = kHasValue,
              .raw_value = static_cast<double>(count_of(place))};
    return number_value(rows, origin().slot, row, origin().pass);
  }

  // The text of `row` here (nullopt: absent).
  std::optional<std::string_view> text(std::size_t row) const {
    const ValueColumn* column_of = source();
    if (column_of == nullptr || !column_of->is_text) return std::nullopt;
    return text_at(*column_of, row, origin().pass);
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

  void advance() { ++cursor_.column; }

  Result<std::uint64_t> replication_count(bool) const { return cursor_.count_of(cursor_.slot()); }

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

  void advance() { ++cursor_.column; }

  Result<std::uint64_t> replication_count(bool) const { return cursor_.count_of(cursor_.slot()); }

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
    writer.by_slot[column.slot] = &column;
  }
  writer.counts.assign(layout.replications.size(), 0);
  for (const TemplateReplication& replication : layout.replications) {
    bool counted = writer.by_slot[replication.factor_slot] != nullptr;
    for (std::uint32_t slot = replication.begin; slot < replication.end; ++slot) {
      const ValueColumn* column = writer.by_slot[slot];
      counted = counted || (column != nullptr && column->is_list);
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

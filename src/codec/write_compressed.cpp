/*
 * Writes compressed section 4 data in two ways. write_compressed walks the descriptor program with
 * a ColumnLayout that gathers one element occurrence from every subset at a single shared
 * position. write_compressed_columns rewrites the columns kept from a compressed decode, without
 * laying the values out subset by subset. Both paths end in write_figure_column or
 * write_text_column, which choose R0, the 6-bit NBINC and the increments from the column's range,
 * and both pad the bit stream to whole octets before taking it. Because ColumnLayout keeps one
 * column index for all subsets, the subsets must hold the same descriptors in the same places, and
 * values left after the walk fail.
 */
#include "codec/write_compressed.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bit_writer.hpp"
#include "base/text.hpp"
#include "codec/columns.hpp"
#include "codec/write_walk.hpp"
#include "tables/expand.hpp"

namespace quorvel {

namespace {

using write_detail::ValuePlace;

// NBINC is a 6-bit field, so increments can be at most 63 bits wide, or 63 octets for text.
constexpr unsigned kIncrementWidthBits = 6;
constexpr unsigned kMaxIncrementWidth = 63;  // all that NBINC's 6 bits can say

BufrError factor_differs(const ValuePlace& place, const DecodedValue& value, double first) {
  std::string text;
  text += "replication factor ";
  if (value.has_value()) {
    append_float_text(text, value.raw_value);
  } else {
    text += "missing";
  }
  text += " differs from subset 1's ";
  append_float_text(text, first);
  text += ": compressed data hold one descriptor expansion for all subsets";
  return write_detail::value_error(place, text, false);
}

BufrError increments_too_wide(const ValuePlace& place, std::uint64_t low, std::uint64_t high) {
  std::string text;
  text += "the subsets' figures ";
  append_decimal(text, low);
  text += " to ";
  append_decimal(text, high);
  text += " need increments wider than 63 bits";
  return write_detail::value_error(place, text, false);
}

BufrError texts_too_wide(const ValuePlace& place, std::size_t longest) {
  std::string text;
  text += "the subsets' texts of up to ";
  append_decimal(text, longest);
  text += " characters need increments wider than 63 octets";
  return write_detail::value_error(place, text, false);
}

// A text as its written octets tell it: trailing spaces are the padding.
std::string_view without_padding(std::string_view text) {
  const std::size_t end = text.find_last_not_of(' ');
  // A text of only spaces reduces to empty, so it compares equal to an empty text.
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// The fewest bits (1 to 65) whose increments reach `range`, keeping the all-ones increment
// free when it means missing.
unsigned increment_width_for(std::uint64_t range, bool missing_test) {
  // For example, range 5 needs 3 bits. With the missing test, range 7 is all ones of 3 bits and
  // would read as missing, so it takes 4 bits. A full 64-bit range with the missing test gives 65
  // bits, which the caller rejects.
  auto bits = static_cast<unsigned>(std::bit_width(range));
  if (missing_test && range == all_ones(bits)) ++bits;
  // A range of 0 still gets one bit.
  return std::max(bits, 1u);
}

// Writes every subset's values of one element occurrence as a column: the value of subset s
// at `column_` is input.values[firsts_[s] + column_].
class ColumnLayout {
 public:
  // The compressed decoder reads a factor's column without an associated field.
  static constexpr bool kFactorAssociatedField = false;

  // Only references are kept, so the writer and the values must outlive the layout.
  ColumnLayout(BitWriter& writer, const DecodedValues& input) : writer_(writer), input_(input) {}

  // Takes the subsets' bounds from input.subset_ends; false when they are out of order.
  bool set_subsets() {
    // Each end must not come before the previous one or pass the number of values. For example,
    // ends {2, 5} over 5 values give firsts {0, 2}. Equal ends make an empty subset, which take
    // later reports as run out.
    std::size_t first = 0;
    for (const std::uint32_t end : input_.subset_ends) {
      if (end < first || end > input_.values.size()) return false;
      firsts_.push_back(first);
      ends_.push_back(end);
      first = end;
    }
    return true;
  }

  std::size_t subsets() const { return firsts_.size(); }
  std::size_t column() const { return column_; }
  std::size_t subset_length(std::size_t subset) const { return ends_[subset] - firsts_[subset]; }

  ValuePlace place(std::uint32_t code) const { return place_in(0, code); }

  Result<void> take(std::uint32_t code) const {
    // Checks that every subset has a value at column_ with descriptor `code`. The write methods
    // then read through at(), which does no bound check of its own.
    for (std::size_t subset = 0; subset < subsets(); ++subset) {
      if (column_ >= subset_length(subset))
        return write_detail::values_run_out(place_in(subset, code));
      const DecodedValue& value = at(subset);
      if (value.descriptor != code)
        return write_detail::unexpected_value(place_in(subset, code), value.descriptor);
    }
    return {};
  }

  Result<void> write_numeric(const NumericEncoding& encoding, std::uint32_t code) {
    const unsigned width = encoding.width;
    // A figure is held in 64 bits, so a wider element cannot be written.
    if (width > 64) return write_detail::width_too_large(place(code), width);
    figures_.clear();
    for (std::size_t subset = 0; subset < subsets(); ++subset) {
      auto figure =
          write_detail::numeric_figure(at(subset), encoding, place_in(subset, code), true);
      if (!figure) return std::move(figure).error();
      figures_.push_back(figure.value());
    }
    // The compressed decoder's missing test: every element outside class 31.
    return write_column(width, !is_class31(code), code);
  }

  Result<void> write_associated(std::uint8_t width) {
    figures_.clear();
    for (std::size_t subset = 0; subset < subsets(); ++subset) {
      auto figure = write_detail::associated_figure(at(subset), width,
                                                    place_in(subset, kAssociatedFieldCode));
      if (!figure) return std::move(figure).error();
      figures_.push_back(figure.value());
    }
    // Associated fields have no missing test, so their all-ones increment carries a value.
    return write_column(width, false, kAssociatedFieldCode);
  }

  Result<void> write_text(unsigned width, std::uint32_t code) {
    texts_.clear();
    for (std::size_t subset = 0; subset < subsets(); ++subset) {
      const DecodedValue& value = at(subset);
      std::optional<std::string_view> text;
      if (value.has_text()) {
        text = text_of(input_, value);
        // A text may use only whole octets of the width; for example, a width of 20 bits allows 2
        // characters.
        if (text->size() > width / 8)
          return write_detail::text_too_long(place_in(subset, code), text->size(), width);
      }
      texts_.push_back(text);
    }
    return write_detail::write_text_column(writer_, texts_, width, place(code));
  }

  void advance() { ++column_; }

  // Subset 1's factor, which every other subset must repeat, as the decoder requires.
  Result<std::uint64_t> replication_count(bool) const {
    // With no subsets, or with subset 1's factor missing, the replication runs zero times and the
    // other subsets are not compared.
    if (subsets() == 0 || !at(0).has_value()) return std::uint64_t{0};
    const double first = at(0).raw_value;
    for (std::size_t subset = 1; subset < subsets(); ++subset) {
      const DecodedValue& value = at(subset);
      // A missing factor in a later subset counts as differing even when subset 1's factor is
      // present.
      if (!value.has_value() || !same_factor(first, value.raw_value))
        return factor_differs(place_in(subset, value.descriptor), value, first);
    }
    return quorvel::replication_count(first);
  }

  // The bitmap is one for all subsets, and it is subset 1's.
  std::optional<std::uint8_t> bitmap_entry() const {
    if (subsets() == 0) return std::uint8_t{0};
    const auto number = write_detail::number_of(at(0));
    // A missing or unreadable 0-31-031 value of subset 1 counts as entry 0.
    return number ? quorvel::bitmap_entry(*number) : std::uint8_t{0};
  }

 private:
  ValuePlace place_in(std::size_t subset, std::uint32_t code) const {
    return {static_cast<std::uint32_t>(subset), column_, code};
  }

  const DecodedValue& at(std::size_t subset) const {
    // Each subset's value at the shared column is its first value's index plus column_.
    return input_.values[firsts_[subset] + column_];
  }

  Result<void> write_column(unsigned width, bool missing_test, std::uint32_t code) {
    return write_detail::write_figure_column(writer_, figures_, width, missing_test, place(code));
  }

  BitWriter& writer_;
  const DecodedValues& input_;
  std::vector<std::size_t> firsts_;  // of each subset's values in input_
  std::vector<std::size_t> ends_;
  std::size_t column_ = 0;  // the place in every subset of the value(s) next in line
  // Scratch of one column, kept for the next.
  std::vector<std::optional<std::uint64_t>> figures_;
  std::vector<std::optional<std::string_view>> texts_;
};

}  // namespace

namespace write_detail {

namespace {

// A numeric column from its range and increment(subset, R0, missing increment), the increment
// of each subset's figure over R0 (the missing increment for a missing one).
template <class Increment>
Result<void> write_figures(BitWriter& writer, std::size_t count, const FigureRange& range,
                           unsigned width, bool missing_test, const ValuePlace& place,
                           Increment&& increment) {
  // No subset has a figure, so R0 alone can say that every subset is missing.
  if (!range.present) {
    if (missing_test && width == 64 && count != 0) {
      // An R0 of all ones marks every subset missing only for widths up to 63: a 64-bit one
      // reads as a value. Each subset's increment says it instead, one bit of all ones.
      writer.write_u64(0, width);
      writer.write_u64(1, kIncrementWidthBits);
      writer.write_fields(count, 1, [](std::size_t) { return std::uint64_t{1}; });
      return {};
    }
    // With a width up to 63, the all-ones R0 marks every subset missing, and NBINC 0 means no
    // increments follow. This also covers a column of no subsets.
    writer.write_u64(all_ones(width), width);
    writer.write_u64(0, kIncrementWidthBits);
    return {};
  }
  std::uint64_t base = range.low;
  // A present figure of all ones (which compressed data hold as R0 + increment) cannot be R0,
  // which would make every subset missing: R0 is one less, and the increments say 1.
  if (missing_test && width != 0 && width <= 63 && base == all_ones(width)) --base;
  writer.write_u64(base, width);
  // When no subset is missing and every figure equals R0, NBINC is 0 and no increments are
  // written.
  if (!range.missing && base == range.high) {
    writer.write_u64(0, kIncrementWidthBits);
    return {};
  }
  // For example, figures 10 and 12 plus a missing subset give R0 10 and range 2, which fits in 2
  // bits. All ones (3) is left free as the missing increment.
  const unsigned increment_width = increment_width_for(range.high - base, missing_test);
  if (increment_width > kMaxIncrementWidth) return increments_too_wide(place, base, range.high);
  writer.write_u64(increment_width, kIncrementWidthBits);
  const std::uint64_t missing_increment = all_ones(increment_width);
  writer.write_fields(count, increment_width, [&](std::size_t subset) {
    return increment(subset, base, missing_increment);
  });
  return {};
}

}  // namespace

Result<void> write_figure_column(BitWriter& writer,
                                 std::span<const std::optional<std::uint64_t>> figures,
                                 unsigned width, bool missing_test, const ValuePlace& place) {
  FigureRange range;
  // low takes the first present figure instead of a default, so a zero-initialised low cannot win
  // the minimum.
  for (const std::optional<std::uint64_t>& figure : figures) {
    if (!figure) {
      range.missing = true;
    } else {
      range.low = range.present ? std::min(range.low, *figure) : *figure;
      range.high = std::max(range.high, *figure);
      range.present = true;
    }
  }
  return write_figures(writer, figures.size(), range, width, missing_test, place,
                       [&](std::size_t subset, std::uint64_t base, std::uint64_t missing) {
                         const std::optional<std::uint64_t>& figure = figures[subset];
                         // A missing subset gets the all-ones increment of the chosen width.
                         return figure ? *figure - base : missing;
                       });
}

// This overload takes a range computed by the caller and marks missing subsets with kNoFigure
// instead of an empty optional.
Result<void> write_figure_column(BitWriter& writer, std::span<const std::uint64_t> figures,
                                 const FigureRange& range, unsigned width, bool missing_test,
                                 const ValuePlace& place) {
  return write_figures(writer, figures.size(), range, width, missing_test, place,
                       [&](std::size_t subset, std::uint64_t base, std::uint64_t missing) {
                         const std::uint64_t figure = figures[subset];
                         return figure == kNoFigure ? missing : figure - base;
                       });
}

Result<void> write_text_column(BitWriter& writer,
                               std::span<const std::optional<std::string_view>> texts,
                               unsigned width, const ValuePlace& place) {
  // The octet count rounds up, so a width that is not a multiple of 8 still gets a whole last
  // octet to draw its bits from.
  const std::size_t octet_count = (width + 7) / 8;
  const auto same_text = [](const std::optional<std::string_view>& a,
                            const std::optional<std::string_view>& b) {
    if (a.has_value() != b.has_value()) return false;
    // An absent text never matches a present one. Trailing spaces are ignored, so "AB" and "AB  "
    // count as the same text.
    return !a || without_padding(*a) == without_padding(*b);
  };
  bool same = true;
  std::size_t longest = 0;
  for (std::size_t subset = 0; subset < texts.size(); ++subset) {
    if (texts[subset]) longest = std::max(longest, texts[subset]->size());
    // Comparing each text with subset 1's is enough to tell whether all texts agree.
    if (subset != 0 && !same_text(texts[0], texts[subset])) same = false;
  }
  std::vector<std::uint8_t> octets;
  // The octets of a text in `bits`: the text then spaces, or all ones when absent.
  const auto fill = [&](const std::optional<std::string_view>& text, std::size_t count) {
    if (!text) {
      // All-ones octets are how an absent text reads as missing, both in R0 and in an increment.
      octets.assign(count, std::uint8_t{0xFF});
    } else {
      octets.assign(count, std::uint8_t{' '});
      std::copy(text->begin(), text->end(), octets.begin());
    }
  };
  if (same) {
    // R0 holds the one text; with no subsets, an absent one.
    fill(texts.empty() ? std::nullopt : texts[0], octet_count);
    writer.write_octets(octets, width);
    writer.write_u64(0, kIncrementWidthBits);
    return {};
  }
  // For example, a width of 800 bits gives 100 octets, which NBINC cannot count, so the increments
  // take the longest text's length, say 20 octets. An empty longest text still takes 1 octet.
  std::size_t increment_octets = octet_count;
  if (increment_octets > kMaxIncrementWidth) {
    increment_octets = std::max<std::size_t>(longest, 1);
    if (increment_octets > kMaxIncrementWidth) return texts_too_wide(place, longest);
  }
  // R0 is all zero bits, so each increment is the subset's text itself.
  octets.assign(octet_count, 0);
  writer.write_octets(octets, width);
  writer.write_u64(increment_octets, kIncrementWidthBits);
  const auto increment_bits = static_cast<unsigned>(8 * increment_octets);
  for (const std::optional<std::string_view>& text : texts) {
    fill(text, increment_octets);
    writer.write_octets(octets, increment_bits);
  }
  return {};
}

}  // namespace write_detail

Result<std::vector<std::uint8_t>> write_compressed(const BufrMessage& message,
                                                   const TableSet& tables,
                                                   const DecodedValues& values) {
  // The header's subset count must match the number of subsets the values are divided into.
  if (values.subset_ends.size() != message.number_of_subsets)
    return write_detail::subset_count_differs(values.subset_ends.size(), message.number_of_subsets);
  BitWriter writer;
  ColumnLayout layout(writer, values);
  if (!layout.set_subsets()) return write_detail::subset_ends_out_of_order();
  const std::shared_ptr<const DescriptorProgram> program =
      program_for(tables, message.unexpanded_descriptors);
  // Most columns take a few bits per subset.
  writer.reserve_octets(values.values.size() + 16);
  ValueCodingState state;
  WalkBudget budget = write_detail::write_budget(values);
  write_detail::WriteWalk<ColumnLayout> walk{*program, state, budget, layout};
  const Block& list = program->blocks[0];
  // The walk covers the top-level block of the program. It advances the shared column once per
  // element occurrence it writes.
  auto walked = write_detail::walk_range(walk, list.begin, list.end, 0);
  if (!walked) return std::move(walked).error();
  for (std::size_t subset = 0; subset < layout.subsets(); ++subset) {
    // Every subset must end exactly at the shared column. A longer subset reports how many of its
    // values were never written.
    if (layout.subset_length(subset) != layout.column())
      return write_detail::values_left_over(static_cast<std::uint32_t>(subset),
                                            layout.subset_length(subset) - layout.column());
  }
  writer.pad_to_octet();
  return writer.take();
}

bool columns_hold_message(const ColumnStore& columns) {
  // Requires more than one subset and new_references unset.
  return columns.subsets > 1 && !columns.new_references;
}

Result<std::vector<std::uint8_t>> write_compressed_columns(const ColumnStore& columns,
                                                           const DecodedValues& records) {
  BitWriter writer;
  // The estimate counts each stored entry at its own octet size plus 16 octets per column. The
  // writer may still grow past it.
  writer.reserve_octets(columns.entries8.size() + 2 * columns.entries16.size() +
                        4 * columns.entries32.size() + 8 * columns.entries.size() +
                        16 * columns.columns.size() + 16);
  // These buffers are reused for every column and overwritten subset by subset.
  std::vector<std::optional<std::uint64_t>> figures(columns.subsets);
  std::vector<std::optional<std::string_view>> texts(columns.subsets);
  for (std::size_t index = 0; index < columns.columns.size(); ++index) {
    const Column& column = columns.columns[index];
    const ValuePlace place{.subset = 0, .position = index, .code = column.descriptor};
    const auto entry = [&](std::size_t subset) {
      // A column with NBINC 0 stores no entries, so every subset reads its base.
      return column.increment_width == 0 ? column.base : column_entry(columns, column, subset);
    };
    switch (column.kind) {
      case ColumnKind::Marker:
        break;
      case ColumnKind::Numeric: {
        const std::uint64_t missing = missing_increment(column);
        for (std::size_t subset = 0; subset < columns.subsets; ++subset) {
          const std::uint64_t increment = column.increment_width == 0 ? 0 : entry(subset);
          // base_missing marks the whole column missing, whatever its increments hold.
          if (column.base_missing || increment == missing) {
            figures[subset].reset();
            continue;
          }
          // R0 + increment can outgrow the element's width, which a value cannot hold.
          const std::uint64_t figure = column.base + increment;
          // figure < base catches a 64-bit wraparound. For example, width 8 with base 250 and
          // increment 10 gives 260, which is over 255 and fails.
          if (figure < column.base || (column.width < 64 && figure > all_ones(column.width))) {
            return write_detail::raw_out_of_range({.subset = static_cast<std::uint32_t>(subset),
                                                   .position = index,
                                                   .code = column.descriptor},
                                                  figure, column.width);
          }
          figures[subset] = figure;
        }
        if (auto written = write_detail::write_figure_column(writer, figures, column.width,
                                                             column.missing_test, place);
            !written)
          return written.error();
        break;
      }
      case ColumnKind::Text: {
        for (std::size_t subset = 0; subset < columns.subsets; ++subset) {
          // A text entry holds the pool offset in its high 32 bits and the length in its low 32
          // bits; kAbsentText marks a subset with no text.
          const std::uint64_t text = entry(subset);
          if (text == kAbsentText) {
            texts[subset].reset();
            continue;
          }
          const std::string_view octets =
              std::string_view(records.text_pool)
                  .substr(static_cast<std::size_t>(text >> 32), static_cast<std::uint32_t>(text));
          // Increments of more octets than the element's width hold texts it cannot.
          if (octets.size() > column.width / 8u) {
            return write_detail::text_too_long({.subset = static_cast<std::uint32_t>(subset),
                                                .position = index,
                                                .code = column.descriptor},
                                               octets.size(), column.width);
          }
          texts[subset] = octets;
        }
        // The texts are compared and written as write_compressed writes them, so equal texts
        // collapse into R0.
        if (auto written = write_detail::write_text_column(writer, texts, column.width, place);
            !written)
          return written.error();
        break;
      }
    }
  }
  writer.pad_to_octet();
  return writer.take();
}

}  // namespace quorvel

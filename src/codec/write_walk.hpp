// The encode's walk of the compiled descriptor program, shared by the uncompressed and the
// compressed writer: the decoder's walk with each value written instead of read. A template
// over the layout that puts the values into bits (one subset's value, or one column of every
// subset's values); included by codec/write_uncompressed.cpp and codec/write_compressed.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bit_writer.hpp"
#include "base/result.hpp"
#include "codec/rules.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

namespace quorvel::write_detail {

// Where a value stands in the input, for error texts: its subset and its place in that subset
// (both counted from 0), and the descriptor the template expects there.
struct ValuePlace {
  std::uint32_t subset = 0;
  std::size_t position = 0;
  std::uint32_t code = 0;
};

// "subset 2, value 7 (012101): ", with the subset and value counted from 1 as a user counts
// them: how the Encode errors of a value begin.
std::string place_text(const ValuePlace& place);

// An Encode error about the value at `place`: its place_text, then `detail`. The place and
// whether the value is out of its element's range travel in the error's numbers, as
// value_failure (codec/write_uncompressed.hpp) reads them.
BufrError value_error(const ValuePlace& place, std::string_view detail, bool out_of_range);

// Encode errors, "cannot encode: subset 2, value 7 (012101): ...".
BufrError values_run_out(const ValuePlace& place);
BufrError unexpected_value(const ValuePlace& place, std::uint32_t found);
BufrError no_reference_values(const ValuePlace& place);
BufrError text_too_long(const ValuePlace& place, std::size_t length, unsigned width);
BufrError values_left_over(std::uint32_t subset, std::size_t count);
BufrError subset_count_differs(std::size_t given, std::uint16_t declared);
BufrError subset_ends_out_of_order();
// "... a width of 70 bits cannot be written" (numeric fields have at most 64 bits).
BufrError width_too_large(const ValuePlace& place, unsigned width);

// The figure a numeric value is written as in `encoding` (place.code's element): its raw figure
// when it has one, else raw = round(number × 10^scale) − reference (the figure that decodes to
// the very same double where one does); nullopt for a missing value (no number, or a raw figure
// of all ones where all ones mean missing and the value has no number). Fails with Encode for a
// width over 64, a raw figure wider than the width, a missing value of an element that cannot be
// missing, and a number outside the range: the all-ones figure is left out where it means
// missing, unless `all_ones_present` (compressed data, where only an all-ones R0 or increment
// means missing, so that R0 + increment can be all ones and present).
Result<std::optional<std::uint64_t>> numeric_figure(const DecodedValue& value,
                                                    const NumericEncoding& encoding,
                                                    const ValuePlace& place, bool all_ones_present);

// Where a column's fast path marks a missing figure: its figures have at most 63 bits.
inline constexpr std::uint64_t kNoFigure = ~std::uint64_t{0};

// What a column's figures span: the smallest and largest present one (when `present`), and
// whether any is missing.
struct FigureRange {
  bool present = false;
  bool missing = false;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// The figures of numbers (NaN: missing, kNoFigure) of element `code` in compressed data, in
// `figures` (resized to one per number), with their range, when each is a figure that decodes to
// the very same double (as numeric_figure finds it first) within 0 to all ones of a width of 1
// to 63 bits: a column's fast path. false as soon as one is not (out of range, not exact, or
// missing where the element cannot be): the caller then takes numeric_figure's way, value by
// value.
bool exact_figures(std::span<const double> numbers, const NumericEncoding& encoding,
                   std::uint32_t code, std::vector<std::uint64_t>& figures, FigureRange& range);

// The figure of a 204YYY associated field of `width` bits: its raw figure, else its number;
// never missing. Fails with Encode when it does not fit.
Result<std::uint64_t> associated_figure(const DecodedValue& value, std::uint8_t width,
                                        const ValuePlace& place);

// The octets of a text written in `width` bits: ceil(width / 8) octets in `octets`, the text
// in CCITT IA5 followed by spaces, or all ones when the value has no text. Fails with Encode
// when the text is longer than the whole octets of the width.
Result<void> text_octets(const DecodedValues& input, const DecodedValue& value, unsigned width,
                         const ValuePlace& place, std::span<std::uint8_t> octets);

// "raw figure R does not fit in W bits", at `place`.
BufrError raw_out_of_range(const ValuePlace& place, std::uint64_t raw, unsigned width);

// A numeric column of compressed data (WMO FM 94 regulation 94.6.3): R0 in `width` bits, the
// 6-bit NBINC and an increment per subset, from the subsets' figures (nullopt: missing), as
// write_compressed lays it out; `missing_test` when all ones mean missing for the element.
// Fails with Encode (at `place`) for increments that need more than 63 bits.
Result<void> write_figure_column(BitWriter& writer,
                                 std::span<const std::optional<std::uint64_t>> figures,
                                 unsigned width, bool missing_test, const ValuePlace& place);

// write_figure_column of the figures and range that exact_figures found.
Result<void> write_figure_column(BitWriter& writer, std::span<const std::uint64_t> figures,
                                 const FigureRange& range, unsigned width, bool missing_test,
                                 const ValuePlace& place);

// A text column of compressed data: one text in R0 when every subset has it (or every one
// lacks it), else R0 zero and each subset's text (nullopt: absent, all ones) as an increment of
// whole octets. The texts must fit the width's octets. Fails with Encode (at `place`) when the
// texts need increments of more than 63 octets.
Result<void> write_text_column(BitWriter& writer,
                               std::span<const std::optional<std::string_view>> texts,
                               unsigned width, const ValuePlace& place);

// The number a value stands for as a replication factor or bitmap entry: as numeric_value_of,
// but for a value made from a number alone, without the raw figure a decoded one carries.
inline std::optional<double> number_of(const DecodedValue& value) {
  if (value.has_value()) return value.raw_value;
  return std::nullopt;
}

// The walk over the program. `Layout` is the writer of one layout of section 4:
//   ValuePlace place(std::uint32_t code) const;  the value(s) next in line, for errors
//   Result<void> take(std::uint32_t code);  checks that the value(s) next in line have
//       descriptor `code`
//   Result<void> write_numeric(const NumericEncoding&, std::uint32_t code);  writes them as
//       numbers of element `code` (missing where the code's element can be missing)
//   Result<void> write_text(unsigned width, std::uint32_t code);  as texts of `width` bits
//   Result<void> write_associated(std::uint8_t width);  as 204YYY associated fields
//   void advance();  moves past them (a marker's value is only taken and passed)
//   Result<std::uint64_t> replication_count(bool character);  the passes the factor next in
//       line gives (`character` when its element is character data)
//   std::optional<std::uint8_t> bitmap_entry();  the bitmap entry a 0-31-031 value next in
//       line adds, if it adds one
//   static constexpr bool kFactorAssociatedField;  whether a factor outside class 31 has an
//       associated field, as its decoder reads it
template <class Layout>
struct WriteWalk {
  const DescriptorProgram& program;
  ValueCodingState& state;
  WalkBudget& budget;
  Layout& layout;
};

// The mirror of append_element: writes the value(s) next in line as an element read with
// `element`, and leaves them next in line for the caller, which may read them as a factor or a
// bitmap entry before it moves past them.
template <class Layout>
Result<void> write_element_value(WriteWalk<Layout>& walk, const ElementRead& element) {
  const ElementDefinition& definition = *element.definition;
  if (auto taken = walk.layout.take(definition.code); !taken) return taken;
  const ValueCodingState& state = walk.state;
  if (is_character(definition))
    return walk.layout.write_text(text_width(element, state), definition.code);
  const NumericEncoding encoding =
      changes_nothing(state) ? NumericEncoding{element.width, element.reference, definition.scale}
                             : numeric_encoding(element, state);
  return walk.layout.write_numeric(encoding, definition.code);
}

template <class Layout>
Result<void> walk_range(WriteWalk<Layout>& walk, std::uint32_t begin, std::uint32_t end,
                        unsigned depth);

// The mirror of the decoders' element walk; `count` receives a factor's replication count.
template <class Layout>
Result<void> write_element(WriteWalk<Layout>& walk, const Instruction& element, bool factor,
                           std::uint64_t* count) {
  ValueCodingState& state = walk.state;
  Layout& layout = walk.layout;
  const std::uint32_t code = element.code;
  if (state.reference_definition_width && !factor) return no_reference_values(layout.place(code));
  if (state.associated_width != 0 && !is_class31(code) &&
      (!factor || Layout::kFactorAssociatedField)) {
    // 204YYY: the associated field precedes the element it qualifies.
    if (auto taken = layout.take(kAssociatedFieldCode); !taken) return taken;
    if (auto written = layout.write_associated(state.associated_width); !written) return written;
    layout.advance();
  }
  const ElementEntry& entry = element.entry;
  if (entry.definition == nullptr) {
    // 206YYY: a local element the tables lack, written as the YYY bits it was read as.
    if (!state.local_width || factor) return BufrError::missing_element(code);
    const std::uint16_t width = *state.local_width;
    state.local_width.reset();
    if (auto taken = layout.take(code); !taken) return taken;
    if (auto written = layout.write_numeric(NumericEncoding{width, 0, 0}, code); !written)
      return written;
    layout.advance();
    return {};
  }
  if (auto written = write_element_value(walk, plain_read(*entry.definition)); !written)
    return written;
  if (factor) {
    auto passes = layout.replication_count(is_character(*entry.definition));
    if (!passes) return std::move(passes).error();
    *count = passes.value();
    state.descriptor_history.push_back(entry.definition);
  } else {
    state.local_width.reset();
    if (code == kDataPresentIndicator && takes_bitmap_entry(state)) {
      if (const auto bitmap_entry = layout.bitmap_entry()) state.bitmap.push_back(*bitmap_entry);
    } else {
      state.descriptor_history.push_back(entry.definition);
    }
  }
  layout.advance();
  return {};
}

template <class Layout>
Result<void> write_operator(WriteWalk<Layout>& walk, std::uint32_t code, std::uint8_t x,
                            std::uint8_t y) {
  ValueCodingState& state = walk.state;
  Layout& layout = walk.layout;
  if (x == 5) {
    // 205YYY: YYY characters of text inserted in the data.
    if (auto taken = layout.take(code); !taken) return taken;
    if (auto written = layout.write_text(8u * y, code); !written) return written;
    layout.advance();
    return {};
  }
  switch (classify_operator(x, y)) {
    case OperatorClass::BitmapSelected: {
      auto selected = next_bitmap_element(state);
      if (!selected) return std::move(selected).error();
      const ElementDefinition* definition = selected.value();
      if (definition == nullptr) return {};
      auto written = write_element_value(
          walk, x == 25 ? difference_read(*definition) : plain_read(*definition));
      if (!written) return written;
      layout.advance();
      return {};
    }
    case OperatorClass::Marker:
      // A marker reads no bits: its value only keeps the place.
      if (auto taken = layout.take(code); !taken) return taken;
      layout.advance();
      apply_bitmap_effects(state, x, y);
      apply_operator(state, x, y);
      return {};
    case OperatorClass::Plain:
      apply_operator(state, x, y);
      return {};
  }
  return {};
}

template <class Layout>
Result<void> write_replication(WriteWalk<Layout>& walk, std::uint32_t k, unsigned depth) {
  const Instruction& replication = walk.program.instructions[k];
  std::uint64_t count = replication.y;
  if (replication.op == Op::DelayedReplication) {
    auto factor = write_element(walk, walk.program.instructions[k + 1], true, &count);
    if (!factor) return factor;
  }
  for (std::uint64_t pass = 0; pass < count; ++pass) {
    if (auto step = charge_step(walk.budget); !step) return step;
    if (auto walked = walk_range(walk, replication.body, replication.end, depth + 1); !walked)
      return walked;
  }
  return {};
}

template <class Layout>
Result<void> walk_range(WriteWalk<Layout>& walk, std::uint32_t begin, std::uint32_t end,
                        unsigned depth) {
  if (depth > kMaxNestingDepth) {
    return BufrError::parse("descriptor encode exceeded recursion depth");
  }
  const Instruction* instructions = walk.program.instructions.data();
  std::uint32_t k = begin;
  while (k < end) {
    if (auto step = charge_step(walk.budget); !step) return step;
    const Instruction& instruction = instructions[k];
    if (not_present(walk.state, instruction.f, instruction.x)) {
      ++k;
      continue;
    }
    switch (instruction.op) {
      case Op::Element:
        if (auto written = write_element(walk, instruction, false, nullptr); !written)
          return written;
        break;
      case Op::Replication:
      case Op::DelayedReplication:
        if (auto replicated = write_replication(walk, k, depth); !replicated) return replicated;
        break;
      case Op::Operator:
        if (auto applied = write_operator(walk, instruction.code, instruction.x, instruction.y);
            !applied)
          return applied;
        break;
      case Op::Sequence: {
        const Block& block = walk.program.blocks[instruction.block];
        if (auto walked = walk_range(walk, block.begin, block.end, depth + 1); !walked)
          return walked;
        break;
      }
      case Op::Fail:
        return walk.program.errors[instruction.block];
      case Op::Factor:  // run by its replication only
        break;
    }
    k = instruction.end;
  }
  return {};
}

// The bound on a write of `values`: that of a decode of a message holding as many values, so
// that a body that writes no values (operators only) cannot loop for ever on a large factor.
inline WalkBudget write_budget(const DecodedValues& values) {
  WalkBudget budget;
  budget.max_steps = std::max<std::uint64_t>(kMinStepLimit, kStepsPerOctet * values.values.size());
  return budget;
}

}  // namespace quorvel::write_detail

#include "codec/write_uncompressed.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "base/bit_writer.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "codec/rules.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

namespace quorvel {

namespace {

// What one message's walk shares across every nested level; the mirror of the decoder's Walk.
struct WriteWalk {
  const TableSet& tables;
  const DescriptorProgram& program;
  BitWriter& writer;
  ValueCodingState& state;
  const DecodedValues& input;
  WalkBudget& budget;
  std::size_t next = 0;        // the value to write next
  std::size_t subset_end = 0;  // just past the current subset's values
  std::uint32_t subset = 0;    // counted from 0
};

// "subset 2, value 7 (012101): " for the value at `index`, both counted from 1 as a user
// counts them.
std::string value_place(const WriteWalk& walk, std::size_t index, std::uint32_t code) {
  const std::size_t first = walk.subset == 0 ? 0 : walk.input.subset_ends[walk.subset - 1];
  std::string text = "subset ";
  append_decimal(text, walk.subset + 1u);
  text += ", value ";
  append_decimal(text, index - first + 1);
  text += " (";
  append_code(text, code);
  text += "): ";
  return text;
}

// An Encode error about the value at walk.next: the text is its place, then `detail`; the
// place and the kind travel in the error's numbers as value_failure reads them.
BufrError value_error(const WriteWalk& walk, std::uint32_t code, std::string_view detail,
                      bool out_of_range) {
  std::string text = value_place(walk, walk.next, code);
  const std::size_t prefix = text.size();
  text += detail;
  BufrError error = BufrError::encode(std::move(text));
  error.first = walk.next + 1;
  error.second = prefix | (out_of_range ? kValueOutOfRange : 0);
  return error;
}

BufrError values_run_out(const WriteWalk& walk, std::uint32_t code) {
  return value_error(walk, code, "the subset has no value left for it", false);
}

BufrError unexpected_value(const WriteWalk& walk, const DecodedValue& value, std::uint32_t code) {
  std::string text = "found a value of descriptor ";
  append_code(text, value.descriptor);
  return value_error(walk, code, text, false);
}

void append_number(std::string& out, std::int64_t sum, std::int32_t scale) {
  append_float_text(out, scaled_value(0, sum, scale));
}

// "... 70000.5 is outside -1000 to 64534 (16 bits)" for a number, with the range of the
// element's width, reference and scale (the all-ones figure left out when it means missing).
BufrError number_out_of_range(const WriteWalk& walk, std::uint32_t code, double number,
                              const NumericEncoding& encoding, bool can_be_missing) {
  std::string text;
  append_float_text(text, number);
  text += " is outside ";
  const std::uint64_t top = all_ones(encoding.width) - (can_be_missing ? 1 : 0);
  append_number(text, encoding.reference, encoding.scale);
  text += " to ";
  append_float_text(text, scaled_value(top, encoding.reference, encoding.scale));
  text += " (";
  append_decimal(text, encoding.width);
  text += " bits)";
  return value_error(walk, code, text, true);
}

BufrError raw_out_of_range(const WriteWalk& walk, std::uint32_t code, std::uint64_t raw,
                           unsigned width) {
  std::string text = "raw figure ";
  append_decimal(text, raw);
  text += " does not fit in ";
  append_decimal(text, width);
  text += " bits";
  return value_error(walk, code, text, true);
}

BufrError text_too_long(const WriteWalk& walk, std::uint32_t code, std::size_t length,
                        unsigned width) {
  std::string text = "a text of ";
  append_decimal(text, length);
  text += " characters is longer than the ";
  append_decimal(text, width / 8);
  text += " its element holds";
  return value_error(walk, code, text, true);
}

BufrError no_reference_values(const WriteWalk& walk, std::uint32_t code) {
  return value_error(
      walk, code,
      "203YYY new reference values are not carried by decoded values and cannot be written", false);
}

// The number of a factor or bitmap entry as written: numeric_value_of without the raw figure
// that a value built from numbers lacks.
std::optional<double> number_of(const DecodedValue& value) {
  if (value.has_value()) return value.raw_value;
  return std::nullopt;
}

// The next value of the subset, which must be of descriptor `code`.
Result<const DecodedValue*> take_value(WriteWalk& walk, std::uint32_t code) {
  if (walk.next >= walk.subset_end) return values_run_out(walk, code);
  const DecodedValue& value = walk.input.values[walk.next];
  if (value.descriptor != code) return unexpected_value(walk, value, code);
  return &value;
}

// The raw figure of `number` in `encoding`: round(number × 10^scale) − reference, checked
// against the decoder's arithmetic so that the figure decodes to the very same double where one
// does. nullopt when no figure of the width stands for it.
std::optional<std::uint64_t> raw_of_number(double number, const NumericEncoding& encoding,
                                           std::uint64_t top) {
  if (!std::isfinite(number)) return std::nullopt;
  const double factor = encoding.scale == 0 ? 1.0 : power_of_ten(encoding.scale);
  const double scaled = encoding.scale >= 0 ? number * factor : number / factor;
  const double rounded = std::nearbyint(scaled) - static_cast<double>(encoding.reference);
  // Outside the width by more than the rounding could move it.
  if (rounded < -1.0 || rounded > static_cast<double>(top) + 1.0) return std::nullopt;
  // Converted only below 2^64, where the conversion is defined.
  const double clamped = rounded < 0.0 ? 0.0 : rounded;
  std::uint64_t raw = clamped >= 18446744073709551616.0 ? top : static_cast<std::uint64_t>(clamped);
  if (raw > top) raw = top;
  // The figure whose decoded double is the number, when a neighbour of the estimate gives it;
  // otherwise the nearest.
  for (const std::uint64_t candidate : {raw, raw == 0 ? raw : raw - 1, raw + 1}) {
    if (candidate <= top && scaled_value(candidate, encoding.reference, encoding.scale) == number) {
      return candidate;
    }
  }
  const double back = scaled_value(raw, encoding.reference, encoding.scale);
  const double step = scaled_value(1, 0, encoding.scale);
  if (std::fabs(back - number) > step / 2) return std::nullopt;
  return raw;
}

// Writes a numeric value in `encoding`: its raw figure, its number, or missing.
Result<void> write_numeric(WriteWalk& walk, const DecodedValue& value,
                           const NumericEncoding& encoding, std::uint32_t code) {
  const unsigned width = encoding.width;
  if (width > 64) {
    std::string text = "a width of ";
    append_decimal(text, width);
    text += " bits cannot be written";
    return value_error(walk, code, text, false);
  }
  const bool missing_allowed = can_be_missing(code, width);
  if (value.has_raw()) {
    if (width < 64 && value.raw > all_ones(width))
      return raw_out_of_range(walk, code, value.raw, width);
    walk.writer.write_u64(value.raw, width);
    return {};
  }
  if (!value.has_value()) {
    if (!missing_allowed) return value_error(walk, code, "the element cannot be missing", false);
    walk.writer.write_u64(all_ones(width), width);
    return {};
  }
  const std::uint64_t top = all_ones(width) - (missing_allowed ? 1 : 0);
  const auto raw = raw_of_number(value.raw_value, encoding, top);
  if (!raw) return number_out_of_range(walk, code, value.raw_value, encoding, missing_allowed);
  walk.writer.write_u64(*raw, width);
  return {};
}

// Writes a text of `width` bits: its characters then spaces, or all ones when absent.
Result<void> write_text(WriteWalk& walk, const DecodedValue& value, unsigned width,
                        std::uint32_t code) {
  const std::size_t octet_count = (width + 7) / 8;
  std::uint8_t octets[8192];
  if (!value.has_text()) {
    std::fill(octets, octets + octet_count, std::uint8_t{0xFF});
  } else {
    const std::string_view text = text_of(walk.input, value);
    if (text.size() > width / 8) return text_too_long(walk, code, text.size(), width);
    std::fill(octets, octets + octet_count, std::uint8_t{' '});
    std::copy(text.begin(), text.end(), octets);
  }
  walk.writer.write_octets(std::span<const std::uint8_t>(octets, octet_count), width);
  return {};
}

// The mirror of append_element: the value of an element read with `element`.
Result<void> write_element_value(WriteWalk& walk, const ElementRead& element) {
  const ElementDefinition& definition = *element.definition;
  auto taken = take_value(walk, definition.code);
  if (!taken) return std::move(taken).error();
  const DecodedValue& value = *taken.value();
  ValueCodingState& state = walk.state;
  Result<void> written;
  if (is_character(definition)) {
    ++state.text_value_count;
    written = write_text(walk, value, text_width(element, state), definition.code);
  } else {
    const NumericEncoding encoding =
        changes_nothing(state) ? NumericEncoding{element.width, element.reference, definition.scale}
                               : numeric_encoding(element, state);
    written = write_numeric(walk, value, encoding, definition.code);
  }
  if (!written) return written;
  ++walk.next;
  return {};
}

Result<void> walk_range(WriteWalk& walk, std::uint32_t begin, std::uint32_t end, unsigned depth);

// The mirror of the decoder's walk_element; `count` receives a factor's replication count.
Result<void> write_element(WriteWalk& walk, const Instruction& element, bool factor,
                           std::uint64_t* count) {
  ValueCodingState& state = walk.state;
  const std::uint32_t code = element.code;
  if (state.reference_definition_width && !factor) return no_reference_values(walk, code);
  if (state.associated_width != 0 && !is_class31(code)) {
    // 204YYY: the associated field precedes the element it qualifies.
    auto taken = take_value(walk, kAssociatedFieldCode);
    if (!taken) return std::move(taken).error();
    const DecodedValue& field = *taken.value();
    const std::uint64_t raw =
        field.has_raw() ? field.raw : static_cast<std::uint64_t>(std::max(0.0, field.raw_value));
    if (raw > all_ones(state.associated_width))
      return raw_out_of_range(walk, kAssociatedFieldCode, raw, state.associated_width);
    walk.writer.write_u64(raw, state.associated_width);
    ++walk.next;
  }
  const ElementEntry& entry = element.entry;
  if (entry.definition == nullptr) {
    // 206YYY: a local element the tables lack, written as the YYY bits it was read as.
    if (!state.local_width || factor) return BufrError::missing_element(code);
    const std::uint16_t width = *state.local_width;
    state.local_width.reset();
    auto taken = take_value(walk, code);
    if (!taken) return std::move(taken).error();
    auto written = write_numeric(walk, *taken.value(), NumericEncoding{width, 0, 0}, code);
    if (!written) return written;
    ++walk.next;
    return {};
  }
  const std::size_t index = walk.next;
  auto written = write_element_value(walk, plain_read(*entry.definition));
  if (!written) return written;
  const DecodedValue& value = walk.input.values[index];
  if (factor) {
    *count = replication_count(number_of(value));
    state.descriptor_history.push_back(entry.definition);
  } else {
    state.local_width.reset();
    if (code == kDataPresentIndicator && takes_bitmap_entry(state)) {
      if (const auto number = number_of(value)) state.bitmap.push_back(bitmap_entry(*number));
    } else {
      state.descriptor_history.push_back(entry.definition);
    }
  }
  return {};
}

Result<void> write_operator(WriteWalk& walk, std::uint32_t code, std::uint8_t x, std::uint8_t y) {
  ValueCodingState& state = walk.state;
  if (x == 5) {
    // 205YYY: YYY characters of text inserted in the data.
    auto taken = take_value(walk, code);
    if (!taken) return std::move(taken).error();
    ++state.text_value_count;
    auto written = write_text(walk, *taken.value(), 8u * y, code);
    if (!written) return written;
    ++walk.next;
    return {};
  }
  switch (classify_operator(x, y)) {
    case OperatorClass::BitmapSelected: {
      auto selected = next_bitmap_element(state);
      if (!selected) return std::move(selected).error();
      const ElementDefinition* definition = selected.value();
      if (definition == nullptr) return {};
      return write_element_value(walk,
                                 x == 25 ? difference_read(*definition) : plain_read(*definition));
    }
    case OperatorClass::Marker: {
      // A marker reads no bits: its value only keeps the place.
      auto taken = take_value(walk, code);
      if (!taken) return std::move(taken).error();
      ++walk.next;
      apply_bitmap_effects(state, x, y);
      apply_operator(state, x, y);
      return {};
    }
    case OperatorClass::Plain:
      apply_operator(state, x, y);
      return {};
  }
  return {};
}

Result<void> write_replication(WriteWalk& walk, std::uint32_t k, unsigned depth) {
  const Instruction& replication = walk.program.instructions[k];
  std::uint64_t count = replication.y;
  if (replication.op == Op::DelayedReplication) {
    auto factor = write_element(walk, walk.program.instructions[k + 1], true, &count);
    if (!factor) return factor;
  }
  for (std::uint64_t pass = 0; pass < count; ++pass) {
    auto step = charge_step(walk.budget);
    if (!step) return step;
    auto walked = walk_range(walk, replication.body, replication.end, depth + 1);
    if (!walked) return walked;
  }
  return {};
}

Result<void> walk_range(WriteWalk& walk, std::uint32_t begin, std::uint32_t end, unsigned depth) {
  if (depth > kMaxNestingDepth) {
    return BufrError::parse("descriptor encode exceeded recursion depth");
  }
  const Instruction* instructions = walk.program.instructions.data();
  std::uint32_t k = begin;
  while (k < end) {
    auto step = charge_step(walk.budget);
    if (!step) return step;
    const Instruction& instruction = instructions[k];
    if (not_present(walk.state, instruction.f, instruction.x)) {
      ++k;
      continue;
    }
    switch (instruction.op) {
      case Op::Element: {
        auto written = write_element(walk, instruction, false, nullptr);
        if (!written) return written;
        break;
      }
      case Op::Replication:
      case Op::DelayedReplication: {
        auto replicated = write_replication(walk, k, depth);
        if (!replicated) return replicated;
        break;
      }
      case Op::Operator: {
        auto applied = write_operator(walk, instruction.code, instruction.x, instruction.y);
        if (!applied) return applied;
        break;
      }
      case Op::Sequence: {
        const Block& block = walk.program.blocks[instruction.block];
        auto walked = walk_range(walk, block.begin, block.end, depth + 1);
        if (!walked) return walked;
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

BufrError subset_count_differs(std::size_t given, std::uint16_t declared) {
  std::string text = "the values hold ";
  append_decimal(text, given);
  text += " subsets where the message declares ";
  append_decimal(text, declared);
  return BufrError::encode(std::move(text));
}

BufrError values_left_over(const WriteWalk& walk) {
  std::string text = "subset ";
  append_decimal(text, walk.subset + 1u);
  text += ": ";
  append_decimal(text, walk.subset_end - walk.next);
  text += " values are left over after its template";
  return BufrError::encode(std::move(text));
}

}  // namespace

std::optional<ValueFailure> value_failure(const BufrError& error) {
  if (error.kind != ErrorKind::Encode || error.first == 0) return std::nullopt;
  const std::size_t prefix = static_cast<std::size_t>(error.second & (kValueOutOfRange - 1));
  if (prefix > error.text.size()) return std::nullopt;
  return ValueFailure{static_cast<std::size_t>(error.first - 1),
                      (error.second & kValueOutOfRange) != 0,
                      std::string_view(error.text).substr(prefix)};
}

Result<std::vector<std::uint8_t>> write_uncompressed(const BufrMessage& message,
                                                     const TableSet& tables,
                                                     const DecodedValues& values) {
  if (values.subset_ends.size() != message.number_of_subsets)
    return subset_count_differs(values.subset_ends.size(), message.number_of_subsets);
  const std::shared_ptr<const DescriptorProgram> program =
      program_for(tables, message.unexpanded_descriptors);
  BitWriter writer;
  // Most data take a few octets per value.
  writer.reserve_octets(values.values.size() * 2 + 16);
  ValueCodingState state;
  // The same bound as a decode of a message of this many values: a body that writes no values
  // (operators only) cannot loop for ever on a large factor.
  WalkBudget budget;
  budget.max_steps = std::max<std::uint64_t>(kMinStepLimit, kStepsPerOctet * values.values.size());
  WriteWalk walk{tables, *program, writer, state, values, budget};
  const Block& list = program->blocks[0];
  std::uint64_t text_count = 0;
  for (std::uint32_t subset = 0; subset < message.number_of_subsets; ++subset) {
    walk.subset = subset;
    walk.subset_end = values.subset_ends[subset];
    if (walk.subset_end < walk.next || walk.subset_end > values.values.size())
      return BufrError::encode("subset ends of the values are out of order");
    reset_for_subset(state, text_count);
    auto walked = walk_range(walk, list.begin, list.end, 0);
    if (!walked) return std::move(walked).error();
    if (walk.next != walk.subset_end) return values_left_over(walk);
    text_count = state.text_value_count;
  }
  writer.pad_to_octet();
  return writer.take();
}

}  // namespace quorvel

// The uncompressed data walk: every subset in turn, descriptor by descriptor.
#include <algorithm>
#include <string>

#include "data/walk.hpp"
#include "tables/expand.hpp"
#include "text/text.hpp"

namespace quorvel {

BufrError walk_steps_exceeded(const WalkBudget& budget) {
  std::string text = "data walk exceeded its limit of ";
  append_decimal(text, budget.max_steps);
  text += " descriptor steps";
  return BufrError::parse(std::move(text));
}

BufrError decoded_values_exceeded(const WalkBudget& budget) {
  std::string text = "data walk exceeded its limit of ";
  append_decimal(text, budget.max_values);
  text += " decoded values";
  return BufrError::parse(std::move(text));
}

namespace {

BufrError invalid_descriptor(std::uint32_t code) {
  std::string text = "invalid descriptor ";
  append_code(text, code);
  return BufrError::parse(std::move(text));
}

// What one subset's walk shares across every nested level.
struct Walk {
  const TableSet& tables;
  BitReader& reader;
  ValueCodingState& state;
  DecodedValues& output;
  WalkBudget& budget;
};

Result<void> walk_descriptors(Walk& walk, std::span<const std::uint32_t> descriptors,
                              unsigned depth);

// An element descriptor, or the factor of a delayed replication (`factor` set). Its value is
// the last record of the output.
Result<void> walk_element(Walk& walk, std::uint32_t code, bool factor) {
  ValueCodingState& state = walk.state;
  if (state.reference_definition_width && !factor) {
    return read_new_reference(state, code, walk.reader);
  }
  // The associated field is a value of its own, so it counts against the cap too.
  const bool associated = state.associated_width != 0 && !is_class31(code);
  if (auto room = check_value_count(walk.output, walk.budget, associated ? 2 : 1); !room)
    return room;
  if (associated) {
    auto field = read_associated_field(walk.reader, state.associated_width, walk.output);
    if (!field) return field;
  }
  const ElementEntry entry = find_element_entry(walk.tables, code);
  if (entry.definition == nullptr) {
    // WMO Table C: 206YYY lets a decoder without the local descriptor that follows skip its YYY
    // bits. There is no entry to give it a history place for bitmaps.
    if (!state.local_width || factor) return BufrError::missing_element(code);
    const std::uint16_t width = *state.local_width;
    state.local_width.reset();
    return read_local_descriptor(code, width, walk.reader, walk.output);
  }
  auto appended =
      append_element(plain_read(*entry.definition), entry, walk.reader, state, walk.output);
  if (!appended) return appended;
  if (factor) {
    // A factor joins the history even while a bitmap is being collected, after bitmap_base
    // was taken, so it never shifts the bitmap's correspondence.
    state.descriptor_history.push_back(entry.definition);
  } else {
    state.local_width.reset();
    if (code == kDataPresentIndicator && takes_bitmap_entry(state)) {
      if (const auto value = numeric_value_of(walk.output.values.back()))
        state.bitmap.push_back(bitmap_entry(*value));
    } else {
      state.descriptor_history.push_back(entry.definition);
    }
  }
  return {};
}

// Reads the run of element descriptors from `i` on that need nothing of the general walk, as
// it would read them, and returns where the run ends. Most of a message is such a run: numeric
// elements in the index, no operator in force, no associated field. The run also ends before
// an element that would fail or reach a limit, which the general walk then reports, so that
// every step and value is counted exactly as it counts them.
std::size_t walk_plain_elements(Walk& walk, std::span<const std::uint32_t> descriptors,
                                std::size_t i) {
  ValueCodingState& state = walk.state;
  if (state.associated_width != 0 || !changes_nothing(state)) return i;
  // Where the run must stop at the latest: the end of the list, or the element that would
  // pass the value or step limit.
  const WalkBudget& budget = walk.budget;
  const std::uint64_t values = walk.output.values.size();
  const std::uint64_t value_room = budget.max_values - std::min(budget.max_values, values);
  const std::uint64_t step_room = budget.max_steps - std::min(budget.max_steps, budget.steps);
  const std::size_t first = i;
  const std::size_t last =
      i + static_cast<std::size_t>(std::min<std::uint64_t>({descriptors.size() - i, value_room,
                                                            step_room}));
  for (; i < last; ++i) {
    const std::uint32_t code = descriptors[i];
    if (!ElementIndex::covers(code)) break;
    const ElementEntry entry = walk.tables.element_index.get(code);
    const ElementDefinition* definition = entry.definition;
    if (definition == nullptr || is_character(*definition)) break;
    const std::uint16_t width = definition->width;
    if (width > 64 || width > walk.reader.remaining()) break;
    const std::uint64_t raw = width == 0 ? 0 : walk.reader.read_unchecked(width);
    append_numeric_value(walk.output, *definition, entry, raw,
                         {width, definition->reference, definition->scale});
    if (code == kDataPresentIndicator && takes_bitmap_entry(state)) {
      if (const auto value = numeric_value_of(walk.output.values.back()))
        state.bitmap.push_back(bitmap_entry(*value));
    } else {
      state.descriptor_history.push_back(definition);
    }
  }
  walk.budget.steps += i - first;
  return i;
}

Result<void> walk_operator(Walk& walk, std::uint32_t code, std::uint8_t x, std::uint8_t y) {
  ValueCodingState& state = walk.state;
  if (x == 5) {
    if (auto room = check_value_count(walk.output, walk.budget, 1); !room) return room;
    return read_inserted_text(code, y, walk.reader, state, walk.output);
  }
  switch (classify_operator(x, y)) {
    case OperatorClass::BitmapSelected: {
      auto selected = next_bitmap_element(state);
      if (!selected) return std::move(selected).error();
      const ElementDefinition* definition = selected.value();
      if (definition == nullptr) return {};
      if (auto room = check_value_count(walk.output, walk.budget, 1); !room) return room;
      const ElementRead element = x == 25 ? difference_read(*definition) : plain_read(*definition);
      return append_element(element, find_element_entry(walk.tables, definition->code),
                            walk.reader, state, walk.output);
    }
    case OperatorClass::Marker:
      if (auto room = check_value_count(walk.output, walk.budget, 1); !room) return room;
      walk.output.values.push_back(operator_marker(code));
      apply_bitmap_effects(state, x, y);
      apply_operator(state, x, y);
      return {};
    case OperatorClass::Plain:
      apply_operator(state, x, y);
      return {};
  }
  return {};
}

Result<void> walk_replication(Walk& walk, std::span<const std::uint32_t> descriptors,
                              std::size_t& i, std::uint8_t x, std::uint8_t y, unsigned depth) {
  const std::uint32_t code = descriptors[i];
  const std::size_t n = descriptors.size();
  if (x == 0 || i + x >= n) return BufrError::unsupported_replication(code);
  std::uint64_t count = y;
  std::size_t body_start = i + 1;
  if (y == 0) {
    if (i + x + 1 >= n) return BufrError::incomplete_delayed_replication(code);
    auto factor = walk_element(walk, descriptors[i + 1], true);
    if (!factor) return factor;
    count = replication_count(numeric_value_of(walk.output.values.back()));
    body_start = i + 2;
  }
  const auto body = descriptors.subspan(body_start, x);
  for (std::uint64_t pass = 0; pass < count; ++pass) {
    auto step = charge_step(walk.budget);
    if (!step) return step;
    auto walked = walk_descriptors(walk, body, depth + 1);
    if (!walked) return walked;
  }
  i = body_start + x;
  return {};
}

Result<void> walk_descriptors(Walk& walk, std::span<const std::uint32_t> descriptors,
                              unsigned depth) {
  if (depth > kMaxNestingDepth) {
    return BufrError::parse("descriptor decode exceeded recursion depth");
  }
  std::size_t i = 0;
  while (i < descriptors.size()) {
    if (descriptors[i] < 100000) {
      i = walk_plain_elements(walk, descriptors, i);
      if (i == descriptors.size()) break;
    }
    auto step = charge_step(walk.budget);
    if (!step) return step;
    const std::uint32_t code = descriptors[i];
    const Fxy fxy = split_code(code);
    if (not_present(walk.state, fxy.f, fxy.x)) {
      ++i;
      continue;
    }
    switch (fxy.f) {
      case 0: {
        auto value = walk_element(walk, code, false);
        if (!value) return value;
        ++i;
        break;
      }
      case 1: {
        auto replicated = walk_replication(walk, descriptors, i, fxy.x, fxy.y, depth);
        if (!replicated) return replicated;
        break;
      }
      case 2: {
        auto applied = walk_operator(walk, code, fxy.x, fxy.y);
        if (!applied) return applied;
        ++i;
        break;
      }
      case 3: {
        const SequenceDefinition* sequence = find_sequence(walk.tables, code);
        if (sequence == nullptr) return BufrError::missing_sequence(code);
        auto walked = walk_descriptors(walk, sequence->members, depth + 1);
        if (!walked) return walked;
        ++i;
        break;
      }
      default:
        return invalid_descriptor(code);
    }
  }
  return {};
}

}  // namespace

Result<void> decode_descriptor_values_inner(std::span<const std::uint32_t> descriptors,
                                            const TableSet& tables, BitReader& reader,
                                            ValueCodingState& state, DecodedValues& output,
                                            WalkBudget& budget, unsigned depth) {
  Walk walk{tables, reader, state, output, budget};
  return walk_descriptors(walk, descriptors, depth);
}

Result<DecodedValues> decode_uncompressed_values(const BufrMessage& message, const TableSet& tables,
                                                 OctetView section4) {
  if (message.compressed_data) return decode_compressed_values(message, tables, section4);
  DecodedValues output;
  // Most data take a few octets per value; a first guess saves the early regrowths of the
  // output without committing much memory to a large message.
  const std::size_t guess = section4.size() < 65536 ? section4.size() : 65536;
  output.values.reserve(guess);
  BitReader reader(section4);
  ValueCodingState state;
  // The history takes an entry per element value of a subset: the same guess.
  state.descriptor_history.reserve(guess);
  WalkBudget budget = walk_budget(section4);
  Walk walk{tables, reader, state, output, budget};
  std::uint64_t text_count = 0;
  for (std::uint32_t subset = 0; subset < message.number_of_subsets; ++subset) {
    reset_for_subset(state, text_count);
    auto walked = walk_descriptors(walk, message.unexpanded_descriptors, 0);
    if (!walked) return std::move(walked).error();
    text_count = state.text_value_count;
    // The value limit (at most 8 per octet of a 16 MB message) keeps the count below 2^32.
    output.subset_ends.push_back(static_cast<std::uint32_t>(output.values.size()));
  }
  return output;
}

}  // namespace quorvel

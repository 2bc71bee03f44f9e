// The uncompressed data walk: every subset in turn, descriptor by descriptor, reporting its
// values to a sink (see DecodeSink in codec/read.hpp). A template over the sink, so that each
// sink's reader of plain numeric runs is inlined into the walk; included by codec/read.hpp,
// and instantiated by the files that define a sink.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "codec/rules.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

namespace quorvel::read_detail {

// What one subset's walk shares across every nested level.
template <typename Sink>
struct Walk {
  const TableSet& tables;
  const DescriptorProgram& program;
  BitReader& reader;
  ValueCodingState& state;
  DecodedValues& output;
  WalkBudget& budget;
  Sink& sink;
};

template <typename Sink>
Result<void> walk_range(Walk<Sink>& walk, std::uint32_t begin, std::uint32_t end, unsigned depth);

// Fails once the message holds more values than the budget allows, or would after `more`.
template <typename Sink>
Result<void> check_room(const Walk<Sink>& walk, std::uint64_t more) {
  if (walk.sink.values() + more > walk.budget.max_values)
    return decoded_values_exceeded(walk.budget);
  return {};
}

// An element descriptor, or the factor of a delayed replication (`factor` set). Its value is
// the last record of the output.
template <typename Sink>
Result<void> walk_element(Walk<Sink>& walk, const Instruction& element, bool factor) {
  ValueCodingState& state = walk.state;
  const std::uint32_t code = element.code;
  if (state.reference_definition_width && !factor) {
    if (auto room = check_room(walk, 1); !room) return room;
    return read_new_reference(state, code, walk.reader, walk.output);
  }
  // The associated field is a value of its own, so it counts against the cap too.
  const bool associated = state.associated_width != 0 && !is_class31(code);
  if (auto room = check_room(walk, associated ? 2 : 1); !room) return room;
  if (associated) {
    auto field = read_associated_field(walk.reader, state.associated_width, walk.output);
    if (!field) return field;
  }
  const ElementEntry& entry = element.entry;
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

// What the limits still allow.
template <typename Sink>
std::uint64_t value_room(const Walk<Sink>& walk) {
  const std::uint64_t values = walk.sink.values();
  return walk.budget.max_values - std::min(walk.budget.max_values, values);
}

template <typename Sink>
std::uint64_t step_room(const Walk<Sink>& walk) {
  return walk.budget.max_steps - std::min(walk.budget.max_steps, walk.budget.steps);
}

// Reads the run of plain numeric elements from instruction `k` on, as the general walk would
// read them, and returns where the run ends. Most of a message is such a run: numeric
// elements in the index, no operator in force, no associated field. The run also ends before
// an element that would fail or reach a limit, which the general walk then reports, so that
// every step and value is counted exactly as it counts them.
template <typename Sink>
std::uint32_t walk_plain_elements(Walk<Sink>& walk, std::uint32_t k) {
  const Instruction* instructions = walk.program.instructions.data();
  const std::uint32_t run = instructions[k].plain_run;
  ValueCodingState& state = walk.state;
  if (run == 0 || state.associated_width != 0 || !changes_nothing(state)) return k;
  // Where the run must stop at the latest: its end, or the element that would pass the value
  // or step limit.
  const auto limit =
      static_cast<std::uint32_t>(std::min<std::uint64_t>({run, value_room(walk), step_room(walk)}));
  std::uint32_t count = limit;
  if (limit != run || instructions[k].run_bits > walk.reader.remaining()) {
    // The data or a limit end within the run: find the first element that does not fit.
    std::uint64_t remaining = walk.reader.remaining();
    for (count = 0; count < limit; ++count) {
      const std::uint16_t width = instructions[k + count].entry.definition->width;
      if (width > remaining) break;
      remaining -= width;
    }
  }
  walk.sink.read_plain(walk, instructions + k, count, 1);
  walk.budget.steps += count;
  return k + count;
}

template <typename Sink>
Result<void> walk_operator(Walk<Sink>& walk, std::uint32_t code, std::uint8_t x, std::uint8_t y) {
  ValueCodingState& state = walk.state;
  if (x == 5) {
    if (auto room = check_room(walk, 1); !room) return room;
    return read_inserted_text(code, y, walk.reader, state, walk.output);
  }
  switch (classify_operator(x, y)) {
    case OperatorClass::BitmapSelected: {
      auto selected = next_bitmap_element(state);
      if (!selected) return std::move(selected).error();
      const ElementDefinition* definition = selected.value();
      if (definition == nullptr) return {};
      if (auto room = check_room(walk, 1); !room) return room;
      const ElementRead element = x == 25 ? difference_read(*definition) : plain_read(*definition);
      return append_element(element, find_element_entry(walk.tables, definition->code), walk.reader,
                            state, walk.output);
    }
    case OperatorClass::Marker:
      if (auto room = check_room(walk, 1); !room) return room;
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

// The replication at instruction `k`: a delayed one reads its factor first.
template <typename Sink>
Result<void> walk_replication(Walk<Sink>& walk, std::uint32_t k, unsigned depth) {
  const Instruction& replication = walk.program.instructions[k];
  std::uint64_t count = replication.y;
  if (replication.op == Op::DelayedReplication) {
    auto factor = walk_element(walk, walk.program.instructions[k + 1], true);
    if (!factor) return factor;
    count = replication_count(numeric_value_of(walk.output.values.back()));
    walk.sink.take_records();
  }
  const Instruction& first = walk.program.instructions[replication.body];
  const std::uint32_t length = replication.end - replication.body;
  if (count > 1 && length != 0 && first.plain_run == length && depth < kMaxNestingDepth &&
      walk.state.associated_width == 0 && changes_nothing(walk.state)) {
    // A body of plain elements only (a bitmap of 0-31-031, a profile of levels) is read in one
    // loop when every pass fits in the data and the limits: each pass costs a step of its own
    // and one per element.
    const std::uint64_t elements = count * std::uint64_t{length};
    const std::uint64_t steps = elements + count;
    if (count <= walk.reader.remaining() / std::max<std::uint64_t>(first.run_bits, 1) &&
        elements / length == count && steps > elements && elements <= value_room(walk) &&
        steps <= step_room(walk)) {
      walk.sink.read_plain(walk, &first, length, count);
      walk.budget.steps += steps;
      return {};
    }
  }
  for (std::uint64_t pass = 0; pass < count; ++pass) {
    auto step = charge_step(walk.budget);
    if (!step) return step;
    auto walked = walk_range(walk, replication.body, replication.end, depth + 1);
    if (!walked) return walked;
  }
  return {};
}

template <typename Sink>
Result<void> walk_range(Walk<Sink>& walk, std::uint32_t begin, std::uint32_t end, unsigned depth) {
  if (depth > kMaxNestingDepth) {
    return BufrError::parse("descriptor decode exceeded recursion depth");
  }
  const Instruction* instructions = walk.program.instructions.data();
  std::uint32_t k = begin;
  while (k < end) {
    if (instructions[k].plain_run != 0) {
      k = walk_plain_elements(walk, k);
      if (k == end) break;
    }
    auto step = charge_step(walk.budget);
    if (!step) return step;
    const Instruction& instruction = instructions[k];
    if (not_present(walk.state, instruction.f, instruction.x)) {
      ++k;
      continue;
    }
    switch (instruction.op) {
      case Op::Element: {
        auto value = walk_element(walk, instruction, false);
        if (!value) return value;
        walk.sink.take_records();
        break;
      }
      case Op::Replication:
      case Op::DelayedReplication: {
        auto replicated = walk_replication(walk, k, depth);
        if (!replicated) return replicated;
        break;
      }
      case Op::Operator: {
        auto applied = walk_operator(walk, instruction.code, instruction.x, instruction.y);
        if (!applied) return applied;
        walk.sink.take_records();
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

// Every subset of `message` into `sink`; `output` holds the records of the general paths.
template <typename Sink>
Result<void> walk_message(const BufrMessage& message, const TableSet& tables, OctetView section4,
                          DecodedValues& output, Sink& sink) {
  BitReader reader(section4);
  ValueCodingState state;
  // The history takes an entry per element value of a subset; most data take a few octets per
  // value.
  state.descriptor_history.reserve(section4.size() < 65536 ? section4.size() : 65536);
  WalkBudget budget = walk_budget(section4);
  const std::shared_ptr<const DescriptorProgram> program =
      program_for(tables, message.unexpanded_descriptors);
  const Block& list = program->blocks[0];
  Walk<Sink> walk{tables, *program, reader, state, output, budget, sink};
  sink.begin_program(*program, section4);
  std::uint64_t text_count = 0;
  for (std::uint32_t subset = 0; subset < message.number_of_subsets; ++subset) {
    reset_for_subset(state, text_count);
    auto walked = walk_range(walk, list.begin, list.end, 0);
    if (!walked) return walked;
    text_count = state.text_value_count;
    sink.end_subset();
  }
  output.bits_read = reader.position();
  output.bitmaps_too_long = state.bitmaps_too_long;
  output.selections_without_entry = state.selections_without_entry;
  return {};
}

// The uncompressed half of decode_into, with the walk's records in `records`.
template <typename Sink>
Result<void> read_uncompressed(const BufrMessage& message, const TableSet& tables,
                               OctetView section4, DecodedValues& records, Sink& sink) {
  records.values.clear();
  records.text_pool.clear();
  records.subset_ends.clear();
  records.replaced_octets.clear();
  auto walked = walk_message(message, tables, section4, records, sink);
  if (!walked) {
    sink.roll_back();
    return walked;
  }
  sink.commit();
  return {};
}

}  // namespace quorvel::read_detail

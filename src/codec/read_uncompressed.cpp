// The uncompressed data walk: every subset in turn, descriptor by descriptor.
#include <algorithm>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "codec/walk.hpp"
#include "columnar/value_table.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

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

// Where a walk puts its values: every value as a record of `output`
// (decode_uncompressed_values), or as a row of a value table (read_uncompressed_rows, with
// ValueTableBuilder::MessageRows). The walk's general paths (character data, operators,
// associated fields, factors) always append records to `output`, where a factor or a bitmap
// entry is read back; a sink decides what becomes of them (take_records), and each sink has
// its own reader of plain numeric runs (read_plain_elements), the bulk of most messages.
class RecordSink {
 public:
  explicit RecordSink(DecodedValues& output) : output_(output) {}

  std::uint64_t values() const { return output_.values.size(); }

  void begin_program(const DescriptorProgram&) {}
  void take_records() {}
  void end_subset() {
    // The value limit (at most 8 per octet of a 16 MB message) keeps the count below 2^32.
    output_.subset_ends.push_back(static_cast<std::uint32_t>(output_.values.size()));
  }

 private:
  DecodedValues& output_;
};

// The rows of a value table.
class RowSink {
 public:
  RowSink(ValueTableBuilder& builder, DecodedValues& records) : rows_(builder, records) {}

  std::uint64_t values() const { return rows_.values(); }

  void begin_program(const DescriptorProgram& program) {
    rows_.begin_program(program.instructions.size());
  }
  ValueTableBuilder::MessageRows::Run run(std::uint64_t wanted) { return rows_.run(wanted); }
  void close(const ValueTableBuilder::MessageRows::Run& run) { rows_.close(run); }
  void take_records() { rows_.take_records(); }
  void end_subset() { rows_.end_subset(); }
  void commit() { rows_.commit(); }
  void roll_back() { rows_.roll_back(); }

 private:
  ValueTableBuilder::MessageRows rows_;
};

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
    return read_new_reference(state, code, walk.reader);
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

// Reads `count` plain numeric elements from `elements` on, `passes` times over, with no
// operator in force and no associated field, once the caller has made sure that their bits are
// there and that the limits leave room for them.
void read_plain_elements(Walk<RecordSink>& walk, const Instruction* elements, std::uint32_t count,
                         std::uint64_t passes = 1) {
  ValueCodingState& state = walk.state;
  // The bits are read at a local position: a one-octet store (the flags) may alias anything,
  // and would otherwise make the compiler reload the reader's fields after every value.
  std::vector<DecodedValue>& values = walk.output.values;
  const std::size_t first = values.size();
  // Grown as emplace_back would grow it, not to the exact size, which would copy the values
  // on every run.
  if (const std::size_t needed = first + count * passes; needed > values.capacity())
    values.reserve(std::max(needed, 2 * values.capacity()));
  const std::span<const std::uint8_t> data = walk.reader.data();
  const std::uint64_t start = walk.reader.position();
  std::uint64_t position = start;
  for (std::uint64_t j = 0, k = 0; j < count * passes; ++j, k = k + 1 == count ? 0 : k + 1) {
    const Instruction& element = elements[k];
    const ElementDefinition* definition = element.entry.definition;
    const std::uint16_t width = definition->width;
    const std::uint64_t raw = width == 0 ? 0 : BitReader::extract(data, position, width);
    position += width;
    // What append_numeric_value makes of it, with the encoding taken out of the entry once.
    DecodedValue& value = values.emplace_back();
    value.descriptor = element.code;
    value.raw = raw;
    value.name = &definition->name;
    std::uint8_t flags = kHasRaw;
    if (!element.can_be_missing || raw != element.missing_raw) {
      value.raw_value =
          scaled_value_by(raw, definition->reference, definition->scale, element.scale_factor);
      flags = kHasRaw | kHasValue;
    }
    if (const std::string* meaning = find_meaning(element.entry, raw)) {
      value.meaning = meaning;
      flags |= kHasMeaning;
    }
    value.flags = flags;
    if (element.code == kDataPresentIndicator && takes_bitmap_entry(state)) {
      if (const auto number = numeric_value_of(value))
        state.bitmap.push_back(bitmap_entry(*number));
    } else {
      state.descriptor_history.push_back(definition);
    }
  }
  walk.reader.advance(position - start);
}

// The same elements as rows: each value read as above goes into its row, a run of the open
// chunk at a time.
void read_plain_elements(Walk<RowSink>& walk, const Instruction* elements, std::uint32_t count,
                         std::uint64_t passes = 1) {
  ValueCodingState& state = walk.state;
  const std::span<const std::uint8_t> data = walk.reader.data();
  const std::uint64_t start = walk.reader.position();
  std::uint64_t position = start;
  const std::uint64_t total = count * passes;
  const Instruction* const program = walk.program.instructions.data();
  std::uint32_t k = 0;
  for (std::uint64_t j = 0; j < total;) {
    auto run = walk.sink.run(total - j);
    for (std::size_t i = 0; i < run.count; ++i, k = k + 1 == count ? 0 : k + 1) {
      const Instruction& element = elements[k];
      const ElementDefinition* definition = element.entry.definition;
      const std::uint16_t width = definition->width;
      const std::uint64_t raw = width == 0 ? 0 : BitReader::extract(data, position, width);
      position += width;
      const bool has_number = !element.can_be_missing || raw != element.missing_raw;
      const double number = has_number ? scaled_value_by(raw, definition->reference,
                                                         definition->scale, element.scale_factor)
                                       : 0.0;
      run.put(i, element.code, has_number, number, find_meaning(element.entry, raw),
              static_cast<std::size_t>(&element - program));
      if (element.code == kDataPresentIndicator && takes_bitmap_entry(state)) {
        if (has_number) state.bitmap.push_back(bitmap_entry(number));
      } else {
        state.descriptor_history.push_back(definition);
      }
    }
    j += run.count;
    walk.sink.close(run);
  }
  walk.reader.advance(position - start);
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
  read_plain_elements(walk, instructions + k, count);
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
      read_plain_elements(walk, &first, length, count);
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
  sink.begin_program(*program);
  std::uint64_t text_count = 0;
  for (std::uint32_t subset = 0; subset < message.number_of_subsets; ++subset) {
    reset_for_subset(state, text_count);
    auto walked = walk_range(walk, list.begin, list.end, 0);
    if (!walked) return walked;
    text_count = state.text_value_count;
    sink.end_subset();
  }
  return {};
}

}  // namespace

Result<DecodedValues> decode_uncompressed_values(const BufrMessage& message, const TableSet& tables,
                                                 OctetView section4) {
  if (message.compressed_data) return decode_compressed_values(message, tables, section4);
  DecodedValues output;
  if (auto read = read_uncompressed_values(message, tables, section4, output); !read)
    return std::move(read).error();
  return output;
}

Result<void> read_uncompressed_values(const BufrMessage& message, const TableSet& tables,
                                      OctetView section4, DecodedValues& output) {
  output.values.clear();
  output.text_pool.clear();
  output.subset_ends.clear();
  // Most data take a few octets per value; a first guess saves the early regrowths of the
  // output without committing much memory to a large message.
  output.values.reserve(section4.size() < 65536 ? section4.size() : 65536);
  RecordSink sink(output);
  return walk_message(message, tables, section4, output, sink);
}

Result<void> read_uncompressed_rows(const BufrMessage& message, const TableSet& tables,
                                    OctetView section4, DecodedValues& scratch,
                                    ValueTableBuilder& builder) {
  scratch.values.clear();
  scratch.text_pool.clear();
  scratch.subset_ends.clear();
  RowSink sink(builder, scratch);
  auto walked = walk_message(message, tables, section4, scratch, sink);
  if (!walked) {
    sink.roll_back();
    return walked;
  }
  sink.commit();
  return {};
}

}  // namespace quorvel

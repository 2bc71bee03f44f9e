// The compressed data walk: every element occurrence is one column for all subsets, read in
// descriptor order with one coding state for the whole message, then laid out subset by subset.
#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "base/text.hpp"
#include "codec/columns.hpp"
#include "codec/rules.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

namespace quorvel {

namespace {

BufrError recursion_too_deep() {
  return BufrError::parse("compressed descriptor decode exceeded recursion depth");
}

BufrError varying_factors() {
  return BufrError::parse("compressed delayed replication with varying factors is not implemented");
}

BufrError varying_new_reference(std::uint32_t code) {
  std::string text = "compressed new reference value of ";
  append_code(text, code);
  text += " varies between subsets";
  return BufrError::parse(std::move(text));
}

// What every level of one compressed walk shares.
struct CompressedWalk {
  const TableSet& tables;
  const DescriptorProgram& program;
  BitReader& reader;
  ValueCodingState& state;
  ColumnStore& store;
  WalkBudget& budget;

  // With no subsets a column has no values: it is read (its R0 and NBINC can still fail) but
  // not kept. With one subset, column order is already the final order and the value goes
  // straight to the output, so a message of many one-value columns costs no column records.
  // Otherwise the columns are bounded through the values they will become.
  Result<void> keep(const Column& column) {
    if (store.subsets == 0) return {};
    if (store.subsets == 1 && !store.keep_all_columns) {
      if (auto room = check_value_count(*store.output, budget, 1); !room) return room;
      store.output->values.push_back(column_value(store, column, 0));
      store.clear_entries();
      return {};
    }
    if (store.columns.size() + 1 > max_columns()) return decoded_values_exceeded(budget);
    store.columns.push_back(column);
    return {};
  }

  // The columns the value limit allows (subsets > 1): a division once per walk, not per column.
  std::size_t max_columns() {
    if (max_columns_ == 0) max_columns_ = budget.max_values / store.subsets;
    return max_columns_;
  }
  std::size_t max_columns_ = 0;

  Result<void> walk(std::uint32_t begin, std::uint32_t end, unsigned depth);
  Result<void> element(const Instruction& element);
  Result<void> delayed_replication(const Instruction& replication, unsigned depth);
  Result<void> operator_descriptor(std::uint32_t code);
  Result<void> new_reference_column(std::uint32_t code);
  Result<std::uint64_t> uniform_count(const Column& factor) const;
};

Result<void> CompressedWalk::walk(std::uint32_t begin, std::uint32_t end, unsigned depth) {
  if (depth > kMaxNestingDepth) return recursion_too_deep();
  const Instruction* instructions = program.instructions.data();
  std::uint32_t k = begin;
  while (k < end) {
    if (auto step = charge_step(budget); !step) return step;
    const Instruction& instruction = instructions[k];
    if (not_present(state, instruction.f, instruction.x)) {
      ++k;
      continue;
    }
    switch (instruction.op) {
      case Op::Element:
        if (auto read = element(instruction); !read) return read;
        break;
      case Op::Replication:
        for (unsigned pass = 0; pass < instruction.y; ++pass) {
          if (auto step = charge_step(budget); !step) return step;
          if (auto walked = walk(instruction.body, instruction.end, depth + 1); !walked)
            return walked;
        }
        break;
      case Op::DelayedReplication:
        if (auto replicated = delayed_replication(instruction, depth); !replicated)
          return replicated;
        break;
      case Op::Operator:
        if (auto applied = operator_descriptor(instruction.code); !applied) return applied;
        break;
      case Op::Sequence: {
        const Block& block = program.blocks[instruction.block];
        if (auto walked = walk(block.begin, block.end, depth + 1); !walked) return walked;
        break;
      }
      case Op::Fail:
        return program.errors[instruction.block];
      case Op::Factor:  // read by its replication only
        break;
    }
    k = instruction.end;
  }
  return {};
}

Result<void> CompressedWalk::element(const Instruction& element) {
  const std::uint32_t code = element.code;
  if (state.reference_definition_width) return new_reference_column(code);
  // 204YYY: the associated field precedes every element except those of class 31, and is
  // compressed like any other column (never missing: it has no Table B entry to say so).
  if (state.associated_width != 0 && !is_class31(code)) {
    auto field = read_compressed_numeric_column(kAssociatedFieldCode, &kAssociatedFieldName,
                                                state.associated_width, 0, 0, false, store, reader);
    if (!field) return std::move(field).error();
    if (auto kept = keep(field.value()); !kept) return kept;
  }
  const ElementDefinition* definition = element.entry.definition;
  if (definition == nullptr) {
    // 206YYY: a local descriptor the tables lack is skipped as a plain YYY-bit column.
    if (!state.local_width) return BufrError::missing_element(code);
    const std::uint16_t width = *state.local_width;
    state.local_width.reset();
    auto local = read_compressed_numeric_column(code, &kLocalDescriptorName, width, 0, 0,
                                                !is_class31(code), store, reader);
    if (!local) return std::move(local).error();
    return keep(local.value());
  }
  auto column =
      read_compressed_element_column(plain_read(*definition), tables, state, store, reader);
  if (!column) return std::move(column).error();
  if (code == kDataPresentIndicator && takes_bitmap_entry(state)) {
    // The bitmap is one for all subsets, and it is subset 1's.
    std::uint8_t entry = 0;
    if (store.subsets != 0) {
      const DecodedValue first = column_value(store, column.value(), 0);
      if (first.has_value()) entry = bitmap_entry(first.raw_value);
    }
    state.bitmap.push_back(entry);
  } else {
    state.descriptor_history.push_back(definition);
  }
  if (auto kept = keep(column.value()); !kept) return kept;
  state.local_width.reset();
  return {};
}

Result<std::uint64_t> CompressedWalk::uniform_count(const Column& factor) const {
  if (store.subsets == 0) return std::uint64_t{0};
  const DecodedValue first = column_value(store, factor, 0);
  if (!first.has_value()) return std::uint64_t{0};
  const double f = first.raw_value;
  for (std::size_t subset = 1; subset < store.subsets; ++subset) {
    const DecodedValue value = column_value(store, factor, subset);
    if (!value.has_value() || !same_factor(f, value.raw_value)) return varying_factors();
  }
  return replication_count(f);
}

Result<void> CompressedWalk::delayed_replication(const Instruction& replication, unsigned depth) {
  // A factor has no associated field in compressed data, whatever its class.
  const Instruction& factor_element = (&replication)[1];
  const ElementDefinition* definition = factor_element.entry.definition;
  if (definition == nullptr) return BufrError::missing_element(factor_element.code);
  auto factor =
      read_compressed_element_column(plain_read(*definition), tables, state, store, reader);
  if (!factor) return std::move(factor).error();
  auto passes = uniform_count(factor.value());
  if (!passes) return std::move(passes).error();
  if (auto kept = keep(factor.value()); !kept) return kept;
  state.descriptor_history.push_back(definition);

  for (std::uint64_t pass = 0; pass < passes.value(); ++pass) {
    if (auto step = charge_step(budget); !step) return step;
    if (auto walked = walk(replication.body, replication.end, depth + 1); !walked) return walked;
  }
  return {};
}

// 203YYY in compressed data: the new reference value is a column like any other (R0 of YYY bits,
// NBINC, increments). One coding state serves every subset, so the subsets must agree: the
// column keeps R0 alone.
Result<void> CompressedWalk::new_reference_column(std::uint32_t code) {
  const std::uint8_t width = *state.reference_definition_width;
  auto base = reader.read_u64(width);
  if (!base) return std::move(base).error();
  auto increment_width = reader.read_u64(6);
  if (!increment_width) return std::move(increment_width).error();
  if (increment_width.value() != 0) {
    for (std::size_t subset = 0; subset < store.subsets; ++subset) {
      auto increment = reader.read_u64(static_cast<std::uint16_t>(increment_width.value()));
      if (!increment) return std::move(increment).error();
      if (increment.value() != 0) return varying_new_reference(code);
    }
  }
  set_new_reference(state, code, base.value(), width);
  return keep({.descriptor = reference_definition_code(width),
               .kind = ColumnKind::NewReference,
               .width = width,
               .base = base.value(),
               .name = &kNewReferenceName});
}

Result<void> CompressedWalk::operator_descriptor(std::uint32_t code) {
  const Fxy fxy = split_code(code);
  if (fxy.x == 5) {
    // 205YYY: a text column of YYY characters, numbered with the character columns.
    auto column = read_compressed_text_column(
        code, &kTextOperatorName, static_cast<std::uint16_t>(8 * fxy.y), state, store, reader);
    if (!column) return std::move(column).error();
    return keep(column.value());
  }
  switch (classify_operator(fxy.x, fxy.y)) {
    case OperatorClass::BitmapSelected: {
      auto selected = next_bitmap_element(state);
      if (!selected) return std::move(selected).error();
      if (selected.value() == nullptr) return {};
      const ElementRead read =
          fxy.x == 25 ? difference_read(*selected.value()) : plain_read(*selected.value());
      auto column = read_compressed_element_column(read, tables, state, store, reader);
      if (!column) return std::move(column).error();
      return keep(column.value());
    }
    case OperatorClass::Marker: {
      if (auto kept = keep(marker_column(code)); !kept) return kept;
      apply_bitmap_effects(state, fxy.x, fxy.y);
      apply_operator(state, fxy.x, fxy.y);
      return {};
    }
    case OperatorClass::Plain:
      apply_operator(state, fxy.x, fxy.y);
      return {};
  }
  return {};
}

}  // namespace

Result<void> read_compressed_columns(const BufrMessage& message, const TableSet& tables,
                                     OctetView section4, ColumnStore& columns,
                                     DecodedValues& output) {
  BitReader reader(section4);
  ValueCodingState state;
  WalkBudget budget = walk_budget(section4);
  columns.subsets = message.number_of_subsets;
  columns.output = &output;
  if (columns.subsets > 1) {
    // Every increment takes at least the bits that choose its store (a text at least an
    // octet) and every column but a marker at least its 6-bit NBINC, so the section bounds
    // every store. Reserving that (to a cap) spares a large message the copies of regrowth;
    // reserved space that is never written is never touched.
    constexpr std::uint64_t kMaxReservedEntries = std::uint64_t{1} << 22;
    const std::uint64_t bits = reader.bit_count();
    const auto reserve = [&](auto& entries, std::uint64_t least_bits) {
      entries.reserve(static_cast<std::size_t>(std::min(bits / least_bits, kMaxReservedEntries)));
    };
    reserve(columns.entries8, 1);
    reserve(columns.entries16, 9);
    reserve(columns.entries32, 17);
    reserve(columns.entries, 8);
    columns.columns.reserve(static_cast<std::size_t>(std::min(bits / 6, kMaxReservedEntries / 8)));
  }
  const std::shared_ptr<const DescriptorProgram> program =
      program_for(tables, message.unexpanded_descriptors);
  const Block& list = program->blocks[0];
  CompressedWalk walk{.tables = tables,
                      .program = *program,
                      .reader = reader,
                      .state = state,
                      .store = columns,
                      .budget = budget};
  auto walked = walk.walk(list.begin, list.end, 0);
  if (!walked) return walked;
  output.bits_read = reader.position();
  output.bitmaps_too_long = state.bitmaps_too_long;
  output.selections_without_entry = state.selections_without_entry;
  return {};
}

}  // namespace quorvel

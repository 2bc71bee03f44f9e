#include "tables/expand.hpp"

#include <string>

#include "base/fxy.hpp"
#include "base/text.hpp"
#include "tables/program.hpp"

namespace quorvel {

namespace {

BufrError too_long() {
  std::string text = "descriptor expansion exceeds the limit of ";
  append_decimal(text, kMaxExpandedCodes);
  text += " codes";
  return BufrError::parse(std::move(text));
}

BufrError too_deep() {
  return BufrError::parse("sequence expansion exceeded recursion depth");
}

// Runs a program as expansion reads it: every code once, in order, where the walks read data.
// A sequence, each copy of a regular replication, and a delayed replication's factor with its
// body, are one nesting level deeper than the code that asks for them.
class Expansion {
 public:
  Expansion(const DescriptorProgram& program, std::vector<std::uint32_t>& output,
            ExpansionState& state)
      : program_(program), output_(output), state_(state) {}

  Result<void> run(std::uint32_t begin, std::uint32_t end, unsigned depth) {
    if (depth > kMaxNestingDepth) return too_deep();
    std::uint32_t k = begin;
    while (k < end) {
      const Instruction& instruction = program_.instructions[k];
      if (auto step = take_step(); !step) return step;
      switch (instruction.op) {
        case Op::Element:
        case Op::Operator:
          if (auto written = write(instruction); !written) return written;
          break;
        case Op::Sequence: {
          const Block& block = program_.blocks[instruction.block];
          if (auto nested = run(block.begin, block.end, depth + 1); !nested) return nested;
          break;
        }
        case Op::Replication:
          for (unsigned copy = 0; copy < instruction.y; ++copy) {
            if (auto nested = run(instruction.body, instruction.end, depth + 1); !nested)
              return nested;
          }
          break;
        case Op::DelayedReplication:
          // The factor and the group are written once.
          if (auto nested = run_delayed(k, depth + 1); !nested) return nested;
          break;
        case Op::Fail:
          return program_.errors[instruction.block];
        case Op::Factor:  // run by its replication only
          break;
      }
      k = instruction.end;
    }
    return {};
  }

 private:
  Result<void> take_step() {
    if (++state_.steps > kMaxExpansionSteps) return expansion_steps_exceeded();
    return {};
  }

  // The delayed replication at instruction `k`: its factor, then its body, at `depth`.
  Result<void> run_delayed(std::uint32_t k, unsigned depth) {
    const Instruction& replication = program_.instructions[k];
    const Instruction& factor = program_.instructions[k + 1];
    if (factor.f != 0 && factor.f != 2) {
      const Block& block = program_.blocks[factor.block];
      return run(block.begin, block.end, depth);
    }
    if (depth > kMaxNestingDepth) return too_deep();
    if (auto step = take_step(); !step) return step;
    if (auto written = write(factor); !written) return written;
    // The body follows the factor at its level.
    return run(replication.body, replication.end, depth);
  }

  // An element or operator code (F of 0 or 2).
  Result<void> write(const Instruction& instruction) {
    if (instruction.f == 0) {
      // An element gets the associated-field marker in front while 2-04-YYY is in force;
      // class 31 elements never carry an associated field.
      const bool marked = state_.associated_width != 0 && instruction.x != 31;
      if (output_.size() + (marked ? 2 : 1) > kMaxExpandedCodes) return too_long();
      if (marked) output_.push_back(kAssociatedFieldCode);
      output_.push_back(instruction.code);
      return {};
    }
    switch (instruction.x) {
      case 4:
        state_.associated_width = instruction.y;
        return {};
      case 1:
      case 2:
      case 6:
      case 7:
      case 8:
        return {};
      default:
        if (output_.size() + 1 > kMaxExpandedCodes) return too_long();
        output_.push_back(instruction.code);
        return {};
    }
  }

  const DescriptorProgram& program_;
  std::vector<std::uint32_t>& output_;
  ExpansionState& state_;
};

}  // namespace

BufrError expansion_steps_exceeded() {
  std::string text = "descriptor expansion exceeds the limit of ";
  append_decimal(text, kMaxExpansionSteps);
  text += " steps";
  return BufrError::parse(std::move(text));
}

Result<std::size_t> expand_into(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                                std::vector<std::uint32_t>& output, ExpansionState& state,
                                unsigned depth) {
  if (depth > kMaxNestingDepth) return too_deep();
  const std::size_t start = output.size();
  if (descriptors.size() <= kMaxCachedInstructions) {
    const auto program = program_for(tables, descriptors);
    const Block& list = program->blocks[0];
    auto expanded = Expansion(*program, output, state).run(list.begin, list.end, depth);
    if (!expanded) return std::move(expanded).error();
    return output.size() - start;
  }
  // A list too long for the cache to keep its program: compiled and run a piece at a time, so
  // that its instructions never take more memory than one piece's. Expansion reads a list in
  // order and its state carries over, so the pieces give what the whole list would.
  std::size_t done = 0;
  while (done < descriptors.size()) {
    std::size_t compiled = 0;
    const DescriptorProgram program =
        compile_program_prefix(tables, descriptors.subspan(done), kMaxCachedInstructions, compiled);
    const Block& list = program.blocks[0];
    auto expanded = Expansion(program, output, state).run(list.begin, list.end, depth);
    if (!expanded) return std::move(expanded).error();
    done += compiled;
  }
  return output.size() - start;
}

}  // namespace quorvel

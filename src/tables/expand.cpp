#include "tables/expand.hpp"

#include <string>

#include "descriptor/fxy.hpp"
#include "tables/program.hpp"
#include "text/text.hpp"

namespace quorvel {

namespace {

BufrError too_long() {
  std::string text = "descriptor expansion exceeds the limit of ";
  append_decimal(text, kMaxExpandedCodes);
  text += " codes";
  return BufrError::parse(std::move(text));
}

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
  if (depth > kMaxNestingDepth) {
    return BufrError::parse("sequence expansion exceeded recursion depth");
  }
  const std::size_t start = output.size();
  std::size_t i = 0;
  while (i < descriptors.size()) {
    if (++state.steps > kMaxExpansionSteps) return expansion_steps_exceeded();
    const std::uint32_t code = descriptors[i];
    const Fxy fxy = split_code(code);
    switch (fxy.f) {
      case 0: {
        // An element gets the associated-field marker in front while 2-04-YYY is in force;
        // class 31 elements never carry an associated field.
        const bool marked = state.associated_width != 0 && fxy.x != 31;
        if (output.size() + (marked ? 2 : 1) > kMaxExpandedCodes) return too_long();
        if (marked) output.push_back(kAssociatedFieldCode);
        output.push_back(code);
        ++i;
        break;
      }
      case 1: {
        auto extent = replication_extent(code, i, descriptors.size());
        if (!extent) return std::move(extent).error();
        const auto [body, end] = extent.value();
        if (fxy.y != 0) {
          const auto group = descriptors.subspan(body, end - body);
          for (unsigned copy = 0; copy < fxy.y; ++copy) {
            auto nested = expand_into(tables, group, output, state, depth + 1);
            if (!nested) return std::move(nested).error();
          }
        } else {
          // Delayed replication: the factor descriptor and the group are written once.
          auto nested = expand_into(tables, descriptors.subspan(body - 1, end - body + 1), output,
                                    state, depth + 1);
          if (!nested) return std::move(nested).error();
        }
        i = end;
        break;
      }
      case 2:
        switch (fxy.x) {
          case 4:
            state.associated_width = fxy.y;
            break;
          case 1:
          case 2:
          case 6:
          case 7:
          case 8:
            break;
          default:
            if (output.size() + 1 > kMaxExpandedCodes) return too_long();
            output.push_back(code);
            break;
        }
        ++i;
        break;
      case 3: {
        const SequenceDefinition* sequence = find_sequence(tables, code);
        if (sequence == nullptr) return BufrError::missing_sequence(code);
        auto nested = expand_into(tables, sequence->members, output, state, depth + 1);
        if (!nested) return std::move(nested).error();
        ++i;
        break;
      }
      default:
        return invalid_descriptor(code);
    }
  }
  return output.size() - start;
}

}  // namespace quorvel

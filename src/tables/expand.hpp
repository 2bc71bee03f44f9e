// Expansion of descriptor lists through Table D into flat lists of codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

inline constexpr unsigned kMaxNestingDepth = 64;

// Lives for one whole expansion, across every nested level.
struct ExpansionState {
  std::uint8_t associated_width = 0;
};

// Appends the expansion of `descriptors` to `output`; returns the number of codes appended.
Result<std::size_t> expand_into(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                                std::vector<std::uint32_t>& output, ExpansionState& state,
                                unsigned depth);

}  // namespace quorvel

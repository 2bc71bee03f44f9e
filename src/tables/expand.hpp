// Expansion of descriptor lists through Table D into flat lists of codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

inline constexpr unsigned kMaxNestingDepth = 64;

// Regular replications nest, so a few codes can ask for 255^64 copies. An expansion stops
// with a Parse error once its output would pass kMaxExpandedCodes codes, or once it has
// handled kMaxExpansionSteps codes (replicated operators append nothing but still cost
// work). Real section 3 lists expand to a few thousand codes.
inline constexpr std::size_t kMaxExpandedCodes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxExpansionSteps = std::size_t{1} << 24;

// Parse: "descriptor expansion exceeds the limit of {kMaxExpansionSteps} steps". Every code of
// a list costs a step, so a list longer than kMaxExpansionSteps never expands: it fails with
// this, or with an earlier code's error.
BufrError expansion_steps_exceeded();

// Lives for one whole expansion, across every nested level.
struct ExpansionState {
  std::uint8_t associated_width = 0;
  std::size_t steps = 0;  // codes handled so far, at every level
};

// Appends the expansion of `descriptors` to `output`; returns the number of codes appended.
// Runs the list's program from the cache of `tables` (program_for), the one the data walks run,
// reading each code in list order: a delayed replication's factor and group once, a regular
// replication's group Y times. Fails at the first code in that order that fails, with Parse
// (depth past kMaxNestingDepth, F of 4 or more, the limits above), UnsupportedReplication,
// IncompleteDelayedReplication or MissingSequence; the output then holds a partial expansion
// that the caller discards.
Result<std::size_t> expand_into(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                                std::vector<std::uint32_t>& output, ExpansionState& state,
                                unsigned depth);

}  // namespace quorvel

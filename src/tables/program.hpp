// The compiled form of a descriptor list: what expansion and the data walks execute instead of
// the raw codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bufr_error.hpp"
#include "base/result.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// What one instruction does; one instruction per descriptor of a list, in list order.
enum class Op : std::uint8_t {
  Element,             // F = 0: `entry` is its Table B entry (definition nullptr when absent)
  Replication,         // F = 1, Y != 0: repeat [body, end) Y times
  DelayedReplication,  // F = 1, Y = 0: the factor is the next instruction, the body follows it
  Factor,              // the factor element of a delayed replication, run by that replication
  Operator,            // F = 2
  Sequence,            // F = 3: run block `block`
  Fail,                // a descriptor that fails when reached, with errors[block]
};

// One descriptor with what the TableSet says about it. A replication's body is the
// instructions [body, end) right after it, and the walk continues at `end`; every other
// instruction has end = its own index + 1.
struct Instruction {
  Op op = Op::Element;
  // The code's parts (each reduced to 8 bits), which 221YYY counts and operators dispatch on.
  std::uint8_t f = 0;
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  std::uint32_t code = 0;
  // Element: how many Elements from here on at this level (this one included) read a plain
  // number: a Table B entry that is not character data, a width of at most 64 bits, a code the
  // element index covers. 0 when this one does not.
  std::uint32_t plain_run = 0;
  // Element: the bits those plain_run elements take together.
  std::uint64_t run_bits = 0;
  // Element with plain_run != 0: the Table B encoding taken out of the entry once. All ones
  // in the width mark a missing value when `can_be_missing` (width up to 63, outside class
  // 31); `scale_factor` is power_of_ten(scale).
  std::uint64_t missing_raw = 0;
  double scale_factor = 1.0;
  bool can_be_missing = false;
  std::uint32_t body = 0;
  std::uint32_t end = 0;
  // Sequence: index in DescriptorProgram::blocks; Fail: in errors. Factor whose F is neither 0
  // nor 2: the block of the factor and the replication's body read as one list, which is how
  // expansion reads them.
  std::uint32_t block = 0;
  ElementEntry entry;  // Element and Factor
};

// A list of descriptors as one run of instructions.
struct Block {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Block 0 is the message's own list, every other block the members of one Table D sequence the
// list reaches, compiled once however often it is used, or the factor and body of a delayed
// replication whose factor is no element or operator (see Instruction::block). Immutable once
// compiled; it borrows the entries of the TableSet it was compiled against, so it must not outlive
// that set or any change to it.
struct DescriptorProgram {
  std::vector<Instruction> instructions;
  std::vector<Block> blocks;
  std::vector<BufrError> errors;
};

// Parse: "invalid descriptor {code}", for a code whose F is 4 or more (Table D members can
// hold any number).
BufrError invalid_descriptor(std::uint32_t code);

// Where the replication descriptor `code` at index `i` of a list of `end` descriptors takes its
// body from: [body, end), a delayed replication's factor at body - 1. Fails with
// UnsupportedReplication when X is 0 or the list ends within X descriptors, and with
// IncompleteDelayedReplication when a delayed one's factor and body do not fit. Expansion and
// the compiled walks read a list by this one rule.
struct ReplicationExtent {
  std::size_t body = 0;
  std::size_t end = 0;
};
Result<ReplicationExtent> replication_extent(std::uint32_t code, std::size_t i, std::size_t end);

// Compiles `descriptors` against `tables`. Never fails: a descriptor the tables cannot resolve
// becomes an instruction that reports the walk's error when, and only if, a walk reaches it (a
// missing Table B entry, a missing sequence, a replication that runs past its list, F of 4 or
// more), so a walk fails exactly where and how it would over the raw codes. A replication body
// nested past kMaxNestingDepth within one list is left empty: the walks refuse to enter it.
DescriptorProgram compile_program(const TableSet& tables,
                                  std::span<const std::uint32_t> descriptors);

// compile_program of the first descriptors of a list only: block 0 ends before the first
// descriptor of the list itself (outside any replication) at index `max_codes` or later, and
// `compiled` is set to that index, or to the size of the list when block 0 holds all of it. A
// program grows with its list, so a very long list is compiled and run a piece at a time.
DescriptorProgram compile_program_prefix(const TableSet& tables,
                                         std::span<const std::uint32_t> descriptors,
                                         std::size_t max_codes, std::size_t& compiled);

// The program of `descriptors` from the cache of `tables`, compiled and kept there on the first
// request. Safe to call from several threads at once on one TableSet. The cache keeps the
// programs of kMaxCachedPrograms lists at most, and drops the oldest first; each thread also
// remembers the last few programs it was given (until the tables change), so that a stream of
// messages of one template takes no lock.
std::shared_ptr<const DescriptorProgram> program_for(const TableSet& tables,
                                                     std::span<const std::uint32_t> descriptors);

inline constexpr std::size_t kMaxCachedPrograms = 256;
// Instructions the cache holds at most over all its programs, for tables whose sequences reach
// far: about 23 MB. A larger program is compiled for its decode and not kept.
inline constexpr std::size_t kMaxCachedInstructions = std::size_t{1} << 18;

// The number of programs the cache of `tables` holds now.
std::size_t cached_program_count(const TableSet& tables);

}  // namespace quorvel

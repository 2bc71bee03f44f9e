// The uncompressed encode of section 4: the walk of the compiled descriptor program that the
// decoder runs, writing each subset's values instead of reading them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/decoded_value.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// The section 4 data of an uncompressed message (whole octets, the last one filled with zero
// bits) holding `values`: every subset's values in the order and shape the decoder reports
// them (decode_uncompressed_values of the same descriptors and tables), subset after subset as
// `values.subset_ends` divides them; `message` gives the descriptors and the number of subsets.
//
// A value is written from its raw figure when it has one (the octets it was read from come back
// unchanged), otherwise from its number: raw = round(number × 10^scale) − reference, with the
// width, scale and reference that the operators in force give; a value with neither is
// missing (all ones). Texts are written in IA5, padded with spaces, and an absent text as all
// ones. A delayed replication runs as many times as its factor value says, and bitmaps,
// associated fields and the 2-01 to 2-08, 2-21 and 2-22 to 2-37 operators are followed as the
// decoder follows them. A 203YYY new reference value (new_reference_value, descriptor 203YYY)
// is written in YYY bits from its raw figure or its number, and the elements after it are
// written with the reference it defines until 203000 cancels it.
//
// Fails with the errors the decoder reports for the descriptors (MissingElement,
// MissingSequence, UnsupportedReplication, IncompleteDelayedReplication, Parse for invalid
// descriptors, bitmap references and depth) and with Encode naming the subset, the value's
// position and descriptor for a value the template does not expect there, a number or text that
// its element's width cannot hold (with the range it can), values left over or missing at the
// end of a subset, a subset count that differs from `message.number_of_subsets`, and a 203YYY
// new reference value that is missing or that YYY bits cannot hold.
Result<std::vector<std::uint8_t>> write_uncompressed(const BufrMessage& message,
                                                     const TableSet& tables,
                                                     const DecodedValues& values);

// What an Encode error of write_uncompressed or write_compressed says about the one value it
// concerns: its subset and its position in that subset (from 0), whether it is a number or text
// that its element cannot hold (rather than a value the template does not expect, or one that
// compressed data cannot hold beside the other subsets'), and the text after the "subset 2,
// value 7 (012101): " that places it. Such an error keeps (subset << 32) | (position + 1) in
// `first` and the length of that prefix in `second`, with kValueOutOfRange set for an
// out-of-range value. nullopt for every other error.
struct ValueFailure {
  std::uint32_t subset = 0;
  std::size_t position = 0;
  bool out_of_range = false;
  std::string_view detail;  // borrows the error's text
};
inline constexpr std::uint64_t kValueOutOfRange = std::uint64_t{1} << 32;
std::optional<ValueFailure> value_failure(const BufrError& error);

}  // namespace quorvel

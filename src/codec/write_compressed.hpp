// The compressed encode of section 4 (WMO FM 94 regulation 94.6.3): the walk of the compiled
// descriptor program that the compressed decoder runs, writing each element occurrence as one
// column of every subset's values.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "codec/columns.hpp"
#include "codec/decoded_value.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// The compressed section 4 data (whole octets, the last one filled with zero bits) holding
// `values`, given as write_uncompressed takes them: every subset's values in the order the
// decoder reports them, subset after subset as `values.subset_ends` divides them. Compressed
// data hold one descriptor expansion for all subsets, so the subsets must hold the same
// descriptors in the same places and agree on every delayed replication factor.
//
// Each element occurrence becomes a column: R0 in the element's width with the operators in
// force, a 6-bit NBINC, then an NBINC-bit increment per subset, R0 + increment being the
// subset's figure. Figures are taken as write_uncompressed takes them: a value's raw figure when
// it has one, otherwise raw = round(number × 10^scale) − reference; a value with neither, or a
// raw figure of all ones where all ones mean missing, is missing. Then, for a numeric column:
//   - every subset missing: R0 all ones, NBINC 0 (also for a message of no subsets); but for
//     an element of 64 bits, whose all-ones R0 reads as a value, R0 0, NBINC 1 and every
//     increment 1;
//   - every subset present with one figure: R0 that figure, NBINC 0;
//   - otherwise R0 is the smallest present figure and NBINC the fewest bits that hold every
//     increment. (A present figure of all ones, which compressed data can hold as R0 +
//     increment where only an all-ones R0 or increment means missing, cannot be R0: when it is
//     the smallest, R0 is one less.) Where all ones can mean missing (outside class 31, which
//     includes elements of 64 bits) an increment of all NBINC bits reads as missing, so that code
//     is left to the missing values: the largest increment must stay below 2^NBINC − 1. Class 31
//     and 204YYY associated fields, which are never missing, may use it. A column needing more than
//     63 bits of increment fails.
// For a text column (CCITT IA5 elements and 205YYY inserted text):
//   - every subset with the same text (or every text absent): R0 holds that text, padded with
//     spaces (all ones when absent), NBINC 0;
//   - otherwise R0 is all zero bits of the element's width, NBINC the element's width in
//     octets, and each subset's increment its text padded with spaces to NBINC octets (all ones
//     when absent). An element wider than NBINC's 6 bits can count (63 octets) takes the octets
//     of its longest text instead, at least one, and fails when that is over 63 too.
// Operator markers take no bits. A 203YYY new reference value is one figure for every subset
// (their coding state is one): R0, NBINC 0. A delayed replication runs as many times as subset 1's
// factor says, bitmaps take their entries from subset 1's 0-31-031 values (a missing one as 0), and
// a factor has no associated field, all as the compressed decoder reads them. The same values give
// the same octets.
//
// Fails as write_uncompressed does (the descriptors' errors, and Encode naming the subset, the
// value's position and descriptor, the value and the range), and with Encode for a replication
// factor that differs from subset 1's (beyond the last place of 1.0), a column whose increments
// need more than 63 bits, a text column whose texts need more than 63 octets, and a 203YYY new
// reference value that is not subset 1's.
Result<std::vector<std::uint8_t>> write_compressed(const BufrMessage& message,
                                                   const TableSet& tables,
                                                   const DecodedValues& values);

// Whether write_compressed_columns can write the message that `columns` were read from: the
// columns of more than one subset (a single subset's values are kept as records).
bool columns_hold_message(const ColumnStore& columns);

// The compressed section 4 data of a message from the columns its compressed decode left
// (read_compressed_columns, with `records` holding their texts): each numeric and text column
// written again as write_compressed writes it, from R0 + increment of every subset, and operator
// markers taking no bits. The same data as write_compressed of the values laid out subset by
// subset, without laying them out: a satellite message's rewrite spends most of its time there.
// `columns` must satisfy columns_hold_message. Fails with Encode as write_compressed does for a
// column it cannot hold.
Result<std::vector<std::uint8_t>> write_compressed_columns(const ColumnStore& columns,
                                                           const DecodedValues& records);

}  // namespace quorvel

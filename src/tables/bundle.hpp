// The tables the package carries: one file holding every distinct Table B record, Table D
// record and code table entry of many table sets, each marked with the sets it belongs to.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// The format of the file that scripts/make_tables.py writes.
inline constexpr std::uint32_t kBundleFormat = 1;
// Set membership is a 64-bit mask.
inline constexpr std::uint32_t kMaxBundleSets = 64;

// The table set made of the sets numbered `sets` of the bundle `data` (borrowed), in order of
// precedence: each code takes its Table B record, Table D record and whole code table from
// the first listed set that holds one (a local set before its master version, a master
// version before the newer versions that fill its gaps). Parse "bundled tables are damaged:
// ..." for a file that is cut or inconsistent, Parse "bundled tables have no set {n}" for a
// set number out of range; an empty `sets` gives an empty table set.
Result<TableSet> from_bundle(std::span<const std::uint8_t> data,
                             std::span<const std::uint32_t> sets);

}  // namespace quorvel

// Loading table sets from an ecCodes definitions tree and from WMO's BUFR4 CSV tables, and
// the field parsers the table readers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// {dir}/element.table and {dir}/sequence.def (both required), {dir}/codetables if present.
Result<TableSet> from_eccodes_dir(const std::string& dir);
// Master tables {root}/bufr/tables/{M}/wmo/{V} (through alias files), then the local tables
// {root}/bufr/tables/{M}/local/{L}/{C}/{S} when the message names a local version.
Result<TableSet> from_eccodes_definitions(const std::string& root, const BufrMessage& message);
// The same with master version `master_version` in place of the message's; the local tables
// are still those the message names.
Result<TableSet> from_eccodes_definitions(const std::string& root, const BufrMessage& message,
                                          std::uint32_t master_version);
// Follows alias files standing where a master version directory is expected.
Result<std::string> resolve_eccodes_table_dir(const std::string& path);

Result<void> load_eccodes_element_table(TableSet& tables, const std::string& path);
Result<void> load_eccodes_sequence_def(TableSet& tables, const std::string& path);
Result<void> load_eccodes_code_tables(TableSet& tables, const std::string& dir);

// BUFRCREX_TableB_en_*.csv and BUFR_TableD_en_*.csv of one directory; no code tables.
Result<TableSet> from_bufr4_45(const std::string& dir);

// Paths of the entries of `dir` whose names begin with `prefix` and end with `suffix`, in
// byte-wise order of the names. MissingTableFile when `dir` is not there, Io when it cannot
// be listed.
Result<std::vector<std::string>> matching_files(const std::string& dir, std::string_view prefix,
                                                std::string_view suffix);

// Field parsers; failures are Parse with "bad descriptor code {}: {}", "bad i32 {}: {}", ...
Result<std::uint32_t> parse_code(std::string_view text);
Result<std::int32_t> parse_i32(std::string_view text);
Result<std::int64_t> parse_i64(std::string_view text);
Result<std::uint16_t> parse_u16(std::string_view text);

// The numeric columns of a Table B record, which both table formats carry: the code, then the
// scale, reference value and width, converted in that order (the first failure is returned).
// The texts are left for the caller to fill in.
Result<ElementDefinition> parse_element_numbers(std::string_view code, std::string_view scale,
                                                std::string_view reference, std::string_view width);
// A code figure of a code table line: an optional '+' and digits within 64 bits; failures
// read "bad code table key {}: {}".
Result<std::uint64_t> parse_code_figure(std::string_view text);

// Alias files may name further alias files; a chain that comes back to an entry already
// seen, or that runs longer than this, ends in a Parse error.
inline constexpr unsigned kMaxAliasChain = 32;

}  // namespace quorvel

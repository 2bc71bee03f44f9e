// Validation of BUFR messages: the rules of WMO FM 94 that a decoder reads past (section
// layout, header fields, values outside their tables, compressed columns and bitmaps that do
// not add up), each broken rule reported as a finding instead of a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/read.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

enum class FindingLevel : std::uint8_t {
  Warning,  // the data read, but against a rule: a code figure the table lacks, padding
  Error,    // what a reader cannot read as meant: a broken structure, an overflowing increment
};

// One broken rule. `rule` is a short stable name ("section-length", "code-figure", ...) that
// programs may match; `text` says what was found, quoting the figures.
struct Finding {
  std::uint32_t subset = 0;  // from 1; 0 for the message as a whole
  FindingLevel level = FindingLevel::Error;
  std::string key;  // the header key or element (its abbreviation, else its six digits)
  std::string rule;
  std::string text;
};

// The checks of what the octets alone tell: the section lengths, the total length and "7777"
// (through parse_message, editions 2 to 4), the section 3 flags, the even section lengths that
// editions before 4 require, and the header fields (a real typical date and time, a known data
// category and master table). Appends to `findings`; returns the parsed message, or nullopt
// when it cannot be parsed (an error finding says why).
std::optional<BufrMessage> check_structure(OctetView octets, std::vector<Finding>& findings);

// The checks that need the data: decodes `message` (parsed from `octets`) with `tables` once
// and checks that the data bits suffice and are all used, bitmaps against what they refer to,
// the compressed columns' increment widths and sums, code figures and flag bits against their
// tables and texts against CCITT IA5. Repeated findings of one rule and key are reported once,
// at their first subset, with the count of the others. `scratch` is reused across calls.
void check_data(const BufrMessage& message, OctetView octets, const TableSet& tables,
                DecodeScratch& scratch, std::vector<Finding>& findings);

}  // namespace quorvel

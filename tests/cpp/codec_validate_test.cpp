// check_data over hand-made section 4 data, each case breaking one rule.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "codec/validate.hpp"
#include "codec_fixture.hpp"

namespace quorvel {
namespace {

using testing::Bits;
using testing::message_of;
using testing::small_tables;

// Each case is one message whose descriptors, subset count and compressed flag go into the
// BufrMessage. The case's data octets are the whole of section 4, so padding bits in the last
// octet are counted too.
struct Case {
  const char* name;
  std::vector<std::uint32_t> descriptors;
  std::uint16_t subsets;
  bool compressed;
  Bits data;
  // "subset key level rule" of each finding, or empty for none.
  std::vector<std::string> found;
};

// Renders a finding in the same shape as Case::found, so whole lists compare as strings. The
// expectations use subset 0 for findings about the whole message, such as section4 or
// increment-width.
std::string line_of(const Finding& finding) {
  return std::to_string(finding.subset) + " " + finding.key + " " +
         (finding.level == FindingLevel::Error ? "error " : "warning ") + finding.rule;
}

// Each case expects exactly its findings, in order. Clean uses 9 of 16 bits and draws nothing,
// while left over uses 7 of 24 and is reported. In overflow, base 120 plus increment 10 gives 130,
// beyond the 7-bit range. In missing increment, 15 is all ones in 4 bits and draws nothing. With
// one subset the column is still read, so 120 plus 10 is still reported.
TEST(CheckData, ReportsEachBrokenRule) {
  const Case cases[] = {
      {"clean", {1001, 2001}, 1, false, Bits().put(5, 7).put(1, 2), {}},
      {"code figure",
       {2001},
       2,
       false,
       Bits().put(2, 2).put(2, 2),
       {"1 002001 warning code-figure"}},
      {"missing code figure", {2001}, 1, false, Bits().put(3, 2), {}},
      {"text", {1015}, 1, false, Bits().text("A\tB "), {"1 001015 warning text-charset"}},
      {"text above 0x7F",
       {1015},
       1,
       false,
       Bits().text("A\xc3\xa9\x42"),
       {"1 001015 warning text-charset"}},
      {"left over",
       {1001},
       1,
       false,
       Bits().put(5, 7).put(0, 16),
       {"0 section4 warning data-left-over"}},
      {"exhausted", {12101}, 1, false, Bits().put(5, 7), {"0 section4 error data-exhausted"}},
      {"overflow",
       {1001},
       2,
       true,
       Bits().column(120, 7, 4, {0, 10}),
       {"2 001001 error increment-overflow"}},
      {"missing increment", {1001}, 2, true, Bits().column(120, 7, 4, {0, 15}), {}},
      {"increment width",
       {1001},
       2,
       true,
       Bits().column(0, 7, 8, {1, 2}),
       {"0 001001 warning increment-width"}},
      {"one subset keeps its column",
       {1001},
       1,
       true,
       Bits().column(120, 7, 4, {10}),
       {"1 001001 error increment-overflow"}},
      {"text increment width",
       {1015},
       2,
       true,
       Bits().put(0, 32).put(2, 6).text("ABCD"),
       {"0 001015 warning text-increment-width"}},
      {"compressed code figure",
       {2001},
       2,
       true,
       Bits().column(0, 2, 2, {1, 2}),
       {"2 002001 warning code-figure"}},
      {"bitmap selection",
       {1001, 223000, 236000, 31031, 223255, 223255},
       1,
       false,
       Bits().put(5, 7).put(0, 1).put(6, 7),
       {"0 031031 error bitmap-selection"}},
      {"bitmap length",
       {1001, 223000, 236000, 101002, 31031, 223255},
       1,
       false,
       Bits().put(5, 7).put(0, 1).put(1, 1).put(6, 7),
       {"0 031031 error bitmap-length"}},
  };
  // Every case reads the same fixture tables and does not change them.
  const TableSet tables = small_tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufrMessage message = message_of(c.descriptors, c.subsets);
    message.edition = 4;
    message.compressed_data = c.compressed;
    // The length is the count of built octets, so it always covers the last partly filled octet.
    message.section4_data_length = c.data.octets.size();
    // A fresh scratch for each case keeps one case's state out of the next.
    DecodeScratch scratch;
    std::vector<Finding> findings;
    // check_data appends to findings, which starts empty for each case.
    check_data(message, c.data.octets, tables, scratch, findings);
    std::vector<std::string> lines;
    for (const Finding& finding : findings) lines.push_back(line_of(finding));
    // The vectors compare element by element, so both order and count of findings matter.
    EXPECT_EQ(lines, c.found);
  }
}

}  // namespace
}  // namespace quorvel

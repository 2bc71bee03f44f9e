/*
 * Drives decode_uncompressed_values over hand-built section 4 bits and compares each decoded
 * value's repr line, or the error's display text, with what the case expects. run_cases builds one
 * message per case over walk_tables, which adds two sequences to the fixture tables: one holding
 * 201129 and one that lists itself. The groups cover subsets and replication, failed lookups and
 * when they are reached, the 2xx operators, associated fields, bitmaps, nesting depth and the step
 * and value limits. walk_budget is also checked directly: it keeps a floor for small sections and
 * grows with large ones.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "codec/rules.hpp"
#include "codec_fixture.hpp"

namespace quorvel {
namespace {

using testing::Bits;

// One message walked over `bits`: either the values (one repr line each) or the error's
// display text.
struct WalkCase {
  const char* name;
  std::vector<std::uint32_t> descriptors;
  Bits bits;
  std::vector<std::string> values;
  // A non-empty error makes run_cases expect failure and ignore values.
  std::string error = {};
  // Most cases use the default of one subset; a few set 0 or 2 to test the per-subset walk.
  std::uint16_t subsets = 1;
};

// 300003 lets an operator take effect from inside a sequence, and 300009 names itself so the walk
// must stop at its recursion bound.
TableSet walk_tables() {
  TableSet tables = testing::small_tables();
  insert_sequence(tables, {.code = 300003, .members = {201129}});
  insert_sequence(tables, {.code = 300009, .members = {300009}});
  return tables;
}

// An ASSERT failure returns from this function, so cases after a failing one are not run.
void run_cases(const std::vector<WalkCase>& cases) {
  const TableSet tables = walk_tables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BufrMessage message = testing::message_of(c.descriptors, c.subsets);
    // Each case gets its own message and walk; tables are shared but only read.
    auto decoded = decode_uncompressed_values(message, tables, c.bits.octets);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(display(decoded.error()), c.error);
    } else {
      // The streamed error text is evaluated only when the assertion fails, so error() is not
      // called on a good result.
      ASSERT_TRUE(decoded.ok()) << display(decoded.error());
      EXPECT_EQ(testing::reprs(decoded.value()), c.values);
    }
  }
}

// Short-data errors end with "bit N for width W (M bits available)", where M is the whole octets
// given times 8.
const char* const kShort = "csv/table parse error: not enough bits while reading section 4 at ";

// Fixed replication 102002 repeats the next two descriptors twice. In the 5001 reads, 41 with
// reference -40 gives 1.0. A delayed factor of 0 skips 1001, so 2000 goes to 4001. When the factor
// is 1001 holding 127 (all ones in 7 bits), it is missing and counts 0, skipping 4001, and 5001
// reads 41. In the fresh-state case, 201129 from subset 1 does not widen subset 2's 1001, which
// reads 7 bits. In the last case, 7 bits make one octet, so subset 2 needs bits 7 to 13 of 8 and
// fails, and subset 1's value is not returned.
TEST(UncompressedWalk, SubsetsSequencesAndReplication) {
  // The character case writes all-ones 32-bit values; subset 2 shows 2004 where subset 1 shows
  // 1004, so the count runs on across subsets.
  run_cases({
      {"no subsets reads nothing", {1001}, Bits(), {}, "", 0},
      {"each subset continues at the next bit",
       {1001},
       Bits().put(5, 7).put(6, 7),
       {"DecodedValue(001001, Some(5.0))", "DecodedValue(001001, Some(6.0))"},
       "",
       2},
      {"sequence members in order",
       {300001},
       Bits().put(9, 7).put(2024, 12),
       {"DecodedValue(001001, Some(9.0))", "DecodedValue(004001, Some(2024.0))"}},
      {"an empty sequence reads nothing",
       {300002, 1001},
       Bits().put(1, 7),
       {"DecodedValue(001001, Some(1.0))"}},
      {"fixed replication of two descriptors",
       {102002, 1001, 5001},
       Bits().put(1, 7).put(41, 8).put(2, 7).put(42, 8),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(005001, Some(1.0))",
        "DecodedValue(001001, Some(2.0))", "DecodedValue(005001, Some(2.0))"}},
      {"delayed factor 0 outputs the factor and skips the body",
       {101000, 31001, 1001, 4001},
       Bits().put(0, 8).put(2000, 12),
       {"DecodedValue(031001, Some(0.0))", "DecodedValue(004001, Some(2000.0))"}},
      {"delayed factor 2",
       {101000, 31002, 1001},
       Bits().put(2, 16).put(3, 7).put(4, 7),
       {"DecodedValue(031002, Some(2.0))", "DecodedValue(001001, Some(3.0))",
        "DecodedValue(001001, Some(4.0))"}},
      {"a missing factor counts 0",
       {101000, 1001, 4001, 5001},
       Bits().put(127, 7).put(41, 8),
       {"DecodedValue(001001, None)", "DecodedValue(005001, Some(1.0))"}},
      {"a character factor counts 0",
       {101000, 1015, 1001},
       Bits().text("9   "),
       {"DecodedValue(001015, \"9\")"}},
      {"the state is fresh in every subset",
       {1001, 201129},
       Bits().put(5, 7).put(6, 7),
       {"DecodedValue(001001, Some(5.0))", "DecodedValue(001001, Some(6.0))"},
       "",
       2},
      {"character values are numbered through the message",
       {1015},
       Bits().put(0xFFFFFFFF, 32).put(0xFFFFFFFF, 32),
       {"DecodedValue(001015, Some(1004.0))", "DecodedValue(001015, Some(2004.0))"},
       "",
       2},
      {"a failure in the last subset returns only the failure",
       {1001},
       Bits().put(5, 7),
       {},
       std::string(kShort) + "bit 7 for width 7 (8 bits available)",
       2},
  });
}

// Delayed replication needs a factor and at least one replicated descriptor, and fixed replication
// needs as many descriptors as it names: 103002 wants three but gets two. An unknown element fails
// even with bits available. 206008 widens only the next element, so 31999 is still looked up as a
// factor and fails. A sequence naming itself ends at the recursion bound instead of looping.
TEST(UncompressedWalk, DescriptorFailures) {
  run_cases({
      {"delayed replication with only its factor",
       {101000, 31001},
       Bits(),
       {},
       "delayed replication descriptor 101000 is missing its replication factor or replicated "
       "descriptors"},
      {"delayed replication last",
       {101000},
       Bits(),
       {},
       "unsupported replication descriptor 101000"},
      {"delayed replication of two with one after the factor",
       {102000, 31001},
       Bits(),
       {},
       "unsupported replication descriptor 102000"},
      {"replication of no descriptors",
       {100003, 1001},
       Bits(),
       {},
       "unsupported replication descriptor 100003"},
      {"fixed replication short of its body",
       {103002, 1001, 1001},
       Bits(),
       {},
       "unsupported replication descriptor 103002"},
      {"F of 4", {400000}, Bits(), {}, "csv/table parse error: invalid descriptor 400000"},
      {"element not in Table B", {1999}, Bits(), {}, "descriptor 001999 was not found in Table B"},
      {"factor not in Table B",
       {101000, 31999, 1001},
       Bits(),
       {},
       "descriptor 031999 was not found in Table B"},
      {"sequence not in Table D",
       {399999},
       Bits(),
       {},
       "descriptor 399999 was not found in Table D"},
      {"a sequence containing itself",
       {300009},
       Bits(),
       {},
       "csv/table parse error: descriptor decode exceeded recursion depth"},
      {"a local descriptor without 206 before it",
       {1999},
       Bits().put(0, 16),
       {},
       "descriptor 001999 was not found in Table B"},
      {"206 does not make a delayed replication factor of an unknown descriptor",
       {206008, 101000, 31999, 1001},
       Bits().put(1, 8),
       {},
       "descriptor 031999 was not found in Table B"},
  });
}

// Lookups happen only when the walk reaches a descriptor. Under a zero factor, 1999, 399999 and
// the short replication 103000 are all skipped without error. When 4001 needs 12 bits and only 8
// exist, the data error comes first and 1999 is never looked up; a factor of 1 makes 1999 reached
// and fail.
TEST(UncompressedWalk, UnresolvedDescriptorsFailOnlyWhenReached) {
  run_cases({
      {"an element not in Table B under a zero factor",
       {101000, 31001, 1999},
       Bits().put(0, 8),
       {"DecodedValue(031001, Some(0.0))"}},
      {"a sequence not in Table D under a zero factor",
       {101000, 31001, 399999, 1001},
       Bits().put(0, 8).put(4, 7),
       {"DecodedValue(031001, Some(0.0))", "DecodedValue(001001, Some(4.0))"}},
      {"a short replication under a zero factor",
       {102000, 31001, 1001, 103000},
       Bits().put(0, 8),
       {"DecodedValue(031001, Some(0.0))"}},
      {"an element not in Table B after the data failed first",
       {4001, 1999},
       Bits().put(1, 7),
       {},
       std::string(kShort) + "bit 0 for width 12 (8 bits available)"},
      {"an element not in Table B once its factor is 1",
       {101000, 31001, 1999},
       Bits().put(1, 8),
       {},
       "descriptor 001999 was not found in Table B"},
  });
}

// 102000 with factor 2 repeats 1001 and 4001 twice, then 5001 reads once (41 minus 40 gives 1). In
// the short case, each pass of 102003 takes 19 bits, so the third 4001 starts at bit 45. The 50
// bits written fill 7 octets, and 45 plus 12 exceeds 56. With 201129 in force, the factor 31001 is
// read in 9 bits and each 1001 in 8.
TEST(UncompressedWalk, ReplicatedPlainElementsReadAsOneRun) {
  run_cases({
      {"every pass in order",
       {102000, 31001, 1001, 4001, 5001},
       Bits().put(2, 8).put(1, 7).put(2000, 12).put(2, 7).put(2001, 12).put(41, 8),
       {"DecodedValue(031001, Some(2.0))", "DecodedValue(001001, Some(1.0))",
        "DecodedValue(004001, Some(2000.0))", "DecodedValue(001001, Some(2.0))",
        "DecodedValue(004001, Some(2001.0))", "DecodedValue(005001, Some(1.0))"}},
      {"the data end inside the last pass",
       {102003, 1001, 4001},
       Bits().put(1, 7).put(2000, 12).put(2, 7).put(2001, 12).put(3, 7).put(1, 5),
       {},
       std::string(kShort) + "bit 45 for width 12 (56 bits available)"},
      {"an operator in force reads each pass the general way",
       {201129, 101000, 31001, 1001},
       Bits().put(2, 9).put(200, 8).put(201, 8),
       {"DecodedValue(031001, Some(2.0))", "DecodedValue(001001, Some(200.0))",
        "DecodedValue(001001, Some(201.0))"}},
  });
}

// Builds a chain of 64 sequences, 310000 to 310063, each holding the next, with the last holding
// 001001. This depth decodes; one more fails.
TEST(UncompressedWalk, NestingToTheLimitDecodes) {
  TableSet tables = testing::small_tables();
  // 310000 holds 310001 ... 310063 holds 001001: 64 sequences under the message's list.
  for (std::uint32_t level = 0; level < 64; ++level) {
    // Only the innermost sequence holds an element; every other level holds the next sequence
    // code.
    const std::uint32_t member = level == 63 ? 1001 : 310001 + level;
    insert_sequence(tables, {.code = 310000 + level, .members = {member}});
  }
  Bits bits;
  // Seven bits for 001001 holding 3, padded to one octet.
  bits.put(3, 7);
  auto decoded = decode_uncompressed_values(testing::message_of({310000}), tables, bits.octets);
  // Reaching the innermost element through all 64 levels must succeed.
  ASSERT_TRUE(decoded.ok()) << display(decoded.error());
  EXPECT_EQ(testing::reprs(decoded.value()),
            std::vector<std::string>{"DecodedValue(001001, Some(3.0))"});
  // One more level fails.
  insert_sequence(tables, {.code = 310063, .members = {310064}});
  // The failure below relies on 310063 now leading to 310064, which adds a 65th level.
  insert_sequence(tables, {.code = 310064, .members = {1001}});
  auto deeper = decode_uncompressed_values(testing::message_of({310000}), tables, bits.octets);
  ASSERT_FALSE(deeper.ok());
  // text is compared rather than display, so the "csv/table parse error: " prefix that display
  // adds is not part of it.
  EXPECT_EQ(deeper.error().text, "descriptor decode exceeded recursion depth");
}

// 201129 reads 1001 in 8 bits, 201127 in 6, and 201000 restores 7. 202130 turns 5 into 0.05. Under
// 207001, 5001 reads 12 bits, and 500 gives 10.0 with reference -400 and scale 1. 201129 after
// 207001 gives 9 bits but keeps that scale and reference. In the code and flag table case, 2001
// and 31031 keep their widths, 3 in 2001 is missing, and 1001 reads 14 bits, with 900 giving 9.0.
// 206016 widens only the next 1001, and 206000 reads no bits, giving a missing value. 208002 reads
// two characters until 208000 restores four.
TEST(UncompressedWalk, OperatorsChangeTheElementsThatFollow) {
  // Under 203010, 0x203 has its sign bit set, so 5001 gets reference -3 and 41 gives 38; 1001 gets
  // 3, so 4 gives 7. Each definition is reported under 203010. The second 203008 set replaces
  // reference 5 with -1, so 4 gives 3. 205001's 0xFF octet shows as 3001, numbered after two
  // character values. Under 221004, the first 12101 reads nothing, while 12101 inside the
  // replication is past the four descriptors counted and reads 16 bits. With reference -27315 and
  // scale 2, 27415 gives 1.0. Of the eight operators in the last case, only four yield marker
  // values.
  run_cases({
      {"201 widens and narrows, 201000 restores",
       {201129, 1001, 201127, 1001, 201000, 1001},
       Bits().put(200, 8).put(60, 6).put(100, 7),
       {"DecodedValue(001001, Some(200.0))", "DecodedValue(001001, Some(60.0))",
        "DecodedValue(001001, Some(100.0))"}},
      {"201 inside a sequence stays in force after it",
       {300003, 1001},
       Bits().put(200, 8),
       {"DecodedValue(001001, Some(200.0))"}},
      {"202 changes the scale",
       {202130, 1001},
       Bits().put(5, 7),
       {"DecodedValue(001001, Some(0.05))"}},
      {"207001 widens by 4 bits, scales by 1 and multiplies the reference",
       {207001, 5001, 207000, 5001},
       Bits().put(500, 12).put(41, 8),
       {"DecodedValue(005001, Some(10.0))", "DecodedValue(005001, Some(1.0))"}},
      {"201 after 207 replaces only the width change",
       {207001, 201129, 5001},
       Bits().put(500, 9),
       {"DecodedValue(005001, Some(10.0))"}},
      {"201, 202 and 207 leave code and flag tables at their Table B figures",
       {201130, 202129, 2001, 31031, 207002, 2001, 1001},
       Bits().put(1, 2).put(1, 1).put(3, 2).put(900, 14),
       {"DecodedValue(002001, \"Manned\")", "DecodedValue(031031, Some(1.0))",
        "DecodedValue(002001, None)", "DecodedValue(001001, Some(9.0))"}},
      {"206 sets the width of the next element only",
       {206016, 1001, 1001},
       Bits().put(1000, 16).put(2, 7),
       {"DecodedValue(001001, Some(1000.0))", "DecodedValue(001001, Some(2.0))"}},
      {"206000 gives a zero-width missing value",
       {206000, 1001},
       Bits(),
       {"DecodedValue(001001, None)"}},
      {"206 before character data is dropped unused",
       {206016, 1015, 1001},
       Bits().text("AB  ").put(3, 7),
       {"DecodedValue(001015, \"AB\")", "DecodedValue(001001, Some(3.0))"}},
      {"208 sets character widths until 208000",
       {208002, 1015, 1015, 208000, 1015},
       Bits().text("XYZWABCD"),
       {"DecodedValue(001015, \"XY\")", "DecodedValue(001015, \"ZW\")",
        "DecodedValue(001015, \"ABCD\")"}},
      {"203 defines new reference values, the leftmost bit the sign, until 203000",
       {203010, 5001, 1001, 203255, 5001, 1001, 203000, 5001},
       Bits().put(0x203, 10).put(3, 10).put(41, 8).put(4, 7).put(41, 8),
       {"DecodedValue(203010, Some(-3.0))", "DecodedValue(203010, Some(3.0))",
        "DecodedValue(005001, Some(38.0))", "DecodedValue(001001, Some(7.0))",
        "DecodedValue(005001, Some(1.0))"}},
      {"a new reference value replaces the one defined before",
       {203008, 1001, 203255, 203008, 1001, 203255, 1001},
       Bits().put(5, 8).put(0x81, 8).put(4, 7),
       {"DecodedValue(203008, Some(5.0))", "DecodedValue(203008, Some(-1.0))",
        "DecodedValue(001001, Some(3.0))"}},
      {"205 inserts text, numbered with the character values",
       {1015, 205002, 205001},
       Bits().text("AB  ").text("XY").put(0xFF, 8),
       {"DecodedValue(001015, \"AB\")", "DecodedValue(205002, \"XY\")",
        "DecodedValue(205001, Some(3001.0))"}},
      {"206 skips a descriptor the tables lack, read as a plain number",
       {206012, 1999, 206003, 1999, 1001},
       Bits().put(1000, 12).put(7, 3).put(2, 7),
       {"DecodedValue(001999, Some(1000.0))", "DecodedValue(001999, None)",
        "DecodedValue(001001, Some(2.0))"}},
      {"221 leaves out the elements of the next descriptors outside classes 1-9 and 31",
       {221004, 12101, 300001, 101000, 31001, 12101, 12101},
       Bits().put(9, 7).put(2024, 12).put(1, 8).put(27315, 16).put(27415, 16),
       {"DecodedValue(001001, Some(9.0))", "DecodedValue(004001, Some(2024.0))",
        "DecodedValue(031001, Some(1.0))", "DecodedValue(012101, Some(0.0))",
        "DecodedValue(012101, Some(1.0))"}},
      {"which operators leave markers",
       {222000, 236000, 262000, 222001, 228000, 243000, 237255, 221005},
       Bits(),
       {"DecodedValue(222000, Some(0.0))", "DecodedValue(236000, Some(0.0))",
        "DecodedValue(262000, Some(0.0))", "DecodedValue(237255, Some(0.0))"}},
  });
}

// 204008 puts an 8-bit field, shown as 999999, before 1001 but not before 31021 or the factor
// 31001. A factor outside class 31, such as 1001 under 204004, gets a 4-bit field (15) before it,
// and so does 4001 (3). 204000 then drops the field for the last 1001. A 16-bit field with only 8
// bits left fails at bit 0.
TEST(UncompressedWalk, AssociatedFieldsPrecedeElementsOutsideClass31) {
  run_cases({
      {"class 31 elements and factors have none",
       {204008, 31021, 101000, 31001, 1001},
       Bits().put(1, 6).put(1, 8).put(255, 8).put(5, 7),
       {"DecodedValue(031021, Some(1.0))", "DecodedValue(031001, Some(1.0))",
        "DecodedValue(999999, Some(255.0))", "DecodedValue(001001, Some(5.0))"}},
      {"a factor outside class 31 has one",
       {204004, 101000, 1001, 4001, 204000, 1001},
       Bits().put(15, 4).put(1, 7).put(3, 4).put(2000, 12).put(6, 7),
       {"DecodedValue(999999, Some(15.0))", "DecodedValue(001001, Some(1.0))",
        "DecodedValue(999999, Some(3.0))", "DecodedValue(004001, Some(2000.0))",
        "DecodedValue(001001, Some(6.0))"}},
      {"section 4 ending inside an associated field",
       {204016, 1001},
       Bits().put(1, 8),
       {},
       std::string(kShort) + "bit 0 for width 16 (8 bits available)"},
  });
}

// Bitmap entries of 0 mark present elements. In the first case, entries 0, 1, 0 select 1001 and
// 5001, so the first two 223255 read 11 in 7 bits and 53 in 8 bits (53 minus 40 gives 13). The
// third reads nothing. A three-entry bitmap covers the last three elements before it: 4001, 5001
// and 2001. Four entries over two elements fail. The delayed factor after 236000 is outside the
// bitmap, so its entries still select 1001 and 4001.
TEST(UncompressedWalk, BitmapsSelectEarlierElements) {
  // 237000 reuses the bitmap from its first entry, so the later 223255 reads 1001 again. After
  // 235000 or 237255, 223255 reads nothing. 225255 reads 13 bits for 4001 with reference -4096, so
  // 4000 gives -96. 206010 widens 31031 to 10 bits, and entries 2 and 300 both count as present.
  run_cases({
      {"present entries select A and C, then nothing",
       {1001, 4001, 5001, 223000, 236000, 101003, 31031, 223255, 223255, 223255},
       Bits().put(1, 7).put(2, 12).put(43, 8).put(0, 1).put(1, 1).put(0, 1).put(11, 7).put(53, 8),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(004001, Some(2.0))",
        "DecodedValue(005001, Some(3.0))", "DecodedValue(223000, Some(0.0))",
        "DecodedValue(236000, Some(0.0))", "DecodedValue(031031, Some(0.0))",
        "DecodedValue(031031, Some(1.0))", "DecodedValue(031031, Some(0.0))",
        "DecodedValue(001001, Some(11.0))", "DecodedValue(005001, Some(13.0))"}},
      {"a bitmap may follow 223000 directly, without 236000",
       {1001, 4001, 5001, 223000, 101003, 31031, 223255, 223255, 223255},
       Bits().put(1, 7).put(2, 12).put(43, 8).put(0, 1).put(1, 1).put(0, 1).put(11, 7).put(53, 8),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(004001, Some(2.0))",
        "DecodedValue(005001, Some(3.0))", "DecodedValue(223000, Some(0.0))",
        "DecodedValue(031031, Some(0.0))", "DecodedValue(031031, Some(1.0))",
        "DecodedValue(031031, Some(0.0))", "DecodedValue(001001, Some(11.0))",
        "DecodedValue(005001, Some(13.0))"}},
      {"a 0-31-031 value with no bitmap announced is an ordinary element",
       {1001, 31031, 223255},
       Bits().put(1, 7).put(0, 1),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(031031, Some(0.0))"}},
      {"a bitmap covers the elements just before it",
       {1001, 1001, 4001, 5001, 2001, 236000, 101003, 31031, 223255, 223255, 223255},
       Bits()
           .put(1, 7)
           .put(2, 7)
           .put(3, 12)
           .put(44, 8)
           .put(1, 2)
           .put(0, 3)
           .put(5, 12)
           .put(46, 8)
           .put(2, 2),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(001001, Some(2.0))",
        "DecodedValue(004001, Some(3.0))", "DecodedValue(005001, Some(4.0))",
        "DecodedValue(002001, \"Manned\")", "DecodedValue(236000, Some(0.0))",
        "DecodedValue(031031, Some(0.0))", "DecodedValue(031031, Some(0.0))",
        "DecodedValue(031031, Some(0.0))", "DecodedValue(004001, Some(5.0))",
        "DecodedValue(005001, Some(6.0))", "DecodedValue(002001, Some(2.0))"}},
      {"a bitmap longer than the history",
       {1001, 4001, 236000, 101004, 31031, 223255},
       Bits().put(1, 7).put(2, 12).put(1, 1).put(1, 1).put(0, 1).put(0, 1),
       {},
       "csv/table parse error: bitmap reference is outside descriptor history"},
      {"a delayed factor joins the history after the bitmap's base",
       {1001, 4001, 236000, 101000, 31001, 31031, 223255, 223255},
       Bits().put(1, 7).put(2, 12).put(2, 8).put(0, 1).put(0, 1).put(7, 7).put(8, 12),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(004001, Some(2.0))",
        "DecodedValue(236000, Some(0.0))", "DecodedValue(031001, Some(2.0))",
        "DecodedValue(031031, Some(0.0))", "DecodedValue(031031, Some(0.0))",
        "DecodedValue(001001, Some(7.0))", "DecodedValue(004001, Some(8.0))"}},
      {"237000 reuses the bitmap from its first entry",
       {1001, 236000, 101001, 31031, 223255, 223255, 237000, 223255},
       Bits().put(1, 7).put(0, 1).put(5, 7).put(6, 7),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(236000, Some(0.0))",
        "DecodedValue(031031, Some(0.0))", "DecodedValue(001001, Some(5.0))",
        "DecodedValue(237000, Some(0.0))", "DecodedValue(001001, Some(6.0))"}},
      {"235000 and 237255 cancel the bitmap",
       {1001, 236000, 101001, 31031, 235000, 223255, 236000, 101001, 31031, 237255, 223255},
       Bits().put(1, 7).put(0, 1).put(0, 1),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(236000, Some(0.0))",
        "DecodedValue(031031, Some(0.0))", "DecodedValue(235000, Some(0.0))",
        "DecodedValue(236000, Some(0.0))", "DecodedValue(031031, Some(0.0))",
        "DecodedValue(237255, Some(0.0))"}},
      {"225255 reads one more bit with reference -2^w",
       {4001, 225000, 236000, 101001, 31031, 225255},
       Bits().put(2000, 12).put(0, 1).put(4000, 13),
       {"DecodedValue(004001, Some(2000.0))", "DecodedValue(225000, Some(0.0))",
        "DecodedValue(236000, Some(0.0))", "DecodedValue(031031, Some(0.0))",
        "DecodedValue(004001, Some(-96.0))"}},
      {"entries of 2 and above 255 count as present",
       {1001, 1001, 236000, 102002, 206010, 31031, 223255, 223255},
       Bits().put(1, 7).put(2, 7).put(2, 10).put(300, 10).put(5, 7).put(6, 7),
       {"DecodedValue(001001, Some(1.0))", "DecodedValue(001001, Some(2.0))",
        "DecodedValue(236000, Some(0.0))", "DecodedValue(031031, Some(2.0))",
        "DecodedValue(031031, Some(300.0))", "DecodedValue(001001, Some(5.0))",
        "DecodedValue(001001, Some(6.0))"}},
      {"no bitmap selects nothing", {223255, 232255}, Bits(), {}},
  });
}

// Bodies that read no bits cannot be bounded by section 4 length. 255 to the fourth power of
// 201000 steps crosses the step limit. 255 cubed, about 16.6 million 222000 markers, crosses the
// value limit. A factor of 65535 over an empty sequence yields no values and still finishes.
TEST(UncompressedWalk, BoundsWorkOnBodiesThatReadNoBits) {
  const std::string steps = "csv/table parse error: data walk exceeded its limit of " +
                            std::to_string(kMinStepLimit) + " descriptor steps";
  const std::string values = "csv/table parse error: data walk exceeded its limit of " +
                             std::to_string(kMinValueLimit) + " decoded values";
  run_cases({
      {"nested replications of an operator without output",
       {104255, 103255, 102255, 101255, 201000},
       Bits(),
       {},
       steps},
      {"nested replications of a marker", {103255, 102255, 101255, 222000}, Bits(), {}, values},
      {"a large factor over an empty sequence stays within the bound",
       {101000, 31002, 300002},
       Bits().put(65535, 16),
       {"DecodedValue(031002, Some(65535.0))"}},
  });
}

// A 1000-octet section gets the floor limits. 4,000,000 octets give 32,000,000 values, equal to
// the section's bit count, and 64,000,000 steps, twice that.
TEST(WalkBudget, GrowsWithSection4BeyondItsFloor) {
  const std::vector<std::uint8_t> small(1000);
  const std::vector<std::uint8_t> large(4'000'000);
  const WalkBudget for_small = walk_budget(small);
  const WalkBudget for_large = walk_budget(large);
  EXPECT_EQ(for_small.max_values, kMinValueLimit);
  EXPECT_EQ(for_small.max_steps, kMinStepLimit);
  EXPECT_EQ(for_large.max_values, 32'000'000u);
  EXPECT_EQ(for_large.max_steps, 64'000'000u);
  // decoded_values_exceeded builds the limit error from the budget's max_values, which the message
  // text shows.
  EXPECT_EQ(display(decoded_values_exceeded(for_large)),
            "csv/table parse error: data walk exceeded its limit of 32000000 decoded values");
}

}  // namespace
}  // namespace quorvel

/*
 * Checks the table readers and the lookups built on what they load. One group checks that the
 * element index, its small-figure arrays and the composed flag texts agree with the TableSet maps
 * across moves, replacements and threads. Another group pins the decimal and code field parsers to
 * fixed error texts. The rest read element tables, sequence.def files and codetables directories
 * written through TempTree, and check what is kept, what is skipped and which message a failure
 * gives. The outcome helpers turn every Result into one string, so each case is a single
 * comparison.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "base/bufr_error.hpp"
#include "tables/loaders.hpp"
#include "tables/table_set.hpp"
#include "temp_tree.hpp"

namespace quorvel {
namespace {

// Gives the value as decimal text or the error as its display text, so parse_code of "001001"
// shows as "1001".
template <typename T>
std::string outcome(const Result<T>& result) {
  if (result.ok()) return std::to_string(result.value());
  return display(result.error());
}

// A successful load shows as the empty string, which is what every error-free case expects.
std::string outcome(const Result<void>& result) {
  return result.ok() ? "" : display(result.error());
}

// The walks find elements and code tables through the index, the Python face through the
// maps: both must see the same entries whatever the order of insertion, and a TableSet that
// moves must keep its index pointing into its own maps.
TEST(ElementIndex, FollowsTheMapsThroughReplacementOrderAndMoves) {
  TableSet tables;
  insert_code_table(tables, 20003, {{1, "first"}});
  insert_element(tables, {.code = 20003, .name = "WEATHER", .unit = "CODE TABLE", .width = 9});
  // This second insert of 20003 has no width and replaces the first, as the name check after the
  // loop shows. The code table for 20003 is inserted both before and after the element.
  insert_element(tables, {.code = 20003, .name = "PRESENT WEATHER", .unit = "CODE TABLE"});
  insert_code_table(tables, 20003, {{1, "second"}});
  insert_element(tables, {.code = 1015, .name = "STATION", .unit = "CCITT IA5", .width = 160});
  // Codes that two section 3 octets cannot carry with F = 0 go to the maps.
  insert_element(tables, {.code = 99001, .name = "WIDE X"});
  insert_element(tables, {.code = 1999, .name = "WIDE Y"});
  insert_code_table(tables, 1999, {{0, "zero"}});

  // After the move, every pointer the index gives must point into moved's own maps, not into the
  // moved-from object.
  const TableSet moved = std::move(tables);
  // 1016 and 63255 are in no map, so both sides must be null for them.
  for (const std::uint32_t code : {20003u, 1015u, 99001u, 1999u, 1016u, 63255u}) {
    SCOPED_TRACE(code);
    const ElementEntry entry = find_element_entry(moved, code);
    const auto element = moved.elements.find(code);
    const auto table = moved.code_tables.find(code);
    EXPECT_EQ(entry.definition, element == moved.elements.end() ? nullptr : &element->second);
    EXPECT_EQ(entry.meanings == nullptr ? nullptr : &entry.meanings->table(),
              table == moved.code_tables.end() ? nullptr : &table->second);
    EXPECT_EQ(find_element(moved, code), entry.definition);
  }
  EXPECT_EQ(find_element_entry(moved, 20003).definition->name, "PRESENT WEATHER");
  EXPECT_EQ(find_element_entry(moved, 20003).meanings->table().at(1), "second");
  // The unit decides the kind: CCITT IA5 marks a character element, and CODE TABLE marks a code or
  // flag table element.
  EXPECT_TRUE(find_element(moved, 1015)->character);
  EXPECT_FALSE(find_element(moved, 20003)->character);
  EXPECT_TRUE(find_element(moved, 20003)->code_or_flag_table);
}

// Small code figures are looked up in an array, large ones in the table; both must give the
// table's own entries, also after the table is replaced by one of the other kind.
TEST(ElementIndex, MeaningsByArrayAndByTableAgree) {
  TableSet tables;
  insert_code_table(tables, 8042, {{0, "zero"}, {255, "last small"}});
  insert_code_table(tables, 20003, {{1, "one"}, {256, "first large"}});
  insert_code_table(tables, 2001, {{3, "small"}});
  // 2001 first holds only a small figure. It is then replaced by a table that also holds 4096, so
  // the entry must follow the replacement.
  insert_code_table(tables, 2001, {{3, "replaced"}, {4096, "large now"}});
  insert_code_table(tables, 99001, {{1, "outside the index"}});
  insert_sequence(tables, {.code = 301001, .members = {1001, 1002}});
  insert_sequence(tables, {.code = 399001, .members = {1001}});
  const TableSet moved = std::move(tables);
  // Every code table, including 99001 outside the index, is checked against a direct lookup in its
  // own map.
  for (const auto& [code, table] : moved.code_tables) {
    const ElementEntry entry = find_element_entry(moved, code);
    // The figures straddle 255 and 256, the edge that the entry texts mark between small and
    // large. Some of them are held by no table.
    for (const std::uint64_t raw : {0u, 1u, 3u, 4u, 254u, 255u, 256u, 4096u, 70000u}) {
      SCOPED_TRACE(::testing::Message() << code << " " << raw);
      const auto found = table.find(raw);
      EXPECT_EQ(find_meaning(entry, raw), found == table.end() ? nullptr : &found->second);
    }
  }
  // Sequences follow the same split: 399001 has X = 99, and 301002 was never inserted.
  EXPECT_EQ(find_sequence(moved, 301001), &moved.sequences.at(301001));
  EXPECT_EQ(find_sequence(moved, 399001), &moved.sequences.at(399001));
  EXPECT_EQ(find_sequence(moved, 301002), nullptr);
}

// WMO numbers the bits of a flag table from 1 at the most significant end of the field, so a
// value is never a bit number: 4 in 008001's seven bits is bit 5.
TEST(FlagMeanings, ComposeTheBitsSetFromTheMostSignificantEnd) {
  const CodeTable significance = {{1, "SURFACE"},
                                  {2, "STANDARD LEVEL"},
                                  {4, "MAXIMUM WIND LEVEL"},
                                  {5, "SIGNIFICANT LEVEL, TEMPERATURE"},
                                  {7, "MISSING VALUE"}};
  // The bit number of a set bit is the width minus its position, counted from 0 at the least
  // significant end. For example, 65536 in 18 bits is position 16, so bit 2. 96 in 7 bits sets
  // positions 6 and 5, which are bits 1 and 2, and their texts are joined with a semicolon.
  const struct {
    std::uint16_t width;
    std::uint64_t raw;
    const char* text;
  } cases[] = {
      {7, 4, "SIGNIFICANT LEVEL, TEMPERATURE"},
      {7, 8, "MAXIMUM WIND LEVEL"},
      {7, 32, "STANDARD LEVEL"},
      {7, 64, "SURFACE"},
      {7, 96, "SURFACE; STANDARD LEVEL"},
      {7, 1, "bit 7: not defined"},
      {7, 5, "SIGNIFICANT LEVEL, TEMPERATURE; bit 7: not defined"},
      {7, 0, ""},
      {18, 65536, "STANDARD LEVEL"},
      {1, 1, "SURFACE"},
      {64, std::uint64_t{1} << 63, "SURFACE"},
      {0, 1, ""},
      // Older tables note the missing value (all seven bits) as bit 7: no meaning of bit 7.
      {7, 3, "bit 6: not defined; bit 7: not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " " << c.raw);
    EXPECT_EQ(flag_text(significance, c.width, c.raw), c.text);
  }
}

// The walks read every value through the entry's meanings, so the missing value (all bits set)
// must have none, and a flag value of several bits one text that outlives the lookup.
TEST(FlagMeanings, EntriesReadFlagsByBitAndNeverGiveTheMissingValueAMeaning) {
  // first_table inserts the code table before the element, and first_element inserts it after. The
  // unit is spelled in upper case in one and mixed case in the other, and both must yield a flag
  // table.
  TableSet first_table;
  insert_code_table(first_table, 8001, {{1, "SURFACE"}, {2, "STANDARD LEVEL"}, {7, "ALL"}});
  insert_element(first_table, {.code = 8001, .unit = "FLAG TABLE", .width = 7});
  TableSet first_element;
  insert_element(first_element, {.code = 8001, .unit = "Flag table", .width = 7});
  insert_code_table(first_element, 8001, {{1, "SURFACE"}, {2, "STANDARD LEVEL"}, {7, "ALL"}});
  insert_element(first_element, {.code = 20003, .unit = "CODE TABLE", .width = 9});
  insert_code_table(first_element, 20003, {{3, "three"}, {511, "Missing value"}});
  insert_element(first_element, {.code = 31031, .unit = "FLAG TABLE", .width = 1});
  insert_code_table(first_element, 31031, {{1, "not present"}});
  for (const TableSet* tables : {&first_table, &first_element}) {
    const ElementEntry entry = find_element_entry(*tables, 8001);
    ASSERT_NE(entry.meanings, nullptr);
    EXPECT_TRUE(entry.meanings->is_flag_table());
    EXPECT_EQ(*find_meaning(entry, 64), "SURFACE");
    // 1 in 7 bits is bit 7 alone, which in this table has the meaning ALL.
    EXPECT_EQ(*find_meaning(entry, 1), "ALL");
    const std::string* both = find_meaning(entry, 96);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(*both, "SURFACE; STANDARD LEVEL");
    // A second lookup of 96 returns the very same pointer, so the composed text is stored rather
    // than rebuilt.
    EXPECT_EQ(find_meaning(entry, 96), both);
    EXPECT_EQ(find_meaning(entry, 0), nullptr);
    // 127 sets all seven bits, which is the missing value, so it has no meaning even though each
    // of its bits has a text.
    EXPECT_EQ(find_meaning(entry, 127), nullptr);
    EXPECT_EQ(code_meaning(*tables, 8001, 96), "SURFACE; STANDARD LEVEL");
  }
  const ElementEntry codes = find_element_entry(first_element, 20003);
  EXPECT_FALSE(codes.meanings->is_flag_table());
  EXPECT_EQ(*find_meaning(codes, 3), "three");
  // 511 is all nine bits of 20003, so its Missing value entry is never returned.
  EXPECT_EQ(find_meaning(codes, 511), nullptr);
  // Class 31 values are never missing (FM 94 regulation 94.1.5), not even with all bits set.
  EXPECT_EQ(*find_meaning(find_element_entry(first_element, 31031), 1), "not present");
}

// Threads decoding with one TableSet compose the same flag texts at once; each value must get
// one lasting text, whichever thread composed it.
TEST(FlagMeanings, ThreadsShareOneText) {
  TableSet tables;
  CodeTable bits;
  for (std::uint64_t bit = 1; bit <= 12; ++bit) bits.emplace(bit, "bit" + std::to_string(bit));
  insert_element(tables, {.code = 33002, .unit = "FLAG TABLE", .width = 12});
  insert_code_table(tables, 33002, bits);
  const ElementEntry entry = find_element_entry(tables, 33002);
  std::vector<const std::string*> seen[2];
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&entry, &mine] {
      // Both threads look up every raw value below 4095, leaving out only the all-bits-set missing
      // value, and record the pointers they got.
      for (std::uint64_t raw = 0; raw < 4095; ++raw) mine.push_back(find_meaning(entry, raw));
    });
  }
  for (auto& thread : threads) thread.join();
  // Equal pointer lists mean each composed text was stored once and handed to both threads.
  EXPECT_EQ(seen[0], seen[1]);
  // Raw 3 sets positions 0 and 1, which in 12 bits are bits 12 and 11.
  EXPECT_EQ(*seen[0][3], "bit11; bit12");
  EXPECT_EQ(seen[0][0], nullptr);
}

TEST(FieldParsers, ReadDecimalsWithFixedReasons) {
  // parse_code refuses a minus sign and any value from 2^32 up, yet it accepts " 0", which the
  // numeric parsers refuse. i32 and i64 report too small below their minimum, and u16 rejects
  // 65536.
  const struct {
    const char* input;
    std::string code, i32, i64, u16;
  } cases[] = {
      {"001001", "1001", "1001", "1001", "1001"},
      {"+3", "3", "3", "3", "3"},
      {"-3", "csv/table parse error: bad descriptor code \"-3\": invalid digit found in string",
       "-3", "-3", "csv/table parse error: bad u16 \"-3\": invalid digit found in string"},
      {"",
       "csv/table parse error: bad descriptor code \"\": cannot parse integer from empty string",
       "csv/table parse error: bad i32 \"\": cannot parse integer from empty string",
       "csv/table parse error: bad i64 \"\": cannot parse integer from empty string",
       "csv/table parse error: bad u16 \"\": cannot parse integer from empty string"},
      {"+", "csv/table parse error: bad descriptor code \"+\": invalid digit found in string",
       "csv/table parse error: bad i32 \"+\": invalid digit found in string",
       "csv/table parse error: bad i64 \"+\": invalid digit found in string",
       "csv/table parse error: bad u16 \"+\": invalid digit found in string"},
      {" 0", "0", "csv/table parse error: bad i32 \" 0\": invalid digit found in string",
       "csv/table parse error: bad i64 \" 0\": invalid digit found in string",
       "csv/table parse error: bad u16 \" 0\": invalid digit found in string"},
      {"65536", "65536", "65536", "65536",
       "csv/table parse error: bad u16 \"65536\": number too large to fit in target type"},
      {"-2147483648",
       "csv/table parse error: bad descriptor code \"-2147483648\": invalid digit found in string",
       "-2147483648", "-2147483648",
       "csv/table parse error: bad u16 \"-2147483648\": invalid digit found in string"},
      {"-2147483649",
       "csv/table parse error: bad descriptor code \"-2147483649\": invalid digit found in string",
       "csv/table parse error: bad i32 \"-2147483649\": number too small to fit in target type",
       "-2147483649",
       "csv/table parse error: bad u16 \"-2147483649\": invalid digit found in string"},
      {"4294967296",
       "csv/table parse error: bad descriptor code \"4294967296\": number too large to fit in "
       "target type",
       "csv/table parse error: bad i32 \"4294967296\": number too large to fit in target type",
       "4294967296",
       "csv/table parse error: bad u16 \"4294967296\": number too large to fit in target type"},
      {"-9223372036854775808",
       "csv/table parse error: bad descriptor code \"-9223372036854775808\": invalid digit found "
       "in string",
       "csv/table parse error: bad i32 \"-9223372036854775808\": number too small to fit in target "
       "type",
       "-9223372036854775808",
       "csv/table parse error: bad u16 \"-9223372036854775808\": invalid digit found in string"},
      {"-9223372036854775809",
       "csv/table parse error: bad descriptor code \"-9223372036854775809\": invalid digit found "
       "in string",
       "csv/table parse error: bad i32 \"-9223372036854775809\": number too small to fit in target "
       "type",
       "csv/table parse error: bad i64 \"-9223372036854775809\": number too small to fit in target "
       "type",
       "csv/table parse error: bad u16 \"-9223372036854775809\": invalid digit found in string"},
      // The scan decides at the first fault from the left: overflow before a letter...
      {"99999999999x",
       "csv/table parse error: bad descriptor code \"99999999999x\": number too large to fit in "
       "target type",
       "csv/table parse error: bad i32 \"99999999999x\": number too large to fit in target type",
       "csv/table parse error: bad i64 \"99999999999x\": invalid digit found in string",
       "csv/table parse error: bad u16 \"99999999999x\": number too large to fit in target type"},
      // ...and a letter before an overflow.
      {"1x99999999999",
       "csv/table parse error: bad descriptor code \"1x99999999999\": invalid digit found in "
       "string",
       "csv/table parse error: bad i32 \"1x99999999999\": invalid digit found in string",
       "csv/table parse error: bad i64 \"1x99999999999\": invalid digit found in string",
       "csv/table parse error: bad u16 \"1x99999999999\": invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(parse_code(c.input)), c.code);
    EXPECT_EQ(outcome(parse_i32(c.input)), c.i32);
    EXPECT_EQ(outcome(parse_i64(c.input)), c.i64);
    EXPECT_EQ(outcome(parse_u16(c.input)), c.u16);
  }
}

TEST(FieldParsers, CodesLoseWhiteSpaceThenQuotes) {
  // White space at both ends is removed first, including no-break and ideographic spaces. Then the
  // surrounding quotes are removed, even when doubled. Space left inside the quotes is not removed
  // again, and the error quotes the input as given.
  const struct {
    std::string input;
    std::string result;
  } cases[] = {
      {" \"001001\" ", "1001"},
      {"\t\"\"001001\"\n", "1001"},
      {"\xC2\xA0"
       "001001\xE3\x80\x80",
       "1001"},  // no-break and ideographic spaces
      {"1234567", "1234567"},
      {"\" 001001\"",
       "csv/table parse error: bad descriptor code \"\\\" 001001\\\"\": invalid digit found in "
       "string"},
      {"0-01-001",
       "csv/table parse error: bad descriptor code \"0-01-001\": invalid digit found in string"},
      {"\"\"",
       "csv/table parse error: bad descriptor code \"\\\"\\\"\": cannot parse integer from empty "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(parse_code(c.input)), c.result);
  }
}

// Each test gets a fresh temporary tree to write table files into and an empty TableSet to load
// them into.
class ReaderTest : public ::testing::Test {
 protected:
  testing::TempTree tree_;
  TableSet tables_;
};

using ElementTable = ReaderTest;

TEST_F(ElementTable, ReadsRecordsAndKeepsTheLastOfACode) {
  // Lines starting with # and empty lines are skipped. 001002 and 1002 are one code, so the later
  // record wins and three elements remain. Fields past the eighth are ignored, a quoted field may
  // hold | and doubled quotes, and the unit " " keeps its space.
  const std::string path =
      tree_.write("element.table",
                  "#code|abbreviation|type|name|unit|scale|reference|width\n"
                  "\n"
                  "001001|blockNumber|long|WMO BLOCK NUMBER|Numeric|0|0|7|x|y\n"
                  "001002|old|long|OLD|Numeric|0|0|10|x|y\n"
                  "1002|stationNumber|long|\"NAME | WITH \"\"BAR\"\"\"|Numeric|-3|-1024|10|x|y\n"
                  "\"000001\"|||| |+3|9223372036854775807|65535|x|y\n");
  ASSERT_EQ(outcome(load_eccodes_element_table(tables_, path)), "");
  ASSERT_EQ(tables_.elements.size(), 3u);
  const ElementDefinition* block = find_element(tables_, 1001);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->abbreviation, "blockNumber");
  EXPECT_EQ(block->element_type, "long");
  EXPECT_EQ(block->width, 7);
  const ElementDefinition* station = find_element(tables_, 1002);
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(station->abbreviation, "stationNumber");
  EXPECT_EQ(station->name, "NAME | WITH \"BAR\"");
  EXPECT_EQ(station->scale, -3);
  EXPECT_EQ(station->reference, -1024);
  const ElementDefinition* empty = find_element(tables_, 1);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty->unit, " ");
  EXPECT_EQ(empty->scale, 3);
  EXPECT_EQ(empty->reference, 9223372036854775807);
  EXPECT_EQ(empty->width, 65535);
}

TEST_F(ElementTable, FailuresAndShortRecords) {
  // A record whose field count differs from the first record's fails, except eight fields after
  // eleven. A line of only spaces fails after a long record but not before the first one, and
  // records of fewer than eight fields are skipped. kept shows that records loaded before a
  // failure stay in the set.
  const struct {
    const char* name;
    std::string text;
    std::string error;
    std::size_t kept;
  } cases[] = {
      {"only comments and empty lines", "#a|b\n\n#c\n", "", 0},
      {"short records skipped", "001001|a|b\n001002|c|d\n", "", 0},
      {"exactly eight fields", "001001|||||0|0|0\n", "", 1},
      {"spaces line after long records", "001001|a|long|N|U|0|0|7\n   \n",
       "csv/table parse error: record on line 2 has 1 fields where the first record has 8", 1},
      {"spaces line first, then a record with the eight fields", "   \n001001|a|long|N|U|0|0|7\n",
       "", 1},
      {"eight fields after eleven, as ecCodes' local tables have",
       "001001|a|long|N|U|0|0|7|U|0|3\n001002|a|long|N|U|0|0|8\n", "", 2},
      {"seven fields after eleven", "001001|a|long|N|U|0|0|7|U|0|3\n001002|a|long|N|U|0|0\n",
       "csv/table parse error: record on line 2 has 7 fields where the first record has 11", 1},
      {"dashed code", "0-01-001|a|long|N|U|0|0|7\n",
       "csv/table parse error: bad descriptor code \"0-01-001\": invalid digit found in string", 0},
      {"spaced scale", "001001|a|long|N|U| 0|0|7\n",
       "csv/table parse error: bad i32 \" 0\": invalid digit found in string", 0},
      {"reference too small", "001001|a|long|N|U|0|-9223372036854775809|7\n",
       "csv/table parse error: bad i64 \"-9223372036854775809\": number too small to fit in target "
       "type",
       0},
      {"empty width after a good record", "001001|a|long|N|U|0|0|7\n001002|a|long|N|U|0|0|\n",
       "csv/table parse error: bad u16 \"\": cannot parse integer from empty string", 1},
      {"invalid UTF-8", "001001|a|long|N\xFF|U|0|0|7\n",
       "csv/table parse error: record on line 1 is not valid UTF-8", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSet tables;
    EXPECT_EQ(outcome(load_eccodes_element_table(tables, tree_.write("element.table", c.text))),
              c.error);
    EXPECT_EQ(tables.elements.size(), c.kept);
  }
  // A missing file is reported with its path rather than as an io error.
  EXPECT_EQ(outcome(load_eccodes_element_table(tables_, tree_.path("missing.table"))),
            "table file or directory not found: " + tree_.path("missing.table"));
}

using SequenceDef = ReaderTest;

// An absent sequence gives {999}, so a test can tell it apart from a sequence with no members.
std::vector<std::uint32_t> members_of(const TableSet& tables, std::uint32_t code) {
  const SequenceDefinition* sequence = find_sequence(tables, code);
  return sequence == nullptr ? std::vector<std::uint32_t>{999} : sequence->members;
}

TEST_F(SequenceDef, ReadsEntriesUnderTheLineRules) {
  // An entry is a key, then =, then a bracketed list that may span lines, where lines starting
  // with # and blank lines are skipped. Members are split on commas, empty pieces are dropped and
  // quotes are removed. Text after the closing bracket on that line is ignored, and a later entry
  // for a key replaces the earlier one.
  const struct {
    const char* name;
    std::string text;
    std::uint32_t code;
    std::vector<std::uint32_t> members;
  } cases[] = {
      {"one line", "\"300002\" = [  000002, 000003 ]\n", 300002, {2, 3}},
      {"spread over lines with comments and blanks",
       "\"300002\" = [\n# note\n\n   000002,\r\n  000003\n]",
       300002,
       {2, 3}},
      {"key without quotes, spaced; quoted members",
       "  300002=[\"000002\" , \"000003\"]",
       300002,
       {2, 3}},
      {"empty list", "\"300002\" = [ ]\n", 300002, {}},
      {"list of empty pieces", "\"300002\" = [ , , ]\n", 300002, {}},
      {"doubled comma", "\"300002\" = [001001,,001002]\n", 300002, {1001, 1002}},
      {"second entry on a line ignored", "300002 = [1] 300003 = [2]\n", 300002, {1}},
      {"lone bracket dropped", "]\n300003 = [2]\n", 300003, {2}},
      {"later entry wins", "300002 = [1]\n300002 = [2, 3]\n", 300002, {2, 3}},
      {"no final line feed", "300002 = [1,\n2]", 300002, {1, 2}},
      {"hash later in a line is text", "300002 = [1] # two\n", 300002, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSet tables;
    ASSERT_EQ(outcome(load_eccodes_sequence_def(tables, tree_.write("sequence.def", c.text))), "");
    EXPECT_EQ(members_of(tables, c.code), c.members);
  }
}

TEST_F(SequenceDef, Failures) {
  // Text before = gathers across lines, so a stray line joins the key with a space. A list that
  // does not open with [ before ] fails with the entry's text. A bad member keeps its quotes in
  // the message.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"stray line joins the key", "stray words\n300002 = [1]\n",
       "csv/table parse error: bad descriptor code \"stray words 300002\": invalid digit found in "
       "string"},
      {"no bracket after the equals sign", "300002 = 1, 2 ]\n",
       "csv/table parse error: 300002 = 1, 2 ]"},
      {"closing before opening", "300002 = ] 1, 2 [\n", "csv/table parse error: 300002 = ] 1, 2 ["},
      {"members without commas", "300002 = [001001 001002]\n",
       "csv/table parse error: bad descriptor code \"001001 001002\": invalid digit found in "
       "string"},
      {"bad member keeps its quotes", "300002 = [\"00100x\"]\n",
       "csv/table parse error: bad descriptor code \"\\\"00100x\\\"\": invalid digit found in "
       "string"},
      {"invalid UTF-8", "300002 = [1]\n\xFF\n", "io error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSet tables;
    EXPECT_EQ(outcome(load_eccodes_sequence_def(tables, tree_.write("sequence.def", c.text))),
              c.error);
  }
  // Entries without '=' and an unfinished last entry are dropped silently.
  ASSERT_EQ(outcome(load_eccodes_sequence_def(tables_,
                                              tree_.write("sequence.def", "a ]\n300002 = [1\n"))),
            "");
  EXPECT_TRUE(tables_.sequences.empty());
  EXPECT_EQ(outcome(load_eccodes_sequence_def(tables_, tree_.path("absent.def"))),
            "table file or directory not found: " + tree_.path("absent.def"));
  // A device that never ends fails at the file bound instead of filling memory.
  const std::string endless = tree_.path("endless.def");
  // /dev/zero never reaches end of file. The limit in the message, 67108864 octets, is 64 MiB.
  std::filesystem::create_symlink("/dev/zero", endless);
  EXPECT_EQ(outcome(load_eccodes_sequence_def(tables_, endless)),
            "csv/table parse error: table file " + endless + " is longer than 67108864 octets");
}

using CodeTables = ReaderTest;

TEST_F(CodeTables, ReadsFilesByStemAndLaterFilesReplaceWholeTables) {
  // 001001.table and 1001.table both name code 1001. 1001.table sorts after 001001.table byte by
  // byte, so its table replaces the whole earlier one and figure 5 is lost.
  tree_.write("codetables/001001.table", "1 1 from padded name\n5 5 only here\n");
  tree_.write("codetables/1001.table", "1 1 from short name\n");
  // Each line holds a figure, a second field and the text. Runs of spaces, tabs and no-break
  // spaces in the text become one space, and # inside a line is text. The lines x y and x, which
  // are shorter than three fields, are skipped, and a repeated figure keeps its last text.
  tree_.write("codetables/020003.table",
              "# comment\n\n2 2 Land   station\n+3 3 plus\n007 7 seven # not a comment\n"
              "x y\nx\n4 4 first\n4 4 second\r\n"
              "8 8 tab\there\n9 9 no\xC2\xA0"
              "break caf\xC3\xA9\n");
  tree_.write("codetables/008001.table", "# only a comment\n");
  tree_.write("codetables/readme.txt", "not a table\n");
  ASSERT_EQ(outcome(load_eccodes_code_tables(tables_, tree_.path("codetables"))), "");
  // Three code tables result: 001001 and 1001 share one, and readme.txt is not a .table file.
  EXPECT_EQ(tables_.code_tables.size(), 3u);
  EXPECT_EQ(code_meaning(tables_, 1001, 1), "from short name");
  EXPECT_EQ(code_meaning(tables_, 1001, 5), std::nullopt);
  EXPECT_EQ(code_meaning(tables_, 20003, 2), "Land station");
  EXPECT_EQ(code_meaning(tables_, 20003, 3), "plus");
  EXPECT_EQ(code_meaning(tables_, 20003, 7), "seven # not a comment");
  EXPECT_EQ(code_meaning(tables_, 20003, 4), "second");
  EXPECT_EQ(code_meaning(tables_, 20003, 8), "tab here");
  EXPECT_EQ(code_meaning(tables_, 20003, 9), "no break caf\xC3\xA9");
  ASSERT_TRUE(tables_.code_tables.contains(8001));
  // A file of only comments still creates an empty table for its code.
  EXPECT_TRUE(tables_.code_tables.at(8001).empty());
  EXPECT_EQ(code_meaning(tables_, 8001, 0), std::nullopt);
}

TEST_F(CodeTables, Failures) {
  // Figures are unsigned 64-bit, so -1 and 2^64 fail. The stem is parsed as a descriptor code, and
  // a file named only .table keeps its whole name as the stem.
  const struct {
    const char* name;
    const char* file;
    std::string text;
    std::string error;
  } cases[] = {
      {"negative figure", "001001.table", "-1 -1 minus one\n",
       "csv/table parse error: bad code table key \"-1\": invalid digit found in string"},
      {"figure too large", "001001.table", "18446744073709551616 0 big\n",
       "csv/table parse error: bad code table key \"18446744073709551616\": number too large to "
       "fit in target type"},
      {"letters in the stem", "abc.table", "1 1 one\n",
       "csv/table parse error: bad descriptor code \"abc\": invalid digit found in string"},
      {"nothing but the extension", ".table", "1 1 one\n",
       "csv/table parse error: bad descriptor code \".table\": invalid digit found in string"},
      {"invalid UTF-8", "001001.table", "1 1 \xFF\n",
       "io error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    tree.write(std::string("codetables/") + c.file, c.text);
    TableSet tables;
    EXPECT_EQ(outcome(load_eccodes_code_tables(tables, tree.path("codetables"))), c.error);
  }
  // A directory named like a table file fails when read, with the system's error text.
  tree_.mkdir("codetables/001001.table");
  EXPECT_EQ(outcome(load_eccodes_code_tables(tables_, tree_.path("codetables"))),
            "io error: Is a directory (os error 21)");
  EXPECT_EQ(outcome(load_eccodes_code_tables(tables_, tree_.path("absent"))),
            "table file or directory not found: " + tree_.path("absent"));
  // A stem that is not UTF-8 is skipped without a message.
  testing::TempTree odd;
  odd.write("codetables/\xFF.table", "1 1 one\n");
  TableSet skipped;
  EXPECT_EQ(outcome(load_eccodes_code_tables(skipped, odd.path("codetables"))), "");
  EXPECT_TRUE(skipped.code_tables.empty());
}

TEST(MatchingFiles, MatchesPrefixAndSuffixIndependentlyInByteOrder) {
  // abc matches even though its prefix and suffix overlap on b. ab is too short for the suffix,
  // Abc fails because the match is case-sensitive, and xbc lacks the prefix.
  testing::TempTree tree;
  for (const char* name : {"abc", "ab", "abxbc", "Abc", "abcbc", "ab.bc", "xbc"})
    tree.write(name, "");
  // Directories match too, not only files.
  tree.mkdir("abdirbc");
  auto paths = matching_files(tree.path(), "ab", "bc");
  ASSERT_TRUE(paths.ok());
  // The order is by bytes: . (0x2E) sorts before c (0x63), so ab.bc comes first.
  const std::vector<std::string> expected = {tree.path("ab.bc"), tree.path("abc"),
                                             tree.path("abcbc"), tree.path("abdirbc"),
                                             tree.path("abxbc")};
  EXPECT_EQ(paths.value(), expected);
  auto missing = matching_files(tree.path("absent"), "", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::MissingTableFile);
}

}  // namespace
}  // namespace quorvel

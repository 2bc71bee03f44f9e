/*
 * Tests reading table definitions carried in decoded data as (code, text) values:
 * read_in_file_tables turns them into Table A, B and D entries, and split_title cuts a title into
 * mnemonic and description. in_file_table_set builds a TableSet from only the file's entries, and
 * check_in_file_sequences checks, against known tables, that every sequence member is defined and
 * that no sequence contains itself. The last test runs the full order: read, build, check, then
 * add_absent to fill in known entries the file lacks. Faults come back as parse errors naming the
 * entry by its six-digit code and mnemonic.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/bufr_error.hpp"
#include "tables/in_file.hpp"

namespace quorvel {
namespace {

using Values = std::vector<InFileValue>;

// The values of a Table B entry as sequence 300004 gives them, name lines blank-trimmed as
// the decoder gives character data.
void add_element(Values& values, const char* f, const char* x, const char* y, const char* line1,
                 const char* line2, const char* unit, const char* scale_sign, const char* scale,
                 const char* reference_sign, const char* reference, const char* width) {
  // Codes 10 to 20 carry F, X, Y, the two name lines, unit, scale sign and value, reference sign
  // and value, and width, in that order.
  const InFileValue entry[] = {{10, f},          {11, x},     {12, y},
                               {13, line1},      {14, line2}, {15, unit},
                               {16, scale_sign}, {17, scale}, {18, reference_sign},
                               {19, reference},  {20, width}};
  values.insert(values.end(), std::begin(entry), std::end(entry));
}

// NCEP's layout: a delayed replication of Table A entries, of Table B entries, then of Table D
// entries each titled by 205064 text.
Values ncep_values() {
  // Each group opens with a 31001 value with empty text. The title lines are joined with nothing
  // between them: "...GFSMODE" and "L MESSAGES" give "GFSMODEL MESSAGES".
  Values values = {{31001, ""},
                   {1, "243"},
                   {2, "GFSCLS1  TABLE A ENTRY - GFSMODE"},
                   {3, "L MESSAGES"},
                   {31001, ""}};
  // "...2-METER" and " TEMPERATURE" join to "2-METER TEMPERATURE", the second line bringing the
  // blank.
  add_element(values, "0", "12", "004", "T2MS     TABLE B ENTRY - 2-METER", " TEMPERATURE", "DEG K",
              "+", "1", "+", "0", "12");
  // Reference sign "-" with "9000" gives -9000; scale "2" gives 2.
  add_element(values, "0", "05", "002", "CLAT     TABLE B ENTRY - LATITUD", "E", "DEG N", "+", "2",
              "-", "9000", "15");
  // Unit "CCITT IA5" makes this entry's element_type "string".
  add_element(values, "0", "01", "194", "SID      TABLE B ENTRY - STATION", " ID", "CCITT IA5", "+",
              "0", "+", "0", "64");
  // Only a mnemonic and an empty second line, so the name falls back to "BYTCNT".
  add_element(values, "0", "63", "000", "BYTCNT", "", "BYTES", "+", "0", "+", "0", "16");
  // F "3", X "60", Y "001" make sequence 360001, titled by the 205064 text; its members follow the
  // 31001 value as six-digit text under code 30.
  const InFileValue sequences[] = {{31001, ""},
                                   {10, "3"},
                                   {11, "60"},
                                   {12, "001"},
                                   {205064, "DRP16BIT"},
                                   {31001, ""},
                                   {30, "101000"},
                                   {30, "031002"},
                                   {10, "3"},
                                   {11, "62"},
                                   {12, "001"},
                                   {205064, "HEADR    TABLE D ENTRY - PROFILE COORDINATES"},
                                   {31001, ""},
                                   {30, "005002"},
                                   {30, "012004"},
                                   {30, "001194"}};
  values.insert(values.end(), std::begin(sequences), std::end(sequences));
  return values;
}

TEST(InFile, ReadsTableABAndDEntriesWithTheirMnemonics) {
  const auto read = read_in_file_tables(ncep_values());
  ASSERT_TRUE(read.ok()) << display(read.error());
  const InFileTables& tables = read.value();
  ASSERT_EQ(tables.table_a.size(), 1u);
  EXPECT_EQ(tables.table_a[0].number, 243u);
  EXPECT_EQ(tables.table_a[0].title.mnemonic, "GFSCLS1");
  EXPECT_EQ(tables.table_a[0].title.description, "TABLE A ENTRY - GFSMODEL MESSAGES");

  // Four elements in the order given, so indexes 0 to 3 match the add_element calls.
  ASSERT_EQ(tables.elements.size(), 4u);
  const ElementDefinition& t2ms = tables.elements[0];
  EXPECT_EQ(t2ms.code, 12004u);
  EXPECT_EQ(t2ms.abbreviation, "T2MS");
  // The first line keeps its trailing blank: the description reads across both lines.
  EXPECT_EQ(t2ms.name, "TABLE B ENTRY - 2-METER TEMPERATURE");
  EXPECT_EQ(t2ms.unit, "DEG K");
  EXPECT_EQ(t2ms.scale, 1);
  EXPECT_EQ(t2ms.width, 12);
  const ElementDefinition& clat = tables.elements[1];
  EXPECT_EQ(clat.scale, 2);
  EXPECT_EQ(clat.reference, -9000);
  EXPECT_EQ(clat.name, "TABLE B ENTRY - LATITUDE");
  EXPECT_EQ(tables.elements[2].element_type, "string");
  // An entry named by its mnemonic alone.
  EXPECT_EQ(tables.elements[3].abbreviation, "BYTCNT");
  EXPECT_EQ(tables.elements[3].name, "BYTCNT");

  ASSERT_EQ(tables.sequences.size(), 2u);
  // "3", "60" and "001" combine to 360001.
  EXPECT_EQ(tables.sequences[0].code, 360001u);
  // Member text "031002" is read as the number 31002.
  EXPECT_EQ(tables.sequences[0].members, (std::vector<std::uint32_t>{101000, 31002}));
  EXPECT_EQ(tables.sequence_titles[0].mnemonic, "DRP16BIT");
  EXPECT_EQ(tables.sequence_titles[1].mnemonic, "HEADR");
  EXPECT_EQ(tables.sequence_titles[1].description, "TABLE D ENTRY - PROFILE COORDINATES");
}

// A title's first word is taken as the mnemonic only in some cases; plain names without one keep
// everything as description, and an empty title splits into two empty parts.
TEST(InFile, SplitsTitles) {
  const struct {
    const char* text;
    const char* mnemonic;
    const char* description;
  } cases[] = {
      {"T2MS     2-METER TEMPERATURE", "T2MS", "2-METER TEMPERATURE"},
      {"DRP16BIT DELAYED", "DRP16BIT", "DELAYED"},
      {"BYTCNT", "BYTCNT", ""},
      // WMO's own names carry no mnemonic.
      {"WIND SPEED AT 10 M", "", "WIND SPEED AT 10 M"},
      {"TEMPERATURES AT LEVELS", "", "TEMPERATURES AT LEVELS"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const EntryTitle title = split_title(c.text);
    EXPECT_EQ(title.mnemonic, c.mnemonic);
    EXPECT_EQ(title.description, c.description);
  }
}

TEST(InFile, MalformedEntriesNameTheEntry) {
  // Builds one T2MS element varying only scale, reference sign and width, all else valid.
  const auto element = [](const char* scale, const char* reference_sign, const char* width) {
    Values values;
    add_element(values, "0", "12", "004", "T2MS     TEMPERATURE", "", "K", "+", scale,
                reference_sign, "0", width);
    return values;
  };
  // Scale "-1" is refused because its sign travels separately; the scale text itself must be
  // digits.
  const struct {
    const char* name;
    Values values;
    const char* error;
  } cases[] = {
      {"non-digit width", element("1", "+", "1x"),
       "csv/table parse error: Table B entry 012004 (T2MS): width \"1x\" is not a number"},
      {"non-digit scale", element("-1", "+", "12"),
       "csv/table parse error: Table B entry 012004 (T2MS): scale \"-1\" is not a number"},
      {"empty width", element("1", "+", ""),
       "csv/table parse error: Table B entry 012004 (T2MS): width \"\" is not a number"},
      {"bad sign", element("1", "*", "12"),
       "csv/table parse error: Table B entry 012004 (T2MS): reference sign \"*\" is not + or -"},
      {"X out of range",
       {{10, "0"}, {11, "64"}, {12, "001"}},
       "csv/table parse error: table entry with F \"0\", X \"64\" and Y \"001\": not a Table B "
       "or Table D descriptor"},
      {"F without X and Y",
       {{10, "0"}, {13, "NAME"}},
       "csv/table parse error: a table entry's F is not followed by its X and Y (000011, "
       "000012)"},
      {"element lacking its width",
       {{10, "0"}, {11, "12"}, {12, "004"}, {13, "T2MS"}, {15, "K"}, {17, "0"}, {19, "0"}},
       "csv/table parse error: Table B entry 012004 (T2MS): lacks its 000020"},
      {"member that is no descriptor",
       {{10, "3"}, {11, "62"}, {12, "001"}, {205064, "HEADR"}, {30, "01x194"}},
       "csv/table parse error: Table D entry 362001 (HEADR): member \"01x194\" is not a number"},
      {"sequence without members",
       {{10, "3"}, {11, "62"}, {12, "001"}, {205064, "HEADR"}},
       "csv/table parse error: Table D entry 362001 (HEADR): no members"},
      {"Table A number that is no category",
       {{1, "2x3"}, {2, "GFSCLS1  TABLE A"}},
       "csv/table parse error: Table A entry \"2x3\" (GFSCLS1): the number is not a data "
       "category (0 to 255)"},
  };
  // Every fault is reported through read_in_file_tables as one display text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_in_file_tables(c.values);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(display(read.error()), c.error);
  }
}

TEST(InFile, SequencesMustBeDefinedAndAcyclic) {
  // Known holds 1001, 31001, 301001, and 301002 whose member 362003 is defined only in the file's
  // last case, so a cycle can pass through known tables.
  TableSet known;
  insert_element(known, {.code = 1001, .name = "WMO BLOCK NUMBER", .width = 7});
  insert_element(known,
                 {.code = 31001, .name = "DELAYED DESCRIPTOR REPLICATION FACTOR", .width = 8});
  insert_sequence(known, {.code = 301001, .members = {1001}});
  insert_sequence(known, {.code = 301002, .members = {362003}});
  // Builds file tables holding element 12004 plus the given sequences, each titled "S" and its
  // code % 1000: 362001 becomes "S1".
  const auto table = [](std::vector<SequenceDefinition> sequences) {
    InFileTables in_file;
    in_file.elements.push_back({.code = 12004, .abbreviation = "T2MS", .width = 12});
    for (auto& sequence : sequences) {
      EntryTitle title;
      title.mnemonic = 'S';
      title.mnemonic += std::to_string(sequence.code % 1000);
      in_file.sequence_titles.push_back(std::move(title));
      in_file.sequences.push_back(std::move(sequence));
    }
    return in_file;
  };
  const struct {
    const char* name;
    InFileTables in_file;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"members of the file, of the known tables, replications and operators",
       table({{362001, {12004, 1001, 301001, 101000, 31001, 201129, 362002}}, {362002, {12004}}}),
       nullptr},
      {"undefined element", table({{362001, {12004, 12005}}}),
       "csv/table parse error: Table D entry 362001 (S1): member 012005 is not defined"},
      {"undefined sequence", table({{362001, {362009}}}),
       "csv/table parse error: Table D entry 362001 (S1): member 362009 is not defined"},
      {"contains itself", table({{362001, {12004, 362001}}}),
       "csv/table parse error: Table D entry 362001 (S1): contains itself"},
      {"contains itself through a known sequence", table({{362003, {301002}}}),
       "csv/table parse error: Table D entry 362003 (S3): contains itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set holds only the file's entries; members are looked up there first, then in known.
    const TableSet built = in_file_table_set(c.in_file);
    const auto checked = check_in_file_sequences(built, known);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked.ok()) << display(checked.error());
      EXPECT_NE(find_sequence(built, 362001), nullptr);
      // Building copies nothing from known: 1001 stays absent even though a file sequence refers
      // to it.
      EXPECT_EQ(find_element(built, 1001), nullptr);  // only the file's own entries
      EXPECT_EQ(built.sequence_titles.at(362001).mnemonic, "S1");
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(display(checked.error()), c.error);
    }
  }
}

// The file's entries come first in a layered set; the known tables fill in the rest.
TEST(InFile, LayeredOverKnownTables) {
  TableSet known;
  insert_element(known, {.code = 12004, .name = "WMO NAME", .width = 16});
  insert_element(known, {.code = 1001, .name = "WMO BLOCK NUMBER", .width = 7});
  insert_element(
      known,
      {.code = 31002, .name = "EXTENDED DELAYED DESCRIPTOR REPLICATION FACTOR", .width = 16});
  const auto read = read_in_file_tables(ncep_values());
  ASSERT_TRUE(read.ok());
  TableSet layered = in_file_table_set(read.value());
  const auto checked = check_in_file_sequences(layered, known);
  ASSERT_TRUE(checked.ok()) << display(checked.error());
  // Called after the check, so the file's 12004 (width 12) keeps precedence over the known one
  // (16), while 1001 comes from known.
  add_absent(layered, known);
  EXPECT_EQ(find_element(layered, 12004)->width, 12);
  EXPECT_EQ(find_element(layered, 1001)->width, 7);
  // Table A entries are keyed by number: 243 maps to the title with mnemonic "GFSCLS1".
  EXPECT_EQ(layered.table_a.at(243).mnemonic, "GFSCLS1");
}

}  // namespace
}  // namespace quorvel

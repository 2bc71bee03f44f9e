/*
 * Exercises the table loaders against files written into a scratch tree: an ecCodes-style
 * definitions tree read by directory, by message (master version plus optional local overrides)
 * and through alias files, and a directory of WMO CSV exports. Each test writes only the files it
 * needs, calls one loader, and checks either counts and looked-up entries or the exact text that
 * display gives for the error. The expected error strings fix which path a failure names and the
 * order in which files are checked.
 */
#include <gtest/gtest.h>
#include <string>

#include "base/bufr_error.hpp"
#include "tables/loaders.hpp"
#include "temp_tree.hpp"

namespace quorvel {
namespace {

// Pipe-separated element rows; the last field is read back as the width, as the local override
// test shows by expecting 12 from its own row.
constexpr const char* kElements =
    "001001|blockNumber|long|WMO BLOCK NUMBER|Numeric|0|0|7\n"
    "001002|stationNumber|long|WMO STATION NUMBER|Numeric|0|0|10\n";
// One sequence, 301001, whose members are the two elements above; tests that override it check its
// member list to see which file won.
constexpr const char* kSequences = "\"301001\" = [ 001001, 001002 ]\n";

// A definitions tree with master version 30 and its element, sequence and code tables.
class Definitions : public ::testing::Test {
 protected:
  // Every test starts from master version 30 with both required files and a code table for 001001
  // holding entries 1 and 2; the message fields lead load() to wmo/30 and, when a local version is
  // set, to a local directory under centre 98 and subcentre 0.
  void SetUp() override {
    tree_.write("bufr/tables/0/wmo/30/element.table", kElements);
    tree_.write("bufr/tables/0/wmo/30/sequence.def", kSequences);
    tree_.write("bufr/tables/0/wmo/30/codetables/001001.table", "1 1 master one\n2 2 master two\n");
    message_.master_table_number = 0;
    message_.master_tables_version_number = 30;
    message_.originating_centre = 98;
    message_.originating_subcentre = 0;
  }
  // Path of an entry under the master tables directory, the form the alias tests expect as
  // resolved results.
  std::string master(std::string_view rest = "") const {
    return tree_.path(std::string("bufr/tables/0/wmo/") + std::string(rest));
  }
  // Loads by message from the tree root, so the loader itself builds the master and local paths
  // from message_.
  Result<TableSet> load() const { return from_eccodes_definitions(tree_.path(), message_); }

  testing::TempTree tree_;
  BufrMessage message_;
};

// from_eccodes_dir needs element.table and sequence.def but treats a codetables directory as
// optional; an absent directory reports element.table, so that file is checked before
// sequence.def.
TEST_F(Definitions, TableDirectoryNeedsElementsAndSequencesOnly) {
  auto tables = from_eccodes_dir(master("30"));
  ASSERT_TRUE(tables.ok()) << display(tables.error());
  EXPECT_EQ(tables->elements.size(), 2u);
  EXPECT_EQ(tables->sequences.size(), 1u);
  EXPECT_EQ(code_meaning(tables.value(), 1001, 2), "master two");

  tree_.write("plain/element.table", kElements);
  tree_.write("plain/sequence.def", kSequences);
  // A trailing slash on the directory is accepted.
  auto plain = from_eccodes_dir(tree_.path("plain/"));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->code_tables.empty());

  tree_.write("no-sequences/element.table", kElements);
  auto no_sequences = from_eccodes_dir(tree_.path("no-sequences"));
  ASSERT_FALSE(no_sequences.ok());
  EXPECT_EQ(display(no_sequences.error()),
            "table file or directory not found: " + tree_.path("no-sequences/sequence.def"));
  auto missing = from_eccodes_dir(tree_.path("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(display(missing.error()),
            "table file or directory not found: " + tree_.path("absent/element.table"));
}

// Local files are optional and merge by descriptor code: 001002 is replaced (width 12), 001999 is
// added and 001001 stays, giving three elements, while the sequence stays the master's because no
// local sequence.def exists; code tables do not merge entry by entry.
TEST_F(Definitions, LocalTablesOverrideMasterEntriesByCode) {
  message_.local_tables_version_number = 1;
  tree_.write("bufr/tables/0/local/1/98/0/element.table",
              "001002|localStation|long|LOCAL STATION|Numeric|0|0|12\n"
              "001999|localOnly|long|LOCAL ONLY|Numeric|0|0|3\n");
  tree_.write("bufr/tables/0/local/1/98/0/codetables/001001.table", "1 1 local one\n");
  auto tables = load();
  ASSERT_TRUE(tables.ok()) << display(tables.error());
  EXPECT_EQ(tables->elements.size(), 3u);
  EXPECT_EQ(find_element(tables.value(), 1001)->abbreviation, "blockNumber");
  EXPECT_EQ(find_element(tables.value(), 1002)->width, 12);
  EXPECT_EQ(tables->sequences.size(), 1u);
  EXPECT_EQ(code_meaning(tables.value(), 1001, 1), "local one");
  // The local table replaced the master one whole.
  EXPECT_EQ(code_meaning(tables.value(), 1001, 2), std::nullopt);
}

// Each local directory holds its own 301001, so the members found show which directory was read.
TEST_F(Definitions, LocalDirectoryNamesAndAbsences) {
  // Master version 19 names its local versions "19-{local}".
  tree_.write("bufr/tables/0/wmo/19/element.table", kElements);
  tree_.write("bufr/tables/0/wmo/19/sequence.def", kSequences);
  tree_.write("bufr/tables/0/local/19-1/98/0/sequence.def", "\"301001\" = [ 001002 ]\n");
  tree_.write("bufr/tables/0/local/1/98/0/sequence.def", "\"301001\" = [ 001001 ]\n");
  tree_.write("bufr/tables/0/local/0/98/0/sequence.def", "\"301001\" = [ ]\n");
  const struct {
    std::uint8_t master, local;
    std::vector<std::uint32_t> members;
  } cases[] = {
      {19, 1, {1002}},
      {30, 1, {1001}},
      {30, 0, {1001, 1002}},  // local version 0 consults nothing, not even a directory named 0
      {30, 7, {1001, 1002}},  // absent local directory
  };
  // For master 19 with local 1 the loader reads local/19-1 rather than local/1, whose members
  // would be 1001; for master 30 it reads local/1. Local version 0 ignores local/0 although it
  // exists with an empty list, and an absent local/7 leaves the master list.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.master) + "/" + std::to_string(c.local));
    message_.master_tables_version_number = c.master;
    message_.local_tables_version_number = c.local;
    auto tables = load();
    ASSERT_TRUE(tables.ok()) << display(tables.error());
    EXPECT_EQ(find_sequence(tables.value(), 301001)->members, c.members);
  }
  // A local file present but malformed fails the load.
  tree_.write("bufr/tables/0/local/1/98/0/element.table", "x|a|long|N|U|0|0|7\n");
  message_.local_tables_version_number = 1;
  auto broken = load();
  ASSERT_FALSE(broken.ok());
  // The message names the bad field text and parse reason but not the file it came from.
  EXPECT_EQ(display(broken.error()),
            "csv/table parse error: bad descriptor code \"x\": invalid digit found in string");
}

// An entry under wmo that is a file rather than a directory holds the name of another entry in the
// same directory; resolution trims surrounding whitespace (32 holds " 31 \r\n") and follows names
// until it reaches a directory, returning that directory's path.
TEST_F(Definitions, ResolvesAliasFilesAndRefusesBadOnes) {
  tree_.write("bufr/tables/0/wmo/31", "30\n");
  tree_.write("bufr/tables/0/wmo/32", " 31 \r\n");
  tree_.write("bufr/tables/0/wmo/slash", "../30\n");
  tree_.write("bufr/tables/0/wmo/backslash", "a\\b");
  tree_.write("bufr/tables/0/wmo/blank", " \n\t ");
  tree_.write("bufr/tables/0/wmo/dangling", "99");
  tree_.write("bufr/tables/0/wmo/loop-a", "loop-b");
  tree_.write("bufr/tables/0/wmo/loop-b", "loop-a");
  tree_.write("bufr/tables/0/wmo/self", "self");
  tree_.write("bufr/tables/0/wmo/bad-text", "\xFF");
  // chain0 to chain39 each name the next and chain40 is a directory, so a start at chainN needs 40
  // - N links: chain8 needs 32 and resolves, while chain0 needs 40 and stops at chain32 after 32
  // links.
  for (int i = 0; i < 40; ++i) {
    tree_.write("bufr/tables/0/wmo/chain" + std::to_string(i), "chain" + std::to_string(i + 1));
  }
  tree_.mkdir("bufr/tables/0/wmo/chain40");
  // Names holding a slash or backslash are refused before being followed, and an all-whitespace
  // file trims to the empty name shown in its error. An absent entry names itself in the not-found
  // error while a dangling alias names its target. A loop is reported at the revisited entry,
  // which is the starting entry for both loop-a and self.
  const struct {
    const char* entry;
    std::string result;
  } cases[] = {
      {"30", master("30")},
      {"31", master("30")},
      {"32", master("30")},
      {"chain8", master("chain40")},
      {"slash",
       "csv/table parse error: invalid ecCodes table alias " + master("slash") + " -> \"../30\""},
      {"backslash", "csv/table parse error: invalid ecCodes table alias " + master("backslash") +
                        " -> \"a\\\\b\""},
      {"blank",
       "csv/table parse error: invalid ecCodes table alias " + master("blank") + " -> \"\""},
      {"absent", "table file or directory not found: " + master("absent")},
      {"dangling", "table file or directory not found: " + master("99")},
      {"loop-a", "csv/table parse error: ecCodes table alias chain returns to " + master("loop-a")},
      {"self", "csv/table parse error: ecCodes table alias chain returns to " + master("self")},
      {"chain0", "csv/table parse error: ecCodes table alias chain is longer than 32 links at " +
                     master("chain32")},
      {"bad-text", "io error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Comparing either the resolved path or the error text lets one table check both outcomes.
    auto resolved = resolve_eccodes_table_dir(master(c.entry));
    EXPECT_EQ(resolved.ok() ? resolved.value() : display(resolved.error()), c.result);
  }
  // Loading by message also goes through aliases: version 32 resolves through 31 to 30 and yields
  // the master elements.
  message_.master_tables_version_number = 32;
  auto tables = load();
  ASSERT_TRUE(tables.ok()) << display(tables.error());
  EXPECT_EQ(tables->elements.size(), 2u);
}

// Fixture holding the Table B and Table D header lines that each written CSV file starts with.
class WmoCsv : public ::testing::Test {
 protected:
  static constexpr const char* kHeaderB =
      "ClassNo,ClassName_en,FXY,ElementName_en,BUFR_Unit,BUFR_Scale,BUFR_ReferenceValue,"
      "BUFR_DataWidth_Bits,CREX_Unit\n";
  static constexpr const char* kHeaderD =
      "Category,CategoryOfSequences_en,FXY1,Title_en,SubTitle_en,FXY2,ElementName_en\n";
  testing::TempTree tree_;
};

// Only names starting BUFRCREX_TableB_en_ or BUFR_TableD_en_ with a lower-case .csv suffix are
// read: the .CSV file, the lower-case prefix and the BUFR_TableB file are ignored, so their
// descriptors never appear and six elements remain.
TEST_F(WmoCsv, ReadsElementsAndGroupsSequenceMembersPerFile) {
  tree_.write("BUFRCREX_TableB_en_00.csv", std::string(kHeaderB) +
                                               "00,c,001001,Block,Code table,0,0,7,x\n"
                                               "00,c,001002,Text,\"CCITT IA5\",0,0,24,x\n"
                                               "00,c,001003,Flags,Flag table,0,0,4,x\n"
                                               "00,c,001004,Lower,code table,0,0,4,x\n"
                                               "00,c,001005,Spaced,Code table ,0,0,4,x\n"
                                               "00,c,001006,\"Name, with comma\",m,-2,-5,12,x\n");
  // File 01 is read after 00, so its 001001 row replaces the one from 00, turning "Block" into
  // "Later".
  tree_.write("BUFRCREX_TableB_en_01.csv",
              std::string(kHeaderB) + "01,c,001001,Later,Numeric,1,2,3,x\n");
  tree_.write("BUFRCREX_TableB_en_02.CSV",
              std::string(kHeaderB) + "02,c,002001,Ignored,m,0,0,1,x\n");
  tree_.write("bufrcrex_TableB_en_03.csv",
              std::string(kHeaderB) + "03,c,003001,Ignored,m,0,0,1,x\n");
  tree_.write("BUFR_TableB_en_04.csv", std::string(kHeaderB) + "04,c,004001,Ignored,m,0,0,1,x\n");
  // Table D rows are grouped by the sequence code in FXY1 within one file, in row order, even when
  // another sequence's row sits between them; 301003 from file 01 is then replaced, not extended,
  // by file 02's group, leaving only 1006.
  tree_.write("BUFR_TableD_en_01.csv", std::string(kHeaderD) +
                                           "01,s,301001,t,,001001,e\n"
                                           "01,s,301002,t,,001003,e\n"
                                           "01,s,301001,t,,001002,e\n"
                                           "01,s,301003,t,,001001,e\n");
  tree_.write("BUFR_TableD_en_02.csv", std::string(kHeaderD) + "02,s,301003,t,,001006,e\n");
  // A file with only a header line contributes nothing and is not rejected for what its header
  // holds.
  tree_.write("BUFR_TableD_en_03.csv", "header only, whatever \xFF it says\n");

  auto tables = from_bufr4_45(tree_.path());
  ASSERT_TRUE(tables.ok()) << display(tables.error());
  EXPECT_EQ(tables->elements.size(), 6u);
  // Element type follows the unit: CCITT IA5 gives string, Flag table gives flags, and code table
  // in either case or with a trailing space, or any other unit such as Numeric or m, gives long;
  // CSV elements carry no abbreviation.
  const struct {
    std::uint32_t code;
    const char* type;
    const char* name;
  } types[] = {
      {1001, "long", "Later"}, {1002, "string", "Text"}, {1003, "flags", "Flags"},
      {1004, "long", "Lower"}, {1005, "long", "Spaced"}, {1006, "long", "Name, with comma"},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.code);
    const ElementDefinition* element = find_element(tables.value(), t.code);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->element_type, t.type);
    EXPECT_EQ(element->name, t.name);
    EXPECT_EQ(element->abbreviation, "");
  }
  // Scale and reference may be negative, and a quoted name keeps its comma.
  const ElementDefinition* scaled = find_element(tables.value(), 1006);
  EXPECT_EQ(scaled->scale, -2);
  EXPECT_EQ(scaled->reference, -5);
  EXPECT_EQ(scaled->width, 12);
  EXPECT_EQ(find_sequence(tables.value(), 301001)->members,
            (std::vector<std::uint32_t>{1001, 1002}));
  EXPECT_EQ(find_sequence(tables.value(), 301003)->members, (std::vector<std::uint32_t>{1006}));
  // The CSV source yields no code tables.
  EXPECT_TRUE(tables->code_tables.empty());
}

// An empty directory is not an error and gives empty tables; each case below uses a fresh TempTree
// so its bad file is the only file present.
TEST_F(WmoCsv, Failures) {
  auto empty = from_bufr4_45(tree_.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->elements.empty() && empty->sequences.empty());

  const struct {
    const char* name;
    const char* file;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty member", "BUFR_TableD_en_01.csv", std::string(kHeaderD) + "01,s,301001,t,,,e\n",
       "csv/table parse error: bad descriptor code \"\": cannot parse integer from empty string"},
      {"one field short", "BUFR_TableD_en_01.csv",
       std::string(kHeaderD) + "01,s,301001,t,,001001\n",
       "csv/table parse error: record on line 2 has 6 fields where the first record has 7"},
      {"bad width", "BUFRCREX_TableB_en_00.csv",
       std::string(kHeaderB) + "00,c,001001,N,U,0,0,7.5,x\n",
       "csv/table parse error: bad u16 \"7.5\": invalid digit found in string"},
      {"record not UTF-8", "BUFRCREX_TableB_en_00.csv",
       std::string(kHeaderB) + "00,c,001001,\xC0,U,0,0,7,x\n",
       "csv/table parse error: record on line 2 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    tree.write(c.file, c.text);
    auto tables = from_bufr4_45(tree.path());
    ASSERT_FALSE(tables.ok());
    EXPECT_EQ(display(tables.error()), c.error);
  }
  // The error names the missing directory itself.
  auto missing = from_bufr4_45(tree_.path("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(display(missing.error()), "table file or directory not found: " + tree_.path("absent"));
  // A matching entry that is not a file fails as the reader cannot open it.
  tree_.mkdir("BUFRCREX_TableB_en_09.csv");
  auto directory = from_bufr4_45(tree_.path());
  ASSERT_FALSE(directory.ok());
  // The operating system's message is passed through in the error text.
  EXPECT_EQ(display(directory.error()), "csv/table parse error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace quorvel

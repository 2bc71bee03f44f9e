/*
 * Tests CsvReader, which hands out records one at a time from in-memory text or an opened file
 * under CsvOptions: delimiter, whether a header line is skipped, and an optional comment
 * character. read_all drives next() until it returns an empty record, which marks the end, or an
 * error, whose display text it returns. The tables cover line endings, blank and comment lines,
 * quoting, a byte-order mark, headers and fault messages with their line numbers. Further tests
 * check open failures, that a large file read in slices matches the same text read from memory,
 * and the per-record size bound.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/bufr_error.hpp"
#include "tables/csv_reader.hpp"
#include "temp_tree.hpp"

namespace quorvel {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Reads every record, or the display text of the first failure.
std::string read_all(CsvReader& reader, Records& records) {
  // A record that has fields is never empty, even "||" yields three, so an empty record can mark
  // the end.
  while (true) {
    auto record = reader.next();
    if (!record) return display(record.error());
    if (record.value()->empty()) return "";
    records.emplace_back(record.value()->begin(), record.value()->end());
  }
}

// kPipes skips no header and treats '#' at the start of a line as a comment.
const CsvOptions kPipes{.delimiter = '|', .has_header = false, .comment = '#'};
// kWithHeader skips the first record and has no comment character, so "#a" is plain text.
const CsvOptions kWithHeader{.delimiter = ',', .has_header = true, .comment = std::nullopt};

TEST(CsvReader, ReadsRecordsUnderEachSetting) {
  const struct {
    const char* name;
    CsvOptions options;
    std::string text;
    Records records;
  } cases[] = {
      {"record ends LF, CR and CR LF",
       kPipes,
       "a|b\nc|d\re|f\r\ng|h",
       {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}}},
      {"empty lines skipped", kPipes, "\n\na|b\r\n\r\n\rc|d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"byte-order mark skipped",
       kPipes,
       "\xEF\xBB\xBF"
       "a|b\n",
       {{"a", "b"}}},
      {"comment only at line start", kPipes, "#x|y|z\n #|y\na|#\n", {{" #", "y"}, {"a", "#"}}},
      {"no comment character", kWithHeader, "h1,h2\n#a,b\n", {{"#a", "b"}}},
      {"quoted delimiters, line ends and doubled quotes",
       kPipes,
       "\"a|b\"|\"x\"\"y\"\n\"line\nbreak\"|\"\"\n",
       {{"a|b", "x\"y"}, {"line\nbreak", ""}}},
      {"quote inside an unquoted field is text", kPipes, "a\"b|c\n", {{"a\"b", "c"}}},
      {"text after a closing quote is kept", kPipes, "\"ab\"cd|e\n", {{"abcd", "e"}}},
      {"fields keep their spaces", kPipes, " a | b \n", {{" a ", " b "}}},
      {"empty fields", kPipes, "||\n", {{"", "", ""}}},
      {"header skipped", kWithHeader, "h1,h2\n1,2\n", {{"1", "2"}}},
      {"header alone", kWithHeader, "h1,h2\n", {}},
      {"header bytes not examined", kWithHeader, "h\xFF,h2\n1,2\n", {{"1", "2"}}},
      {"nothing at all", kPipes, "", {}},
      {"a line of spaces is a record", kPipes, "   \n", {{"   "}}},
  };
  // Each case reads from memory; an empty return from read_all means the end was reached without
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = CsvReader::from_text(c.text, c.options);
    Records records;
    EXPECT_EQ(read_all(reader, records), "");
    EXPECT_EQ(records, c.records);
  }
}

TEST(CsvReader, ReportsFaultsWithTheirLine) {
  const struct {
    const char* name;
    CsvOptions options;
    std::string text;
    std::string error;
  } cases[] = {
      {"too few fields", kPipes, "a|b|c\n\n#note\nd|e\n",
       "csv/table parse error: record on line 4 has 2 fields where the first record has 3"},
      {"more fields than the header", kWithHeader, "h1,h2\n1,2,3\n",
       "csv/table parse error: record on line 2 has 3 fields where the first record has 2"},
      {"line count inside quoted fields", kPipes, "\"a\nb\"|c\nd\n",
       "csv/table parse error: record on line 3 has 1 fields where the first record has 2"},
      {"invalid UTF-8", kPipes, "a|b\nc|\xC3\x28\n",
       "csv/table parse error: record on line 2 is not valid UTF-8"},
      {"quote never closed", kPipes, "a|b\n\"c|d\n",
       "csv/table parse error: record on line 2 has a quoted field that is never closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = CsvReader::from_text(c.text, c.options);
    Records records;
    // Records read before the fault land in records but are not checked here.
    EXPECT_EQ(read_all(reader, records), c.error);
  }
}

TEST(CsvReader, OpenFailuresNameAMissingFileOrCarryTheSystemText) {
  testing::TempTree tree;
  // A missing path fails at open time with the not-found error naming the path.
  auto missing = CsvReader::open(tree.path("absent.table"), kPipes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(display(missing.error()),
            "table file or directory not found: " + tree.path("absent.table"));
  // Opening a directory fails with the system's own message carried as a parse error.
  auto directory = CsvReader::open(tree.path(), kPipes);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(display(directory.error()), "csv/table parse error: Is a directory (os error 21)");
}

// Records that straddle the reader's read slices, quoted line ends and CR LF pairs split
// across two reads included, come out as from memory.
TEST(CsvReader, StreamsLargeFilesLikeText) {
  // Starts with a byte-order mark; each loop pass adds one record over two physical lines, its
  // quoted middle field holding a CR LF and doubled quotes, ended by CR LF.
  std::string text = "\xEF\xBB\xBF";
  for (int i = 0; i < 40000; ++i) {
    text += std::to_string(i) + "|\"quoted\r\n" + std::to_string(i) + " \"\"x\"\"\"|tail\r\n";
  }
  testing::TempTree tree;
  auto from_file = CsvReader::open(tree.write("big.table", text), kPipes);
  ASSERT_TRUE(from_file.ok());
  auto from_text = CsvReader::from_text(text, kPipes);
  Records streamed;
  Records in_memory;
  ASSERT_EQ(read_all(from_file.value(), streamed), "");
  ASSERT_EQ(read_all(from_text, in_memory), "");
  // 40000 records over 80000 lines, large enough to span several read slices.
  ASSERT_EQ(streamed.size(), 40000u);
  EXPECT_EQ(streamed, in_memory);
  // "\"\"x\"\"" inside the quotes becomes "x" in quotes, and the quoted CR LF is kept as data.
  EXPECT_EQ(streamed[39999], (std::vector<std::string>{"39999", "quoted\r\n39999 \"x\"", "tail"}));

  // A fault far into the file names its line.
  text += "short\n";
  auto faulty = CsvReader::open(tree.write("faulty.table", text), kPipes);
  ASSERT_TRUE(faulty.ok());
  Records ignored;
  EXPECT_EQ(
      read_all(faulty.value(), ignored),
      "csv/table parse error: record on line 80001 has 1 fields where the first record has 3");
}

// A source that never ends a line, such as a device standing in for a table file, fails at
// the record bound instead of filling memory.
TEST(CsvReader, RefusesRecordsPastTheBound) {
  testing::TempTree tree;
  const std::string endless = tree.path("element.table");
  // /dev/zero never yields a line end; opening succeeds and the failure only comes while reading.
  std::filesystem::create_symlink("/dev/zero", endless);
  auto reader = CsvReader::open(endless, kPipes);
  ASSERT_TRUE(reader.ok());
  Records records;
  EXPECT_EQ(read_all(reader.value(), records),
            "csv/table parse error: record on line 1 is longer than 16777216 octets");

  // A long record under the bound is read whole.
  const std::string long_field(kMaxRecordOctets - 16, 'x');
  auto long_reader = CsvReader::open(tree.write("long.table", "a|" + long_field + "\nb|c"), kPipes);
  ASSERT_TRUE(long_reader.ok());
  ASSERT_EQ(read_all(long_reader.value(), records), "");
  ASSERT_EQ(records.size(), 2u);
  // The following "b|c" has no line end and is still read as the last record.
  EXPECT_EQ(records[0][1].size(), long_field.size());
}

}  // namespace
}  // namespace quorvel

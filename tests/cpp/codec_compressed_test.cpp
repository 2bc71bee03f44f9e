/*
 * Checks the decoding of compressed section 4 data, where each value is a column of R0, a 6-bit
 * NBINC and one increment per subset. It begins with single numeric, element and text columns read
 * through a ColumnStore, then the text rule, then decode_compressed_values walking whole
 * descriptor lists. Those walks cover replication, associated fields, operators, bitmaps, nesting
 * and work bounds. Bits assembles the section 4 input, ColumnRead materialises one column's values
 * per subset, and walk_tables supplies the element and sequence definitions that the walk tests
 * share.
 */
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "base/bit_reader.hpp"
#include "base/bufr_error.hpp"
#include "codec/columns.hpp"
#include "codec/read.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {
namespace {

// Builds section 4 bit strings field by field, most significant bit first.
class Bits {
 public:
  Bits& put(std::uint64_t value, unsigned width) {
    // Writes the value's bits from the highest position down, starting a zeroed octet whenever the
    // count reaches an octet boundary.
    for (unsigned i = width; i-- > 0;) {
      if (bits_ % 8 == 0) octets_.push_back(0);
      // The i < 64 guard writes zeros for positions at and above 64, where shifting a 64-bit value
      // would be undefined.
      if (i < 64 && ((value >> i) & 1u) != 0)
        octets_.back() = static_cast<std::uint8_t>(octets_.back() | (0x80u >> (bits_ % 8)));
      ++bits_;
    }
    return *this;
  }
  Bits& text(const std::string& octets) {
    // Each character becomes an 8-bit field, so text can start at any bit offset, as it does after
    // a 6-bit NBINC.
    for (const char c : octets) put(static_cast<std::uint8_t>(c), 8);
    return *this;
  }
  // A numeric column: R0, NBINC and one increment per subset.
  Bits& column(std::uint64_t base, unsigned width, unsigned increment_width,
               const std::vector<std::uint64_t>& increments = {}) {
    // R0 takes the element's width and NBINC always takes 6 bits; with NBINC 0 and no increments,
    // every subset repeats R0.
    put(base, width).put(increment_width, 6);
    for (const std::uint64_t increment : increments) put(increment, increment_width);
    return *this;
  }
  const std::vector<std::uint8_t>& octets() const { return octets_; }
  std::uint64_t bit_count() const { return bits_; }

 private:
  std::vector<std::uint8_t> octets_;
  std::uint64_t bits_ = 0;
};

// Missing scale and reference default to 0, and the character flag stays false, so the definition
// reads as a plain number.
ElementDefinition numeric(std::uint32_t code, std::uint16_t width, std::int32_t scale = 0,
                          std::int64_t reference = 0) {
  return {.code = code,
          .name = "ELEMENT " + std::to_string(code),
          .unit = "NUMERIC",
          .scale = scale,
          .reference = reference,
          .width = width};
}

// As insert_element classifies it.
ElementDefinition character(std::uint32_t code, std::uint16_t width) {
  // Sets the character flag directly, as insert_element would when it derives the flag from the
  // CCITT IA5 unit.
  return {.code = code,
          .name = "TEXT " + std::to_string(code),
          .unit = "CCITT IA5",
          .width = width,
          .character = true};
}

// The values of a column, materialised as the walk lays them out.
struct ColumnRead {
  DecodedValues output;
  ColumnStore store;
  std::optional<Column> column;
  std::optional<BufrError> error;
  std::uint64_t position = 0;

  // store writes its values into this object's own output, so the ColumnRead must stay in place
  // while its column is read.
  explicit ColumnRead(std::size_t subsets) {
    store.subsets = subsets;
    store.output = &output;
  }
  // Requires column to be set; it is empty until a successful read assigns it.
  DecodedValue value(std::size_t subset) const { return column_value(store, *column, subset); }
  std::string text(std::size_t subset) const {
    const DecodedValue v = value(subset);
    // Text values point into the output's text pool, so text_of needs the output and not just the
    // value.
    return std::string(text_of(output, v));
  }
};

struct Expected {
  std::uint64_t raw;
  // nullopt means the subset's value is missing.
  std::optional<double> value;
};

// Every numeric column rule in one table: R0 without increments, the missing test on R0 and on
// all-ones increments, class 31 and associated fields that are never missing, the scaling.
TEST(NumericColumn, AppliesReferenceIncrementsScaleAndMissingRules) {
  // A value is (raw + reference) × 10^-scale. In "negative reference", raw 5 gives (5 - 40) / 10 =
  // -3.5; in "negative scale", raw 7 gives 7 × 10 = 70. In "increments wrap", R0 all ones plus 1
  // wraps to raw 0, which gives 0 - 1 = -1.
  const struct {
    const char* name;
    std::uint16_t width;
    std::int64_t reference;
    std::int32_t scale;
    // False for class 31 elements and associated fields, whose all-ones figures are real values.
    bool missing_test;
    std::uint64_t base;
    unsigned increment_width;
    std::vector<std::uint64_t> increments;
    std::vector<Expected> expected;
  } cases[] = {
      // clang-format off
      // name, width, reference, scale, missing test, R0, NBINC, increments, (raw, value)s
      {"no increments", 10, 0, 1, true, 100, 0, {},
       {{100, 10.0}, {100, 10.0}, {100, 10.0}}},
      // A missing value carries the all-ones figure of its width, not R0.
      {"all-ones increment is missing", 10, 0, 0, true, 40, 3, {0, 7, 2},
       {{40, 40.0}, {1023, std::nullopt}, {42, 42.0}}},
      {"class 31 never missing", 10, 0, 0, false, 40, 3, {0, 7, 2},
       {{40, 40.0}, {47, 47.0}, {42, 42.0}}},
      {"all-ones R0 makes every value missing", 10, 0, 0, true, 1023, 2, {0, 1, 3},
       {{1023, std::nullopt}, {1023, std::nullopt}, {1023, std::nullopt}}},
      {"associated field all ones is present", 4, 0, 0, false, 15, 0, {},
       {{15, 15.0}, {15, 15.0}, {15, 15.0}}},
      {"negative reference", 8, -40, 1, true, 0, 4, {0, 5, 14},
       {{0, -4.0}, {5, -3.5}, {14, -2.6}}},
      {"negative scale", 4, 0, -1, true, 7, 0, {},
       {{7, 70.0}, {7, 70.0}, {7, 70.0}}},
      {"width 64 all ones is a value", 64, 0, 0, true, ~std::uint64_t{0}, 0, {},
       {{~std::uint64_t{0}, 18446744073709551615.0}, {~std::uint64_t{0}, 18446744073709551615.0},
        {~std::uint64_t{0}, 18446744073709551615.0}}},
      {"width 64 all-ones increment is missing", 64, 0, 0, true, 5, 2, {0, 3, 1},
       {{5, 5.0}, {~std::uint64_t{0}, std::nullopt}, {6, 6.0}}},
      {"width 0 is always missing", 0, 0, 0, true, 0, 1, {0, 1, 0},
       {{0, std::nullopt}, {0, std::nullopt}, {0, std::nullopt}}},
      {"increments wrap to 64 bits", 64, -1, 0, false, ~std::uint64_t{0}, 1, {1, 0, 1},
       {{0, -1.0}, {~std::uint64_t{0}, 18446744073709551614.0}, {0, -1.0}}},
      // Increments are kept in the narrowest entries that hold NBINC bits: each width at the
      // edge of one, with its all-ones increment.
      {"NBINC 8", 20, 0, 0, true, 1000, 8, {254, 255, 0},
       {{1254, 1254.0}, {1048575, std::nullopt}, {1000, 1000.0}}},
      {"NBINC 9", 20, 0, 0, true, 1000, 9, {256, 511, 510},
       {{1256, 1256.0}, {1048575, std::nullopt}, {1510, 1510.0}}},
      {"NBINC 16", 20, 0, 0, true, 1000, 16, {65534, 65535, 256},
       {{66534, 66534.0}, {1048575, std::nullopt}, {1256, 1256.0}}},
      {"NBINC 17", 40, 0, 0, true, 0, 17, {131070, 131071, 65536},
       {{131070, 131070.0}, {1099511627775, std::nullopt}, {65536, 65536.0}}},
      {"NBINC 32", 40, 0, 0, true, 0, 32, {4294967294, 4294967295, 65536},
       {{4294967294, 4294967294.0}, {1099511627775, std::nullopt}, {65536, 65536.0}}},
      {"NBINC 33", 40, 0, 0, true, 0, 33, {8589934590, 8589934591, 4294967296},
       {{8589934590, 8589934590.0}, {1099511627775, std::nullopt}, {4294967296, 4294967296.0}}},
      // clang-format on
  };
  // The column keeps this pointer rather than a copy of the name, which is why the name must
  // outlive the values.
  const std::string name = "N";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bits bits;
    // The trailing 3-bit marker lets the test check that the reader stops exactly at the column's
    // end.
    bits.column(c.base, c.width, c.increment_width, c.increments).put(0x5, 3);
    BitReader reader(bits.octets());
    ColumnRead read(3);
    auto column = read_compressed_numeric_column(1, &name, c.width, c.reference, c.scale,
                                                 c.missing_test, read.store, reader);
    ASSERT_TRUE(column.ok()) << display(column.error());
    read.column = column.value();
    // Exactly the column's bits are consumed, no increments when NBINC is 0.
    EXPECT_EQ(reader.position(), bits.bit_count() - 3);
    for (std::size_t s = 0; s < 3; ++s) {
      const DecodedValue v = read.value(s);
      EXPECT_EQ(v.descriptor, 1u);
      EXPECT_EQ(v.name, &name);
      // Numeric columns carry a raw figure but neither text nor a code-table meaning.
      EXPECT_TRUE(v.has_raw());
      EXPECT_FALSE(v.has_text() || v.has_meaning());
      EXPECT_EQ(v.raw, c.expected[s].raw) << "subset " << s;
      EXPECT_EQ(v.has_value(), c.expected[s].value.has_value()) << "subset " << s;
      if (v.has_value() && c.expected[s].value) {
        EXPECT_EQ(v.raw_value, *c.expected[s].value) << "subset " << s;
      }
    }
  }
}

TEST(NumericColumn, ReportsWhereSectionFourEnds) {
  const std::string name = "N";
  const struct {
    const char* name;
    Bits bits;
    std::uint16_t width;
    const char* text;
  } cases[] = {
      // R0 read, then 4 bits left for the 6-bit NBINC: the position is before the read and the
      // count is the whole of section 4.
      {"inside NBINC", Bits().put(0xABC, 12), 12,
       "not enough bits while reading section 4 at bit 12 for width 6 (16 bits available)"},
      {"inside R0", Bits().put(0, 4), 10,
       "not enough bits while reading section 4 at bit 0 for width 10 (8 bits available)"},
      {"inside an increment", Bits().column(1, 8, 5, {1, 2}), 8,
       "not enough bits while reading section 4 at bit 24 for width 5 (24 bits available)"},
      {"width above 64", Bits().put(0, 32), 65, "cannot read 65 bits into u64"},
  };
  // Worked positions: "inside an increment" has 8 + 6 + 5 + 5 = 24 bits, so the third subset's
  // increment at bit 24 finds nothing. "width above 64" is refused before any bit is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitReader reader(c.bits.octets());
    ColumnRead read(3);
    auto column = read_compressed_numeric_column(1, &name, c.width, 0, 0, true, read.store, reader);
    ASSERT_FALSE(column.ok());
    EXPECT_EQ(column.error().kind, ErrorKind::Parse);
    EXPECT_EQ(column.error().text, c.text);
  }
}

TEST(ElementColumn, LooksUpMeaningsWithEachValuesRaw) {
  TableSet tables;
  insert_element(tables, numeric(20003, 4));
  // Entries need not be given in key order; 15 is listed to show that a missing value never takes
  // the all-ones figure's meaning.
  insert_code_table(tables, 20003, {{3, "three"}, {15, "missing figure"}, {5, "five"}});
  const ElementDefinition& definition = tables.elements.at(20003);
  // A default state has no operators in force, so the table's width, scale and reference apply
  // unchanged.
  ValueCodingState state;
  // R0 3, increments 0, 15 (missing: the all-ones raw 15, with neither R0's meaning "three"
  // nor the table's entry for 15), 2 (raw 5), 1 (raw 4, no meaning).
  Bits bits;
  bits.column(3, 4, 4, {0, 15, 2, 1});
  BitReader reader(bits.octets());
  ColumnRead read(4);
  // plain_read builds the read parameters from the definition alone, with no operator adjustments
  // folded in.
  auto column =
      read_compressed_element_column(plain_read(definition), tables, state, read.store, reader);
  ASSERT_TRUE(column.ok()) << display(column.error());
  read.column = column.value();
  const struct {
    std::uint64_t raw;
    bool present;
    const char* meaning;
  } expected[] = {{3, true, "three"}, {15, false, nullptr}, {5, true, "five"}, {4, true, nullptr}};
  for (std::size_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    const DecodedValue v = read.value(s);
    EXPECT_EQ(v.raw, expected[s].raw);
    EXPECT_EQ(v.has_value(), expected[s].present);
    // The name points into the table's definition, so values remain valid only while the TableSet
    // lives.
    EXPECT_EQ(v.name, &definition.name);
    ASSERT_EQ(v.has_meaning(), expected[s].meaning != nullptr);
    if (v.has_meaning()) {
      EXPECT_EQ(*v.meaning, expected[s].meaning);
    }
  }

  // Nor does a wholly missing column take the all-ones figure's entry.
  Bits missing;
  // R0 15 is all ones in 4 bits and NBINC is 0, so every subset is missing.
  missing.column(15, 4, 0);
  BitReader missing_reader(missing.octets());
  ColumnRead all_missing(2);
  auto missing_column = read_compressed_element_column(plain_read(definition), tables, state,
                                                       all_missing.store, missing_reader);
  ASSERT_TRUE(missing_column.ok());
  all_missing.column = missing_column.value();
  EXPECT_FALSE(all_missing.value(1).has_value());
  EXPECT_EQ(all_missing.value(1).raw, 15u);
  EXPECT_FALSE(all_missing.value(1).has_meaning());
}

// The operators in force change numeric columns only; 208YYY changes character columns only.
TEST(ElementColumn, AppliesTheOperatorsInForce) {
  TableSet tables;
  const ElementDefinition element = numeric(12101, 7, 0, -40);
  const ElementDefinition text = character(1015, 16);
  // Worked case for 207001: width 7 + 4 = 11 bits, scale 0 + 1 and reference -40 × 10 = -400, so
  // R0 5 gives (5 - 400) / 10 = -39.5. 206016 reads 16 bits yet keeps the table's scale and
  // reference, so the value stays 5 - 40 = -35.
  const struct {
    const char* name;
    ValueCodingState state;
    std::uint16_t read_width;
    double value;  // of R0 = 5
  } cases[] = {
      {"table width", {}, 7, -35.0},
      {"201129 adds a bit", {.width_change = 1}, 8, -35.0},
      {"207001", {.width_change = 4, .scale_change = 1, .reference_multiplier = 10}, 11, -39.5},
      {"206016 replaces the width", {.width_change = 1, .local_width = 16}, 16, -35.0},
      {"208 leaves numbers alone", {.text_width = 80}, 7, -35.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueCodingState state = c.state;
    Bits bits;
    // R0 5 at the expected width, NBINC 0 and one trailing bit; the position check shows that only
    // width + 6 bits were consumed.
    bits.column(5, c.read_width, 0).put(1, 1);
    BitReader reader(bits.octets());
    ColumnRead read(1);
    auto column =
        read_compressed_element_column(plain_read(element), tables, state, read.store, reader);
    ASSERT_TRUE(column.ok()) << display(column.error());
    read.column = column.value();
    EXPECT_EQ(reader.position(), c.read_width + 6u);
    EXPECT_DOUBLE_EQ(read.value(0).raw_value, c.value);

    // The same state for a character column: only 208YYY's width counts.
    Bits text_bits;
    // Without 208YYY the text column reads its table width of 16 bits, two octets.
    const std::uint16_t text_width = c.state.text_width ? *c.state.text_width : 16;
    text_bits.put(0x41, 8).put(0, text_width - 8u).put(0, 6);
    BitReader text_reader(text_bits.octets());
    ColumnRead text_read(1);
    auto text_column = read_compressed_element_column(plain_read(text), tables, state,
                                                      text_read.store, text_reader);
    ASSERT_TRUE(text_column.ok()) << display(text_column.error());
    text_read.column = text_column.value();
    EXPECT_EQ(text_reader.position(), text_width + 6u);
    // The zero octets after 'A' survive decoding as NUL characters; only trailing blanks are
    // trimmed.
    EXPECT_EQ(text_read.text(0), std::string("A") + std::string(text_width / 8u - 1u, '\0'));
  }
}

// A text value's raw_value encodes its place as (text_column_count × subsets + 1 + subset) × 1000
// + octets per text. The first column, with count 0 and 4 octets, gives 1004, 2004 and 3004. The
// second, with count 1 and 1 octet, gives 4001 for subset 0 and 6001 for subset 2.
TEST(TextColumn, NumbersTextsPerColumnAndSubset) {
  TableSet tables;
  const ElementDefinition wide = character(1015, 32);
  const ElementDefinition narrow = character(1019, 8);
  ValueCodingState state;
  Bits bits;
  // The 4-octet texts "ONE " and "TWO " lose their trailing blanks, while "THRE" fills its width
  // exactly.
  bits.text("ABCD").put(4, 6).text("ONE TWO THRE");  // first column, NBINC 4
  bits.text("Z").put(0, 6);                          // second column, NBINC 0
  BitReader reader(bits.octets());
  ColumnRead first(3);
  auto column =
      read_compressed_element_column(plain_read(wide), tables, state, first.store, reader);
  ASSERT_TRUE(column.ok()) << display(column.error());
  first.column = column.value();
  const char* texts[] = {"ONE", "TWO", "THRE"};
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const DecodedValue v = first.value(s);
    EXPECT_EQ(v.raw_value, 1004.0 + 1000.0 * static_cast<double>(s));
    // Text values carry neither a raw figure nor a meaning, only the text and its encoded
    // raw_value.
    EXPECT_FALSE(v.has_raw() || v.has_meaning());
    EXPECT_EQ(first.text(s), texts[s]);
  }
  // Each text column read advances the count by one, which shifts the raw_value numbering of the
  // next column.
  EXPECT_EQ(state.text_column_count, 1u);

  ColumnRead second(3);
  second.output.text_pool = "keep";  // texts append to whatever pool the walk holds
  auto repeated =
      read_compressed_element_column(plain_read(narrow), tables, state, second.store, reader);
  ASSERT_TRUE(repeated.ok());
  second.column = repeated.value();
  EXPECT_EQ(second.value(0).raw_value, 4001.0);
  EXPECT_EQ(second.value(2).raw_value, 6001.0);
  // NBINC 0 repeats R0's text, stored once and shared by every subset.
  EXPECT_EQ(second.output.text_pool, "keepZ");
  for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(second.text(s), "Z");
  EXPECT_EQ(reader.position(), bits.bit_count());
}

TEST(TextColumn, ReadsIncrementWidthOctetsAndAbsentTexts) {
  TableSet tables;
  const ElementDefinition element = character(1015, 32);
  const struct {
    const char* name;
    std::size_t subsets;
    Bits bits;
    std::vector<std::optional<std::string>> texts;
  } cases[] = {
      // NBINC 3 against a 32-bit width: 3 octets per subset, yet the number still uses 4.
      {"narrow increments",
       2,
       Bits().text("WXYZ").put(3, 6).text("ab ").text("\xff\xff\xff"),
       {"ab", std::nullopt}},
      {"all-ones R0 repeated",
       2,
       Bits().text("\xff\xff\xff\xff").put(0, 6),
       {std::nullopt, std::nullopt}},
      {"high octets and trailing blanks",
       1,
       Bits()
           .text("\xff\xff"
                 "A\t")
           .put(0, 6),
       {"??A"}},
      {"no subsets", 0, Bits().text("ABCD").put(0, 6), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting the count at 2 means subset 0 of a two-subset column gets (2 × 2 + 1 + 0) × 1000 +
    // 4 = 5004.
    ValueCodingState state{.text_column_count = 2};
    BitReader reader(c.bits.octets());
    ColumnRead read(c.subsets);
    auto column =
        read_compressed_element_column(plain_read(element), tables, state, read.store, reader);
    ASSERT_TRUE(column.ok()) << display(column.error());
    read.column = column.value();
    EXPECT_EQ(reader.position(), c.bits.bit_count());
    EXPECT_EQ(state.text_column_count, 3u);  // advanced even for a column without values
    for (std::size_t s = 0; s < c.subsets; ++s) {
      const DecodedValue v = read.value(s);
      // The octet count stays 4, the table width, even where NBINC 3 makes each text three octets
      // long.
      EXPECT_EQ(v.raw_value, static_cast<double>(c.subsets * 2 + 1 + s) * 1000.0 + 4.0);
      ASSERT_EQ(v.has_text(), c.texts[s].has_value()) << "subset " << s;
      if (v.has_text()) {
        EXPECT_EQ(read.text(s), *c.texts[s]);
      }
    }
  }
}

TEST(TextColumn, ShortTextFailsWithTheOctetPosition) {
  TableSet tables;
  const ElementDefinition element = character(1015, 16);
  ValueCodingState state;
  // Subset 2's text of two octets has only one.
  Bits bits;
  bits.text("AB").put(2, 6).text("CDE");
  BitReader reader(bits.octets());
  ColumnRead read(2);
  auto column =
      read_compressed_element_column(plain_read(element), tables, state, read.store, reader);
  // Worked: "AB" plus NBINC 2 plus "CDE" is 16 + 6 + 24 = 46 bits in six octets, or 48 bits.
  // Subset 1 reads "CD" up to bit 38, and subset 2's second octet at bit 46 has only 2 bits.
  ASSERT_FALSE(column.ok());
  EXPECT_EQ(column.error().text,
            "not enough bits while reading section 4 at bit 46 for width 8 (48 bits available)");
}

// Empty input and all-0xFF input are absent, meaning missing. Trailing blanks, tabs, carriage
// returns, line feeds, vertical tabs and form feeds are trimmed, while leading blanks and NULs are
// kept. A 0xFF octet inside a present text becomes '?'.
TEST(DecodeIa5Text, FollowsTheTextRule) {
  const struct {
    std::vector<std::uint8_t> octets;
    std::optional<std::string> text;
  } cases[] = {
      {{}, std::nullopt},
      {{0xFF, 0xFF}, std::nullopt},
      {{'A', 'B', ' ', ' '}, "AB"},
      {{' ', 'A'}, " A"},
      {{'A', 0, 0}, std::string("A\0\0", 3)},
      {{0xFF, 0xFF, 'A'}, "??A"},
      {{'A', '\r', '\n', 0x0B, 0x0C, '\t'}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(decode_ia5_text(c.octets), c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// The walk.

constexpr std::uint32_t kA = 1001;        // 7 bits
constexpr std::uint32_t kB = 12101;       // 12 bits, scale 1, reference -100
constexpr std::uint32_t kC = 2001;        // 2 bits
constexpr std::uint32_t kFactor = 31001;  // 8 bits
constexpr std::uint32_t kText = 1015;     // 16 bits of CCITT IA5

// 31031 is a 1-bit element used as bitmap entries and 31021 a 6-bit element. Sequence 300002 lists
// itself so that expanding it can only end at the recursion limit.
TableSet walk_tables() {
  TableSet tables;
  insert_element(tables, numeric(kA, 7));
  insert_element(tables, numeric(kB, 12, 1, -100));
  insert_element(tables, numeric(kC, 2));
  insert_element(tables, numeric(kFactor, 8));
  insert_element(tables, numeric(31031, 1));
  insert_element(tables, numeric(31021, 6));
  insert_element(tables, character(kText, 16));
  insert_sequence(tables, {.code = 300001, .members = {kA, kB}});
  insert_sequence(tables, {.code = 300002, .members = {300002}});
  return tables;
}

// Only the fields the walk reads are set: edition 4, the subset count, the compressed flag and the
// unexpanded descriptors.
BufrMessage compressed_message(std::uint16_t subsets, std::vector<std::uint32_t> descriptors) {
  BufrMessage message;
  message.edition = 4;
  message.number_of_subsets = subsets;
  message.compressed_data = true;
  message.unexpanded_descriptors = std::move(descriptors);
  return message;
}

// (descriptor, raw_value or -1 for missing, text) per value, for compact expectations.
struct Row {
  std::uint32_t descriptor;
  double value;
  // nullptr leaves the text unchecked, which suits numeric rows.
  const char* text = nullptr;
};

void expect_rows(const DecodedValues& values, const std::vector<Row>& rows) {
  ASSERT_EQ(values.values.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const DecodedValue& v = values.values[i];
    EXPECT_EQ(v.descriptor, rows[i].descriptor);
    // Any negative expectation means missing, since no row in these tests expects a negative
    // value.
    if (rows[i].value < 0) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_DOUBLE_EQ(v.raw_value, rows[i].value);
    }
    if (rows[i].text != nullptr) {
      EXPECT_EQ(text_of(values, v), rows[i].text);
    }
  }
}

TEST(CompressedWalk, LaysOutColumnsSubsetBySubset) {
  const TableSet tables = walk_tables();
  // 3 subsets of A and B (through a sequence) and a text: A1 B1 T1 A2 B2 T2 A3 B3 T3.
  Bits bits;
  // A's column is R0 10 with 2-bit increments 0, 1 and 3, giving 10, 11 and missing, since 3 is
  // all ones in 2 bits. B's is R0 100 with NBINC 0, so (100 - 100) / 10 = 0 in every subset.
  bits.column(10, 7, 2, {0, 1, 3});
  bits.column(100, 12, 0);
  // Text R0 "AB" with NBINC 1 gives one-octet texts per subset, whose raw_values are 1002, 2002
  // and 3002 by the column numbering rule.
  bits.text("AB").put(1, 6).text("xyz");
  const auto message = compressed_message(3, {300001, kText});
  auto values = decode_compressed_values(message, tables, bits.octets());
  ASSERT_TRUE(values.ok()) << display(values.error());
  expect_rows(values.value(), {{kA, 10},
                               {kB, 0},
                               {kText, 1002, "x"},
                               {kA, 11},
                               {kB, 0},
                               {kText, 2002, "y"},
                               {kA, -1},
                               {kB, 0},
                               {kText, 3002, "z"}});
  EXPECT_EQ(values->values[2].name, &tables.elements.at(kText).name);
}

TEST(CompressedWalk, ReplicatesByAFactorCommonToAllSubsets) {
  const TableSet tables = walk_tables();
  const struct {
    const char* name;
    std::vector<std::uint32_t> descriptors;
    Bits bits;
    std::vector<Row> rows;
  } cases[] = {
      {"factor 2 in both subsets",
       {101000, kFactor, kC, kA},
       Bits().column(2, 8, 0).column(1, 2, 2, {0, 1}).column(2, 2, 0).column(5, 7, 0),
       {{kFactor, 2}, {kC, 1}, {kC, 2}, {kA, 5}, {kFactor, 2}, {kC, 2}, {kC, 2}, {kA, 5}}},
      {"factor 0",
       {101000, kFactor, kC, kA},
       Bits().column(0, 8, 0).column(5, 7, 0),
       {{kFactor, 0}, {kA, 5}, {kFactor, 0}, {kA, 5}}},
      // Any element can be a factor; one that is missing in every subset replicates nothing.
      {"missing factor",
       {101000, kC, kB, kA},
       Bits().column(3, 2, 0).column(5, 7, 0),
       {{kC, -1}, {kA, 5}, {kC, -1}, {kA, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values =
        decode_compressed_values(compressed_message(2, c.descriptors), tables, c.bits.octets());
    ASSERT_TRUE(values.ok()) << display(values.error());
    expect_rows(values.value(), c.rows);
  }
}

TEST(CompressedWalk, RefusesFactorsThatDifferBetweenSubsets) {
  const TableSet tables = walk_tables();
  const struct {
    const char* name;
    Bits bits;
  } cases[] = {
      {"2 and 3", Bits().column(2, 8, 1, {0, 1})},
      {"3 and 0", Bits().column(0, 8, 8, {3, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = decode_compressed_values(compressed_message(2, {101000, kFactor, kA}), tables,
                                           c.bits.octets());
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(display(values.error()),
              "csv/table parse error: compressed delayed replication with varying factors is not "
              "implemented");
  }
  // A factor outside class 31 that is missing in subset 2 only.
  auto values = decode_compressed_values(compressed_message(2, {101000, kC, kA}), tables,
                                         Bits().column(1, 2, 2, {0, 3}).octets());
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().text,
            "compressed delayed replication with varying factors is not implemented");
}

TEST(CompressedWalk, ReadsAssociatedFieldsAsColumns) {
  const TableSet tables = walk_tables();
  // 204008 then a replication factor (no field), A (field), 0-31-021 (no field), then 204000.
  Bits bits;
  bits.column(1, 8, 0);            // factor 1
  bits.column(255, 8, 1, {0, 1});  // associated field of A: all ones is a value
  bits.column(9, 7, 0);            // A
  bits.column(4, 6, 0);            // 0-31-021
  bits.column(2, 2, 0);            // C after 204000: no field
  // 204008 puts an 8-bit associated field before A but not before the factor or 0-31-021, and
  // 204000 ends it before C. The field shows up as descriptor 999999; R0 255 plus increments 0 and
  // 1 gives 255 and 256.
  const auto message = compressed_message(2, {204008, 101000, kFactor, kA, 31021, 204000, kC});
  auto values = decode_compressed_values(message, tables, bits.octets());
  ASSERT_TRUE(values.ok()) << display(values.error());
  expect_rows(values.value(), {{kFactor, 1},
                               {999999, 255},
                               {kA, 9},
                               {31021, 4},
                               {kC, 2},
                               {kFactor, 1},
                               {999999, 256},
                               {kA, 9},
                               {31021, 4},
                               {kC, 2}});
  EXPECT_EQ(*values->values[1].name, "associatedField");
}

TEST(CompressedWalk, RepeatsOperatorMarkersInEverySubset) {
  const TableSet tables = walk_tables();
  // A with 201129 in force reads 8 bits, then 7 again; 203000 changes nothing.
  auto values =
      decode_compressed_values(compressed_message(2, {222000, 201129, kA, 201000, 203000, kA}),
                               tables, Bits().column(3, 8, 0).column(1, 7, 0).octets());
  ASSERT_TRUE(values.ok()) << display(values.error());
  // 222000 yields a zero value in each subset, while 201129, 201000 and 203000 yield none.
  expect_rows(values.value(), {{222000, 0}, {kA, 3}, {kA, 1}, {222000, 0}, {kA, 3}, {kA, 1}});
  EXPECT_EQ(*values->values[0].name, "operator");
}

TEST(CompressedWalk, TakesTheBitmapFromTheFirstSubset) {
  const TableSet tables = walk_tables();
  // A, B, C; 223000 236000 and three 0-31-031 columns: subset 1 reads 0 1 0, subset 2 1 0 1;
  // then 223255 three times: A's and C's definitions for both subsets, then nothing.
  Bits bits;
  bits.column(1, 7, 0).column(200, 12, 0).column(2, 2, 0);
  bits.column(0, 1, 1, {0, 1}).column(0, 1, 1, {1, 0}).column(0, 1, 1, {0, 1});
  bits.column(4, 7, 2, {0, 1});  // substituted A
  bits.column(0, 2, 0);          // substituted C
  const auto message = compressed_message(
      2, {kA, kB, kC, 223000, 236000, 31031, 31031, 31031, 223255, 223255, 223255});
  auto values = decode_compressed_values(message, tables, bits.octets());
  ASSERT_TRUE(values.ok()) << display(values.error());
  // 223000 and 236000 appear as zero-valued markers. Subset 1's bitmap marks A and C with 0, so
  // the substituted values are A with 4 and 5 and C with 0. Subset 2 repeats A and C even though
  // its own entries would select B. The third 223255 finds no entry left and yields nothing.
  expect_rows(values.value(), {{kA, 1},    {kB, 10},   {kC, 2},    {223000, 0}, {236000, 0},
                               {31031, 0}, {31031, 1}, {31031, 0}, {kA, 4},     {kC, 0},
                               {kA, 1},    {kB, 10},   {kC, 2},    {223000, 0}, {236000, 0},
                               {31031, 1}, {31031, 0}, {31031, 1}, {kA, 5},     {kC, 0}});
}

TEST(CompressedWalk, SelectsDifferenceStatisticsWithAWiderSignedRead) {
  const TableSet tables = walk_tables();
  // 225255 on A (7 bits, reference 0): 8 bits with reference -128.
  Bits bits;
  // The single subset's A column holds 1, the bitmap entry is 0 and the selected statistic is R0
  // 130 in 8 bits.
  bits.column(1, 7, 0).column(0, 1, 0).column(130, 8, 0);
  auto values = decode_compressed_values(compressed_message(1, {kA, 225000, 236000, 31031, 225255}),
                                         tables, bits.octets());
  ASSERT_TRUE(values.ok()) << display(values.error());
  // 130 - 128 = 2 is the difference statistic reported for A.
  expect_rows(values.value(), {{kA, 1}, {225000, 0}, {236000, 0}, {31031, 0}, {kA, 2}});
}

TEST(CompressedWalk, WithoutSubsetsReadsColumnsButReturnsNothing) {
  const TableSet tables = walk_tables();
  const auto message = compressed_message(0, {kA, kText});
  auto values = decode_compressed_values(message, tables,
                                         Bits().column(1, 7, 2).text("AB").put(0, 6).octets());
  ASSERT_TRUE(values.ok()) << display(values.error());
  // With no subsets the A column still takes 7 + 6 = 13 bits and the text R0 16 bits, but no
  // values are kept.
  EXPECT_TRUE(values->values.empty());

  auto short_data = decode_compressed_values(message, tables, Bits().column(1, 7, 2).octets());
  ASSERT_FALSE(short_data.ok());
  // 13 bits fit in two octets, so the text's first octet read at bit 13 has only 3 of 16 bits.
  EXPECT_EQ(short_data.error().text,
            "not enough bits while reading section 4 at bit 13 for width 8 (16 bits available)");
}

TEST(CompressedWalk, FailsOnBadDescriptorLists) {
  const TableSet tables = walk_tables();
  // Sixty-four zero octets are enough data that each case fails on its descriptors rather than on
  // short data.
  const std::vector<std::uint8_t> data(64, 0);
  const struct {
    std::vector<std::uint32_t> descriptors;
    const char* text;
  } cases[] = {
      {{300002}, "csv/table parse error: compressed descriptor decode exceeded recursion depth"},
      {{400000}, "csv/table parse error: invalid descriptor 400000"},
      {{1002}, "descriptor 001002 was not found in Table B"},
      {{101000, 31002, kA}, "descriptor 031002 was not found in Table B"},
      {{301099}, "descriptor 301099 was not found in Table D"},
      {{kA, 101000}, "unsupported replication descriptor 101000"},
      {{100003, kA}, "unsupported replication descriptor 100003"},
      {{103002, kA, kA}, "unsupported replication descriptor 103002"},
      {{101000, kFactor},
       "delayed replication descriptor 101000 is missing its replication factor or replicated "
       "descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto values = decode_compressed_values(compressed_message(2, c.descriptors), tables, data);
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(display(values.error()), c.text);
  }
}

TEST(CompressedWalk, NestsSixtyFourSequencesDeep) {
  TableSet tables = walk_tables();
  // Sequences 310000 to 310063 each name the next and the last names A, so 64 levels decode where
  // the self-referencing 300002 does not.
  for (std::uint32_t level = 0; level < 64; ++level)
    insert_sequence(tables,
                    {.code = 310000 + level, .members = {level == 63 ? kA : 310000 + level + 1}});
  auto values = decode_compressed_values(compressed_message(1, {310000}), tables,
                                         Bits().column(5, 7, 0).octets());
  ASSERT_TRUE(values.ok()) << display(values.error());
  expect_rows(values.value(), {{kA, 5}});
}

// Replications that read no bits must not run unbounded: markers nested in fixed replications,
// and one column of many subsets repeated by a large uniform factor.
TEST(CompressedWalk, BoundsTheWorkOfReplications) {
  TableSet tables = walk_tables();
  // Defines 31002 as a 16-bit element so that it can serve as the factor below.
  insert_element(tables, numeric(31002, 16));
  // Without subsets no value is kept, so only the step bound can stop this.
  auto steps = decode_compressed_values(
      compressed_message(0, {104255, 103255, 102255, 101255, 222000}), tables, {});
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error().kind, ErrorKind::Parse);
  EXPECT_NE(steps.error().text.find("descriptor steps"), std::string::npos) << steps.error().text;

  // 65535 subsets of a marker repeated 65535 times.
  auto values = decode_compressed_values(compressed_message(65535, {101000, 31002, 222000}), tables,
                                         Bits().column(65535, 16, 0).octets());
  ASSERT_FALSE(values.ok());
  EXPECT_NE(values.error().text.find("decoded values"), std::string::npos) << values.error().text;
}

}  // namespace
}  // namespace quorvel

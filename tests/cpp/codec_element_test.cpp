/*
 * Tests the element rules of the codec: float-to-text formatting, exact scaling of raw integers,
 * reading one numeric or character element under the coding-state operators, difference-statistics
 * reads, replication counts and the repr of decoded values. Each test builds its input bits with
 * testing::Bits over the small fixture tables and runs one call. It then checks the resulting
 * repr, the raw value, how many bits the reader consumed and, on failure, that nothing was
 * appended.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "codec/rules.hpp"
#include "codec_fixture.hpp"

namespace quorvel {
namespace {

using testing::Bits;

// The cases show the expected output: the shortest digits that round-trip, with integral values
// keeping ".0". Values up to 9999999999999998 stay positional, while 1e16 and 1e-5 switch to
// exponent form with no "+" or padded exponent. 0.0001 still prints positionally.
TEST(FloatText, ShortestDigitsPositionalOrExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {273.15, "273.15"},
      {0.0001, "0.0001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-40.0, "-40.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "1e-5"},
      {2.5e-7, "2.5e-7"},
      {-1.25e-300, "-1.25e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh string per case, since append_float_text appends rather than replaces.
    std::string out;
    append_float_text(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// The cases fit (v + r) / 10^s, for example (12345 + 0) / 10^2 = 123.45 and (7 + 0) / 10^-1 = 70.
TEST(ScaledValue, FormsTheSumExactlyBeforeOneRounding) {
  EXPECT_EQ(scaled_value(12345, 0, 2), 123.45);
  EXPECT_EQ(scaled_value(7, 0, -1), 70.0);
  EXPECT_EQ(scaled_value(0, -40, 0), -40.0);
  // v + r beyond 64 bits: the exact sum 2^64 - 1 + 2^62 rounds once to 2^64 + 2^62.
  EXPECT_EQ(scaled_value(std::numeric_limits<std::uint64_t>::max(), std::int64_t{1} << 62, 0),
            18446744073709551616.0 + 4611686018427387904.0);
  // 2^64 - 1 plus -2^63 is exactly 2^63 - 1, which rounds once to the double 2^63, the same as the
  // literal.
  EXPECT_EQ(scaled_value(std::numeric_limits<std::uint64_t>::max(),
                         std::numeric_limits<std::int64_t>::min(), 0),
            9223372036854775807.0);
  // A negative scale multiplies by 10^|s|, exactly: dividing by 1e-5 gives 401499999.99999994.
  EXPECT_EQ(scaled_value(4015, 0, -5), 401500000.0);
  // Only the size of the exponent matters here: -3 gives 1000, and 400 overflows to infinity.
  EXPECT_EQ(power_of_ten(-3), 1000.0);
  EXPECT_TRUE(std::isinf(power_of_ten(400)));
}

// read_element on one field, with the operators of `state` in force.
struct ElementCase {
  const char* name;
  // Descriptor number looked up in the fixture tables.
  std::uint32_t code;
  Bits bits;
  const char* repr;
  // When false, the raw field is not compared.
  bool has_raw;
  std::uint64_t raw;
  ValueCodingState state;
};

TEST(ReadElement, NumericAndCharacterRules) {
  const TableSet tables = testing::small_tables();
  // Pulls the width below zero, so nothing is read and the value is missing.
  ValueCodingState wide;
  wide.width_change = -20;
  // Element 1001 reads 7 bits by default (127 in 7 bits is its missing pattern), so this reads 8
  // bits: 254 scaled by one more decimal gives 25.4.
  ValueCodingState widened;
  widened.width_change = 1;
  widened.scale_change = 1;
  widened.text_width = 16;  // no effect on numeric data
  // Character width 12. The final position check shows that width_change and local_width add no
  // bits here.
  ValueCodingState text_override;
  text_override.text_width = 12;
  text_override.width_change = 8;  // no effect on character data
  text_override.local_width = 3;
  ValueCodingState local;
  // Gives 1001 a 64-bit width, where all ones still decodes as a number.
  local.local_width = 64;
  // For 12101, (29315 + r) / 100 = 20.0 implies a reference of -27315. The 0x80-and-above octets
  // (0xFF, 0xE9) become "?" while 0x41 stays "A". In the 12-bit case, 0x414 splits into 0x41 "A"
  // and the 4 bits 0100 padded to 0x40 "@".
  const ElementCase cases[] = {
      {"data present bit 1 is present",
       31031,
       Bits().put(1, 1),
       "DecodedValue(031031, Some(1.0))",
       true,
       1,
       {}},
      {"all ones outside class 31 is missing",
       1001,
       Bits().put(127, 7),
       "DecodedValue(001001, None)",
       true,
       127,
       {}},
      {"a missing code figure has no meaning, whatever the table lists for it",
       2001,
       Bits().put(3, 2),
       "DecodedValue(002001, None)",
       true,
       3,
       {}},
      {"code figure with a meaning",
       2001,
       Bits().put(1, 2),
       "DecodedValue(002001, \"Manned\")",
       true,
       1,
       {}},
      {"scale and negative reference",
       12101,
       Bits().put(29315, 16),
       "DecodedValue(012101, Some(20.0))",
       true,
       29315,
       {}},
      {"negative reference",
       5001,
       Bits().put(0, 8),
       "DecodedValue(005001, Some(-40.0))",
       true,
       0,
       {}},
      {"width change below zero gives a zero-width missing value", 1001, Bits(),
       "DecodedValue(001001, None)", true, 0, wide},
      {"width and scale change", 1001, Bits().put(254, 8), "DecodedValue(001001, Some(25.4))", true,
       254, widened},
      {"64 bits are never missing", 1001, Bits().put(~std::uint64_t{0}, 64),
       "DecodedValue(001001, Some(1.8446744073709552e19))", true, ~std::uint64_t{0}, local},
      {"trailing spaces removed",
       1015,
       Bits().text("AB  "),
       "DecodedValue(001015, \"AB\")",
       false,
       0,
       {}},
      {"leading space kept",
       1015,
       Bits().text(" A\t\n"),
       "DecodedValue(001015, \" A\")",
       false,
       0,
       {}},
      {"NULs kept",
       1015,
       Bits().text(std::string("A\0\0\0", 4)),
       "DecodedValue(001015, \"A\\0\\0\\0\")",
       false,
       0,
       {}},
      {"octets from 0x80 become question marks",
       1015,
       Bits().put(0xFFFF41E9, 32),
       "DecodedValue(001015, \"??A?\")",
       false,
       0,
       {}},
      {"all 0xFF is an absent text",
       1015,
       Bits().put(0xFFFFFFFF, 32),
       "DecodedValue(001015, Some(1004.0))",
       false,
       0,
       {}},
      {"208 width of 12 bits reads two octets", 1015, Bits().put(0x414, 12),
       "DecodedValue(001015, \"A@\")", false, 0, text_override},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies of bits and state, because read_element advances the reader and may change the state.
    Bits bits = c.bits;
    BitReader reader(bits.octets);
    ValueCodingState state = c.state;
    DecodedValues output;
    auto read =
        read_element(plain_read(*find_element(tables, c.code)), tables, reader, state, output);
    ASSERT_TRUE(read.ok()) << read.error().text;
    ASSERT_EQ(output.values.size(), 1u);
    const DecodedValue& value = output.values[0];
    EXPECT_EQ(testing::reprs(output)[0], c.repr);
    EXPECT_EQ(value.has_raw(), c.has_raw);
    if (c.has_raw) {
      EXPECT_EQ(value.raw, c.raw);
    }
    // Every supplied bit must be consumed, no more and no fewer.
    EXPECT_EQ(reader.position(), bits.count);
    EXPECT_EQ(*value.name, find_element(tables, c.code)->name);
  }
}

TEST(ReadElement, NumbersCharacterValuesAndFailsWithoutAppending) {
  TableSet tables = testing::small_tables();
  // Adds a one-octet character element and a numeric element 65 bits wide.
  testing::add_element(tables, 1019, "LONG STATION NAME", "CCITT IA5", 0, 0, 8);
  testing::add_element(tables, 1002, "WIDE", "Numeric", 0, 0, 65);
  Bits bits;
  // 32 bits for 1015, 8 for 1019 and 3 padding bits, stored in six octets.
  bits.text("ABCD").text("E").put(0, 3);
  BitReader reader(bits.octets);
  ValueCodingState state;
  DecodedValues output;
  ASSERT_TRUE(
      read_element(plain_read(*find_element(tables, 1015)), tables, reader, state, output).ok());
  ASSERT_TRUE(
      read_element(plain_read(*find_element(tables, 1019)), tables, reader, state, output).ok());
  // Character values carry a number: 1004.0 for the first value of 4 octets and 2001.0 for the
  // second of 1 octet.
  EXPECT_EQ(output.values[0].raw_value, 1004.0);
  EXPECT_EQ(output.values[1].raw_value, 2001.0);

  // Too few bits left for a character value (8 of 32, in the last octet): nothing appended,
  // the count unchanged, and the failure names the octet that is missing.
  auto failed =
      read_element(plain_read(*find_element(tables, 1015)), tables, reader, state, output);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(display(failed.error()),
            "csv/table parse error: not enough bits while reading section 4 at bit 48 for width 8 "
            "(48 bits available)");
  // The failed read leaves the text count at the two successful reads.
  EXPECT_EQ(state.text_value_count, 2u);
  auto wide = read_element(plain_read(*find_element(tables, 1002)), tables, reader, state, output);
  ASSERT_FALSE(wide.ok());
  // A width over 64 fails before any value is appended.
  EXPECT_EQ(wide.error().text, "cannot read 65 bits into u64");
  EXPECT_EQ(output.values.size(), 2u);
}

TEST(ReadElement, DifferenceStatisticsWidenAndShiftTheReference) {
  TableSet tables = testing::small_tables();
  const ElementRead read = difference_read(*find_element(tables, 4001));
  // One bit wider than the table width, with a reference of -2^12.
  EXPECT_EQ(read.width, 13);
  EXPECT_EQ(read.reference, -4096);
  Bits bits;
  bits.put(4000, 13);
  BitReader reader(bits.octets);
  ValueCodingState state;
  DecodedValues output;
  ASSERT_TRUE(read_element(read, tables, reader, state, output).ok());
  // 4000 + (-4096) = -96.
  EXPECT_EQ(testing::reprs(output)[0], "DecodedValue(004001, Some(-96.0))");
}

TEST(ReplicationCount, TruncatesAndSaturates) {
  // An absent, negative or NaN count reads as zero, fractions truncate (2.9 gives 2) and oversized
  // counts saturate.
  EXPECT_EQ(replication_count(std::nullopt), 0u);
  EXPECT_EQ(replication_count(-3.0), 0u);
  EXPECT_EQ(replication_count(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(replication_count(2.9), 2u);
  EXPECT_EQ(replication_count(1e30), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(DecodedValueRepr, RendersTextMeaningValueOrNone) {
  const std::string meaning = "MANNED";
  DecodedValues values;
  // Shared text storage; a value with kHasText takes its text_length octets from it through
  // text_of.
  values.text_pool = "say \"hi\"";
  const struct {
    DecodedValue value;
    const char* repr;
  } cases[] = {
      {operator_marker(222000), "DecodedValue(222000, Some(0.0))"},
      {associated_field_value(15), "DecodedValue(999999, Some(15.0))"},
      {{.descriptor = 1001, .flags = kHasValue | kHasRaw, .raw_value = 6.0, .raw = 6},
       "DecodedValue(001001, Some(6.0))"},
      {{.descriptor = 12101, .flags = kHasRaw, .raw = 65535}, "DecodedValue(012101, None)"},
      {{.descriptor = 2001,
        .flags = kHasValue | kHasRaw | kHasMeaning,
        .raw_value = 1.0,
        .meaning = &meaning},
       "DecodedValue(002001, \"MANNED\")"},
      {{.descriptor = 1015, .flags = kHasValue | kHasText, .raw_value = 1008.0, .text_length = 8},
       "DecodedValue(001015, \"say \\\"hi\\\"\")"},
      {{.descriptor = 1234567, .flags = kHasValue, .raw_value = 1e-5},
       "DecodedValue(1234567, Some(1e-5))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repr);
    EXPECT_EQ(decoded_value_repr(c.value, text_of(values, c.value)), c.repr);
  }
}

}  // namespace
}  // namespace quorvel

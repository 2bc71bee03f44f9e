/*
 * Round-trip tests for the message codec's writers. Each test builds tables with write_tables,
 * decodes hand-built bits through decode_uncompressed_values, then writes the values back with
 * write_uncompressed, write_compressed or write_compressed_columns and expects the very same
 * octets. numbers_only strips the raw figures so the same writers are checked working from numbers
 * and texts alone. Failure cases compare the exact text of display(error()). The later tests cover
 * layout_template's slot lists, write_rows turning columns of rows into whole messages (read back
 * through parse_message in data_of), and apply_value_changes editing decoded values before a
 * write.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "codec/value_changes.hpp"
#include "codec/write_compressed.hpp"
#include "codec/write_rows.hpp"
#include "codec/write_uncompressed.hpp"
#include "codec_fixture.hpp"

namespace quorvel {
namespace {

using testing::Bits;

// One round-trip case: the name shown by SCOPED_TRACE, the descriptor template, the bits the
// decoder reads and the writer must give back octet for octet, and the subset count the message
// declares.
struct RoundTrip {
  const char* name;
  std::vector<std::uint32_t> descriptors;
  Bits bits;
  // Defaults to a single subset; the multi-subset cases set it as the last initializer.
  std::uint16_t subsets = 1;
};

// The small tables, a sequence and 001099, a 64-bit number.
TableSet write_tables() {
  TableSet tables = testing::small_tables();
  insert_sequence(tables, {.code = 300003, .members = {201129}});
  testing::add_element(tables, 1099, "WIDE NUMBER", "Numeric", 0, 0, 64);
  return tables;
}

// Same as message_of but flagged as compressed; the compressed tests still decode through
// decode_uncompressed_values, handing it this message.
BufrMessage compressed_message(std::vector<std::uint32_t> descriptors, std::uint16_t subsets) {
  BufrMessage message = testing::message_of(std::move(descriptors), subsets);
  message.compressed_data = true;
  return message;
}

// The values with their raw figures taken away: what a caller that built them from numbers and
// texts alone hands over.
DecodedValues numbers_only(DecodedValues values) {
  // Clears only kHasRaw and keeps kHasValue and kHasText, so the writer must rebuild each figure
  // from the scaled number or the text; the cast is needed because ~ promotes the uint8_t to int.
  for (DecodedValue& value : values.values) value.flags &= static_cast<std::uint8_t>(~kHasRaw);
  return values;
}

// Decoding the bits and writing the values back gives the same bits, from the raw figures and
// from the numbers alike, through every operator the decoder follows.
TEST(WriteUncompressed, WritesBackTheOctetsItsValuesWereReadFrom) {
  // Trace of the first case: 300001 expands to 001001 (7 bits) and 004001 (12 bits), then 012101
  // takes 16. Subset 1 reads 9, 2024 and 0xFFFF (missing); subset 2 reads 127 (all ones in 7 bits,
  // missing), 0 and 27315, i.e. 0.0 K over the reference -27315.
  const RoundTrip cases[] = {
      {"subsets, sequences, missing values",
       {300001, 12101},
       Bits().put(9, 7).put(2024, 12).put(0xFFFF, 16).put(127, 7).put(0, 12).put(27315, 16),
       2},
      {"delayed and extended replication, including zero passes",
       {101000, 31001, 1001, 102000, 31002, 4001, 5001, 101000, 31001, 1001},
       Bits().put(2, 8).put(5, 7).put(6, 7).put(1, 16).put(2000, 12).put(3, 8).put(0, 8)},
      {"texts, 205 inserted text and absent texts",
       {1015, 205002, 205001, 1015},
       Bits().text("AB  ").text("XY").put(0xFF, 8).put(0xFFFFFFFF, 32)},
      {"201, 202, 207 and 208",
       {201129, 1001, 201000, 202130, 1001, 202000, 207001, 5001, 207000, 208002, 1015},
       Bits().put(200, 8).put(5, 7).put(500, 12).text("XY")},
      {"206 local widths, for known and unknown elements",
       {206016, 1001, 206012, 1999, 206003, 1999, 1001},
       Bits().put(1000, 16).put(1000, 12).put(7, 3).put(2, 7)},
      {"221 leaves out elements outside classes 1-9 and 31",
       {221004, 12101, 300001, 101000, 31001, 12101, 12101},
       Bits().put(9, 7).put(2024, 12).put(1, 8).put(27315, 16).put(27415, 16)},
      {"associated fields",
       {204008, 31021, 101000, 31001, 1001, 204000, 1001},
       Bits().put(1, 6).put(1, 8).put(255, 8).put(5, 7).put(6, 7)},
      {"203 new reference values: negative, redefined, ended by 203255, cancelled by 203000",
       {203010, 5001, 1001, 203255, 5001, 1001, 203008, 1001, 203255, 1001, 203000, 5001, 1001},
       // -3 for 005001 and 3 for 001001, then -1 for 001001; the second subset defines its
       // own: -511 and 511, then 127 (under which 001001's all-ones figure is still missing).
       Bits()
           .put(0x203, 10)
           .put(3, 10)
           .put(41, 8)
           .put(4, 7)
           .put(0x81, 8)
           .put(4, 7)
           .put(41, 8)
           .put(4, 7)
           .put(0x3FF, 10)
           .put(0x1FF, 10)
           .put(0, 8)
           .put(0, 7)
           .put(0x7F, 8)
           .put(0x7F, 7)
           .put(0, 8)
           .put(0, 7),
       2},
      {"bitmaps with 223255 and 225255 selecting earlier elements",
       {1001, 4001, 5001, 225000, 236000, 101003, 31031, 225255, 225255, 225255, 237000, 223255},
       Bits()
           .put(1, 7)
           .put(2, 12)
           .put(43, 8)
           .put(0, 1)
           .put(1, 1)
           .put(0, 1)
           .put(11, 8)
           .put(300, 9)
           .put(9, 7)},
  };
  // Built once and shared read-only by every case.
  const TableSet tables = write_tables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BufrMessage message = testing::message_of(c.descriptors, c.subsets);
    // The decode records both the scaled number and the raw figure of each value, so the first
    // write can reuse the figures as read.
    auto decoded = decode_uncompressed_values(message, tables, c.bits.octets);
    ASSERT_TRUE(decoded.ok()) << display(decoded.error());
    auto written = write_uncompressed(message, tables, decoded.value());
    ASSERT_TRUE(written.ok()) << display(written.error());
    // Writing from the raw figures must reproduce the input exactly, padding bits included.
    EXPECT_EQ(written.value(), c.bits.octets);
    // The second write sees only numbers and texts; it must find the same figures through the
    // references, scales and operators, which proves the scaling round-trips for every case.
    auto from_numbers = write_uncompressed(message, tables, numbers_only(decoded.value()));
    ASSERT_TRUE(from_numbers.ok()) << display(from_numbers.error());
    EXPECT_EQ(from_numbers.value(), c.bits.octets);
  }
}

// A new reference value written from its number takes the sign bit for negatives only: a
// negative zero (sign bit alone) comes back from its raw figure, and as a plain 0 from its
// number. The elements after it are written over the reference the value gives, so a changed
// reference or element value keeps them right.
TEST(WriteUncompressed, WritesNewReferenceValuesFromFiguresOrNumbers) {
  const TableSet tables = write_tables();
  // 203008 gives 005001 an 8-bit new reference whose first bit is the sign; 203255 ends the
  // definitions, so the second 005001 is read as an element over that reference.
  const BufrMessage message = testing::message_of({203008, 5001, 203255, 5001});
  // 0x80 is the sign bit with a magnitude of 0, and 41 is the element's figure over a reference of
  // -0.
  const Bits negative_zero = Bits().put(0x80, 8).put(41, 8);
  auto decoded = decode_uncompressed_values(message, tables, negative_zero.octets);
  ASSERT_TRUE(decoded.ok()) << display(decoded.error());
  EXPECT_EQ(testing::reprs(decoded.value()),
            (std::vector<std::string>{"DecodedValue(203008, Some(0.0))",
                                      "DecodedValue(005001, Some(41.0))"}));
  // From the raw figure the sign bit survives, so the octets match.
  EXPECT_EQ(write_uncompressed(message, tables, decoded.value()).value(), negative_zero.octets);
  // From the number 0.0 the sign bit is dropped and the reference is written as plain 0, while the
  // element's figure stays 41.
  EXPECT_EQ(write_uncompressed(message, tables, numbers_only(decoded.value())).value(),
            Bits().put(0, 8).put(41, 8).octets);

  // The reference becomes -100 and the element 0: 0 - (-100) = 100 in its 8 bits.
  DecodedValues changed = decoded.value();
  // Index 0 is the 203008 reference value and index 1 the element that follows it.
  const ValueChange changes[] = {
      {.index = 0, .kind = ValueChange::Kind::Number, .number = -100},
      {.index = 1, .kind = ValueChange::Kind::Number, .number = 0},
  };
  // Only the numbers change here; the writer must then encode the element over the changed
  // reference instead of the decoded one.
  ASSERT_TRUE(apply_value_changes(changed, changes).ok());
  auto written = write_uncompressed(message, tables, changed);
  ASSERT_TRUE(written.ok()) << display(written.error());
  // 0x80 | 100 is the sign bit with magnitude 100, i.e. -100; the element's figure is 0 - (-100) =
  // 100.
  EXPECT_EQ(written.value(), Bits().put(0x80 | 100, 8).put(100, 8).octets);
  // Decoding the written octets gives the changed numbers back, so the write and the read agree on
  // the new reference.
  auto again = decode_uncompressed_values(message, tables, written.value());
  ASSERT_TRUE(again.ok()) << display(again.error());
  EXPECT_EQ(testing::reprs(again.value()),
            (std::vector<std::string>{"DecodedValue(203008, Some(-100.0))",
                                      "DecodedValue(005001, Some(0.0))"}));
}

// Numbers are scaled back exactly: the raw figure decodes to the very number written.
TEST(WriteUncompressed, ScalesNumbersBackExactly) {
  const TableSet tables = write_tables();
  // 202126 precedes 005001 only; the expected bits below show it writing 005001 at scale -2.
  const BufrMessage message = testing::message_of({12101, 202126, 5001});
  DecodedValues values;
  // One subset ending after both values.
  values.subset_ends = {2};
  // Only kHasValue is set, so raw_value is the number the writer scales; 273.15 + 21.37 is a sum
  // with rounding error that the writer must still turn into the whole figure 29452.
  values.values.push_back({.descriptor = 12101, .flags = kHasValue, .raw_value = 273.15 + 21.37});
  values.values.push_back({.descriptor = 5001, .flags = kHasValue, .raw_value = 1200.0});
  auto written = write_uncompressed(message, tables, values);
  ASSERT_TRUE(written.ok()) << display(written.error());
  // 294.52 K is 29452 - (-27315); 1200 at scale -2 is 12 - (-40).
  EXPECT_EQ(written.value(), Bits().put(29452 + 27315, 16).put(52, 8).octets);
}

// Every failure names the subset and 1-based value position with its descriptor, then the value
// and the range the element's width allows.
TEST(WriteUncompressed, NamesTheValueAndTheRangeOfEachFailure) {
  const TableSet tables = write_tables();
  // Builds a value that holds only a number, with no raw figure, so each case goes through scaling
  // and range checks.
  auto value = [](std::uint32_t code, double number) {
    return DecodedValue{.descriptor = code, .flags = kHasValue, .raw_value = number};
  };
  // Trace of the first range: 16 bits keep 65535 for missing, so the largest figure is 65534, and
  // (65534 - 27315) / 100 gives 382.19 as the upper bound.
  const struct {
    const char* name;
    std::vector<std::uint32_t> descriptors;
    std::vector<DecodedValue> values;
    std::string error;
  } cases[] = {
      {"a number above the width",
       {1001, 12101},
       {value(1001, 1), value(12101, 1000)},
       "cannot encode: subset 1, value 2 (012101): 1000.0 is outside -273.15 to 382.19 (16 bits)"},
      {"a number below the reference",
       {5001},
       {value(5001, -41)},
       "cannot encode: subset 1, value 1 (005001): -41.0 is outside -40.0 to 214.0 (8 bits)"},
      {"the all-ones figure is kept for missing",
       {1001},
       {value(1001, 127)},
       "cannot encode: subset 1, value 1 (001001): 127.0 is outside 0.0 to 126.0 (7 bits)"},
      {"a raw figure wider than the element",
       {1001},
       {{.descriptor = 1001, .flags = kHasRaw, .raw = 128}},
       "cannot encode: subset 1, value 1 (001001): raw figure 128 does not fit in 7 bits"},
      {"a value of another descriptor",
       {1001},
       {value(4001, 1)},
       "cannot encode: subset 1, value 1 (001001): found a value of descriptor 004001"},
      {"too few values",
       {1001, 4001},
       {value(1001, 1)},
       "cannot encode: subset 1, value 2 (004001): the subset has no value left for it"},
      {"too many values",
       {1001},
       {value(1001, 1), value(1001, 2)},
       "cannot encode: subset 1: 1 values are left over after its template"},
      {"a 203YYY new reference value past its magnitude bits",
       {203010, 5001},
       {value(203010, -512), value(5001, 1)},
       "cannot encode: subset 1, value 1 (203010): new reference value -512.0 is not a whole "
       "number from -511 to 511 (10 bits, the first the sign)"},
      {"a new reference value that is not whole",
       {203010, 5001},
       {value(203010, 1.5), value(5001, 1)},
       "cannot encode: subset 1, value 1 (203010): new reference value 1.5 is not a whole number "
       "from -511 to 511 (10 bits, the first the sign)"},
      {"a missing new reference value",
       {203010, 5001},
       {{.descriptor = 203010}, value(5001, 1)},
       "cannot encode: subset 1, value 1 (203010): a new reference value cannot be missing"},
      {"an element value where its new reference value belongs",
       {203010, 5001},
       {value(5001, 1)},
       "cannot encode: subset 1, value 1 (203010): found a value of descriptor 005001"},
      // Changed numbers are encoded over the new reference: 8 bits from -3 up to 251.
      {"a number outside the range the new reference value gives",
       {203010, 5001, 203255, 5001},
       {value(203010, -3), value(5001, 252)},
       "cannot encode: subset 1, value 2 (005001): 252.0 is outside -3.0 to 251.0 (8 bits)"},
      {"an unknown element without 206",
       {1999},
       {value(1999, 1)},
       "descriptor 001999 was not found in Table B"},
  };
  // Each case is a single subset holding all of its values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedValues values;
    values.values = c.values;
    // One subset end equal to the value count, so only the template decides what is short or left
    // over.
    values.subset_ends = {static_cast<std::uint32_t>(c.values.size())};
    auto written = write_uncompressed(testing::message_of(c.descriptors), tables, values);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(display(written.error()), c.error);
  }
  // A text longer than its element, and a subset count the message does not declare.
  DecodedValues text;
  // The value points into text_pool: 5 characters at its default offset, one more than 001015's 32
  // bits (4 characters) hold.
  text.text_pool = "ABCDE";
  text.values.push_back({.descriptor = 1015, .flags = kHasValue | kHasText, .text_length = 5});
  text.subset_ends = {1};
  EXPECT_EQ(display(write_uncompressed(testing::message_of({1015}), tables, text).error()),
            "cannot encode: subset 1, value 1 (001015): a text of 5 characters is longer "
            "than the 4 its element holds");
  // The same values under a message declaring 2 subsets fail on the subset count before any value
  // is checked.
  EXPECT_EQ(display(write_uncompressed(testing::message_of({1015}, 2), tables, text).error()),
            "cannot encode: the values hold 1 subsets where the message declares 2");
}

// Compressed data already written with the narrowest increments come back bit for bit, from
// the raw figures and from the numbers alike: every column rule and every operator the
// compressed decoder follows.
TEST(WriteCompressed, WritesTheNarrowestColumns) {
  // Each column is built from the reference figure R0 in the element's width, an increment width
  // and one increment per subset. Trace of "a negative reference": R0 0 over 005001's reference
  // -40 with increments 0, 10 and 50 gives -40, -30 and 10. In "a present figure of all ones",
  // increments of 1 need 2 bits, because in 1 bit a 1 is all ones and would read as missing.
  const RoundTrip cases[] = {
      {"a constant column has no increments",
       {300001},
       Bits().column(5, 7, 0).column(2000, 12, 0),
       3},
      // 3 = 0b11 would read as missing in 2 bits, so 1001's column takes 3.
      {"missing values take the all-ones increment, which present ones leave free",
       {12101, 1001},
       Bits().column(100, 16, 3, {0, 7, 3}).column(1, 7, 3, {0, 3, 1}),
       3},
      {"every subset missing: R0 all ones",
       {12101, 1001},
       Bits().column(0xFFFF, 16, 0).column(127, 7, 0),
       2},
      // An R0 of 64 ones is a value: missing subsets need their all-ones increments.
      {"every subset of a 64-bit element missing: the increments say it",
       {206064, 1999},
       Bits().column(0, 64, 1, {1, 1}),
       2},
      {"class 31 is never missing, so its increments may be all ones",
       {31002},
       Bits().column(10, 16, 2, {0, 3}),
       2},
      {"a negative reference", {5001}, Bits().column(0, 8, 6, {0, 10, 50}), 3},
      // R0 + increment may be all ones and present; R0 itself may not.
      {"a present figure of all ones", {5001}, Bits().column(254, 8, 2, {1, 1}), 2},
      {"identical and absent texts in R0, 205YYY text too",
       {1015, 1015, 205002},
       Bits().text("ABCD").put(0, 6).put(0xFFFFFFFF, 32).put(0, 6).text("XY").put(0, 6),
       2},
      {"different texts: R0 zero, NBINC the element's octets",
       {1015},
       Bits().put(0, 32).put(4, 6).text("AB  ").text("XYZ ").put(0xFFFFFFFF, 32),
       3},
      {"delayed and extended replication with factor columns, including zero passes",
       {101000, 31001, 1001, 101000, 31002, 1001},
       Bits().column(2, 8, 0).column(5, 7, 2, {0, 1}).column(7, 7, 0).column(0, 16, 0),
       2},
      {"associated fields, never missing, before every element outside class 31",
       {204008, 31021, 1001, 204000, 1001},
       Bits().column(1, 6, 0).column(0, 8, 8, {255, 0}).column(5, 7, 0).column(6, 7, 0),
       2},
      {"201, 202, 207 and 208",
       {201129, 1001, 201000, 202130, 1001, 202000, 207001, 5001, 207000, 208002, 1015},
       Bits().column(200, 8, 0).column(5, 7, 0).column(500, 12, 3, {0, 5}).text("XY").put(0, 6),
       2},
      {"206 local widths, for known and unknown elements",
       {206016, 1001, 206012, 1999},
       Bits().column(1000, 16, 0).column(1000, 12, 2, {0, 1}),
       2},
      {"221 leaves out elements outside classes 1-9 and 31",
       {221004, 12101, 300001, 101000, 31001, 12101, 12101},
       Bits()
           .column(9, 7, 0)
           .column(2024, 12, 0)
           .column(1, 8, 0)
           .column(27315, 16, 7, {0, 100})
           .column(27415, 16, 0),
       2},
      {"bitmaps with 223255 and 225255 selecting earlier elements; markers take no bits",
       {1001, 4001, 5001, 225000, 236000, 101003, 31031, 225255, 225255, 225255, 237000, 223255},
       Bits()
           .column(1, 7, 0)
           .column(2, 12, 0)
           .column(43, 8, 0)
           .column(0, 1, 0)
           .column(1, 1, 0)
           .column(0, 1, 0)
           .column(11, 8, 2, {0, 1})
           .column(300, 9, 0)
           .column(9, 7, 2, {0, 1}),
       2},
      {"203 new reference values: one R0 for every subset, until 203000",
       {203010, 5001, 203255, 5001, 203000, 5001},
       Bits().column(0x203, 10, 0).column(41, 8, 2, {0, 1}).column(41, 8, 0),
       2},
      {"no subsets: every column all ones without increments",
       {1001, 1015},
       Bits().column(127, 7, 0).put(0xFFFFFFFF, 32).put(0, 6),
       0},
  };
  // Built once and shared read-only by every case.
  const TableSet tables = write_tables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BufrMessage message = compressed_message(c.descriptors, c.subsets);
    // The message carries the compressed flag, so these bits are read as columns by the same
    // decode call.
    auto decoded = decode_uncompressed_values(message, tables, c.bits.octets);
    ASSERT_TRUE(decoded.ok()) << display(decoded.error());
    auto written = write_compressed(message, tables, decoded.value());
    ASSERT_TRUE(written.ok()) << display(written.error());
    // The writer must pick the same R0 and the same narrowest increment width that the case wrote,
    // for numbers and for texts.
    EXPECT_EQ(written.value(), c.bits.octets);
    auto from_numbers = write_compressed(message, tables, numbers_only(decoded.value()));
    ASSERT_TRUE(from_numbers.ok()) << display(from_numbers.error());
    EXPECT_EQ(from_numbers.value(), c.bits.octets);
    // Straight from the columns of the decode, without laying them out.
    ColumnStore columns;
    DecodedValues records;
    // Reads the same octets into a column store and value records, without laying the values out
    // per subset.
    ASSERT_TRUE(read_compressed_columns(message, tables, c.bits.octets, columns, records).ok());
    // Cases whose column store does not hold the whole message skip the write from columns; the
    // two writes above have already checked them.
    if (!columns_hold_message(columns)) continue;
    // Writes straight from the decoded columns; it must give the same octets as write_compressed.
    auto from_columns = write_compressed_columns(columns, records);
    ASSERT_TRUE(from_columns.ok()) << display(from_columns.error());
    EXPECT_EQ(from_columns.value(), c.bits.octets);
  }
}

// Columns written wider than they need (or texts in increments that all agree) come back
// narrower, and decode to the very same values and texts.
TEST(WriteCompressed, NarrowsWhatTheOriginalWroteWide) {
  // The original writes 001001 as R0 0 with 10-bit increments 5 and 6, a constant 012101 with
  // 16-bit zero increments, and the texts as per-subset increments.
  const TableSet tables = write_tables();
  const BufrMessage message = compressed_message({1001, 12101, 1015}, 2);
  const Bits original = Bits()
                            .column(0, 7, 10, {5, 6})
                            .column(27315, 16, 16, {0, 0})
                            .put(0, 32)
                            .put(4, 6)
                            .text("AB  ")
                            .text("AB\t ");
  // Narrowest trace: R0 5 with increments 0 and 1, which need 2 bits because 1 in 1 bit is all
  // ones (missing); 012101 is constant, so its increment width is 0; the two texts are written
  // once as R0 with a zero increment width.
  const Bits narrowest = Bits().column(5, 7, 2, {0, 1}).column(27315, 16, 0).text("AB  ").put(0, 6);
  auto decoded = decode_uncompressed_values(message, tables, original.octets);
  ASSERT_TRUE(decoded.ok()) << display(decoded.error());
  auto written = write_compressed(message, tables, decoded.value());
  ASSERT_TRUE(written.ok()) << display(written.error());
  EXPECT_EQ(written.value(), narrowest.octets);
  auto again = decode_uncompressed_values(message, tables, written.value());
  ASSERT_TRUE(again.ok()) << display(again.error());
  // The narrower octets decode to the same values and texts as the original, the tab-bearing
  // second text included.
  EXPECT_EQ(testing::reprs(again.value()), testing::reprs(decoded.value()));
}

// Compressed data share one descriptor expansion and one coding state, so these failures also name
// the subset whose value breaks that sharing.
TEST(WriteCompressed, NamesTheSubsetAndValueOfEachFailure) {
  const TableSet tables = write_tables();
  auto value = [](std::uint32_t code, double number) {
    return DecodedValue{.descriptor = code, .flags = kHasValue, .raw_value = number};
  };
  // Builds a value holding only a raw figure, with no number.
  auto raw = [](std::uint32_t code, std::uint64_t figure) {
    return DecodedValue{.descriptor = code, .flags = kHasRaw, .raw = figure};
  };
  const struct {
    const char* name;
    std::vector<std::uint32_t> descriptors;
    std::vector<std::vector<DecodedValue>> subsets;
    std::string error;
  } cases[] = {
      {"a replication factor that differs between subsets",
       {101000, 31001, 1001},
       {{value(31001, 1), value(1001, 5)}, {value(31001, 2), value(1001, 5), value(1001, 6)}},
       "cannot encode: subset 2, value 1 (031001): replication factor 2.0 differs from subset "
       "1's 1.0: compressed data hold one descriptor expansion for all subsets"},
      // Up to the all-ones figure, which compressed data can hold as a present value.
      {"a number out of range in the second subset",
       {12101},
       {{value(12101, 300)}, {value(12101, 1000)}},
       "cannot encode: subset 2, value 1 (012101): 1000.0 is outside -273.15 to 382.2 (16 bits)"},
      {"another descriptor in the second subset",
       {1001},
       {{value(1001, 1)}, {value(4001, 1)}},
       "cannot encode: subset 2, value 1 (001001): found a value of descriptor 004001"},
      {"a subset that runs out",
       {1001, 1001},
       {{value(1001, 1), value(1001, 2)}, {value(1001, 1)}},
       "cannot encode: subset 2, value 2 (001001): the subset has no value left for it"},
      {"a subset with values left over",
       {1001},
       {{value(1001, 1)}, {value(1001, 1), value(1001, 2)}},
       "cannot encode: subset 2: 1 values are left over after its template"},
      {"figures further apart than 63 bits of increment",
       {1099},
       // Present: 64 ones without kHasValue would be a missing value, whose increment says so.
       {{raw(1099, 0)},
        {{.descriptor = 1099, .flags = kHasRaw | kHasValue, .raw = ~std::uint64_t{0}}}},
       "cannot encode: subset 1, value 1 (001099): the subsets' figures 0 to "
       "18446744073709551615 need increments wider than 63 bits"},
      {"a missing value of an element that cannot be missing",
       {31001},
       {{value(31001, 1)}, {{.descriptor = 31001}}},
       "cannot encode: subset 2, value 1 (031001): the element cannot be missing"},
      {"new reference values that differ between subsets",
       {203010, 5001},
       {{value(203010, -3), value(5001, 1)}, {value(203010, 3), value(5001, 1)}},
       "cannot encode: subset 2, value 1 (203010): new reference value 3.0 is not subset 1's "
       "-3.0: compressed data hold one coding state for all subsets"},
  };
  // Subsets are concatenated, and subset_ends holds the running end of each: sizes 2 and 3 give
  // ends 2 and 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedValues values;
    for (const auto& subset : c.subsets) {
      values.values.insert(values.values.end(), subset.begin(), subset.end());
      values.subset_ends.push_back(static_cast<std::uint32_t>(values.values.size()));
    }
    // The message declares exactly as many subsets as the case lists, so only the values' contents
    // can fail.
    const auto subsets = static_cast<std::uint16_t>(c.subsets.size());
    auto written = write_compressed(compressed_message(c.descriptors, subsets), tables, values);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(display(written.error()), c.error);
  }
}

// The value places of templates: fixed replications unrolled, a delayed replication's factor
// and its body once, and what rows of values cannot give refused before anything is written.
TEST(LayoutTemplate, PlacesEveryValueOnce) {
  // Each slot holds its descriptor code and the index of the delayed replication it lies in,
  // counted in template order, with -1 for none; a factor carries its own replication's index, so
  // the nested case gives 0 for the outer factor and 1 for the inner factor and body.
  const TableSet tables = write_tables();
  const struct {
    const char* name;
    std::vector<std::uint32_t> descriptors;
    std::vector<std::uint32_t> codes;  // of the slots, in order
    std::vector<std::int32_t> replications;
    std::string error;
  } cases[] = {
      {"a sequence and a fixed replication",
       {300001, 102002, 1001, 12101},
       {1001, 4001, 1001, 12101, 1001, 12101},
       {-1, -1, -1, -1, -1, -1},
       ""},
      {"a delayed replication",
       {1001, 101000, 31001, 12101, 5001},
       {1001, 31001, 12101, 5001},
       {-1, 0, 0, -1},
       ""},
      {"a 205YYY text", {205003, 1001}, {205003, 1001}, {-1, -1}, ""},
      {"a delayed replication inside another",
       {103000, 31001, 101000, 31001, 1001},
       {31001, 31001, 1001},
       {0, 1, 1},
       ""},
      {"a delayed replication inside two others",
       {105000, 31001, 103000, 31001, 101000, 31001, 1001},
       {},
       {},
       "cannot encode: delayed replication 101000 lies inside two other delayed replications, "
       "which rows of values cannot give"},
      {"an associated field",
       {204001, 1001},
       {},
       {},
       "cannot encode: operator 204001 cannot be written from rows of values"},
      {"a missing element", {1001, 47001}, {}, {}, "descriptor 047001 was not found in Table B"},
  };
  // Cases either expect an error text or the exact slot codes and replication indices.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = layout_template(tables, c.descriptors);
    // A non-empty error marks a template that layout_template must refuse.
    if (!c.error.empty()) {
      ASSERT_FALSE(layout);
      EXPECT_EQ(display(layout.error()), c.error);
      continue;
    }
    ASSERT_TRUE(layout) << display(layout.error());
    std::vector<std::uint32_t> codes;
    std::vector<std::int32_t> replications;
    // Fixed replications are already unrolled in the slots: 102002 in the first case yields 001001
    // and 012101 twice.
    for (const TemplateSlot& slot : layout.value().slots) {
      codes.push_back(slot.code);
      replications.push_back(slot.replication);
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(replications, c.replications);
  }
}

// Section 4 data of the message of `octets` [begin, end).
std::vector<std::uint8_t> data_of(const std::vector<std::uint8_t>& octets, std::size_t begin,
                                  std::size_t end) {
  // Parses only the octets of one message in a concatenated output; on failure the EXPECT records
  // it and an empty result makes the caller's comparison fail too.
  auto parsed = parse_message(std::span(octets).subspan(begin, end - begin));
  EXPECT_TRUE(parsed);
  if (!parsed) return {};
  const BufrMessage& message = parsed.value();
  // section4_data_offset counts from the start of this message, so the message's own begin is
  // added to reach the data in the whole buffer.
  const auto start = octets.begin() + static_cast<std::ptrdiff_t>(begin) +
                     static_cast<std::ptrdiff_t>(message.section4_data_offset);
  return {start, start + static_cast<std::ptrdiff_t>(message.section4_data_length)};
}

// Rows of columns written as messages: one per row here, the replication counted from the list
// column, texts padded, missing values all ones, and the failures named by row and column.
TEST(WriteRows, WritesEachRowAsASubset) {
  // Layout gives slots 001001, 001015, the 031001 factor and 012101, numbered 0 to 3.
  const TableSet tables = write_tables();
  const std::vector<std::uint32_t> descriptors = {1001, 1015, 101000, 31001, 12101};
  auto layout = layout_template(tables, descriptors);
  ASSERT_TRUE(layout);
  // NaN in row 1 is written as the missing figure, 0x7F in 7 bits.
  const double blocks[] = {5, std::nan("")};
  const double kelvins[] = {273.15, 274.15, 300};
  // Row 0 takes items 0 and 1 of kelvins, row 1 takes item 2 (300 K).
  const std::uint64_t row_offsets[] = {0, 2, 3};
  const std::uint8_t row_present[] = {1, 1};
  // Row 0's text is "AB"; row 1 has no text because text_present is 0 there, and is written as all
  // ones.
  const std::uint64_t text_offsets[] = {0, 2, 2};
  const std::uint8_t text_present[] = {1, 0};
  std::vector<ValueColumn> columns(3);
  columns[0] = {.slot = 0, .name = "blockNumber", .numbers = blocks};
  columns[1] = {.slot = 1,
                .name = "stationOrSiteName",
                .is_text = true,
                .text_pool = "AB",
                .text_offsets = text_offsets,
                .text_present = text_present};
  // No column feeds slot 2, so each row's replication factor is counted from this list's length: 2
  // for row 0, 1 for row 1.
  columns[2] = {.slot = 3,
                .name = "airTemperature",
                .numbers = kelvins,
                .is_list = true,
                .row_offsets = row_offsets,
                .row_present = row_present};
  RowsRequest request;
  request.header = testing::message_of(descriptors);
  request.header.edition = 4;
  request.row_count = 2;
  // One row per message gives two messages, with ends holding the end offset of each in the
  // output.
  request.rows_per_message = 1;
  auto written = write_rows(tables, layout.value(), columns, request);
  ASSERT_TRUE(written) << display(written.error());
  ASSERT_EQ(written.value().ends.size(), 2u);
  // Section 4 of the first message: 5, "AB  ", 2 passes of 27315 + 27415 (the figures of
  // 273.15 and 274.15 over the reference -27315).
  Bits first;
  first.put(5, 7).text("AB  ").put(2, 8).put(27315 + 27315, 16).put(27415 + 27315, 16);
  Bits second;
  // Row 1: missing block number, absent text, 1 pass of 300 K, whose figure is 30000 + 27315.
  second.put(0x7F, 7).put(0xFFFFFFFF, 32).put(1, 8).put(30000 + 27315, 16);
  const auto& octets = written.value().octets;
  const std::size_t first_end = written.value().ends[0];
  EXPECT_EQ(data_of(octets, 0, first_end), first.octets);
  EXPECT_EQ(data_of(octets, first_end, written.value().ends[1]), second.octets);

  // 400 K is past the 16 bits of 012101: named by row, column and item, or written missing.
  const double hot[] = {273.15, 400, 300};
  // 400 K is 40000 + 27315 = 67315, past 16 bits' largest present figure of 65534.
  columns[2].numbers = hot;
  auto failed = write_rows(tables, layout.value(), columns, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(failed.error()),
            "cannot encode: row 0, column 'airTemperature' item 1: 400.0 is outside -273.15 to "
            "382.19 (16 bits)");
  // With this flag set, the out-of-range item is written as missing and the write succeeds.
  request.out_of_range_missing = true;
  EXPECT_TRUE(write_rows(tables, layout.value(), columns, request));

  // List lengths that a row's replication cannot reconcile.
  const std::uint64_t uneven[] = {0, 2, 3};
  const double counts[] = {1, 1};
  // A factor column now gives an explicit count of 1 for row 0, while the list column still holds
  // 2 items there.
  columns.push_back({.slot = 2, .name = "delayedDescriptorReplicationFactor", .numbers = counts});
  columns[2].row_offsets = uneven;
  auto mismatch = write_rows(tables, layout.value(), columns, request);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(display(mismatch.error()),
            "cannot encode: row 0, column 'airTemperature': a list of 2 values where column "
            "'delayedDescriptorReplicationFactor' gives a count of 1");
}

// A delayed replication inside another: the outer one's places take a list per row, the inner
// one's a list of groups, one per outer repetition, whose lengths count the inner repetitions
// (the inner factor's column, a list per row, gives them too and must agree).
TEST(WriteRows, WritesNestedReplicationsFromGroups) {
  const TableSet tables = write_tables();
  // 001001, then per outer repetition 005001 and per inner repetition 012101.
  const std::vector<std::uint32_t> descriptors = {1001, 104000, 31001, 5001, 101000, 31001, 12101};
  auto layout = layout_template(tables, descriptors);
  ASSERT_TRUE(layout) << display(layout.error());
  const double blocks[] = {5, 6};
  // Row 0: two outer repetitions at 10 and 20; row 1: a null list.
  const double latitudes[] = {10, 20};
  // Row 1's list is null since latitude_present is 0, so its one outer pass writes 005001 as
  // missing, 0xFF in 8 bits.
  const std::uint64_t latitude_rows[] = {0, 2, 2};
  const std::uint8_t latitude_present[] = {1, 0};
  // Row 0: groups of two and one temperatures; row 1: one empty group.
  const double kelvins[] = {273.15, 274.15, 300};
  // Row 0 takes groups 0 and 1, row 1 takes group 2; kelvin_groups gives group 0 items 0 and 1,
  // group 1 item 2, group 2 none.
  const std::uint64_t kelvin_rows[] = {0, 2, 3};
  const std::uint8_t both[] = {1, 1};
  const std::uint64_t kelvin_groups[] = {0, 2, 3, 3};
  const std::uint8_t all_three[] = {1, 1, 1};
  std::vector<ValueColumn> columns(3);
  columns[0] = {.slot = 0, .name = "blockNumber", .numbers = blocks};
  columns[1] = {.slot = 2,
                .name = "latitude",
                .numbers = latitudes,
                .is_list = true,
                .row_offsets = latitude_rows,
                .row_present = latitude_present};
  columns[2] = {.slot = 4,
                .name = "airTemperature",
                .numbers = kelvins,
                .is_list = true,
                .row_offsets = kelvin_rows,
                .row_present = both,
                .is_nested = true,
                .group_offsets = kelvin_groups,
                .group_present = all_three};
  RowsRequest request;
  request.header = testing::message_of(descriptors);
  request.header.edition = 4;
  request.row_count = 2;
  request.rows_per_message = 2;
  // No column feeds either factor, so the outer counts come from the number of groups (2 and 1)
  // and the inner counts from each group's length (2, 1, 0).
  auto written = write_rows(tables, layout.value(), columns, request);
  ASSERT_TRUE(written) << display(written.error());
  // 5, 2 passes: (50, 2 passes of 27315 + 27315 and 27415 + 27315), (60, 1 pass of 57315);
  // 6, 1 pass: (missing, 0 passes).
  Bits data;
  // 10 over 005001's reference -40 is figure 50; 273.15 and 274.15 over -27315 are 54630 and
  // 54730.
  data.put(5, 7).put(2, 8).put(50, 8).put(2, 8).put(54630, 16).put(54730, 16);
  data.put(60, 8).put(1, 8).put(57315, 16);
  data.put(6, 7).put(1, 8).put(0xFF, 8).put(0, 8);
  EXPECT_EQ(data_of(written.value().octets, 0, written.value().ends[0]), data.octets);

  // The inner factor's counts, one per outer repetition, must agree with the groups.
  const double inner_counts[] = {2, 2, 0};
  const std::uint64_t count_rows[] = {0, 2, 3};
  columns.push_back({.slot = 3,
                     .name = "innerFactor",
                     .numbers = inner_counts,
                     .is_list = true,
                     .row_offsets = count_rows,
                     .row_present = both});
  auto differ = write_rows(tables, layout.value(), columns, request);
  ASSERT_FALSE(differ);
  EXPECT_EQ(display(differ.error()),
            "cannot encode: row 0, column 'airTemperature' list 1: a list of 1 values where "
            "column 'innerFactor' gives a count of 2");
  // Drops the disagreeing factor column before the next case.
  columns.pop_back();
  // Groups for a place of the outer replication only.
  columns[1].is_nested = true;
  columns[1].group_offsets = kelvin_groups;
  columns[1].group_present = all_three;
  auto too_deep = write_rows(tables, layout.value(), columns, request);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(display(too_deep.error()),
            "cannot encode: column 'latitude' holds lists of lists, but its element lies inside "
            "fewer than two delayed replications");
}

// A change replaces the value and drops its raw figure and meaning, so the writer encodes it
// from the number or text; replication factors and positions past the values are refused.
TEST(ApplyValueChanges, ReplacesValuesAndRefusesFactors) {
  DecodedValues values;
  // Two subsets: values 0 and 1 in the first, the text in the second, as subset_ends {2, 3} give.
  values.values = {
      {.descriptor = 1001, .flags = kHasValue | kHasRaw, .raw_value = 3, .raw = 3},
      {.descriptor = 31001, .flags = kHasValue | kHasRaw, .raw_value = 1, .raw = 1},
      {.descriptor = 1015, .flags = kHasText, .text_offset = 0, .text_length = 2},
  };
  values.text_pool = "AB";
  values.subset_ends = {2, 3};
  const ValueChange changes[] = {
      {.index = 0, .kind = ValueChange::Kind::Number, .number = 7},
      {.index = 2, .kind = ValueChange::Kind::Text, .text = "XYZ"},
  };
  // Each change is applied in place to the listed value index.
  ASSERT_TRUE(apply_value_changes(values, changes).ok());
  // The raw flag is cleared, so a later write encodes 7 from the number, not the old figure 3.
  EXPECT_EQ(values.values[0].flags, kHasValue);
  EXPECT_EQ(values.values[0].raw_value, 7);
  // text_of reads the new text from wherever the change stored it.
  EXPECT_EQ(text_of(values, values.values[2]), "XYZ");
  const ValueChange missing[] = {{.index = 0, .kind = ValueChange::Kind::Missing}};
  ASSERT_TRUE(apply_value_changes(values, missing).ok());
  // A missing change clears every flag, leaving neither a number nor a raw figure.
  EXPECT_EQ(values.values[0].flags, 0);

  const struct {
    ValueChange change;
    const char* text;
  } refused[] = {
      {{.index = 1, .kind = ValueChange::Kind::Number, .number = 2},
       "subset 1, value 2 (031001): a replication factor fixes how many values follow and "
       "cannot be changed"},
      {{.index = 3, .kind = ValueChange::Kind::Missing}, "value 4 is past the message's 3 values"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    // Each change is applied alone; error().text holds the reason without the "cannot encode"
    // prefix that display adds to writer errors.
    EXPECT_EQ(apply_value_changes(values, std::span(&c.change, 1)).error().text, c.text);
  }
  // 031000 and 031012 count as replication factors; 031021 and 001031 do not.
  EXPECT_TRUE(is_replication_factor(31000) && is_replication_factor(31012));
  EXPECT_FALSE(is_replication_factor(31021) || is_replication_factor(1031));
}

}  // namespace
}  // namespace quorvel

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "codec/value_changes.hpp"
#include "codec/write_uncompressed.hpp"
#include "codec_fixture.hpp"

namespace quorvel {
namespace {

using testing::Bits;

struct RoundTrip {
  const char* name;
  std::vector<std::uint32_t> descriptors;
  Bits bits;
  std::uint16_t subsets = 1;
};

TableSet write_tables() {
  TableSet tables = testing::small_tables();
  insert_sequence(tables, {.code = 300003, .members = {201129}});
  return tables;
}

// The values with their raw figures taken away: what a caller that built them from numbers and
// texts alone hands over.
DecodedValues numbers_only(DecodedValues values) {
  for (DecodedValue& value : values.values) value.flags &= static_cast<std::uint8_t>(~kHasRaw);
  return values;
}

// Decoding the bits and writing the values back gives the same bits, from the raw figures and
// from the numbers alike, through every operator the decoder follows.
TEST(WriteUncompressed, WritesBackTheOctetsItsValuesWereReadFrom) {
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
  const TableSet tables = write_tables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BufrMessage message = testing::message_of(c.descriptors, c.subsets);
    auto decoded = decode_uncompressed_values(message, tables, c.bits.octets);
    ASSERT_TRUE(decoded.ok()) << display(decoded.error());
    auto written = write_uncompressed(message, tables, decoded.value());
    ASSERT_TRUE(written.ok()) << display(written.error());
    EXPECT_EQ(written.value(), c.bits.octets);
    auto from_numbers = write_uncompressed(message, tables, numbers_only(decoded.value()));
    ASSERT_TRUE(from_numbers.ok()) << display(from_numbers.error());
    EXPECT_EQ(from_numbers.value(), c.bits.octets);
  }
}

// Numbers are scaled back exactly: the raw figure decodes to the very number written.
TEST(WriteUncompressed, ScalesNumbersBackExactly) {
  const TableSet tables = write_tables();
  const BufrMessage message = testing::message_of({12101, 202126, 5001});
  DecodedValues values;
  values.subset_ends = {2};
  values.values.push_back({.descriptor = 12101, .flags = kHasValue, .raw_value = 273.15 + 21.37});
  values.values.push_back({.descriptor = 5001, .flags = kHasValue, .raw_value = 1200.0});
  auto written = write_uncompressed(message, tables, values);
  ASSERT_TRUE(written.ok()) << display(written.error());
  // 294.52 K is 29452 - (-27315); 1200 at scale -2 is 12 - (-40).
  EXPECT_EQ(written.value(), Bits().put(29452 + 27315, 16).put(52, 8).octets);
}

TEST(WriteUncompressed, NamesTheValueAndTheRangeOfEachFailure) {
  const TableSet tables = write_tables();
  auto value = [](std::uint32_t code, double number) {
    return DecodedValue{.descriptor = code, .flags = kHasValue, .raw_value = number};
  };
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
      {"203YYY definitions",
       {203010, 5001},
       {},
       "cannot encode: subset 1, value 1 (005001): 203YYY new reference values are not carried by "
       "decoded "
       "values and cannot be written"},
      {"an unknown element without 206",
       {1999},
       {value(1999, 1)},
       "descriptor 001999 was not found in Table B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedValues values;
    values.values = c.values;
    values.subset_ends = {static_cast<std::uint32_t>(c.values.size())};
    auto written = write_uncompressed(testing::message_of(c.descriptors), tables, values);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(display(written.error()), c.error);
  }
  // A text longer than its element, and a subset count the message does not declare.
  DecodedValues text;
  text.text_pool = "ABCDE";
  text.values.push_back({.descriptor = 1015, .flags = kHasValue | kHasText, .text_length = 5});
  text.subset_ends = {1};
  EXPECT_EQ(display(write_uncompressed(testing::message_of({1015}), tables, text).error()),
            "cannot encode: subset 1, value 1 (001015): a text of 5 characters is longer "
            "than the 4 its element holds");
  EXPECT_EQ(display(write_uncompressed(testing::message_of({1015}, 2), tables, text).error()),
            "cannot encode: the values hold 1 subsets where the message declares 2");
}

// A change replaces the value and drops its raw figure and meaning, so the writer encodes it
// from the number or text; replication factors and positions past the values are refused.
TEST(ApplyValueChanges, ReplacesValuesAndRefusesFactors) {
  DecodedValues values;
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
  ASSERT_TRUE(apply_value_changes(values, changes).ok());
  EXPECT_EQ(values.values[0].flags, kHasValue);
  EXPECT_EQ(values.values[0].raw_value, 7);
  EXPECT_EQ(text_of(values, values.values[2]), "XYZ");
  const ValueChange missing[] = {{.index = 0, .kind = ValueChange::Kind::Missing}};
  ASSERT_TRUE(apply_value_changes(values, missing).ok());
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
    EXPECT_EQ(apply_value_changes(values, std::span(&c.change, 1)).error().text, c.text);
  }
  EXPECT_TRUE(is_replication_factor(31000) && is_replication_factor(31012));
  EXPECT_FALSE(is_replication_factor(31021) || is_replication_factor(1031));
}

}  // namespace
}  // namespace quorvel

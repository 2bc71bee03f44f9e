#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "base/bit_reader.hpp"
#include "base/bit_writer.hpp"

namespace quorvel {
namespace {

TEST(BitWriter, WritesFieldsMostSignificantBitFirstAndPadsWithZeros) {
  BitWriter writer;
  writer.write_u64(0xA, 4);
  writer.write_u64(0xFFB, 4);  // bits above the width are ignored
  writer.write_u64(0, 0);
  writer.write_u64(0x5, 3);
  EXPECT_EQ(writer.bit_count(), 11u);
  writer.pad_to_octet();
  EXPECT_EQ(writer.bit_count(), 16u);
  writer.pad_to_octet();
  EXPECT_EQ(writer.bit_count(), 16u);
  EXPECT_EQ(writer.octets().size(), 2u);
  EXPECT_EQ(writer.octets()[0], 0xABu);
  EXPECT_EQ(writer.octets()[1], 0xA0u);
}

// Whatever BitReader reads back, at every starting offset and every width from 1 to 64,
// including all-ones fields (missing values) that straddle nine octets.
TEST(BitWriter, RoundTripsThroughBitReaderAtEveryOffsetAndWidth) {
  std::mt19937_64 random(7);
  for (unsigned offset = 0; offset < 16; ++offset) {
    for (unsigned width = 1; width <= 64; ++width) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " width " << width);
      const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
      const std::uint64_t fields[] = {random() & mask, mask, 0, random() & mask};
      BitWriter writer;
      writer.write_u64(random(), offset);
      for (const std::uint64_t field : fields) writer.write_u64(field, width);
      writer.write_u64(1, 1);
      EXPECT_EQ(writer.bit_count(), offset + 4 * width + 1);
      EXPECT_EQ(writer.octets().size(), (writer.bit_count() + 7) / 8);
      BitReader reader(writer.octets());
      EXPECT_TRUE(reader.read_u64(static_cast<std::uint16_t>(offset)).ok());
      for (const std::uint64_t field : fields) {
        EXPECT_EQ(reader.read_u64(static_cast<std::uint16_t>(width)).value(), field);
      }
      EXPECT_EQ(reader.read_u64(1).value(), 1u);
      // The padding of the last octet is zero.
      const std::uint64_t rest = reader.remaining();
      if (rest != 0) {
        EXPECT_EQ(reader.read_u64(static_cast<std::uint16_t>(rest)).value(), 0u);
      }
    }
  }
}

// write_fields lays out exactly what one write_u64 per field does, at every starting offset and
// every width (the accumulator's widths and the wide ones it leaves to write_u64), with bits
// above the width ignored and nothing written for no fields.
TEST(BitWriter, WritesRunsOfFieldsAsFieldByField) {
  std::mt19937_64 random(11);
  for (unsigned offset = 0; offset < 16; ++offset) {
    for (unsigned width = 0; width <= 64; ++width) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " width " << width);
      std::vector<std::uint64_t> fields(37);
      for (std::uint64_t& field : fields) field = random();
      fields[3] = ~std::uint64_t{0};
      const std::uint64_t head = random();
      BitWriter one_by_one;
      BitWriter run;
      for (BitWriter* writer : {&one_by_one, &run}) writer->write_u64(head, offset);
      for (const std::uint64_t field : fields) one_by_one.write_u64(field, width);
      run.write_fields(0, width, [](std::size_t) { return std::uint64_t{1}; });
      run.write_fields(fields.size(), width, [&](std::size_t i) { return fields[i]; });
      for (BitWriter* writer : {&one_by_one, &run}) writer->write_u64(1, 1);
      EXPECT_EQ(run.bit_count(), one_by_one.bit_count());
      EXPECT_EQ(std::vector<std::uint8_t>(run.octets().begin(), run.octets().end()),
                std::vector<std::uint8_t>(one_by_one.octets().begin(), one_by_one.octets().end()));
    }
  }
}

TEST(BitWriter, WritesOctetFieldsAsBitReaderReadsThem) {
  const std::vector<std::uint8_t> text = {'A', 'B', 0xFF, 0xC0};
  for (unsigned offset = 0; offset < 8; ++offset) {
    for (const std::uint32_t width : {0u, 8u, 24u, 26u}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " width " << width);
      BitWriter writer;
      writer.write_u64(0, offset);
      writer.write_octets(text, width);
      EXPECT_EQ(writer.bit_count(), offset + width);
      BitReader reader(writer.octets());
      EXPECT_TRUE(reader.read_u64(static_cast<std::uint16_t>(offset)).ok());
      auto read = reader.read_bytes(static_cast<std::uint16_t>(width));
      ASSERT_TRUE(read.ok());
      const std::vector<std::uint8_t> expected(text.begin(), text.begin() + (width + 7) / 8);
      EXPECT_EQ(read.value(), expected);
    }
  }
}

}  // namespace
}  // namespace quorvel

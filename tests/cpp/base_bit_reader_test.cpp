/*
 * Checks BitReader's contract. Fields come out most significant bit first, and single wide reads
 * and whole runs agree with bit-by-bit and field-by-field reading at every offset. Octet reads
 * return whole octets with a left-aligned tail. Failed reads give a parse error naming the bit
 * position, the requested width and the section's total bits, and they leave the position where
 * the expected values show.
 */
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "base/bit_reader.hpp"
#include "base/bufr_error.hpp"

namespace quorvel {
namespace {

// Fails the test unless the error has the Parse kind, then hands back its text so each case can
// compare the message whole.
std::string parse_text(const BufrError& error) {
  EXPECT_EQ(error.kind, ErrorKind::Parse);
  return error.text;
}

TEST(BitReader, ReadsFieldsMostSignificantBitFirst) {
  const std::uint8_t data[] = {0xAB, 0xCD};
  BitReader reader(data);
  // 0xAB splits into 0xA then 0xB, showing that the first read takes the high nibble of the first
  // octet.
  EXPECT_EQ(reader.read_u64(4).value(), 0xAu);
  EXPECT_EQ(reader.read_u64(4).value(), 0xBu);
  EXPECT_EQ(reader.read_u64(8).value(), 0xCDu);
  EXPECT_EQ(reader.position(), 16u);
  // Width 0 succeeds even at the end and does not move.
  EXPECT_EQ(reader.read_u64(0).value(), 0u);
  EXPECT_EQ(reader.position(), 16u);
}

// Whole-word reads must give what reading bit by bit gives, at every alignment and width,
// including fields that straddle nine octets and fields ending on the last bit.
TEST(BitReader, MatchesBitByBitReadingAtEveryOffsetAndWidth) {
  // A fixed seed keeps the 24 octets the same on every run, so a failing start and width can be
  // reproduced.
  std::mt19937 random(42);
  std::vector<std::uint8_t> data(24);
  for (auto& octet : data) octet = static_cast<std::uint8_t>(random());
  const std::uint64_t bits = data.size() * 8;
  auto bit_at = [&](std::uint64_t i) {
    // Reference extractor: bit i lives in octet i / 8, counted from that octet's most significant
    // bit, so bit 0 is data[0] >> 7 and bit 9 is (data[1] >> 6) & 1.
    return (static_cast<unsigned>(data[i / 8]) >> (7 - i % 8)) & 1u;
  };
  for (std::uint64_t start = 0; start < bits; ++start) {
    // The bound start + width <= 192 includes fields that end exactly on the last bit but never
    // asks for one that overruns.
    for (std::uint16_t width = 1; width <= 64 && start + width <= bits; ++width) {
      BitReader reader(data);
      if (start > 0) {
        // Reach `start` through reads of at most 64 bits.
        for (std::uint64_t moved = 0; moved < start;) {
          // read_u64 refuses widths above 64, so a start such as 150 is reached in steps of 64, 64
          // and 22.
          const auto step = static_cast<std::uint16_t>(start - moved > 64 ? 64 : start - moved);
          ASSERT_TRUE(reader.read_u64(step).ok());
          moved += step;
        }
      }
      std::uint64_t expected = 0;
      // Builds the expected value by shifting in one bit at a time, the slow reading that the
      // word-sized read must match.
      for (std::uint64_t i = start; i < start + width; ++i) expected = (expected << 1) | bit_at(i);
      const auto value = reader.read_u64(width);
      ASSERT_TRUE(value.ok());
      ASSERT_EQ(value.value(), expected) << "start " << start << " width " << width;
      ASSERT_EQ(reader.position(), start + width);
    }
  }
}

// A run must read exactly what field-by-field reads give, both where every 8-octet load lies
// inside the data and where the last fields end in the final octets.
TEST(BitReader, RunsMatchFieldByFieldReads) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(40);
  for (auto& octet : data) octet = static_cast<std::uint8_t>(random());
  const std::uint64_t bits = data.size() * 8;
  for (unsigned width = 1; width <= 64; ++width) {
    for (std::uint64_t start : {0u, 3u, 7u, 13u}) {
      // Whole fields that fit after start; for example width 7 from bit 3 of 320 gives (320 - 3) /
      // 7 = 45 fields, leaving 2 bits unread.
      const std::size_t count = static_cast<std::size_t>((bits - start) / width);
      BitReader expected(data);
      BitReader run(data);
      ASSERT_TRUE(expected.read_u64(static_cast<std::uint16_t>(start)).ok());
      ASSERT_TRUE(run.read_u64(static_cast<std::uint16_t>(start)).ok());
      std::vector<std::uint64_t> fields(count);
      run.read_run(width, count, fields.data());
      for (std::size_t i = 0; i < count; ++i) {
        // read_unchecked on the second reader serves as the field-by-field reference for each
        // value the run produced.
        ASSERT_EQ(fields[i], expected.read_unchecked(width))
            << "width " << width << " start " << start << " field " << i;
      }
      // Both readers must stop at the same bit, so the run consumes exactly count × width bits.
      ASSERT_EQ(run.position(), expected.position());
    }
  }
}

TEST(BitReader, RefusesWidthsAbove64AndShortData) {
  const std::uint8_t three[] = {0x01, 0x02, 0x03};
  {
    BitReader reader(three);
    // A width of 65 is refused before any length check, and the position stays at 0.
    EXPECT_EQ(parse_text(reader.read_u64(65).error()), "cannot read 65 bits into u64");
    EXPECT_EQ(reader.position(), 0u);
    // 25 bits from three octets fails without consuming anything, and the message reports all 24
    // bits as available.
    EXPECT_EQ(parse_text(reader.read_u64(25).error()),
              "not enough bits while reading section 4 at bit 0 for width 25 (24 bits available)");
    EXPECT_EQ(reader.position(), 0u);
  }
  {
    BitReader reader(three);
    ASSERT_TRUE(reader.read_u64(20).ok());
    // After 20 bits the last nibble of 0x03 is 0011, so 3.
    EXPECT_EQ(reader.read_u64(4).value(), 3u);
    EXPECT_EQ(parse_text(reader.read_u64(1).error()),
              "not enough bits while reading section 4 at bit 24 for width 1 (24 bits available)");
    // A failed read at the very end leaves the reader at 24 rather than moving it.
    EXPECT_EQ(reader.position(), 24u);
  }
  {
    const std::uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
    BitReader reader(eight);
    // Eight octets read as one 64-bit field, the widest width accepted.
    EXPECT_EQ(reader.read_u64(64).value(), 0x0102030405060708u);
  }
}

TEST(BitReader, ReadsOctetsWithALeftAlignedTail) {
  const std::uint8_t data[] = {0xAB, 0xCD};
  BitReader reader(data);
  // 12 bits give 0xAB and the top nibble of 0xCD, left-aligned as 0xC0; the position advances by
  // 12, not 16.
  EXPECT_EQ(reader.read_bytes(12).value(), (std::vector<std::uint8_t>{0xAB, 0xC0}));
  EXPECT_EQ(reader.position(), 12u);
  // Width 0 yields an empty vector rather than an error, even from a mid-octet position.
  EXPECT_TRUE(reader.read_bytes(0).value().empty());

  BitReader unaligned(data);
  ASSERT_TRUE(unaligned.read_u64(3).ok());
  // 0xABCD << 3 = 0x5E68: octet 0x5E, then 5 bits 01101 left-aligned as 0x68.
  EXPECT_EQ(unaligned.read_bytes(13).value(), (std::vector<std::uint8_t>{0x5E, 0x68}));
}

// read_bytes consumes whole octets one at a time until one fails, then reports that octet's read.
// With skip 4 and width 24, octets at bits 4 and 12 succeed, ending at 20, and the third 8-bit
// read fails with 4 bits left. With skip 6 and width 20, two octets end at 22 and the 4-bit tail
// fails with 2 bits left.
TEST(BitReader, OctetReadFailureKeepsTheWholeOctetsRead) {
  const std::uint8_t three[] = {1, 2, 3};
  const struct {
    std::uint16_t skip;
    std::uint16_t width;
    std::uint64_t position_after;
    const char* text;
  } cases[] = {
      {0, 32, 24,
       "not enough bits while reading section 4 at bit 24 for width 8 (24 bits available)"},
      {4, 24, 20,
       "not enough bits while reading section 4 at bit 20 for width 8 (24 bits available)"},
      {0, 28, 24,
       "not enough bits while reading section 4 at bit 24 for width 4 (24 bits available)"},
      {6, 20, 22,
       "not enough bits while reading section 4 at bit 22 for width 4 (24 bits available)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BitReader reader(three);
    ASSERT_TRUE(reader.read_u64(c.skip).ok());
    EXPECT_EQ(parse_text(reader.read_bytes(c.width).error()), c.text);
    EXPECT_EQ(reader.position(), c.position_after);
  }
}

}  // namespace
}  // namespace quorvel

// BitReader: reads section 4 as fields of 0 to 64 bits, most significant bit first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/result.hpp"

namespace quorvel {

// Borrows its octets. The position moves only forward, and only by successful reads
// (and by the whole octets already read in a failing read_bytes).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  // Width 0 gives 0 without moving; above 64 or past the end fails with Parse.
  Result<std::uint64_t> read_u64(std::uint16_t width);
  // ceil(width / 8) octets, a trailing partial octet left-aligned.
  Result<std::vector<std::uint8_t>> read_bytes(std::uint16_t width);
  // read_bytes into `out`, which must hold ceil(width / 8) octets: no allocation per field.
  // On failure `out` holds the whole octets read before it.
  Result<void> read_octets(std::uint16_t width, std::uint8_t* out);

  std::uint64_t position() const { return position_; }
  std::uint64_t bit_count() const { return static_cast<std::uint64_t>(data_.size()) * 8; }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t position_ = 0;
};

}  // namespace quorvel

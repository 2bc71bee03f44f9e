// BitWriter: writes section 4 as fields of 0 to 64 bits, most significant bit first; the mirror
// of BitReader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// Owns the octets it writes. Every field is appended after the last; a partial last octet
// holds its unwritten bits as zeros.
class BitWriter {
 public:
  // The low `width` bits of `value` (width 0 to 64: 0 writes nothing); bits of `value` above
  // `width` are ignored.
  void write_u64(std::uint64_t value, unsigned width);
  // ceil(width / 8) octets of `octets` written as a field of `width` bits: the whole octets,
  // then the leftmost width % 8 bits of the next one (the layout BitReader::read_octets reads).
  // `octets` must hold at least ceil(width / 8) octets.
  void write_octets(std::span<const std::uint8_t> octets, std::uint32_t width);
  // Zero bits up to the next octet boundary (nothing when already on one).
  void pad_to_octet();

  std::uint64_t bit_count() const { return bit_count_; }
  std::span<const std::uint8_t> octets() const { return octets_; }
  // Takes the octets out, leaving the writer empty.
  std::vector<std::uint8_t> take() {
    bit_count_ = 0;
    return std::move(octets_);
  }
  void reserve_octets(std::size_t count) { octets_.reserve(count); }

 private:
  std::vector<std::uint8_t> octets_;
  std::uint64_t bit_count_ = 0;
};

}  // namespace quorvel

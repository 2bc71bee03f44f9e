// BitWriter: writes section 4 as fields of 0 to 64 bits, most significant bit first; the mirror
// of BitReader.
#pragma once

#include <cstddef>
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
  // `count` fields of `width` bits (0 to 64), the i-th holding the low bits of value_at(i): a
  // compressed column's increments, written through one accumulator instead of field by field.
  template <class ValueAt>
  void write_fields(std::size_t count, unsigned width, ValueAt&& value_at);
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

template <class ValueAt>
void BitWriter::write_fields(std::size_t count, unsigned width, ValueAt&& value_at) {
  // The accumulator holds fewer than 8 pending bits between fields, so a field of up to 56 bits
  // always fits beside them; wider fields go one by one.
  if (width > 56) {
    for (std::size_t i = 0; i < count; ++i) write_u64(value_at(i), width);
    return;
  }
  if (width == 0 || count == 0) return;
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  const std::uint64_t end_bits = bit_count_ + static_cast<std::uint64_t>(count) * width;
  unsigned pending = static_cast<unsigned>(bit_count_ & 7);
  std::size_t at = static_cast<std::size_t>(bit_count_ / 8);
  // The written bits of a partial last octet start the accumulator; the octet is rewritten.
  std::uint64_t bits = pending == 0 ? 0 : std::uint64_t{octets_[at]} >> (8 - pending);
  octets_.resize(static_cast<std::size_t>((end_bits + 7) / 8));
  std::uint8_t* out = octets_.data() + at;
  for (std::size_t i = 0; i < count; ++i) {
    bits = (bits << width) | (static_cast<std::uint64_t>(value_at(i)) & mask);
    pending += width;
    while (pending >= 8) {
      pending -= 8;
      *out++ = static_cast<std::uint8_t>(bits >> pending);
    }
    bits &= (std::uint64_t{1} << pending) - 1;
  }
  if (pending != 0) *out = static_cast<std::uint8_t>(bits << (8 - pending));
  bit_count_ = end_bits;
}

}  // namespace quorvel

#include "base/bit_writer.hpp"

#include <utility>

namespace quorvel {

void BitWriter::write_u64(std::uint64_t value, unsigned width) {
  if (width == 0) return;
  if (width < 64) value &= (std::uint64_t{1} << width) - 1;
  unsigned left = width;
  // The bits still free in the last octet are filled first, then whole octets, then the head of
  // a new partial octet.
  const auto used = static_cast<unsigned>(bit_count_ & 7);
  if (used != 0) {
    const unsigned room = 8 - used;
    const unsigned take = left < room ? left : room;
    const auto bits = static_cast<std::uint8_t>((value >> (left - take)) & ((1u << take) - 1));
    octets_.back() = static_cast<std::uint8_t>(octets_.back() | (bits << (room - take)));
    left -= take;
  }
  while (left >= 8) {
    left -= 8;
    octets_.push_back(static_cast<std::uint8_t>(value >> left));
  }
  if (left != 0) {
    octets_.push_back(
        static_cast<std::uint8_t>((value & ((std::uint64_t{1} << left) - 1)) << (8 - left)));
  }
  bit_count_ += width;
}

void BitWriter::write_octets(std::span<const std::uint8_t> octets, std::uint32_t width) {
  const std::uint32_t whole = width / 8;
  if ((bit_count_ & 7) == 0) {
    octets_.insert(octets_.end(), octets.begin(), octets.begin() + whole);
    bit_count_ += 8ull * whole;
  } else {
    // Off an octet boundary, up to seven octets go in one field.
    for (std::uint32_t i = 0; i < whole;) {
      const std::uint32_t count = whole - i < 7 ? whole - i : 7;
      std::uint64_t field = 0;
      for (std::uint32_t k = 0; k < count; ++k) field = (field << 8) | octets[i + k];
      write_u64(field, 8 * count);
      i += count;
    }
  }
  if (const unsigned rest = width % 8; rest != 0)
    write_u64(std::uint64_t{octets[whole]} >> (8 - rest), rest);
}

void BitWriter::pad_to_octet() {
  bit_count_ = (bit_count_ + 7) & ~std::uint64_t{7};
}

}  // namespace quorvel

// BitReader: reads section 4 as fields of 0 to 64 bits, most significant bit first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quorvel {

// Borrows its octets. The position moves only forward, and only by successful reads
// (and by the whole octets already read in a failing read_bytes).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  // Width 0 gives 0 without moving; above 64 or past the end fails with Parse.
  Result<std::uint64_t> read_u64(std::uint16_t width) {
    // Inline: the uncompressed walk reads every value through here.
    if (width == 0) return std::uint64_t{0};
    if (width > 64 || width > remaining()) [[unlikely]]
      return read_u64_slow(width);
    return read_unchecked(width);
  }
  // ceil(width / 8) octets, a trailing partial octet left-aligned.
  Result<std::vector<std::uint8_t>> read_bytes(std::uint16_t width);
  // read_bytes into `out`, which must hold ceil(width / 8) octets: no allocation per field.
  // On failure `out` holds the whole octets read before it.
  Result<void> read_octets(std::uint16_t width, std::uint8_t* out);

  std::uint64_t position() const { return position_; }
  std::span<const std::uint8_t> data() const { return data_; }
  // Moves the position forward by `bits`, at most remaining(): for a hot loop that read its
  // fields with extract() from a local copy of the position, which stores into the output
  // cannot force it to reload.
  void advance(std::uint64_t bits) { position_ += bits; }
  std::uint64_t bit_count() const { return static_cast<std::uint64_t>(data_.size()) * 8; }
  std::uint64_t remaining() const { return bit_count() - position_; }

  // read_u64 for hot loops that checked the room for all their fields at once: `width` must
  // be 1 to 64 and at most remaining().
  std::uint64_t read_unchecked(unsigned width) {
    const std::uint64_t value = extract(data_, position_, width);
    position_ += width;
    return value;
  }

  // `count` fields of `width` bits (1 to 64) into `out`, as many read_unchecked calls would;
  // count × width must be at most remaining(). A compressed column reads all its increments
  // this way, so the common case (every field within one 8-octet load that lies inside the
  // data) runs without a branch per field.
  // `Field` is an unsigned type of at least `width` bits.
  template <class Field>
  void read_run(unsigned width, std::size_t count, Field* out) {
    if (count == 0) return;
    const std::uint64_t last_start = position_ + (count - 1) * std::uint64_t{width};
    if (width <= 57 && (last_start >> 3) + 8 <= data_.size()) {
      const std::uint8_t* const octets = data_.data();
      const unsigned drop = 64 - width;
      std::uint64_t position = position_;
      for (std::size_t i = 0; i < count; ++i, position += width) {
        std::uint64_t word;
        std::memcpy(&word, octets + (position >> 3), 8);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        out[i] = static_cast<Field>((word << (position & 7)) >> drop);
      }
      position_ = position;
      return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Field>(read_unchecked(width));
  }

  // The `width` bits (1 to 64) at `position`, all of them inside `data`.
  static std::uint64_t extract(std::span<const std::uint8_t> data, std::uint64_t position,
                               unsigned width) {
    const auto index = static_cast<std::size_t>(position >> 3);
    const auto offset = static_cast<unsigned>(position & 7);
    const std::uint64_t word = load_word(data, index) << offset;
    std::uint64_t value = word >> (64 - width);
    if (offset + width > 64) {
      // At most 7 bits spill into the ninth octet, which exists because the field ends in it.
      const unsigned spill = offset + width - 64;
      value |= static_cast<std::uint64_t>(data[index + 8] >> (8 - spill));
    }
    return value;
  }

 private:
  // The failure of read_u64 for a width above 64 or past the end.
  Result<std::uint64_t> read_u64_slow(std::uint16_t width) const;

  // The 64 bits starting at octet `index`, big-endian; octets past the end read as 0 so that a
  // field ending in the last octet never reads outside the view.
  static std::uint64_t load_word(std::span<const std::uint8_t> data, std::size_t index) {
    std::uint64_t word = 0;
    if (data.size() - index >= 8) [[likely]] {
      std::memcpy(&word, data.data() + index, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      return word;
    }
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, data.data() + index, data.size() - index);
    for (const std::uint8_t byte : bytes) word = (word << 8) | byte;
    return word;
  }

  std::span<const std::uint8_t> data_;
  std::uint64_t position_ = 0;
};

}  // namespace quorvel

#include "bitstream/bit_reader.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "error/text.hpp"

namespace quorvel {

namespace {

BufrError too_wide(std::uint16_t width) {
  std::string text = "cannot read ";
  append_decimal(text, width);
  text += " bits into u64";
  return BufrError::parse(std::move(text));
}

BufrError not_enough_bits(std::uint64_t position, std::uint16_t width, std::uint64_t available) {
  std::string text = "not enough bits while reading section 4 at bit ";
  append_decimal(text, position);
  text += " for width ";
  append_decimal(text, width);
  text += " (";
  append_decimal(text, available);
  text += " bits available)";
  return BufrError::parse(std::move(text));
}

// The 64 bits starting at octet `index`, big-endian; octets past the end read as 0 so that a
// field ending in the last octet never reads outside the view.
std::uint64_t load_word(std::span<const std::uint8_t> data, std::size_t index) {
  std::uint64_t word = 0;
  if (data.size() - index >= 8) {
    std::memcpy(&word, data.data() + index, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  std::uint8_t bytes[8] = {};
  std::memcpy(bytes, data.data() + index, data.size() - index);
  for (const std::uint8_t byte : bytes) word = (word << 8) | byte;
  return word;
}

// The `width` bits (1 to 64) at `position`, all of them inside `data`.
std::uint64_t extract(std::span<const std::uint8_t> data, std::uint64_t position, unsigned width) {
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

}  // namespace

Result<std::uint64_t> BitReader::read_u64(std::uint16_t width) {
  if (width == 0) return std::uint64_t{0};
  if (width > 64) return too_wide(width);
  if (width > bit_count() - position_) return not_enough_bits(position_, width, bit_count());
  const std::uint64_t value = extract(data_, position_, width);
  position_ += width;
  return value;
}

Result<void> BitReader::read_octets(std::uint16_t width, std::uint8_t* out) {
  if (width == 0) return {};
  const std::uint64_t whole = width / 8;
  const auto rest = static_cast<std::uint16_t>(width % 8);
  const std::uint64_t available = bit_count() - position_;
  if (width > available) {
    // Fail where reading octet by octet would: after the whole octets that still fit.
    const std::uint64_t fitting = available / 8 < whole ? available / 8 : whole;
    for (std::uint64_t i = 0; i < fitting; ++i) {
      out[i] = static_cast<std::uint8_t>(extract(data_, position_, 8));
      position_ += 8;
    }
    return not_enough_bits(position_, fitting < whole ? 8 : rest, bit_count());
  }
  if ((position_ & 7) == 0 && whole != 0) {
    std::memcpy(out, data_.data() + (position_ >> 3), static_cast<std::size_t>(whole));
  } else {
    for (std::uint64_t i = 0; i < whole; ++i) {
      out[i] = static_cast<std::uint8_t>(extract(data_, position_ + 8 * i, 8));
    }
  }
  position_ += 8 * whole;
  if (rest != 0) {
    out[whole] = static_cast<std::uint8_t>(extract(data_, position_, rest) << (8 - rest));
    position_ += rest;
  }
  return {};
}

Result<std::vector<std::uint8_t>> BitReader::read_bytes(std::uint16_t width) {
  std::vector<std::uint8_t> octets((width + 7u) / 8u);
  auto read = read_octets(width, octets.data());
  if (!read) return std::move(read).error();
  return octets;
}

}  // namespace quorvel

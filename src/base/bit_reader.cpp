/*
 * Holds the out-of-line parts of BitReader: the failure path of read_u64 and the reads of a field
 * as whole octets. read_u64 keeps its fast path inline and calls read_u64_slow only for a width
 * above 64 or past the end, so the slow path just builds the Parse error. read_bytes sizes a
 * vector to ceil(width / 8) octets and fills it through read_octets.
 */
#include "base/bit_reader.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "base/text.hpp"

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

}  // namespace

// Reached only from read_u64 after one of its checks failed, so a width up to 64 here means there
// is too little data left; the position stays where it was.
Result<std::uint64_t> BitReader::read_u64_slow(std::uint16_t width) const {
  if (width > 64) return too_wide(width);
  return not_enough_bits(position_, width, bit_count());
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
    // The reported width is that of the read that failed. For example, width 20 with 12 bits left
    // gives whole 2 and fitting 1: one octet is read and width 8 is reported. With 17 bits left,
    // fitting is 2 and the 4-bit tail is reported.
    return not_enough_bits(position_, fitting < whole ? 8 : rest, bit_count());
  }
  // memcpy only on an octet boundary; anywhere else each octet straddles two source octets and
  // must be extracted.
  if ((position_ & 7) == 0 && whole != 0) {
    std::memcpy(out, data_.data() + (position_ >> 3), static_cast<std::size_t>(whole));
  } else {
    for (std::uint64_t i = 0; i < whole; ++i) {
      out[i] = static_cast<std::uint8_t>(extract(data_, position_ + 8 * i, 8));
    }
  }
  position_ += 8 * whole;
  if (rest != 0) {
    // The tail is left-aligned, for example 3 bits 101 become 10100000.
    out[whole] = static_cast<std::uint8_t>(extract(data_, position_, rest) << (8 - rest));
    position_ += rest;
  }
  return {};
}

Result<std::vector<std::uint8_t>> BitReader::read_bytes(std::uint16_t width) {
  // Width 0 gives an empty vector, and read_octets returns at once.
  std::vector<std::uint8_t> octets((width + 7u) / 8u);
  auto read = read_octets(width, octets.data());
  if (!read) return std::move(read).error();
  return octets;
}

}  // namespace quorvel

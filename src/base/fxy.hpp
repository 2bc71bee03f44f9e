// FXY descriptor codes: F × 100000 + X × 1000 + Y in one unsigned 32-bit integer.
#pragma once

#include <cstdint>

namespace quorvel {

// Marks an associated field in expanded lists and decoded values.
inline constexpr std::uint32_t kAssociatedFieldCode = 999999;

struct Fxy {
  std::uint8_t f;
  std::uint8_t x;  // taken modulo 256, as the walks and expansion use it
  std::uint8_t y;
};

// The code of a descriptor's two octets in section 3: F the top 2 bits of the first octet,
// X its low 6 bits, Y the second octet.
constexpr std::uint32_t code_from_octets(std::uint8_t first, std::uint8_t second) {
  return static_cast<std::uint32_t>(first >> 6) * 100000u +
         static_cast<std::uint32_t>(first & 0x3F) * 1000u + second;
}

constexpr std::uint32_t make_code(std::uint32_t f, std::uint32_t x, std::uint32_t y) {
  return f * 100000u + x * 1000u + y;
}

// Splits a code with each part reduced to its low 8 bits.
constexpr Fxy split_code(std::uint32_t code) {
  return {static_cast<std::uint8_t>(code / 100000u),
          static_cast<std::uint8_t>((code % 100000u) / 1000u),
          static_cast<std::uint8_t>(code % 1000u)};
}

// Class 31 (replication factors, data present indicators) is never missing and never has an
// associated field.
constexpr bool is_class31(std::uint32_t code) {
  const std::uint32_t rest = code % 100000u;
  return rest >= 31000u && rest <= 31999u;
}

// Whether all ones in `width` bits marks a missing value of element `code` (FM 94 regulation
// 94.1.5): for widths up to 63 and outside class 31.
constexpr bool can_be_missing(std::uint32_t code, unsigned width) {
  return width <= 63 && !is_class31(code);
}

}  // namespace quorvel

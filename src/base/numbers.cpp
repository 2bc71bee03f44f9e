// Powers of ten for Table B scales.
#include "base/numbers.hpp"

#include <array>
#include <cstddef>

namespace quorvel {

namespace {

double power_of_ten_by_squaring(std::int32_t scale) {
  // Repeated squaring, not std::pow: the same rounding on every platform and for both walks.
  std::uint32_t e =
      scale < 0 ? 0u - static_cast<std::uint32_t>(scale) : static_cast<std::uint32_t>(scale);
  double result = 1.0;
  double base = 10.0;
  for (; e != 0; e >>= 1) {
    if ((e & 1) != 0) result *= base;
    base *= base;
  }
  return result;
}

// Every value of an uncompressed message asks for its scale's power; Table B scales (with
// 202YYY's change) lie well inside this range, and the table holds what the loop gives.
constexpr std::int32_t kTabulatedScale = 64;
const auto kPowersOfTen = [] {
  std::array<double, 2 * kTabulatedScale + 1> powers{};
  for (std::int32_t scale = -kTabulatedScale; scale <= kTabulatedScale; ++scale)
    powers[static_cast<std::size_t>(scale + kTabulatedScale)] = power_of_ten_by_squaring(scale);
  return powers;
}();

}  // namespace

double power_of_ten(std::int32_t scale) {
  if (scale >= -kTabulatedScale && scale <= kTabulatedScale)
    return kPowersOfTen[static_cast<std::size_t>(scale + kTabulatedScale)];
  return power_of_ten_by_squaring(scale);
}

}  // namespace quorvel

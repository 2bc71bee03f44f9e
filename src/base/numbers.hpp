// Numbers as BUFR codes them: the all-ones pattern that marks a missing value, and the powers of
// ten a Table B scale stands for.
#pragma once

#include <cstdint>

namespace quorvel {

// All ones in `width` bits (every bit for 64 or more).
constexpr std::uint64_t all_ones(unsigned width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// 10^|scale| in double arithmetic by repeated squaring: what a value is divided by for a
// positive scale and multiplied by for a negative one. Multiplying by 10^|s| is exact wherever
// the product is (401500000 stays 401500000), where dividing by a rounded 10^s would not be.
double power_of_ten(std::int32_t scale);

}  // namespace quorvel

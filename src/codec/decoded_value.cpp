/*
 * Builds the record of a 204YYY associated field and renders decoded values as text.
 * append_float_text prints a double the way Python prints a float, and decoded_value_repr uses it
 * to show a value's numeric form.
 */
#include "codec/decoded_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/fxy.hpp"
#include "base/text.hpp"

namespace quorvel {

DecodedValue associated_field_value(std::uint64_t raw) {
  // The raw figure also serves, unscaled, as the value.
  return {.descriptor = kAssociatedFieldCode,
          .flags = kHasValue | kHasRaw,
          .raw_value = static_cast<double>(raw),
          .raw = raw,
          .name = &kAssociatedFieldName};
}

void append_float_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Scientific to_chars gives the shortest round-trip digits and their exponent, which we
  // then lay out ourselves: "d.ddde±XX".
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // Example: 1.5e16 gives "1.5e+16", so the digits are "15" and the exponent is 16.
  const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  const double magnitude = std::fabs(value);
  // Zero goes here too: "0e+00" gives digits "0" and exponent 0, which prints "0.0".
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    if (exponent >= 0) {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      // For 100.0, the digits are "1" and integer_digits is 3, which pads the result to "100.0".
      if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits);
      }
    } else {
      // For 0.00125, "1.25e-03" prints "0." followed by two zeros and "125".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  // std::to_string writes no '+' and no leading zeros, so the result reads "1e-5" or "1.5e16".
  out += std::to_string(exponent);
}

std::string decoded_value_repr(const DecodedValue& value, std::string_view text) {
  std::string out = "DecodedValue(";
  append_code(out, value.descriptor);
  out += ", ";
  // Text takes precedence over a meaning, and a meaning over the number.
  if (value.has_text()) {
    append_quoted(out, text);
  } else if (value.has_meaning()) {
    append_quoted(out, *value.meaning);
  } else if (value.has_value()) {
    out += "Some(";
    append_float_text(out, value.raw_value);
    out += ')';
  } else {
    out += "None";
  }
  out += ')';
  return out;
}

}  // namespace quorvel

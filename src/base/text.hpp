// Text helpers shared by error messages and representations: decimals, codes, quoted literals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// Appends `value` in decimal, left-padded with zeros to at least `min_width` digits.
void append_decimal(std::string& out, std::uint64_t value, int min_width = 0);

// Appends an FXY code in its six-digit form: 1001 as 001001, a longer code whole.
inline void append_code(std::string& out, std::uint32_t code) {
  append_decimal(out, code, 6);
}
std::string format_code(std::uint32_t code);

// Appends `text` as a quoted literal: in double quotes, with \" \\ \n \r \t \0 escapes, other
// control characters as \u{hex}, printable characters (non-ASCII included) unchanged.
// Invalid UTF-8 octets are written as \u{fffd}'s code point would be: the replacement character.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace quorvel

// UTF-8 as RFC 3629 defines it: the one decoder behind validation, quoting and name matching.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// One character read from UTF-8 text: its code point and how many octets it took, 1 to 4;
// `length` is 0 when the octets are no well-formed sequence.
struct Utf8Character {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The character at `at` (which must be inside `text`). Overlong forms, surrogates, code points
// past U+10FFFF, stray continuation octets and sequences cut short are not well-formed.
Utf8Character decode_utf8(std::string_view text, std::size_t at);

// True when `text` is well-formed UTF-8 throughout.
bool valid_utf8(std::string_view text);

}  // namespace quorvel

#include "base/text.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace quorvel {

void append_decimal(std::string& out, std::uint64_t value, int min_width) {
  // 24 octets cover the 20 digits of the largest uint64, so to_chars cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  const auto length = static_cast<int>(end - digits);
  // Example: 1001 with min_width 6 has length 4 and gets two zeros, giving 001001; a value at
  // least min_width long gets none.
  if (length < min_width) out.append(static_cast<std::size_t>(min_width - length), '0');
  out.append(digits, end);
}

std::string format_code(std::uint32_t code) {
  std::string out;
  append_code(out, code);
  return out;
}

namespace {

// Decodes one UTF-8 character at `i`; an ill-formed sequence yields U+FFFD and consumes one
// octet.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const Utf8Character character = decode_utf8(text, i);
  if (character.length == 0) {
    ++i;
    return 0xFFFD;
  }
  i += character.length;
  return character.code_point;
}

// cp comes from decode_utf8 or is U+FFFD, so it never passes U+10FFFF and four octets is the
// longest case; U+00E9, for example, becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Outside ASCII we escape the characters that render as nothing or move the cursor: the C1
// controls, format characters that are invisible, and the line and paragraph separators.
bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp == 0xFEFF) return false;
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        // continue moves on to the next character of the while loop, not just out of the switch.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (printable(cp)) {
      append_utf8(out, cp);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const auto nibble = (cp >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    out += '}';
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace quorvel

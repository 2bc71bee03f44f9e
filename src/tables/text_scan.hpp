// Line and word scanning shared by the table readers: Unicode white space, trimming, lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

inline bool ascii_white_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Length of the Unicode White_Space character at `at` in UTF-8 `text`, or 0 when the
// character there is not white space (or `at` is at the end).
inline std::size_t white_space_length(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  const std::size_t left = text.size() - at;
  const auto b1 = left > 1 ? static_cast<unsigned char>(text[at + 1]) : 0u;
  const auto b2 = left > 2 ? static_cast<unsigned char>(text[at + 2]) : 0u;
  // U+0085 NEL, U+00A0 NO-BREAK SPACE.
  if (c == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  // U+1680 OGHAM SPACE MARK.
  if (c == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F.
  if (c == 0xE2) {
    if (b1 == 0x80)
      return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
    return 0;
  }
  // U+3000 IDEOGRAPHIC SPACE.
  if (c == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  return 0;
}

// Length of the white-space character that ends at `end` (exclusive), or 0.
inline std::size_t white_space_length_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return white_space_length(text, end - 1);
  for (std::size_t length = 2; length <= 3 && length <= end; ++length) {
    if (white_space_length(text, end - length) == length) return length;
  }
  return 0;
}

inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t n = white_space_length(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = white_space_length_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// Takes the next line off `rest`, which is split at line feeds; a carriage return before
// the line feed belongs to the line end. The caller stops when `rest` is empty.
inline std::string_view next_line(std::string_view& rest) {
  const std::size_t feed = rest.find('\n');
  std::string_view line;
  if (feed == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Takes the next word (a run without white space) off `rest`; empty when none is left.
inline std::string_view next_word(std::string_view& rest) {
  const std::size_t size = rest.size();
  std::size_t begin = 0;
  while (begin < size) {
    const auto c = static_cast<unsigned char>(rest[begin]);
    if (c < 0x80) {
      if (!ascii_white_space(c)) break;
      ++begin;
      continue;
    }
    const std::size_t n = white_space_length(rest, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = begin;
  while (end < size) {
    const auto c = static_cast<unsigned char>(rest[end]);
    if (c < 0x80 ? ascii_white_space(c) : white_space_length(rest, end) != 0) break;
    ++end;
  }
  const std::string_view word = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return word;
}

}  // namespace quorvel

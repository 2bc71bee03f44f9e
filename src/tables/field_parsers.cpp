// The decimal field parsers of every table reader. Their reasons follow one scan from left to
// right: the first non-digit, or the first digit that passes the type's limit, decides.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "tables/loaders.hpp"
#include "tables/text_scan.hpp"

namespace quorvel {

namespace {

enum class Reason : std::uint8_t { None, Empty, InvalidDigit, TooLarge, TooSmall };

const char* reason_text(Reason reason) {
  switch (reason) {
    case Reason::None:
      return "";
    case Reason::Empty:
      return "cannot parse integer from empty string";
    case Reason::InvalidDigit:
      return "invalid digit found in string";
    case Reason::TooLarge:
      return "number too large to fit in target type";
    case Reason::TooSmall:
      return "number too small to fit in target type";
  }
  return "";
}

// Reads an optional sign and digits into a magnitude bounded by `max_positive` (or
// `max_negative` after a '-', which only signed types accept).
Reason scan_decimal(std::string_view text, bool is_signed, std::uint64_t max_positive,
                    std::uint64_t max_negative, bool& negative, std::uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  if (text.empty()) return Reason::Empty;
  std::size_t i = 0;
  if (text[0] == '+') {
    i = 1;
  } else if (text[0] == '-' && is_signed) {
    negative = true;
    i = 1;
  }
  // A lone sign has no digits, so "+" (or "-" for signed types) fails as an invalid digit, not as
  // empty. For unsigned types a leading '-' is never taken as a sign, so it fails as the first
  // digit.
  if (i == text.size()) return Reason::InvalidDigit;
  const std::uint64_t limit = negative ? max_negative : max_positive;
  for (; i < text.size(); ++i) {
    // A character below '0' wraps round to a large unsigned value, so the single test against 9
    // refuses characters on both sides of the digit range.
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i]) - '0');
    if (digit > 9) return Reason::InvalidDigit;
    // This keeps magnitude * 10 + digit within the limit without overflowing. For u16 (limit
    // 65535) and "65536": after 6553 comes the digit 6, (65535 - 6) / 10 = 6552, and 6553 > 6552
    // stops with TooLarge. For "65535" the bound is 6553, which is not passed.
    if (magnitude > (limit - digit) / 10) return negative ? Reason::TooSmall : Reason::TooLarge;
    magnitude = magnitude * 10 + digit;
  }
  return Reason::None;
}

// The message is the caller's prefix, then the text as given and quoted, then a colon and the
// reason's words.
BufrError field_error(const char* what, std::string_view text, Reason reason) {
  std::string out = what;
  append_quoted(out, text);
  out += ": ";
  out += reason_text(reason);
  return BufrError::parse(std::move(out));
}

template <typename Signed>
Result<Signed> parse_signed(std::string_view text, const char* what) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Signed>::max());
  bool negative = false;
  std::uint64_t magnitude = 0;
  // The negative limit is one above max, so the type's minimum is accepted. For int32,
  // "-2147483648" scans to the magnitude 2147483648.
  const Reason reason = scan_decimal(text, true, max, max + 1, negative, magnitude);
  if (reason != Reason::None) return field_error(what, text, reason);
  if (!negative) return static_cast<Signed>(magnitude);
  // Negating that magnitude within Signed would overflow, so the type's minimum is returned
  // directly.
  if (magnitude == max + 1) return std::numeric_limits<Signed>::min();
  return static_cast<Signed>(-static_cast<Signed>(magnitude));
}

}  // namespace

Result<std::uint32_t> parse_code(std::string_view text) {
  // Surrounding white space and double quotes are stripped before scanning, but the error message
  // quotes the original text.
  std::string_view digits = trim_white_space(text);
  while (!digits.empty() && digits.front() == '"') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == '"') digits.remove_suffix(1);
  bool negative = false;
  std::uint64_t value = 0;
  // No '-' sign is accepted, so "-1" fails as an invalid digit. The limit is the whole u32 range.
  const Reason reason =
      scan_decimal(digits, false, std::numeric_limits<std::uint32_t>::max(), 0, negative, value);
  if (reason != Reason::None) return field_error("bad descriptor code ", text, reason);
  return static_cast<std::uint32_t>(value);
}

Result<std::int32_t> parse_i32(std::string_view text) {
  return parse_signed<std::int32_t>(text, "bad i32 ");
}

Result<std::int64_t> parse_i64(std::string_view text) {
  return parse_signed<std::int64_t>(text, "bad i64 ");
}

// Unlike parse_code, the text is not trimmed, so " 8" fails on its space.
Result<std::uint16_t> parse_u16(std::string_view text) {
  bool negative = false;
  std::uint64_t value = 0;
  const Reason reason =
      scan_decimal(text, false, std::numeric_limits<std::uint16_t>::max(), 0, negative, value);
  if (reason != Reason::None) return field_error("bad u16 ", text, reason);
  return static_cast<std::uint16_t>(value);
}

Result<std::uint64_t> parse_code_figure(std::string_view text) {
  bool negative = false;
  std::uint64_t value = 0;
  const Reason reason =
      scan_decimal(text, false, std::numeric_limits<std::uint64_t>::max(), 0, negative, value);
  if (reason != Reason::None) return field_error("bad code table key ", text, reason);
  return value;
}

Result<ElementDefinition> parse_element_numbers(std::string_view code, std::string_view scale,
                                                std::string_view reference,
                                                std::string_view width) {
  // The fields are parsed in the order code, scale, reference, width. The first one that fails
  // gives the error, and the fields after it are never read.
  auto parsed_code = parse_code(code);
  if (!parsed_code) return std::move(parsed_code).error();
  auto parsed_scale = parse_i32(scale);
  if (!parsed_scale) return std::move(parsed_scale).error();
  auto parsed_reference = parse_i64(reference);
  if (!parsed_reference) return std::move(parsed_reference).error();
  auto parsed_width = parse_u16(width);
  if (!parsed_width) return std::move(parsed_width).error();
  ElementDefinition element;
  element.code = parsed_code.value();
  element.scale = parsed_scale.value();
  element.reference = parsed_reference.value();
  element.width = parsed_width.value();
  return element;
}

}  // namespace quorvel

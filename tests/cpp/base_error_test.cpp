/*
 * Checks the user-facing text of every error kind and the systems' own errno texts. Also covered
 * are Result's value or error carrying, the escaping rules of quoted literals, which UTF-8
 * sequences decode or validate, and six-digit code formatting. Each group is a table of inputs
 * with the exact text expected.
 */
#include <gtest/gtest.h>

#include "base/bufr_error.hpp"
#include "base/files.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel {
namespace {

// Each constructor paired with its full display text. Parse errors get the "csv/table parse error:
// " prefix, I/O errors "io error: " and encode errors "cannot encode: ". Element codes are
// zero-padded to six digits, while 1234567, already wider, prints as it is.
TEST(Display, RendersEveryKind) {
  const struct {
    BufrError error;
    const char* text;
  } cases[] = {
      {BufrError::too_short(), "message is too short to be BUFR"},
      {BufrError::missing_marker(), "missing BUFR marker"},
      {BufrError::unsupported_edition(3),
       "unsupported BUFR edition 3; only edition 4 is implemented"},
      {BufrError::length_mismatch(120, 150),
       "declared length 120 does not match buffer length 150"},
      {BufrError::truncated_section(3, 40), "section 3 at offset 40 is truncated"},
      {BufrError::bad_terminator(), "section 5 terminator is not 7777"},
      {BufrError::odd_descriptor_area(), "section 3 descriptor area has odd byte count"},
      {BufrError::missing_sequence(301011), "descriptor 301011 was not found in Table D"},
      {BufrError::incomplete_delayed_replication(101000),
       "delayed replication descriptor 101000 is missing its replication factor or replicated "
       "descriptors"},
      {BufrError::unsupported_replication(100005), "unsupported replication descriptor 100005"},
      {BufrError::missing_element(1001), "descriptor 001001 was not found in Table B"},
      {BufrError::missing_element(999999), "descriptor 999999 was not found in Table B"},
      {BufrError::missing_element(1234567), "descriptor 1234567 was not found in Table B"},
      {BufrError::missing_table_file("/defs/bufr/tables/0/wmo/44"),
       "table file or directory not found: /defs/bufr/tables/0/wmo/44"},
      {BufrError::parse("cannot read 65 bits into u64"),
       "csv/table parse error: cannot read 65 bits into u64"},
      {BufrError::io_errno(2), "io error: No such file or directory (os error 2)"},
      {BufrError::io_other("stream did not contain valid UTF-8"),
       "io error: stream did not contain valid UTF-8"},
      {BufrError::encode("subset 1, value 2 (001001): raw figure 128 does not fit in 7 bits"),
       "cannot encode: subset 1, value 2 (001001): raw figure 128 does not fit in 7 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // display renders the kind-specific prefix together with the stored text, so each row checks
    // both at once.
    EXPECT_EQ(display(c.error), c.text);
  }
}

TEST(Display, OsErrorTextHasNoPrefix) {
  // os_error_text gives the same sentence as display but without the "io error: " prefix.
  EXPECT_EQ(os_error_text(BufrError::io_errno(13)), "Permission denied (os error 13)");
}

// read_file_octets reports failures as Io errors carrying the host's text and errno, such as 2 for
// a missing path and 21 for a directory.
TEST(ReadFile, FailsWithTheSystemsText) {
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {"/nonexistent/quorvel", "No such file or directory (os error 2)"},
      {"/", "Is a directory (os error 21)"},
      // Without the check the path would be cut at the NUL and name the directory "/".
      {std::string("/\0x", 3), "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto octets = read_file_octets(c.path);
    ASSERT_FALSE(octets.ok());
    // Each case, the NUL-in-name one included, is an Io error; only the errno cases end with an
    // "(os error N)" suffix.
    EXPECT_EQ(octets.error().kind, ErrorKind::Io);
    EXPECT_EQ(os_error_text(octets.error()), c.text);
  }
}

TEST(Result, CarriesValueOrError) {
  // Result converts implicitly from either a value or a BufrError, so functions can return either
  // directly.
  Result<int> good = 7;
  Result<int> bad = BufrError::too_short();
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::TooShort);
  // A default-constructed Result<void> counts as success, which is how the readers signal
  // completion with return {}.
  Result<void> done;
  EXPECT_TRUE(done.ok());
}

TEST(QuotedLiteral, EscapesAsDocumented) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"K\xc3\xa9lvin \xc2\xb0"
       "C",
       "\"K\xc3\xa9lvin \xc2\xb0"
       "C\""},
      {"\xc2\x85", "\"\\u{85}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted(c.text), c.quoted);
  }
  // An explicit length is needed to put a NUL inside the view, and the NUL is rendered as \0.
  EXPECT_EQ(quoted(std::string_view("a\0b", 3)), "\"a\\0b\"");
}

// decode_utf8 reports an ill-formed sequence as length 0 with code point 0. The cases cover
// overlong forms of each length, a surrogate, a value past U+10FFFF, lead F5, a stray
// continuation, a sequence cut short and a missing continuation.
TEST(Utf8, DecodesOnlyWellFormedSequences) {
  const struct {
    const char* name;
    std::string_view text;
    char32_t code_point;
    std::size_t length;  // 0 (and code point 0): ill-formed
  } cases[] = {
      {"ascii", "A", U'A', 1},
      {"two octets", "\xc2\xb0", 0xB0, 2},
      {"three octets", "\xe2\x82\xac", 0x20AC, 3},
      {"four octets, last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"overlong two", "\xc0\xaf", 0, 0},
      {"overlong three", "\xe0\x9f\xbf", 0, 0},
      {"overlong four", "\xf0\x8f\xbf\xbf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead F5", "\xf5\x80\x80\x80", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"cut short", "\xe2\x82", 0, 0},
      {"continuation missing", "\xe2\x28\xa1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the character at offset 0 is decoded, so each case's text is a single character.
    const Utf8Character character = decode_utf8(c.text, 0);
    EXPECT_EQ(character.length, c.length);
    EXPECT_EQ(character.code_point, c.code_point);
    EXPECT_EQ(valid_utf8(c.text), c.length != 0);
    // Past a run of ASCII long enough for the word-at-a-time skip.
    EXPECT_EQ(valid_utf8(std::string(17, 'a') + std::string(c.text)), c.length != 0);
  }
  // Quoting replaces each octet of an ill-formed sequence and resumes at the next one.
  EXPECT_EQ(quoted("\xe2\x28\xa1"), "\"\xef\xbf\xbd(\xef\xbf\xbd\"");
}

// format_code pads to six digits but never truncates, so the largest 32-bit code prints all ten
// digits.
TEST(Decimal, PadsCodesToSixDigits) {
  EXPECT_EQ(format_code(0), "000000");
  EXPECT_EQ(format_code(1001), "001001");
  EXPECT_EQ(format_code(301011), "301011");
  EXPECT_EQ(format_code(4294967295u), "4294967295");
}

}  // namespace
}  // namespace quorvel

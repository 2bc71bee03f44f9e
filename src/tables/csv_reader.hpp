// A small streaming CSV reader for table files: one record at a time from a file, fields as
// views into its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/result.hpp"

namespace quorvel {

// A record (or comment line) may not be longer than this, so that a file without line ends,
// such as a device that never ends, fails instead of filling memory.
inline constexpr std::size_t kMaxRecordOctets = std::size_t{1} << 24;

struct CsvOptions {
  char delimiter = ',';
  // The first record is a header: it fixes the field count and is skipped unread.
  bool has_header = false;
  // A line whose first character is this one is skipped; std::nullopt for none.
  std::optional<char> comment;
  // When not 0, a record may have another field count than the first one if it has at least
  // this many fields: ecCodes' own element tables mix records of 11 fields (with the CREX
  // columns) and of 8 (without them).
  std::size_t required_fields = 0;
};

// Reads records ended by LF, CR or CR LF; skips empty lines and a leading UTF-8 byte-order
// mark; unquotes double-quoted fields (two quotes inside stand for one); requires every
// record to have the field count of the first one (the header included), or at least
// options.required_fields when that is set, and to be UTF-8.
// Failures are Parse errors with the reader's own text, which names the line; a record
// longer than kMaxRecordOctets is one.
class CsvReader {
 public:
  // Opens `path`; MissingTableFile when it is not there, Parse with the system's description
  // ("Is a directory (os error 21)") when it cannot be opened otherwise.
  static Result<CsvReader> open(const std::string& path, CsvOptions options);
  // Reads from a copy of `text`.
  static CsvReader from_text(std::string_view text, CsvOptions options);

  CsvReader(CsvReader&& other) noexcept;
  CsvReader& operator=(CsvReader&& other) noexcept;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();

  // The next data record's fields, views valid until the next call; an empty vector at the
  // end of input (a record always has at least one field).
  Result<const std::vector<std::string_view>*> next();

 private:
  CsvReader(std::optional<File> file, CsvOptions options);

  // Moves the unread tail to the front and appends more of the file; false at its end.
  Result<bool> refill();
  // Finds the end of the record starting at `pos_` and counts the line breaks inside its
  // quoted fields; npos when the buffer ends first (or a quote is left open at the end).
  std::size_t record_end(std::uint64_t& breaks, bool& open_quote) const;
  // Cuts the record [pos_, end) into unquoted fields, in place.
  void split_fields(std::size_t end);
  BufrError record_error(const char* what) const;

  std::optional<File> file_;  // none once read to its end, or for text
  CsvOptions options_;
  std::string buffer_;  // the bytes read and not yet consumed start at pos_
  std::size_t pos_ = 0;
  bool at_eof_ = false;
  bool at_start_ = true;
  bool header_pending_ = false;
  bool after_cr_ = false;  // the last octet consumed was a CR, so a LF next ends no line
  std::size_t expected_fields_ = 0;
  std::uint64_t line_ = 1;       // line of the record being read
  std::uint64_t next_line_ = 1;  // line after it
  std::vector<std::string_view> fields_;
};

}  // namespace quorvel

#include "tables/csv_reader.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tables/table_files.hpp"

namespace quorvel {

namespace {

// Table files are read in large slices: most fit in one or two, and a record that
// straddles a slice is scanned again from its start after the next read.
constexpr std::size_t kReadSlice = std::size_t{1} << 18;

}  // namespace

CsvReader::CsvReader(std::optional<File> file, CsvOptions options)
    : file_(std::move(file)), options_(options), header_pending_(options.has_header) {}

CsvReader::CsvReader(CsvReader&& other) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&& other) noexcept = default;
CsvReader::~CsvReader() = default;

Result<CsvReader> CsvReader::open(const std::string& path, CsvOptions options) {
  auto file = File::open(path);
  if (!file) {
    BufrError error = table_open_error(std::move(file).error(), path);
    if (error.kind == ErrorKind::MissingTableFile) return error;
    return BufrError::parse(os_error_text(error));
  }
  CsvReader reader(std::move(file).value(), options);
  // A regular file is usually read in one slice; reserve it (and the slice after it that
  // finds the end) so the buffer never moves.
  const std::size_t size = reader.file_->regular_size();
  if (size > 0) reader.buffer_.reserve(size + 1);
  return reader;
}

CsvReader CsvReader::from_text(std::string_view text, CsvOptions options) {
  CsvReader reader(std::nullopt, options);
  reader.buffer_.assign(text);
  reader.at_eof_ = true;
  return reader;
}

Result<bool> CsvReader::refill() {
  if (at_eof_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  // What is left is the start of one record (or comment line) that needs more octets.
  const std::size_t kept = buffer_.size();
  if (kept >= kMaxRecordOctets) {
    std::string what = "is longer than ";
    append_decimal(what, kMaxRecordOctets);
    what += " octets";
    return record_error(what.c_str());
  }
  // Reading at least as much as is kept keeps the rescans of a long record linear.
  const std::size_t room = buffer_.capacity() - kept;
  const std::size_t want = std::max({room, kReadSlice, kept});
  buffer_.resize(kept + want);
  auto got = file_->read(buffer_.data() + kept, want);
  if (!got) {
    buffer_.resize(kept);
    return BufrError::parse(os_error_text(got.error()));
  }
  buffer_.resize(kept + got.value());
  if (got.value() == 0) {
    at_eof_ = true;
    file_.reset();
    return false;
  }
  return true;
}

std::size_t CsvReader::record_end(std::uint64_t& breaks, bool& open_quote) const {
  const char delimiter = options_.delimiter;
  const char* const data = buffer_.data();
  const std::size_t size = buffer_.size();
  std::size_t i = pos_;
  breaks = 0;
  open_quote = false;
  bool field_start = true;
  while (i < size) {
    const char c = data[i];
    if (field_start && c == '"') {
      // A quoted field runs to the quote that is not doubled; line ends inside belong to it.
      ++i;
      while (true) {
        if (i >= size) {
          open_quote = true;
          return std::string::npos;
        }
        const char q = data[i];
        if (q == '"') {
          if (i + 1 >= size && !at_eof_) {
            open_quote = true;
            return std::string::npos;
          }
          if (i + 1 < size && data[i + 1] == '"') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (q == '\n' || (q == '\r' && (i + 1 >= size || data[i + 1] != '\n'))) ++breaks;
        ++i;
      }
      field_start = false;
      continue;
    }
    if (c == '\n' || c == '\r') return i;
    field_start = c == delimiter;
    ++i;
  }
  return at_eof_ ? size : std::string::npos;
}

void CsvReader::split_fields(std::size_t end) {
  const char delimiter = options_.delimiter;
  char* const data = buffer_.data();
  fields_.clear();
  std::size_t i = pos_;
  while (true) {
    const std::size_t start = i;
    if (i < end && data[i] == '"') {
      // Unquote in place: the written text never outruns the read position.
      std::size_t w = i;
      ++i;
      while (i < end) {
        if (data[i] == '"') {
          if (i + 1 < end && data[i + 1] == '"') {
            data[w++] = '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        data[w++] = data[i++];
      }
      // Text after the closing quote is kept as it stands, up to the delimiter.
      while (i < end && data[i] != delimiter) data[w++] = data[i++];
      fields_.emplace_back(data + start, w - start);
    } else {
      while (i < end && data[i] != delimiter) ++i;
      fields_.emplace_back(data + start, i - start);
    }
    if (i >= end) break;
    ++i;  // the delimiter
  }
}

BufrError CsvReader::record_error(const char* what) const {
  std::string text = "record on line ";
  append_decimal(text, line_);
  text += ' ';
  text += what;
  return BufrError::parse(std::move(text));
}

Result<const std::vector<std::string_view>*> CsvReader::next() {
  while (true) {
    // Make sure the octets needed to decide the next step are in the buffer.
    if (at_start_) {
      while (buffer_.size() - pos_ < 3 && !at_eof_) {
        auto more = refill();
        if (!more) return std::move(more).error();
      }
      if (buffer_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
      at_start_ = false;
    }
    if (pos_ >= buffer_.size()) {
      if (at_eof_) {
        fields_.clear();
        return &fields_;
      }
      auto more = refill();
      if (!more) return std::move(more).error();
      continue;
    }
    const char first = buffer_[pos_];
    if (first == '\n') {
      if (!after_cr_) ++next_line_;
      after_cr_ = false;
      ++pos_;
      continue;
    }
    if (first == '\r') {
      ++next_line_;
      after_cr_ = true;
      ++pos_;
      continue;
    }
    after_cr_ = false;
    line_ = next_line_;
    if (options_.comment && first == *options_.comment) {
      const std::size_t stop = buffer_.find_first_of("\r\n", pos_);
      if (stop == std::string::npos) {
        if (at_eof_) {
          pos_ = buffer_.size();
          continue;
        }
        auto more = refill();
        if (!more) return std::move(more).error();
        continue;
      }
      pos_ = stop;
      continue;
    }
    std::uint64_t breaks = 0;
    bool open_quote = false;
    const std::size_t end = record_end(breaks, open_quote);
    if (end == std::string::npos) {
      if (at_eof_ && open_quote) return record_error("has a quoted field that is never closed");
      auto more = refill();
      if (!more) return std::move(more).error();
      continue;
    }
    const std::string_view record(buffer_.data() + pos_, end - pos_);
    const bool header = header_pending_;
    if (!header && !valid_utf8(record)) return record_error("is not valid UTF-8");
    split_fields(end);
    pos_ = end;
    next_line_ += breaks;
    if (expected_fields_ == 0) {
      expected_fields_ = fields_.size();
    } else if (fields_.size() != expected_fields_ &&
               (options_.required_fields == 0 || fields_.size() < options_.required_fields)) {
      std::string what = "has ";
      append_decimal(what, fields_.size());
      what += " fields where the first record has ";
      append_decimal(what, expected_fields_);
      return record_error(what.c_str());
    }
    if (header) {
      header_pending_ = false;
      continue;
    }
    return &fields_;
  }
}

}  // namespace quorvel

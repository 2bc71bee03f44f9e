// The core's one error type: a tagged value that travels up the call chain as a return value.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Declared in the order of their display texts; display() switches over every kind.
enum class ErrorKind : std::uint8_t {
  TooShort,
  MissingMarker,
  UnsupportedEdition,
  LengthMismatch,
  TruncatedSection,
  BadTerminator,
  OddDescriptorArea,
  MissingSequence,
  IncompleteDelayedReplication,
  UnsupportedReplication,
  MissingElement,
  MissingTableFile,
  Parse,
  Io,
  Encode,
};

// A failure of the core. `first` and `second` hold the numeric payload of the kind (edition,
// lengths, section and offset, or an FXY code); `text` the owned text of Parse and Encode, the path
// of MissingTableFile and the system's description of an Io error, whose error number (0: not
// numbered) is in `first`.
struct BufrError {
  ErrorKind kind = ErrorKind::Parse;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::string text;

  static BufrError too_short() { return {ErrorKind::TooShort}; }
  static BufrError missing_marker() { return {ErrorKind::MissingMarker}; }
  // `oldest` is the oldest edition the refusing parser reads (4, or 2 for the package's).
  static BufrError unsupported_edition(std::uint8_t edition, std::uint8_t oldest = 4) {
    return {ErrorKind::UnsupportedEdition, edition, oldest};
  }
  static BufrError length_mismatch(std::uint64_t declared, std::uint64_t actual) {
    return {ErrorKind::LengthMismatch, declared, actual};
  }
  static BufrError truncated_section(std::uint8_t section, std::uint64_t offset) {
    return {ErrorKind::TruncatedSection, section, offset};
  }
  static BufrError bad_terminator() { return {ErrorKind::BadTerminator}; }
  static BufrError odd_descriptor_area() { return {ErrorKind::OddDescriptorArea}; }
  static BufrError missing_sequence(std::uint32_t code) {
    return {ErrorKind::MissingSequence, code};
  }
  static BufrError incomplete_delayed_replication(std::uint32_t code) {
    return {ErrorKind::IncompleteDelayedReplication, code};
  }
  static BufrError unsupported_replication(std::uint32_t code) {
    return {ErrorKind::UnsupportedReplication, code};
  }
  static BufrError missing_element(std::uint32_t code) { return {ErrorKind::MissingElement, code}; }
  // A table file or directory that is not there, by its path: a set-up problem that the
  // caller can act on, not a fault in a table's text.
  static BufrError missing_table_file(std::string path) {
    return {ErrorKind::MissingTableFile, 0, 0, std::move(path)};
  }
  static BufrError parse(std::string text) { return {ErrorKind::Parse, 0, 0, std::move(text)}; }
  // A value or header field that cannot be written, described by the encoder (which value,
  // and the range its element can hold).
  static BufrError encode(std::string text) { return {ErrorKind::Encode, 0, 0, std::move(text)}; }
  // An operating system error by its number, described as the system describes it.
  static BufrError io_errno(int error_number);
  // An I/O failure that the system did not number (for instance invalid UTF-8 in a stream).
  static BufrError io_other(std::string description) {
    return {ErrorKind::Io, 0, 0, std::move(description)};
  }
};

// The display text of every kind, for instance "section 3 at offset 40 is truncated".
std::string display(const BufrError& error);

// The operating system error text of an Io error without the "io error: " prefix:
// "No such file or directory (os error 2)".
std::string os_error_text(const BufrError& error);

}  // namespace quorvel

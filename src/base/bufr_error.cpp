/*
 * Builds Io errors from a system error number and turns every ErrorKind into its display text.
 * display reads the numeric payload from `first` and `second` as each kind uses them. It reads the
 * owned text for Parse, Encode, MissingTableFile and Io. For Io, os_error_text adds the error
 * number when there is one.
 */
#include "base/bufr_error.hpp"

#include <system_error>

#include "base/text.hpp"

namespace quorvel {

BufrError BufrError::io_errno(int error_number) {
  // The number goes in `first` for os_error_text, and the text is the generic category's message
  // for it.
  return {ErrorKind::Io, static_cast<std::uint64_t>(error_number), 0,
          std::generic_category().message(error_number)};
}

std::string os_error_text(const BufrError& error) {
  std::string out = error.text;
  // 0 marks an io_other error, which has no number to add.
  if (error.first != 0) {
    out += " (os error ";
    append_decimal(out, error.first);
    out += ')';
  }
  return out;
}

std::string display(const BufrError& error) {
  std::string out;
  switch (error.kind) {
    case ErrorKind::TooShort:
      return "message is too short to be BUFR";
    case ErrorKind::MissingMarker:
      return "missing BUFR marker";
    case ErrorKind::UnsupportedEdition:
      out = "unsupported BUFR edition ";
      append_decimal(out, error.first);
      // `second` is the oldest edition the refusing parser reads. Edition 3 with oldest 4 gives
      // "only edition 4 is implemented"; with oldest 2 it gives "editions 2 to 4 are implemented".
      if (error.second == 4) {
        out += "; only edition 4 is implemented";
      } else {
        out += "; editions ";
        append_decimal(out, error.second);
        out += " to 4 are implemented";
      }
      return out;
    case ErrorKind::LengthMismatch:
      out = "declared length ";
      append_decimal(out, error.first);
      out += " does not match buffer length ";
      append_decimal(out, error.second);
      return out;
    case ErrorKind::TruncatedSection:
      out = "section ";
      append_decimal(out, error.first);
      out += " at offset ";
      append_decimal(out, error.second);
      out += " is truncated";
      return out;
    case ErrorKind::BadTerminator:
      return "section 5 terminator is not 7777";
    case ErrorKind::OddDescriptorArea:
      return "section 3 descriptor area has odd byte count";
    case ErrorKind::MissingSequence:
      out = "descriptor ";
      append_decimal(out, error.first, 6);
      out += " was not found in Table D";
      return out;
    case ErrorKind::IncompleteDelayedReplication:
      out = "delayed replication descriptor ";
      append_decimal(out, error.first, 6);
      out += " is missing its replication factor or replicated descriptors";
      return out;
    case ErrorKind::UnsupportedReplication:
      out = "unsupported replication descriptor ";
      append_decimal(out, error.first, 6);
      return out;
    case ErrorKind::MissingElement:
      out = "descriptor ";
      append_decimal(out, error.first, 6);
      out += " was not found in Table B";
      return out;
    case ErrorKind::MissingTableFile:
      return "table file or directory not found: " + error.text;
    case ErrorKind::Parse:
      return "csv/table parse error: " + error.text;
    case ErrorKind::Io:
      return "io error: " + os_error_text(error);
    case ErrorKind::Encode:
      return "cannot encode: " + error.text;
  }
  // Every enumerator returns inside the switch, so only a value outside the enum gets here, and it
  // gets the empty string.
  return out;
}

}  // namespace quorvel

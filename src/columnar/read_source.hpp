// The loop over a source: every message of a buffer of octets into the rows of one value table,
// the messages that fail set aside with their reasons.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bufr_error.hpp"
#include "codec/read.hpp"
#include "columnar/read_rows.hpp"
#include "columnar/value_table.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// A message a read leaves out: the offset of its marker, its index in the source and the text
// of its failure.
struct SourceFailure {
  std::size_t marker = 0;
  std::int64_t index = 0;
  std::string reason;
};

// The tables a chooser gives a message: `tables`, or, when it is null, the reason the message
// has none.
struct ChosenTables {
  const TableSet* tables = nullptr;
  std::string_view reason;
};

enum class SourceEnd : std::uint8_t {
  Done,          // every message was read, or the first failure stopped the read
  ChooserAbort,  // the chooser gave up: the caller has its own error to report
  TooMany,       // more than INT32_MAX messages: their index would not fit a table's column
};

struct SourceRead {
  SourceEnd end = SourceEnd::Done;
  std::uint64_t decodes = 0;  // messages whose section 4 was decoded, failed or not
};

// Reads every message of `data` in order (scan_message from its start) into `builder`: each is
// parsed (editions 2 to 4), given tables by choose(message), a std::optional<ChosenTables> that
// is nullopt to abort the read, and decoded into rows with read_message_rows as message `index`
// of the source. A message that cannot be scanned, parsed, given tables or decoded adds a
// SourceFailure to `failures` and leaves no rows; with `stop` it also ends the read. The tables
// a chooser gives must outlive the builder's chunks.
template <class Choose>
SourceRead read_source_rows(OctetView data, bool stop, Choose&& choose, DecodeScratch& scratch,
                            ValueTableBuilder& builder, std::vector<SourceFailure>& failures) {
  SourceRead read;
  std::size_t position = 0;
  std::int64_t index = -1;
  while (auto scanned = scan_message(data, position)) {
    ++index;
    if (index > INT32_MAX) {
      read.end = SourceEnd::TooMany;
      return read;
    }
    std::optional<BufrError> failure = std::move(scanned->error);
    bool failed = false;
    std::string reason;
    if (!failure) {
      auto parsed = parse_message(scanned->view, Editions::TwoToFour);
      if (!parsed) {
        failure = parsed.error();
      } else {
        const BufrMessage& message = parsed.value();
        const std::optional<ChosenTables> chosen = choose(message);
        if (!chosen) {
          read.end = SourceEnd::ChooserAbort;
          return read;
        }
        if (chosen->tables == nullptr) {
          failed = true;
          reason = chosen->reason;
        } else {
          ++read.decodes;
          if (auto rows =
                  read_message_rows(message, *chosen->tables, section4_data(message, scanned->view),
                                    static_cast<std::int32_t>(index),
                                    static_cast<std::int64_t>(scanned->marker), scratch, builder);
              !rows) {
            failure = rows.error();
          }
        }
      }
    }
    if (failure) {
      failed = true;
      reason = display(*failure);
    }
    if (failed) {
      failures.push_back({scanned->marker, index, std::move(reason)});
      if (stop) break;
    }
  }
  return read;
}

}  // namespace quorvel

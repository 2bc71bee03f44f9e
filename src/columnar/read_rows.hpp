// Decoded messages into the rows of a value table.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "codec/read.hpp"
#include "columnar/value_table.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// Decodes `message` (decode_into) and adds its rows to `builder` as message `index` of the
// source, whose marker is at `offset`: the rows ValueTableBuilder::append would add for the
// records of decode_uncompressed_values. Where the builder takes_walked_rows(), the
// uncompressed walk writes them itself, without a DecodedValue per plain number. Fails as
// decode_into does, and then leaves the builder's rows as they were.
Result<void> read_message_rows(const BufrMessage& message, const TableSet& tables,
                               OctetView section4, std::int32_t index, std::int64_t offset,
                               DecodeScratch& scratch, ValueTableBuilder& builder);

// The rows read_message_rows adds for a message that is not compressed, written by the walk
// itself into a builder that must take_walked_rows(), and for which begin_message must have been
// called; `scratch` holds the records of the other values meanwhile.
Result<void> read_uncompressed_rows(const BufrMessage& message, const TableSet& tables,
                                    OctetView section4, DecodedValues& scratch,
                                    ValueTableBuilder& builder);

}  // namespace quorvel

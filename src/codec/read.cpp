// The decode into records, and what the walks share out of line.
#include "codec/read.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"

namespace quorvel {

// Builds the Parse error text, for example "data walk exceeded its limit of 1000 descriptor
// steps".
BufrError walk_steps_exceeded(const WalkBudget& budget) {
  std::string text = "data walk exceeded its limit of ";
  append_decimal(text, budget.max_steps);
  text += " descriptor steps";
  return BufrError::parse(std::move(text));
}

BufrError decoded_values_exceeded(const WalkBudget& budget) {
  std::string text = "data walk exceeded its limit of ";
  append_decimal(text, budget.max_values);
  text += " decoded values";
  return BufrError::parse(std::move(text));
}

void lay_out_decoded_columns(const ColumnStore& columns, DecodedValues& output) {
  lay_out_columns(columns, output);
  // Every subset receives one value from each column (or, with one subset, every value).
  const std::size_t width = columns.subsets == 0 ? 0 : output.values.size() / columns.subsets;
  output.subset_ends.reserve(columns.subsets);
  for (std::size_t subset = 1; subset <= columns.subsets; ++subset)
    output.subset_ends.push_back(static_cast<std::uint32_t>(subset * width));
}

void RecordSink::take_columns(const DecodedValues&, const ColumnStore& columns) {
  // Without lay_out_, the columns stay in the scratch for the caller to read directly.
  if (lay_out_) lay_out_decoded_columns(columns, output_);
}

Result<void> decode_keeping_columns(const BufrMessage& message, const TableSet& tables,
                                    OctetView section4, DecodeScratch& scratch) {
  // false leaves a compressed message's columns unlaid in the scratch.
  RecordSink sink(scratch.records, false);
  return decode_into(message, tables, section4, scratch, sink);
}

Result<DecodedValues> decode_uncompressed_values(const BufrMessage& message, const TableSet& tables,
                                                 OctetView section4) {
  DecodeScratch scratch;
  RecordSink sink(scratch.records, true);
  if (auto read = decode_into(message, tables, section4, scratch, sink); !read)
    return std::move(read).error();
  // The records are moved out of the local scratch, so they are not copied.
  return std::move(scratch.records);
}

Result<DecodedValues> decode_compressed_values(const BufrMessage& message, const TableSet& tables,
                                               OctetView section4) {
  // decode_into picks the walk from message.compressed_data, so both entry points take the same
  // path.
  return decode_uncompressed_values(message, tables, section4);
}

}  // namespace quorvel

// The decode of section 4: decode_into, the one entry that chooses between the compressed and
// the uncompressed walk, and the sink that every decode reports its values to.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bit_reader.hpp"
#include "base/result.hpp"
#include "codec/columns.hpp"
#include "codec/decoded_value.hpp"
#include "codec/read_uncompressed.hpp"
#include "codec/rules.hpp"
#include "message/message.hpp"
#include "tables/program.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// What a reader keeps from one message to the next: emptied for each message but keeping their
// capacity, so that a reader of many messages reuses the memory it has already touched.
struct DecodeScratch {
  // The records the walks append: every value of an uncompressed message that is not a plain
  // number (a factor or a bitmap entry is read back from them), and a compressed message's text
  // pool (with a single subset, its values themselves).
  DecodedValues records;
  ColumnStore columns;  // a compressed message's other values
};

// The sink of a decode: what decode_into reports one message's values to, in the shape its walk
// reads them.
//
// A compressed message (WMO FM 94 regulation 94.6.3) is read column by column and handed over
// whole, once its walk has succeeded:
//   void take_columns(const DecodedValues& records, const ColumnStore& columns);
// with `records` and `columns` as read_compressed_columns leaves them.
//
// An uncompressed message is read subset by subset, and the sink takes each value as the walk
// reads it:
//   void begin_program(const DescriptorProgram&, OctetView section4);  before the first subset
//   std::uint64_t values() const;  the message's values so far, for the walk's value limit
//   template <class Walk> void read_plain(Walk&, const Instruction* elements,
//                                         std::uint32_t count, std::uint64_t passes);
//       reads `count` plain numeric elements from `elements` on, `passes` times over, from
//       walk.reader at walk.reader.position(), once the walk has made sure that their bits are
//       there and that the limits leave room for them: no operator in force, no associated
//       field. It advances the reader, and puts each 0-31-031 value into the bitmap being
//       collected (takes_bitmap_entry) or each element's definition into the history.
//   void take_records();  the walk appended records (any other value) to the scratch
//   void end_subset();
//
// Then, for either shape:
//   void commit();     the walk succeeded: every value has been reported
//   void roll_back();  the walk failed: forget whatever the message reported
template <class Sink>
concept DecodeSink = requires(Sink& sink, const Sink& view, const DecodedValues& records,
                              const ColumnStore& columns, const DescriptorProgram& program,
                              OctetView section4) {
  sink.take_columns(records, columns);
  sink.begin_program(program, section4);
  { view.values() } -> std::convertible_to<std::uint64_t>;
  sink.take_records();
  sink.end_subset();
  sink.commit();
  sink.roll_back();
};

// Reads the values of `message` from its section 4 data and reports them to `sink`; `scratch`
// holds what the walk reads meanwhile. Fails with MissingElement, MissingSequence,
// UnsupportedReplication, IncompleteDelayedReplication or Parse (bit reader shortages, nesting
// beyond kMaxNestingDepth, invalid descriptors, bitmap references, the walk limits in
// codec/rules.hpp; the compressed walk also with "compressed descriptor decode exceeded
// recursion depth" and "compressed delayed replication with varying factors is not
// implemented"), and then has called sink.roll_back().
template <DecodeSink Sink>
Result<void> decode_into(const BufrMessage& message, const TableSet& tables, OctetView section4,
                         DecodeScratch& scratch, Sink& sink) {
  if (!message.compressed_data)
    return read_detail::read_uncompressed(message, tables, section4, scratch.records, sink);
  DecodedValues& records = scratch.records;
  records.values.clear();
  records.text_pool.clear();
  records.subset_ends.clear();
  records.replaced_octets.clear();
  scratch.columns.columns.clear();
  scratch.columns.clear_entries();
  auto read = read_compressed_columns(message, tables, section4, scratch.columns, records);
  if (!read) {
    sink.roll_back();
    return read;
  }
  sink.take_columns(records, scratch.columns);
  sink.commit();
  return {};
}

// The sink that keeps every value as a record of `output` (the scratch's records), subset after
// subset, with subset_ends. A compressed message's columns are laid out into the records when
// `lay_out` is set; otherwise they stay in the scratch's columns, after the records, for a
// caller that builds its own objects from them without the records in between.
class RecordSink {
 public:
  RecordSink(DecodedValues& output, bool lay_out) : output_(output), lay_out_(lay_out) {}

  std::uint64_t values() const { return output_.values.size(); }

  void begin_program(const DescriptorProgram&, OctetView section4) {
    // Most data take a few octets per value; a first guess saves the early regrowths of the
    // output without committing much memory to a large message.
    output_.values.reserve(section4.size() < 65536 ? section4.size() : 65536);
  }
  template <class Walk>
  void read_plain(Walk& walk, const Instruction* elements, std::uint32_t count,
                  std::uint64_t passes);
  void take_records() {}
  void end_subset() {
    // The value limit (at most 8 per octet of a 16 MB message) keeps the count below 2^32.
    output_.subset_ends.push_back(static_cast<std::uint32_t>(output_.values.size()));
  }
  void take_columns(const DecodedValues&, const ColumnStore& columns);
  void commit() {}
  void roll_back() {}

 private:
  DecodedValues& output_;
  bool lay_out_;
};

template <class Walk>
void RecordSink::read_plain(Walk& walk, const Instruction* elements, std::uint32_t count,
                            std::uint64_t passes) {
  ValueCodingState& state = walk.state;
  // The bits are read at a local position: a one-octet store (the flags) may alias anything,
  // and would otherwise make the compiler reload the reader's fields after every value.
  std::vector<DecodedValue>& values = output_.values;
  const std::size_t first = values.size();
  // Grown as emplace_back would grow it, not to the exact size, which would copy the values
  // on every run.
  if (const std::size_t needed = first + count * passes; needed > values.capacity())
    values.reserve(std::max(needed, 2 * values.capacity()));
  const std::span<const std::uint8_t> data = walk.reader.data();
  const std::uint64_t start = walk.reader.position();
  std::uint64_t position = start;
  for (std::uint64_t j = 0, k = 0; j < count * passes; ++j, k = k + 1 == count ? 0 : k + 1) {
    const Instruction& element = elements[k];
    const ElementDefinition* definition = element.entry.definition;
    const std::uint16_t width = definition->width;
    const std::uint64_t raw = width == 0 ? 0 : BitReader::extract(data, position, width);
    position += width;
    // What append_numeric_value makes of it, with the encoding taken out of the entry once.
    DecodedValue& value = values.emplace_back();
    value.descriptor = element.code;
    value.raw = raw;
    value.name = &definition->name;
    std::uint8_t flags = kHasRaw;
    if (!element.can_be_missing || raw != element.missing_raw) {
      value.raw_value =
          scaled_value_by(raw, definition->reference, definition->scale, element.scale_factor);
      flags = kHasRaw | kHasValue;
    }
    if (const std::string* meaning = find_meaning(element.entry, raw)) {
      value.meaning = meaning;
      flags |= kHasMeaning;
    }
    value.flags = flags;
    if (element.code == kDataPresentIndicator && takes_bitmap_entry(state)) {
      if (const auto number = numeric_value_of(value))
        state.bitmap.push_back(bitmap_entry(*number));
    } else {
      state.descriptor_history.push_back(definition);
    }
  }
  walk.reader.advance(position - start);
}

// Decodes every subset of `message` into one flat sequence of records, subset after subset
// (decode_into with a RecordSink that lays out a compressed message's columns). Names and
// meanings of the result borrow from `tables`, which must outlive it. Fails as decode_into
// does; no partial result is ever returned.
Result<DecodedValues> decode_uncompressed_values(const BufrMessage& message, const TableSet& tables,
                                                 OctetView section4);

// Decodes `message` as decode_uncompressed_values does, into `scratch`, except that a compressed
// message's columns stay in scratch.columns, not laid out: scratch.records then holds the text
// pool (and, with a single subset, the values) and no subset ends. A caller that reads the
// values column by column (dump's one line per element) skips the records in between; any other
// lays them out with lay_out_decoded_columns.
Result<void> decode_keeping_columns(const BufrMessage& message, const TableSet& tables,
                                    OctetView section4, DecodeScratch& scratch);

// Lays out the columns that a compressed decode left in `columns` after the values of `output`,
// subset after subset, and gives `output` its subset ends.
void lay_out_decoded_columns(const ColumnStore& columns, DecodedValues& output);

// decode_uncompressed_values of a message that is compressed.
Result<DecodedValues> decode_compressed_values(const BufrMessage& message, const TableSet& tables,
                                               OctetView section4);

}  // namespace quorvel

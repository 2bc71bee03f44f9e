// The sinks that turn a decode into value table rows.
#include "columnar/read_rows.hpp"

#include <optional>
#include <span>

#include "codec/read_uncompressed.hpp"

namespace quorvel {

namespace {

// The rows of a builder that takes_walked_rows(): the uncompressed walk writes plain numbers
// straight into the open chunk (ValueTableBuilder::MessageRows), and the records of every other
// value a run at a time.
class RowSink {
 public:
  RowSink(ValueTableBuilder& builder, DecodedValues& records)
      : builder_(builder), records_(records) {}

  std::uint64_t values() const { return rows_->values(); }

  // Constructing MessageRows here marks the builder and loads its write position, so a later
  // roll_back returns to the state before this program. The instruction count sizes the builder's
  // per-instruction meaning slots.
  void begin_program(const DescriptorProgram& program, OctetView) {
    rows_.emplace(builder_, records_);
    rows_->begin_program(program.instructions.size());
  }
  template <class Walk>
  void read_plain(Walk& walk, const Instruction* elements, std::uint32_t count,
                  std::uint64_t passes);
  void take_records() { rows_->take_records(); }
  void end_subset() { rows_->end_subset(); }
  void take_columns(const DecodedValues& records, const ColumnStore& columns) {
    builder_.append_compressed(records, columns);
  }
  // Before begin_program no rows were opened, so there is nothing to commit or undo.
  void commit() {
    if (rows_) rows_->commit();
  }
  void roll_back() {
    if (rows_) rows_->roll_back();
  }

 private:
  ValueTableBuilder& builder_;
  DecodedValues& records_;
  std::optional<ValueTableBuilder::MessageRows> rows_;  // from begin_program on
};

// Each value read as RecordSink reads it goes into its row, a run of the open chunk at a time.
template <class Walk>
void RowSink::read_plain(Walk& walk, const Instruction* elements, std::uint32_t count,
                         std::uint64_t passes) {
  ValueCodingState& state = walk.state;
  const std::span<const std::uint8_t> data = walk.reader.data();
  const std::uint64_t start = walk.reader.position();
  std::uint64_t position = start;
  // For example, count 3 and passes 2 give 6 values, read as elements 0,1,2,0,1,2.
  const std::uint64_t total = count * passes;
  const Instruction* const program = walk.program.instructions.data();
  std::uint32_t k = 0;
  for (std::uint64_t j = 0; j < total;) {
    // Each run takes at most the values still left; the run is closed before the next is asked
    // for.
    auto run = rows_->run(total - j);
    // k wraps to 0 after the last element, so each pass restarts the element list.
    for (std::size_t i = 0; i < run.count; ++i, k = k + 1 == count ? 0 : k + 1) {
      const Instruction& element = elements[k];
      const ElementDefinition* definition = element.entry.definition;
      const std::uint16_t width = definition->width;
      // A width of 0 reads no bits and gives raw 0.
      const std::uint64_t raw = width == 0 ? 0 : BitReader::extract(data, position, width);
      position += width;
      // A value is missing only when its element can be missing and the raw bits equal its missing
      // pattern; the number is then 0.0.
      const bool has_number = !element.can_be_missing || raw != element.missing_raw;
      const double number = has_number ? scaled_value_by(raw, definition->reference,
                                                         definition->scale, element.scale_factor)
                                       : 0.0;
      run.put(i, element.code, has_number, number, find_meaning(element.entry, raw),
              static_cast<std::size_t>(&element - program));
      // A data-present indicator taken into the bitmap adds an entry only when it has a number,
      // and it is not added to the descriptor history.
      if (element.code == kDataPresentIndicator && takes_bitmap_entry(state)) {
        if (has_number) state.bitmap.push_back(bitmap_entry(number));
      } else {
        state.descriptor_history.push_back(definition);
      }
    }
    j += run.count;
    rows_->close(run);
  }
  // `position` advanced by each width in bits, so the reader moves once by all the bits the runs
  // consumed.
  walk.reader.advance(position - start);
}

// The rows of a builder with details or a kept set: every value as a record first
// (RecordSink, columns kept), appended once the walk has succeeded.
class TableRecordSink {
 public:
  TableRecordSink(ValueTableBuilder& builder, DecodedValues& records)
      : builder_(builder), records_(records), sink_(records, false) {}

  std::uint64_t values() const { return sink_.values(); }
  void begin_program(const DescriptorProgram& program, OctetView section4) {
    sink_.begin_program(program, section4);
  }
  template <class Walk>
  void read_plain(Walk& walk, const Instruction* elements, std::uint32_t count,
                  std::uint64_t passes) {
    sink_.read_plain(walk, elements, count, passes);
  }
  // Records stay in `records_` until commit appends them all at once.
  void take_records() {}
  void end_subset() { sink_.end_subset(); }
  void take_columns(const DecodedValues& records, const ColumnStore& columns) {
    builder_.append_compressed(records, columns);
    // Marks that the rows went in through the columns, so commit does not append the records as
    // well.
    compressed_ = true;
  }
  void commit() {
    // Rows join the builder only here, after the walk succeeded.
    if (!compressed_) builder_.append(records_);
  }
  void roll_back() {}

 private:
  ValueTableBuilder& builder_;
  DecodedValues& records_;
  RecordSink sink_;
  bool compressed_ = false;
};

}  // namespace

Result<void> read_message_rows(const BufrMessage& message, const TableSet& tables,
                               OctetView section4, std::int32_t index, std::int64_t offset,
                               DecodeScratch& scratch, ValueTableBuilder& builder) {
  // The message index, marker offset and tables must be set before either sink writes a row.
  builder.begin_message(index, offset, tables);
  // Builders that take walked rows get them written during the walk; others get them from records
  // after it.
  if (builder.takes_walked_rows()) {
    RowSink sink(builder, scratch.records);
    return decode_into(message, tables, section4, scratch, sink);
  }
  TableRecordSink sink(builder, scratch.records);
  return decode_into(message, tables, section4, scratch, sink);
}

Result<void> read_uncompressed_rows(const BufrMessage& message, const TableSet& tables,
                                    OctetView section4, DecodedValues& scratch,
                                    ValueTableBuilder& builder) {
  // The builder must take walked rows and have had begin_message called.
  RowSink sink(builder, scratch);
  return read_detail::read_uncompressed(message, tables, section4, scratch, sink);
}

}  // namespace quorvel

// The decoded values of one or more messages as columns, one row per value: what bulk readers
// hand to Arrow and NumPy instead of one object per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/columns.hpp"
#include "codec/decoded_value.hpp"
#include "columnar/chunk_memory.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

namespace value_table_detail {

// Adds the validity bit of `row` to `bits`, the octet being gathered, and stores the octet
// once it holds its eighth row.
[[gnu::always_inline]] inline void gather_bit(std::uint8_t* bitmap, std::uint8_t& bits,
                                              std::size_t row, bool valid) {
  const unsigned bit = row & 7;
  bits = static_cast<std::uint8_t>(bits | (unsigned{valid} << bit));
  if (bit == 7) {
    bitmap[row / 8] = bits;
    bits = 0;
  }
}

// The dictionary index of the meaning a source of values (an instruction of a program, a
// column of a compressed message) had last: its values often repeat one code figure, and
// comparing an address costs less than looking it up.
struct MeaningSlot {
  const std::string* meaning = nullptr;
  std::int32_t id = 0;
};

}  // namespace value_table_detail

// Distinct strings in first-seen order, as UTF-8 offsets and data (an Arrow string array).
struct StringColumn {
  std::vector<std::int32_t> offsets{0};
  std::string data;

  std::size_t size() const { return offsets.size() - 1; }
};

// A run of rows whose buffers nothing else owns. The fixed-width columns are allocated for the
// chunk's capacity up front, uninitialised, in chunk memory (columnar/chunk_memory.hpp: recycled,
// or fresh pages committed only when written), and filled in place, never copied. Bitmaps hold one
// validity bit per row (least significant bit first, as Arrow lays them out); only the octets
// of the first `rows` bits are written. The detail columns (offset, position, name and unit)
// follow from the other columns, the source and the table set, so they are written only when
// `details` is set and are null otherwise: without them a row takes 28 octets instead of 48.
// `names`, `units` and `meanings` are the dictionaries of the index columns as they stood when
// the builder finished, the same for every chunk of one builder.
struct ValueChunk {
  std::size_t rows = 0;
  std::size_t capacity = 0;
  bool details = false;
  ChunkArray<std::int32_t> message;
  ChunkArray<std::int64_t> offset;    // detail
  ChunkArray<std::int32_t> subset;    // from 1
  ChunkArray<std::int32_t> position;  // detail: within the subset, from 0
  ChunkArray<std::int32_t> descriptor;
  ChunkArray<std::int32_t> name;  // detail: index in `names`
  ChunkArray<std::int32_t> unit;  // detail: index in `units`
  ChunkArray<double> value;
  ChunkArray<std::uint8_t> value_valid;
  ChunkArray<std::int32_t> text_offsets;  // capacity + 1 entries
  std::string text_data;
  ChunkArray<std::uint8_t> text_valid;
  ChunkArray<std::int32_t> meaning;  // index in `meanings`, 0 where null
  ChunkArray<std::uint8_t> meaning_valid;
  std::int64_t value_nulls = 0;
  std::int64_t text_nulls = 0;
  std::int64_t meaning_nulls = 0;
  StringColumn names;
  StringColumn units;
  StringColumn meanings;
};

// Fills ValueChunks of at most `chunk_rows` rows (the first ones smaller) from decoded messages,
// with the detail columns when `details` is set. Names, units and meanings are dictionary-encoded:
// a table text is looked up by its address first (every value of an element shares one name), by
// its content only the first time an address is seen, so equal texts of two table sets share one
// entry. The table sets of the appended messages must outlive the builder; the chunks it
// returns own everything they hold.
class ValueTableBuilder {
 public:
  ValueTableBuilder(std::size_t chunk_rows, bool details);
  ~ValueTableBuilder();
  ValueTableBuilder(const ValueTableBuilder&) = delete;
  ValueTableBuilder& operator=(const ValueTableBuilder&) = delete;

  // From now on only the values of `descriptors` (FXXYYY codes) become rows: a selection of a
  // few elements then never writes the rest. Codes above 399999 name no descriptor and are
  // ignored.
  void keep_only(std::span<const std::uint32_t> descriptors);

  // Rows of the next message: its index in the source and the offset of its marker.
  void begin_message(std::int32_t message, std::int64_t offset, const TableSet& tables);

  // Every value of `values` (a message's whole decode), subset after subset.
  void append(const DecodedValues& values);

  // The values of a compressed walk as read_compressed_columns left them: the records of
  // `output`, then the columns laid out subset after subset, without a record per value.
  void append_compressed(const DecodedValues& output, const ColumnStore& columns);

  // Whether a data walk may write this builder's rows itself (MessageRows): without details
  // and without a kept set, every value is a row of the same six columns.
  bool takes_walked_rows() const { return !details_ && kept_.empty(); }

  class MessageRows;

  // The chunks filled so far, the last one closed; the builder is empty afterwards.
  std::vector<ValueChunk> finish();

  std::size_t rows() const { return total_rows_; }
  bool details() const { return details_; }

 private:
  struct TextIndex;
  // The open chunk's write position with copies of its buffers, held in locals while a run of
  // rows is written: stores through the buffers (bitmap octets alias everything) would otherwise
  // make every row reload the chunk's pointers and counters. Validity bits gather in one octet
  // per bitmap and are stored when it fills.
  struct Rows {
    std::int32_t* message;
    std::int64_t* offset;
    std::int32_t* subset;
    std::int32_t* position;
    std::int32_t* descriptor;
    std::int32_t* name;
    std::int32_t* unit;
    double* value;
    std::uint8_t* value_valid;
    std::int32_t* text_offsets;
    std::uint8_t* text_valid;
    std::int32_t* meaning;
    std::uint8_t* meaning_valid;
    std::string* text_data;
    std::size_t row;
    std::size_t capacity;
    std::size_t written;  // rows since load_rows, for total_rows_
    std::int64_t value_nulls;
    std::int64_t text_nulls;
    std::int64_t meaning_nulls;
    std::int32_t text_end;
    std::uint8_t value_bits;  // the bits of the octet holding `row`, below it
    std::uint8_t text_bits;
    std::uint8_t meaning_bits;
  };
  struct Kind {
    std::int32_t name = 0;
    std::int32_t unit = 0;
  };

  using MeaningSlot = value_table_detail::MeaningSlot;

  // Where the builder stood when a message began, to take its rows back if its walk fails.
  struct Mark {
    std::size_t chunks = 0;    // done_.size()
    std::size_t capacity = 0;  // of the open chunk; 0: none was open
    std::size_t next_rows = 0;
    std::size_t total_rows = 0;
    std::size_t text_octets = 0;  // of the open chunk
    std::size_t meanings = 0;     // entries of the meaning dictionary
  };

  template <bool kDetails>
  void put(Rows& rows, const DecodedValue& value, Kind kind, std::string_view text_pool,
           std::int32_t subset, std::int32_t position);
  template <bool kDetails>
  void append_values(const DecodedValues& values);
  static bool texts_fit(const DecodedValues& values, const Rows& rows);
  template <bool kDetails>
  void put_message(Rows& rows, const DecodedValues& values);
  template <bool kDetails>
  void append_columns(const DecodedValues& output, const ColumnStore& columns);
  void prepare_layout(const ColumnStore& columns, bool details);
  template <bool kDetails, bool kStream>
  void put_subset(Rows& rows, const DecodedValues& output, const ColumnStore& columns,
                  std::size_t subset, std::size_t from, std::size_t to);
  bool keeps(std::uint32_t descriptor) const {
    return descriptor < kDescriptorLimit &&
           ((kept_[descriptor / 64] >> (descriptor % 64)) & 1) != 0;
  }
  Rows load_rows();
  void store_rows(const Rows& rows);
  void next_chunk(Rows& rows);
  void open_chunk();
  void close_chunk();
  Kind kind_of(const std::string* name, std::uint32_t descriptor);
  std::int32_t meaning_of(const std::string* meaning) {
    return meaning == last_meaning_ ? last_meaning_id_ : look_up_meaning(meaning);
  }
  std::int32_t look_up_meaning(const std::string* meaning);
  // The dictionary index of `meaning`, remembered in `slot`.
  std::int32_t meaning_in(MeaningSlot& slot, const std::string* meaning) {
    if (slot.meaning != meaning) slot = {meaning, meaning_of(meaning)};
    return slot.id;
  }
  Mark mark() const;
  void roll_back(const Mark& mark, const Rows& rows);

  // FXXYYY codes are below 400000 (F 0-3, X 0-63, Y 0-255: WMO FM 94, 94.5.3).
  static constexpr std::uint32_t kDescriptorLimit = 400000;

  // Rows of the first chunk; each next one has twice as many, up to chunk_rows_.
  static constexpr std::size_t kFirstChunkRows = std::size_t{1} << 12;

  std::size_t chunk_rows_;
  std::size_t next_rows_;
  bool details_;
  // One bit per descriptor code to keep; empty: keep every value.
  std::vector<std::uint64_t> kept_;
  std::size_t total_rows_ = 0;
  std::vector<ValueChunk> done_;
  ValueChunk chunk_;
  std::int32_t message_ = 0;
  std::int64_t offset_ = 0;
  const TableSet* tables_ = nullptr;
  std::unique_ptr<TextIndex> index_;
  // The last meaning looked up: the values of a code table column often repeat one.
  const std::string* last_meaning_ = nullptr;
  std::int32_t last_meaning_id_ = 0;
  // The names and kinds of the last message appended, by place: messages of one template
  // repeat them, and comparing an address costs less than looking it up.
  std::vector<const std::string*> recent_names_;
  std::vector<Kind> recent_kinds_;
  std::vector<MeaningSlot> meaning_slots_;
  // What every subset of the compressed message being appended shares, rebuilt for each one
  // in buffers that keep their capacity.
  struct SubsetLayout;
  std::unique_ptr<SubsetLayout> layout_;
};

// The rows of one message written by the uncompressed walk while it reads them
// (read_uncompressed_rows in columnar/read_rows.cpp), instead of a DecodedValue per value
// copied afterwards: a run of plain numeric elements goes straight into the open chunk through a
// Run, and every other value (character data, operator markers, associated fields, factors) goes
// from the records the walk appends to `records`, which take_records empties. The rows are
// those ValueTableBuilder::append writes for the decoded message, chunk boundaries included.
// A walk that fails calls roll_back: the table, its dictionaries and its chunks are then as
// they were before the message. Only for a builder that takes_walked_rows().
class ValueTableBuilder::MessageRows {
 public:
  MessageRows(ValueTableBuilder& builder, DecodedValues& records);
  MessageRows(const MessageRows&) = delete;
  MessageRows& operator=(const MessageRows&) = delete;

  // The values of the message so far, as the walk's value limit counts them.
  std::uint64_t values() const { return written_ + records_.values.size(); }

  // Up to `wanted` (at least 1) rows of a plain run, written in place and in order: row
  // `row + i` by put(i, ...). Only the columns that change from row to row are written here;
  // the message, subset and text columns, the same for every row of a run, are filled later,
  // many runs at once. The Run keeps the chunk's pointers and gathered bits in locals, since a
  // store to a bitmap octet may alias anything.
  struct Run {
    ValueTableBuilder* builder;
    std::int32_t* descriptor;
    double* value;
    std::int32_t* meaning;
    std::uint8_t* value_valid;
    std::uint8_t* meaning_valid;
    MeaningSlot* slots;
    std::size_t row;
    std::size_t count;
    // The value and meaning bits of the octet holding the next row, below it: the value bits
    // in the low octet, the meaning bits in the high one, gathered and stored together.
    unsigned bits;
    std::int64_t values_present = 0;
    std::int64_t meanings_present = 0;

    // A plain element's row: `number` when it is not missing, and its code table meaning, if
    // any, with the dictionary index remembered for instruction `slot` of the program: an
    // element's values often repeat one code figure.
    [[gnu::always_inline]] void put(std::size_t i, std::uint32_t code, bool has_number,
                                    double number, const std::string* text, std::size_t slot) {
      const std::size_t at = row + i;
      descriptor[at] = static_cast<std::int32_t>(code);
      value[at] = has_number ? number : 0.0;
      values_present += has_number;
      const bool has_meaning = text != nullptr;
      meaning[at] = has_meaning ? builder->meaning_in(slots[slot], text) : 0;
      meanings_present += has_meaning;
      const unsigned bit = at & 7;
      bits |= (unsigned{has_number} | unsigned{has_meaning} << 8) << bit;
      if (bit == 7) {
        value_valid[at / 8] = static_cast<std::uint8_t>(bits);
        meaning_valid[at / 8] = static_cast<std::uint8_t>(bits >> 8);
        bits = 0;
      }
    }
  };
  // A program of `instructions` drives the walk: one meaning slot per instruction.
  void begin_program(std::size_t instructions);
  Run run(std::uint64_t wanted) {
    if (rows_.row == rows_.capacity) next_chunk();
    const std::size_t room = rows_.capacity - rows_.row;
    return Run{.builder = &builder_,
               .descriptor = rows_.descriptor,
               .value = rows_.value,
               .meaning = rows_.meaning,
               .value_valid = rows_.value_valid,
               .meaning_valid = rows_.meaning_valid,
               .slots = builder_.meaning_slots_.data(),
               .row = rows_.row,
               .count = wanted < room ? static_cast<std::size_t>(wanted) : room,
               .bits = rows_.value_bits | unsigned{rows_.meaning_bits} << 8};
  }
  // The run's rows are written.
  void close(const Run& run) {
    const auto total = static_cast<std::int64_t>(run.count);
    rows_.value_bits = static_cast<std::uint8_t>(run.bits);
    rows_.meaning_bits = static_cast<std::uint8_t>(run.bits >> 8);
    rows_.value_nulls += total - run.values_present;
    rows_.meaning_nulls += total - run.meanings_present;
    rows_.text_nulls += total;
    rows_.row += run.count;
    rows_.written += run.count;
    written_ += run.count;
  }

  // Writes the records the walk appended since the last call, then empties `records`.
  void take_records() {
    if (!records_.values.empty()) write_records();
  }
  void end_subset() {
    fill_shared_columns();
    ++subset_;
  }

  // Every row of the message is written: stores the write position in the builder.
  void commit();
  // The walk failed: takes back every row of the message.
  void roll_back();

 private:
  void write_records();
  void next_chunk();
  // The message, subset and text columns of the rows from `filled_` on, written by runs.
  void fill_shared_columns();

  ValueTableBuilder& builder_;
  DecodedValues& records_;
  Mark mark_;
  Rows start_;
  Rows rows_;
  std::size_t filled_;
  std::uint64_t written_ = 0;
  std::int32_t subset_ = 1;
};
}  // namespace quorvel

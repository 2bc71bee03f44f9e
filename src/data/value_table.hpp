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

#include "data/chunk_memory.hpp"
#include "data/columns.hpp"
#include "data/decoded_value.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// Distinct strings in first-seen order, as UTF-8 offsets and data (an Arrow string array).
struct StringColumn {
  std::vector<std::int32_t> offsets{0};
  std::string data;

  std::size_t size() const { return offsets.size() - 1; }
};

// A run of rows whose buffers nothing else owns. The fixed-width columns are allocated for the
// chunk's capacity up front, uninitialised, in chunk memory (data/chunk_memory.hpp: recycled,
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

  // The chunks filled so far, the last one closed; the builder is empty afterwards.
  std::vector<ValueChunk> finish();

  std::size_t rows() const { return total_rows_; }
  bool details() const { return details_; }

 private:
  struct TextIndex;
  struct Rows;
  struct Kind {
    std::int32_t name = 0;
    std::int32_t unit = 0;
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
  template <bool kDetails>
  void put_span(Rows& rows, const DecodedValues& output, const ColumnStore& columns,
                std::size_t start, std::size_t count);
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
  std::int32_t meaning_of(const std::string* meaning);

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
  // What every subset of the compressed message being appended shares, rebuilt for each one
  // in buffers that keep their capacity.
  struct SubsetLayout;
  std::unique_ptr<SubsetLayout> layout_;
};

}  // namespace quorvel

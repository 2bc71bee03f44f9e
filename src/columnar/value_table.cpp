#include "columnar/value_table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel {

namespace {

using value_table_detail::gather_bit;

// Arrow's string arrays have 32-bit offsets: a chunk closes before its texts would pass them.
constexpr std::size_t kMaxTextOctets = std::numeric_limits<std::int32_t>::max();

// Table texts by their address, in open addressing over a power-of-two table: every value asks
// for its name and many for a meaning, so a lookup must cost a few instructions.
template <typename Value>
class AddressMap {
 public:
  AddressMap() : slots_(kInitialSlots) {}

  const Value* find(const void* key) const {
    for (std::size_t at = slot_of(key);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].key == key) return &slots_[at].value;
      if (slots_[at].key == nullptr) return nullptr;
    }
  }

  void clear() {
    slots_.assign(kInitialSlots, Slot{});
    used_ = 0;
  }

  void insert(const void* key, Value value) {
    std::size_t at = slot_of(key);
    while (slots_[at].key != nullptr) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = {key, value};
    if (++used_ * 2 > slots_.size()) grow();
  }

 private:
  static constexpr std::size_t kInitialSlots = 256;
  struct Slot {
    const void* key = nullptr;
    Value value{};
  };

  std::size_t slot_of(const void* key) const {
    const auto bits =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>(bits >> 40) & (slots_.size() - 1);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key == nullptr) continue;
      std::size_t at = slot_of(slot.key);
      while (slots_[at].key != nullptr) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// A dictionary of distinct texts: the Arrow strings and the index of each text.
struct Dictionary {
  StringColumn strings;
  std::unordered_map<std::string, std::int32_t> by_text;

  std::int32_t index_of(std::string_view text) {
    auto [entry, inserted] =
        by_text.try_emplace(std::string(text), static_cast<std::int32_t>(strings.size()));
    if (inserted) {
      strings.data.append(text);
      strings.offsets.push_back(static_cast<std::int32_t>(strings.data.size()));
    }
    return entry->second;
  }

  // Drops the entries from index `size` on, the latest ones.
  void truncate(std::size_t size) {
    for (std::size_t i = size; i < strings.size(); ++i) {
      const auto from = static_cast<std::size_t>(strings.offsets[i]);
      const auto to = static_cast<std::size_t>(strings.offsets[i + 1]);
      by_text.erase(strings.data.substr(from, to - from));
    }
    strings.offsets.resize(size + 1);
    strings.data.resize(static_cast<std::size_t>(strings.offsets[size]));
  }
};

// Clears the validity bits of rows [from, to) (from < to) and every later bit of the octet
// holding the last of them, keeping the bits of the rows before `from`.
void clear_bits(std::uint8_t* bitmap, std::size_t from, std::size_t to) {
  std::size_t first = from / 8;
  if ((from & 7) != 0) {
    bitmap[first] = static_cast<std::uint8_t>(bitmap[first] & ((1u << (from & 7)) - 1));
    ++first;
  }
  const std::size_t last = (to - 1) / 8;
  if (first <= last) std::memset(bitmap + first, 0, last - first + 1);
}

void set_bit(std::uint8_t* bitmap, std::size_t row) {
  bitmap[row / 8] = static_cast<std::uint8_t>(bitmap[row / 8] | (1u << (row & 7)));
}

// The rows of a large, wide compressed message (a satellite sounding of thousands of channels)
// are written once, megabytes of them, and read by Arrow only after the read returns, by then
// long out of the cache. A plain store first reads its line from memory (a read for ownership)
// only to overwrite it, doubling the traffic; a streaming store writes whole lines without
// reading them. Only a message of kStreamMessageRows rows or more streams: a smaller one's rows
// fit in the cache, where plain stores are faster and the caller finds them. And only runs of
// kStreamRunRows rows or more of one subset: their partial lines, stored plainly at either end,
// are few, where a narrow message's short runs would leave a partial line at nearly every
// subset, each one flushed half written. end_streaming orders the streaming stores before
// anything else sees the buffers.
constexpr std::size_t kStreamMessageRows = std::size_t{1} << 17;
constexpr std::size_t kStreamRunRows = 2048;

void stream_fill(std::int32_t* out, std::size_t count, std::int32_t value, bool streaming) {
#if defined(__SSE2__)
  if (streaming) {
    std::size_t i = 0;
    for (; i < count && (reinterpret_cast<std::uintptr_t>(out + i) & 15) != 0; ++i) out[i] = value;
    const __m128i four = _mm_set1_epi32(value);
    for (; i + 4 <= count; i += 4) _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), four);
    for (; i < count; ++i) out[i] = value;
    return;
  }
#endif
  std::fill_n(out, count, value);
}

void stream_copy(std::int32_t* out, const std::int32_t* from, std::size_t count, bool streaming) {
#if defined(__SSE2__)
  if (streaming) {
    std::size_t i = 0;
    for (; i < count && (reinterpret_cast<std::uintptr_t>(out + i) & 15) != 0; ++i)
      out[i] = from[i];
    for (; i + 4 <= count; i += 4) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    }
    for (; i < count; ++i) out[i] = from[i];
    return;
  }
#endif
  std::copy_n(from, count, out);
}

// A number's store: streamed when its row lies in a whole line of a streaming run, two numbers
// (16 octets) at a time, the even row's held until the odd row's is known.
[[gnu::always_inline]] inline void store_number(double* values, std::size_t row, double number,
                                                bool streaming, double& held) {
#if defined(__SSE2__)
  if (streaming) {
    if ((row & 1) == 0) {
      held = number;
    } else {
      _mm_stream_pd(values + row - 1, _mm_set_pd(number, held));
    }
    return;
  }
#else
  static_cast<void>(held);
#endif
  values[row] = number;
}

void end_streaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// How the value column of a compressed column's rows is written.
enum class NumberKind : std::uint8_t {
  Null,     // no number: character data, or every value missing
  Uniform,  // one number for every subset: no increments, or an operator marker
  // R0 plus each subset's increment, kept in entries of 1, 2, 4 or 8 octets
  Varying1,
  Varying2,
  Varying4,
  Varying8,
};

// The number of a compressed numeric column's value with `increment`; false when it is missing.
[[gnu::always_inline]] inline bool increment_number(const Column& column, std::uint64_t increment,
                                                    double& number) {
  if (is_missing_value(column, increment)) return false;
  number =
      scaled_value_by(column.base + increment, column.reference, column.scale, column.scale_factor);
  return true;
}

// A compressed column whose values can have a code table meaning: one `fixed` meaning for
// every subset, or its code table, looked up with each value's figure (the cache keeps the last
// lookup).
struct MeaningColumn {
  std::uint32_t column = 0;
  const std::string* fixed = nullptr;
  column_detail::MeaningCache codes;
  value_table_detail::MeaningSlot last;  // a column's subsets mostly repeat one meaning
};

}  // namespace

// What the subsets of a compressed message share: every subset writes the same descriptors
// (and names and units) in the same order, and a column's kind decides how each of its rows
// is written. Columns without increments have their number computed once; meanings and texts
// are visited only in the few columns that can have them.
struct ValueTableBuilder::SubsetLayout {
  std::vector<NumberKind> numbers;
  std::vector<double> uniform_values;  // one per Uniform column, in column order
  std::vector<std::int32_t> descriptors;
  std::vector<Kind> kinds;  // with details
  std::vector<MeaningColumn> meanings;
  std::vector<std::uint32_t> texts;  // the character columns, in order
  std::size_t text_octets = 0;       // the most octets of text one subset can hold
};

struct ValueTableBuilder::TextIndex {
  AddressMap<Kind> kinds;  // by the address of a value's name
  AddressMap<std::int32_t> meaning_ids;
  Dictionary names;
  Dictionary units;
  Dictionary meanings;
};

ValueTableBuilder::ValueTableBuilder(std::size_t chunk_rows, bool details)
    : chunk_rows_(std::max<std::size_t>(chunk_rows, 1)),
      next_rows_(std::min(chunk_rows_, kFirstChunkRows)),
      details_(details),
      index_(std::make_unique<TextIndex>()),
      layout_(std::make_unique<SubsetLayout>()) {}

ValueTableBuilder::~ValueTableBuilder() = default;

void ValueTableBuilder::keep_only(std::span<const std::uint32_t> descriptors) {
  kept_.assign((kDescriptorLimit + 63) / 64, 0);
  for (const std::uint32_t code : descriptors) {
    if (code < kDescriptorLimit) kept_[code / 64] |= std::uint64_t{1} << (code % 64);
  }
}

void ValueTableBuilder::begin_message(std::int32_t message, std::int64_t offset,
                                      const TableSet& tables) {
  message_ = message;
  offset_ = offset;
  tables_ = &tables;
}

void ValueTableBuilder::open_chunk() {
  // Chunks grow from a few thousand rows to chunk_rows_: a read of a few values (a selection,
  // a small file) neither maps nor unmaps megabytes it never fills, and a long read still
  // ends up with large chunks after a few doublings.
  const std::size_t n = next_rows_;
  next_rows_ = std::min(chunk_rows_, next_rows_ * 2);
  ValueChunk& c = chunk_;
  c.capacity = n;
  c.rows = 0;
  c.details = details_;
  c.message = make_chunk_array<std::int32_t>(n);
  c.subset = make_chunk_array<std::int32_t>(n);
  c.descriptor = make_chunk_array<std::int32_t>(n);
  if (details_) {
    c.offset = make_chunk_array<std::int64_t>(n);
    c.position = make_chunk_array<std::int32_t>(n);
    c.name = make_chunk_array<std::int32_t>(n);
    c.unit = make_chunk_array<std::int32_t>(n);
  }
  c.value = make_chunk_array<double>(n);
  c.text_offsets = make_chunk_array<std::int32_t>(n + 1);
  c.text_offsets[0] = 0;
  c.meaning = make_chunk_array<std::int32_t>(n);
  c.value_valid = make_chunk_array<std::uint8_t>((n + 7) / 8);
  c.text_valid = make_chunk_array<std::uint8_t>((n + 7) / 8);
  c.meaning_valid = make_chunk_array<std::uint8_t>((n + 7) / 8);
  c.value_nulls = 0;
  c.text_nulls = 0;
  c.meaning_nulls = 0;
  c.text_data.clear();
}

ValueTableBuilder::Rows ValueTableBuilder::load_rows() {
  ValueChunk& c = chunk_;
  const std::size_t row = c.rows;
  const bool partial = (row & 7) != 0;
  return Rows{
      .message = c.message.get(),
      .offset = c.offset.get(),
      .subset = c.subset.get(),
      .position = c.position.get(),
      .descriptor = c.descriptor.get(),
      .name = c.name.get(),
      .unit = c.unit.get(),
      .value = c.value.get(),
      .value_valid = c.value_valid.get(),
      .text_offsets = c.text_offsets.get(),
      .text_valid = c.text_valid.get(),
      .meaning = c.meaning.get(),
      .meaning_valid = c.meaning_valid.get(),
      .text_data = &c.text_data,
      .row = row,
      .capacity = c.capacity,
      .written = 0,
      .value_nulls = c.value_nulls,
      .text_nulls = c.text_nulls,
      .meaning_nulls = c.meaning_nulls,
      .text_end = static_cast<std::int32_t>(c.text_data.size()),
      .value_bits = partial ? c.value_valid[row / 8] : std::uint8_t{0},
      .text_bits = partial ? c.text_valid[row / 8] : std::uint8_t{0},
      .meaning_bits = partial ? c.meaning_valid[row / 8] : std::uint8_t{0},
  };
}

void ValueTableBuilder::store_rows(const Rows& rows) {
  ValueChunk& c = chunk_;
  c.rows = rows.row;
  c.value_nulls = rows.value_nulls;
  c.text_nulls = rows.text_nulls;
  c.meaning_nulls = rows.meaning_nulls;
  total_rows_ += rows.written;
  if ((rows.row & 7) != 0) {
    c.value_valid[rows.row / 8] = rows.value_bits;
    c.text_valid[rows.row / 8] = rows.text_bits;
    c.meaning_valid[rows.row / 8] = rows.meaning_bits;
  }
}

void ValueTableBuilder::next_chunk(Rows& rows) {
  store_rows(rows);
  close_chunk();
  open_chunk();
  rows = load_rows();
}

void ValueTableBuilder::close_chunk() {
  if (chunk_.capacity == 0) return;
  done_.push_back(std::exchange(chunk_, ValueChunk{}));
}

std::vector<ValueChunk> ValueTableBuilder::finish() {
  close_chunk();
  // A dictionary only grows, so the last one holds every index of the earlier chunks: giving
  // every chunk that one lets a consumer take the column as one dictionary (a pandas
  // categorical, a Parquet dictionary page per row group) without unifying them.
  for (ValueChunk& chunk : done_) {
    if (details_) {
      chunk.names = index_->names.strings;
      chunk.units = index_->units.strings;
    }
    chunk.meanings = index_->meanings.strings;
  }
  total_rows_ = 0;
  return std::exchange(done_, {});
}

ValueTableBuilder::Kind ValueTableBuilder::kind_of(const std::string* name,
                                                   std::uint32_t descriptor) {
  if (const Kind* found = index_->kinds.find(name)) return *found;
  // Operator markers and associated fields have no Table B entry, hence no unit.
  const ElementDefinition* element = find_element(*tables_, descriptor);
  const Kind kind{.name = index_->names.index_of(*name),
                  .unit = index_->units.index_of(element != nullptr ? element->unit : "")};
  index_->kinds.insert(name, kind);
  return kind;
}

std::int32_t ValueTableBuilder::look_up_meaning(const std::string* meaning) {
  std::int32_t id = 0;
  if (const std::int32_t* found = index_->meaning_ids.find(meaning)) {
    id = *found;
  } else {
    id = index_->meanings.index_of(*meaning);
    index_->meaning_ids.insert(meaning, id);
  }
  last_meaning_ = meaning;
  last_meaning_id_ = id;
  return id;
}

ValueTableBuilder::Mark ValueTableBuilder::mark() const {
  return {.chunks = done_.size(),
          .capacity = chunk_.capacity,
          .next_rows = next_rows_,
          .total_rows = total_rows_,
          .text_octets = chunk_.text_data.size(),
          .meanings = index_->meanings.strings.size()};
}

// Back to `mark`, where `rows` (loaded then) was the write position: the chunks opened since
// are dropped and the one open then is reopened, with the validity octet it was gathering.
void ValueTableBuilder::roll_back(const Mark& mark, const Rows& rows) {
  if (mark.capacity == 0) {
    done_.resize(mark.chunks);
    chunk_ = ValueChunk{};
  } else if (done_.size() > mark.chunks) {
    chunk_ = std::move(done_[mark.chunks]);
    done_.resize(mark.chunks);
  }
  next_rows_ = mark.next_rows;
  if (chunk_.capacity != 0) {
    chunk_.text_data.resize(mark.text_octets);
    Rows start = rows;
    start.written = 0;
    store_rows(start);
  }
  total_rows_ = mark.total_rows;
  if (index_->meanings.strings.size() > mark.meanings) {
    // The address cache may point at the dropped entries; it refills from the texts.
    index_->meanings.truncate(mark.meanings);
    index_->meaning_ids.clear();
    last_meaning_ = nullptr;
    std::fill(meaning_slots_.begin(), meaning_slots_.end(), MeaningSlot{});
  }
}

ValueTableBuilder::MessageRows::MessageRows(ValueTableBuilder& builder, DecodedValues& records)
    : builder_(builder),
      records_(records),
      mark_(builder.mark()),
      start_(builder.load_rows()),
      rows_(start_),
      filled_(start_.row) {}

void ValueTableBuilder::MessageRows::begin_program(std::size_t instructions) {
  if (builder_.meaning_slots_.size() < instructions) builder_.meaning_slots_.resize(instructions);
}

void ValueTableBuilder::MessageRows::fill_shared_columns() {
  const std::size_t begin = filled_;
  const std::size_t end = rows_.row;
  if (begin == end) return;
  const std::size_t count = end - begin;
  std::fill_n(rows_.message + begin, count, builder_.message_);
  std::fill_n(rows_.subset + begin, count, subset_);
  // No text among them: every row ends where the texts end, and its bit is 0.
  std::fill_n(rows_.text_offsets + begin + 1, count, rows_.text_end);
  if (begin / 8 != end / 8) {
    rows_.text_valid[begin / 8] = rows_.text_bits;
    std::memset(rows_.text_valid + begin / 8 + 1, 0, end / 8 - begin / 8 - 1);
    rows_.text_bits = 0;
  }
  filled_ = end;
}

void ValueTableBuilder::MessageRows::next_chunk() {
  // As put does, the next chunk opens only for a row that finds the open one full.
  fill_shared_columns();
  builder_.next_chunk(rows_);
  filled_ = rows_.row;
}

void ValueTableBuilder::MessageRows::write_records() {
  fill_shared_columns();
  for (const DecodedValue& value : records_.values)
    builder_.put<false>(rows_, value, Kind{}, records_.text_pool, subset_, 0);
  filled_ = rows_.row;
  written_ += records_.values.size();
  records_.values.clear();
  records_.text_pool.clear();
  records_.replaced_octets.clear();
}

void ValueTableBuilder::MessageRows::commit() {
  take_records();
  fill_shared_columns();
  builder_.store_rows(rows_);
}

void ValueTableBuilder::MessageRows::roll_back() {
  records_.values.clear();
  records_.text_pool.clear();
  records_.replaced_octets.clear();
  builder_.roll_back(mark_, start_);
}

// Inlined into each loop so that the row's cursor stays in registers across values. Without
// details, `kind` and `position` are not used.
template <bool kDetails>
[[gnu::always_inline]] inline void ValueTableBuilder::put(Rows& rows, const DecodedValue& value,
                                                          Kind kind, std::string_view text_pool,
                                                          std::int32_t subset,
                                                          std::int32_t position) {
  const bool has_text = value.has_text();
  if (rows.row == rows.capacity) next_chunk(rows);
  if (has_text && rows.row != 0 &&
      value.text_length > kMaxTextOctets - static_cast<std::size_t>(rows.text_end)) {
    next_chunk(rows);
  }
  const std::size_t row = rows.row;
  rows.message[row] = message_;
  rows.subset[row] = subset;
  rows.descriptor[row] = static_cast<std::int32_t>(value.descriptor);
  if constexpr (kDetails) {
    rows.offset[row] = offset_;
    rows.position[row] = position;
    rows.name[row] = kind.name;
    rows.unit[row] = kind.unit;
  }
  // Character data carry a numbering value but no number: the value is null for them.
  const bool has_number = value.has_value() && value.has_raw();
  rows.value[row] = has_number ? value.raw_value : 0.0;
  rows.value_nulls += has_number ? 0 : 1;
  if (has_text) {
    rows.text_data->append(text_pool.substr(value.text_offset, value.text_length));
    rows.text_end = static_cast<std::int32_t>(rows.text_data->size());
  }
  rows.text_nulls += has_text ? 0 : 1;
  rows.text_offsets[row + 1] = rows.text_end;
  const bool has_meaning = value.has_meaning();
  rows.meaning[row] = has_meaning ? meaning_of(value.meaning) : 0;
  rows.meaning_nulls += has_meaning ? 0 : 1;
  gather_bit(rows.value_valid, rows.value_bits, row, has_number);
  gather_bit(rows.text_valid, rows.text_bits, row, has_text);
  gather_bit(rows.meaning_valid, rows.meaning_bits, row, has_meaning);
  rows.row = row + 1;
  ++rows.written;
}

void ValueTableBuilder::append(const DecodedValues& values) {
  if (details_) {
    append_values<true>(values);
  } else {
    append_values<false>(values);
  }
}

void ValueTableBuilder::append_compressed(const DecodedValues& output, const ColumnStore& columns) {
  if (details_) {
    append_columns<true>(output, columns);
  } else {
    append_columns<false>(output, columns);
  }
}

template <bool kDetails>
void ValueTableBuilder::append_values(const DecodedValues& values) {
  const std::size_t count = values.values.size();
  if (kDetails && recent_names_.size() < count) {
    recent_names_.resize(count, nullptr);
    recent_kinds_.resize(count);
  }
  const bool filtering = !kept_.empty();
  Rows rows = load_rows();
  if (!filtering && count <= rows.capacity - rows.row &&
      (values.subset_ends.empty() ? count == 0 : values.subset_ends.back() == count) &&
      texts_fit(values, rows)) {
    put_message<kDetails>(rows, values);
    store_rows(rows);
    return;
  }
  std::size_t start = 0;
  std::int32_t subset = 1;
  for (const std::uint32_t end : values.subset_ends) {
    for (std::size_t i = start; i < end; ++i) {
      const DecodedValue& value = values.values[i];
      if (filtering && !keeps(value.descriptor)) continue;
      Kind kind;
      if constexpr (kDetails) {
        // A name's address belongs to one element of one table set, so it fixes the kind.
        if (recent_names_[i] != value.name) {
          recent_names_[i] = value.name;
          recent_kinds_[i] = kind_of(value.name, value.descriptor);
        }
        kind = recent_kinds_[i];
      }
      put<kDetails>(rows, value, kind, values.text_pool, subset,
                    static_cast<std::int32_t>(i - start));
    }
    start = end;
    ++subset;
  }
  store_rows(rows);
}

// Whether the texts of `values` fit in the open chunk below Arrow's 32-bit offsets.
bool ValueTableBuilder::texts_fit(const DecodedValues& values, const Rows& rows) {
  if (values.text_pool.empty()) return true;
  // Values may share a text (a compressed column laid out), so the pool does not bound them.
  std::size_t octets = 0;
  for (const DecodedValue& value : values.values)
    octets += value.has_text() ? value.text_length : 0;
  return octets <= kMaxTextOctets - static_cast<std::size_t>(rows.text_end);
}

// Every value of `values`, which all fit in the open chunk with their texts: each column of the
// chunk filled by its own loop over the records.
template <bool kDetails>
void ValueTableBuilder::put_message(Rows& rows, const DecodedValues& values) {
  const DecodedValue* const records = values.values.data();
  const std::size_t count = values.values.size();
  // A message of no values adds no row, and may come before any chunk is open, when the
  // buffers below are null and no offset may be taken from them.
  if (count == 0) return;
  const std::size_t first = rows.row;
  std::fill_n(rows.message + first, count, message_);
  std::size_t start = 0;
  std::int32_t subset = 1;
  for (const std::uint32_t end : values.subset_ends) {
    std::fill(rows.subset + first + start, rows.subset + first + end, subset);
    if constexpr (kDetails) {
      for (std::size_t i = start; i < end; ++i)
        rows.position[first + i] = static_cast<std::int32_t>(i - start);
    }
    start = end;
    ++subset;
  }
  for (std::size_t i = 0; i < count; ++i)
    rows.descriptor[first + i] = static_cast<std::int32_t>(records[i].descriptor);
  if constexpr (kDetails) {
    std::fill_n(rows.offset + first, count, offset_);
    for (std::size_t i = 0; i < count; ++i) {
      const DecodedValue& value = records[i];
      // A name's address belongs to one element of one table set, so it fixes the kind.
      if (recent_names_[i] != value.name) {
        recent_names_[i] = value.name;
        recent_kinds_[i] = kind_of(value.name, value.descriptor);
      }
      rows.name[first + i] = recent_kinds_[i].name;
      rows.unit[first + i] = recent_kinds_[i].unit;
    }
  }
  // Value, meaning and text of a record in one pass, each record's flags read once. The loop
  // keeps its buffers and gathered bits in locals: a store to a bitmap octet may alias
  // anything, and would make every row reload them from `rows`.
  double* const value = rows.value + first;
  std::int32_t* const meaning = rows.meaning + first;
  std::int32_t* const ends = rows.text_offsets + first + 1;
  std::uint8_t* const value_valid = rows.value_valid;
  std::uint8_t* const meaning_valid = rows.meaning_valid;
  std::uint8_t* const text_valid = rows.text_valid;
  std::uint8_t value_bits = rows.value_bits;
  std::uint8_t meaning_bits = rows.meaning_bits;
  std::uint8_t text_bits = rows.text_bits;
  std::int32_t text_end = rows.text_end;
  std::int64_t values_present = 0;
  std::int64_t meanings_present = 0;
  std::int64_t texts_present = 0;
  const std::string_view pool(values.text_pool);
  for (std::size_t i = 0; i < count; ++i) {
    const DecodedValue& record = records[i];
    const std::uint8_t flags = record.flags;
    // Character data carry a numbering value but no number: the value is null for them.
    const bool has_number = (flags & (kHasValue | kHasRaw)) == (kHasValue | kHasRaw);
    const bool has_meaning = (flags & kHasMeaning) != 0;
    const bool has_text = (flags & kHasText) != 0;
    value[i] = has_number ? record.raw_value : 0.0;
    meaning[i] = has_meaning ? meaning_of(record.meaning) : 0;
    if (has_text) {
      rows.text_data->append(pool.substr(record.text_offset, record.text_length));
      text_end = static_cast<std::int32_t>(rows.text_data->size());
    }
    ends[i] = text_end;
    values_present += has_number;
    meanings_present += has_meaning;
    texts_present += has_text;
    const std::size_t row = first + i;
    gather_bit(value_valid, value_bits, row, has_number);
    gather_bit(meaning_valid, meaning_bits, row, has_meaning);
    gather_bit(text_valid, text_bits, row, has_text);
  }
  const auto total = static_cast<std::int64_t>(count);
  rows.value_bits = value_bits;
  rows.meaning_bits = meaning_bits;
  rows.text_bits = text_bits;
  rows.text_end = text_end;
  rows.value_nulls += total - values_present;
  rows.meaning_nulls += total - meanings_present;
  rows.text_nulls += total - texts_present;
  rows.row = first + count;
  rows.written += count;
}

template <bool kDetails>
void ValueTableBuilder::append_columns(const DecodedValues& output, const ColumnStore& columns) {
  const bool filtering = !kept_.empty();
  Rows rows = load_rows();
  // With a single subset the walk left every value as a record (see read_compressed_columns).
  for (std::size_t i = 0; i < output.values.size(); ++i) {
    const DecodedValue& value = output.values[i];
    if (filtering && !keeps(value.descriptor)) continue;
    Kind kind;
    if constexpr (kDetails) kind = kind_of(value.name, value.descriptor);
    put<kDetails>(rows, value, kind, output.text_pool, 1, static_cast<std::int32_t>(i));
  }
  const std::size_t width = columns.columns.size();
  if (width == 0 || columns.subsets == 0) {
    store_rows(rows);
    return;
  }
  if (filtering) {
    // A selection reads a few columns of thousands: only those are visited, subset by subset,
    // through the cursors of the whole layout (a value computed once for a column that is the
    // same in every subset, the numeric increments read in place). Only their names and units
    // join the dictionaries, as they would from the records.
    struct Cursor {
      std::size_t position = 0;
      bool uniform = false;
      bool numeric = false;
      Kind kind;
      DecodedValue same;
      column_detail::NumericColumnValues values;
    };
    std::vector<Cursor> kept;
    for (std::size_t i = 0; i < width; ++i) {
      const Column& column = columns.columns[i];
      if (!keeps(column.descriptor)) continue;
      Cursor& cursor = kept.emplace_back();
      cursor.position = i;
      if constexpr (kDetails) cursor.kind = kind_of(column.name, column.descriptor);
      if (column_detail::is_uniform_column(column)) {
        cursor.uniform = true;
        cursor.same = column_value(columns, column, 0);
      } else if (column.kind == ColumnKind::Numeric) {
        cursor.numeric = true;
        cursor.values = column_detail::NumericColumnValues(columns, column);
      }
    }
    for (std::size_t subset = 0; subset < columns.subsets && !kept.empty(); ++subset) {
      for (Cursor& cursor : kept) {
        const std::size_t i = cursor.position;
        const DecodedValue value = cursor.uniform ? cursor.same
                                   : cursor.numeric
                                       ? cursor.values.at(subset)
                                       : column_value(columns, columns.columns[i], subset);
        put<kDetails>(rows, value, cursor.kind, output.text_pool,
                      static_cast<std::int32_t>(subset + 1), static_cast<std::int32_t>(i));
      }
    }
    store_rows(rows);
    return;
  }
  prepare_layout(columns, kDetails);
  const SubsetLayout& layout = *layout_;
  const bool stream = columns.subsets * width >= kStreamMessageRows;
  bool streamed = false;
  for (std::size_t subset = 0; subset < columns.subsets; ++subset) {
    std::size_t from = 0;
    while (from < width) {
      // put opens the next chunk before a row that finds the chunk full in the same way.
      if (rows.row == rows.capacity) next_chunk(rows);
      if (!layout.texts.empty() &&
          layout.text_octets > kMaxTextOctets - static_cast<std::size_t>(rows.text_end)) {
        // The texts could pass Arrow's offsets within the subset: row by row, as put decides
        // where the chunk closes.
        for (std::size_t i = from; i < width; ++i) {
          put<kDetails>(rows, column_value(columns, columns.columns[i], subset),
                        kDetails ? layout.kinds[i] : Kind{}, output.text_pool,
                        static_cast<std::int32_t>(subset + 1), static_cast<std::int32_t>(i));
        }
        break;
      }
      const std::size_t to = from + std::min(width - from, rows.capacity - rows.row);
      if (stream && to - from >= kStreamRunRows) {
        put_subset<kDetails, true>(rows, output, columns, subset, from, to);
        streamed = true;
      } else {
        put_subset<kDetails, false>(rows, output, columns, subset, from, to);
      }
      from = to;
    }
  }
  if (streamed) end_streaming();
  store_rows(rows);
}

void ValueTableBuilder::prepare_layout(const ColumnStore& columns, bool details) {
  SubsetLayout& layout = *layout_;
  const std::size_t width = columns.columns.size();
  layout.numbers.resize(width);
  layout.uniform_values.clear();
  layout.descriptors.resize(width);
  layout.kinds.resize(details ? width : 0);
  layout.meanings.clear();
  layout.texts.clear();
  layout.text_octets = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const Column& column = columns.columns[i];
    const auto at = static_cast<std::uint32_t>(i);
    layout.descriptors[i] = static_cast<std::int32_t>(column.descriptor);
    // In column order, as the rows of the first subset would look them up.
    if (details) layout.kinds[i] = kind_of(column.name, column.descriptor);
    if (column.kind == ColumnKind::Text) {
      layout.numbers[i] = NumberKind::Null;
      layout.texts.push_back(at);
      // A text of NBINC octets per subset, or R0's shared by every subset.
      layout.text_octets += column.increment_width != 0  ? column.increment_width
                            : column.base == kAbsentText ? 0
                                                         : static_cast<std::uint32_t>(column.base);
    } else if (column_detail::is_uniform_column(column)) {
      const DecodedValue value = column_value(columns, column, 0);
      if (value.has_value() && value.has_raw()) {
        layout.numbers[i] = NumberKind::Uniform;
        layout.uniform_values.push_back(value.raw_value);
      } else {
        layout.numbers[i] = NumberKind::Null;
      }
      if (value.has_meaning()) layout.meanings.push_back({.column = at, .fixed = value.meaning});
    } else {
      layout.numbers[i] = column.entry_octets == 1   ? NumberKind::Varying1
                          : column.entry_octets == 2 ? NumberKind::Varying2
                          : column.entry_octets == 4 ? NumberKind::Varying4
                                                     : NumberKind::Varying8;
      if (column.meanings != nullptr)
        layout.meanings.push_back({.column = at, .codes = {.table = column.meanings}});
    }
  }
}

// The rows of columns [from, to) of subset `subset` (from 0) of a compressed message, which all
// fit in the open chunk, their texts included: each column of the chunk filled by its own loop.
// kStream: the rows are a long run, stored past the cache in their whole lines.
template <bool kDetails, bool kStream>
void ValueTableBuilder::put_subset(Rows& rows, const DecodedValues& output,
                                   const ColumnStore& columns, std::size_t subset, std::size_t from,
                                   std::size_t to) {
  SubsetLayout& layout = *layout_;
  const Column* const store = columns.columns.data();
  const std::size_t width = to - from;
  // Row `first + i` holds column i; rows [begin, end) are written.
  const std::size_t begin = rows.row;
  const std::size_t first = begin - from;
  const std::size_t end = begin + width;
  stream_fill(rows.message + begin, width, message_, kStream);
  stream_fill(rows.subset + begin, width, static_cast<std::int32_t>(subset + 1), kStream);
  stream_copy(rows.descriptor + begin, layout.descriptors.data() + from, width, kStream);
  if constexpr (kDetails) {
    std::fill_n(rows.offset + begin, width, offset_);
    for (std::size_t i = from; i < to; ++i) {
      rows.position[first + i] = static_cast<std::int32_t>(i);
      rows.name[first + i] = layout.kinds[i].name;
      rows.unit[first + i] = layout.kinds[i].unit;
    }
  }

  // Numbers, with the validity bits gathered an octet at a time as put gathers them.
  {
    const double* uniform = layout.uniform_values.data();
    // Only a subset that a chunk closes within starts past column 0.
    for (std::size_t i = 0; i < from; ++i) uniform += layout.numbers[i] == NumberKind::Uniform;
    // In locals, as put_message keeps them.
    const NumberKind* const numbers = layout.numbers.data();
    const std::uint8_t* const entries8 = columns.entries8.data();
    const std::uint16_t* const entries16 = columns.entries16.data();
    const std::uint32_t* const entries32 = columns.entries32.data();
    const std::uint64_t* const entries64 = columns.entries.data();
    double* const values = rows.value;
    std::uint8_t* const valid_bits = rows.value_valid;
    std::uint8_t bits = rows.value_bits;
    std::int64_t nulls = 0;
    // The rows of whole lines of 8 numbers (the chunk's buffers start lines).
    const std::size_t lines_begin = (begin + 7) / 8 * 8;
    const std::size_t lines_end = end / 8 * 8;
    double held = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      double number = 0.0;
      bool valid = false;
      const Column& column = store[i];
      const std::size_t at = column.first_entry + subset;
      switch (numbers[i]) {
        case NumberKind::Null:
          break;
        case NumberKind::Uniform:
          number = *uniform++;
          valid = true;
          break;
        case NumberKind::Varying1:
          valid = increment_number(column, entries8[at], number);
          break;
        case NumberKind::Varying2:
          valid = increment_number(column, entries16[at], number);
          break;
        case NumberKind::Varying4:
          valid = increment_number(column, entries32[at], number);
          break;
        case NumberKind::Varying8:
          valid = increment_number(column, entries64[at], number);
          break;
      }
      const std::size_t row = first + i;
      store_number(values, row, number, kStream && row >= lines_begin && row < lines_end, held);
      nulls += valid ? 0 : 1;
      gather_bit(valid_bits, bits, row, valid);
    }
    rows.value_bits = bits;
    rows.value_nulls += nulls;
  }

  // Meanings: 0 and null in every row but those of the columns that can have one. The
  // dictionary sees them in row order, as put would show them to it.
  {
    if ((begin & 7) != 0) rows.meaning_valid[begin / 8] = rows.meaning_bits;
    clear_bits(rows.meaning_valid, begin, end);
    // A streaming run fills the rows between meanings, which a store to a streamed line would
    // read back; other rows are zeroed all at once first.
    if constexpr (!kStream) std::fill_n(rows.meaning + begin, width, 0);
    std::size_t next = begin;  // kStream: the rows before it are written
    std::size_t present = 0;
    // The validity bits of one octet, gathered before they are or-ed into it: setting each in
    // memory would chain every meaning of the octet through a load and a store.
    std::size_t octet = begin / 8;
    std::uint8_t bits = 0;
    for (MeaningColumn& column : layout.meanings) {
      if (column.column < from || column.column >= to) continue;
      const std::string* meaning = column.fixed;
      if (column.codes.table != nullptr) {
        const Column& numbers = store[column.column];
        const std::uint64_t increment = column_entry(columns, numbers, subset);
        meaning = column.codes.find(value_figure(numbers, increment));
      }
      if (meaning == nullptr) continue;
      const std::size_t row = first + column.column;
      if constexpr (kStream) {
        stream_fill(rows.meaning + next, row - next, 0, true);
        next = row + 1;
      }
      rows.meaning[row] = meaning_in(column.last, meaning);
      if (row / 8 != octet) {
        rows.meaning_valid[octet] = static_cast<std::uint8_t>(rows.meaning_valid[octet] | bits);
        octet = row / 8;
        bits = 0;
      }
      bits = static_cast<std::uint8_t>(bits | (1u << (row & 7)));
      ++present;
    }
    rows.meaning_valid[octet] = static_cast<std::uint8_t>(rows.meaning_valid[octet] | bits);
    if constexpr (kStream) stream_fill(rows.meaning + next, end - next, 0, true);
    rows.meaning_nulls += static_cast<std::int64_t>(width - present);
    rows.meaning_bits = (end & 7) != 0 ? rows.meaning_valid[end / 8] : std::uint8_t{0};
  }

  // Texts: every row ends where the text data stand after it.
  {
    if ((begin & 7) != 0) rows.text_valid[begin / 8] = rows.text_bits;
    clear_bits(rows.text_valid, begin, end);
    // ends[i - from]: where the texts end after column i's row.
    std::int32_t* const ends = rows.text_offsets + begin + 1;
    std::int32_t text_end = rows.text_end;
    std::size_t next = from;
    std::size_t present = 0;
    for (const std::uint32_t i : layout.texts) {
      if (i < from || i >= to) continue;
      stream_fill(ends + (next - from), i - next, text_end, kStream);
      const Column& column = store[i];
      const std::uint64_t entry =
          column.increment_width == 0 ? column.base : column_entry(columns, column, subset);
      if (entry != kAbsentText) {
        rows.text_data->append(std::string_view(output.text_pool)
                                   .substr(entry >> 32, static_cast<std::uint32_t>(entry)));
        text_end = static_cast<std::int32_t>(rows.text_data->size());
        set_bit(rows.text_valid, first + i);
        ++present;
      }
      ends[i - from] = text_end;
      next = i + 1;
    }
    stream_fill(ends + (next - from), to - next, text_end, kStream);
    rows.text_end = text_end;
    rows.text_nulls += static_cast<std::int64_t>(width - present);
    rows.text_bits = (end & 7) != 0 ? rows.text_valid[end / 8] : std::uint8_t{0};
  }
  rows.row = end;
  rows.written += width;
}

}  // namespace quorvel

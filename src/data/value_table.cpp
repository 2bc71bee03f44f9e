#include "data/value_table.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

namespace quorvel {

namespace {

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
};

}  // namespace

// The open chunk's write position with copies of its buffers, held in locals while a run of
// rows is written: stores through the buffers (bitmap octets alias everything) would otherwise
// make every row reload the chunk's pointers and counters. Validity bits gather in one octet
// per bitmap and are stored when it fills.
struct ValueTableBuilder::Rows {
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

struct ValueTableBuilder::TextIndex {
  AddressMap<Kind> kinds;  // by the address of a value's name
  AddressMap<std::int32_t> meaning_ids;
  Dictionary names;
  Dictionary units;
  Dictionary meanings;
};

ValueTableBuilder::ValueTableBuilder(std::size_t chunk_rows, bool details)
    : chunk_rows_(std::max<std::size_t>(chunk_rows, 1)),
      details_(details),
      index_(std::make_unique<TextIndex>()) {}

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
  const std::size_t n = chunk_rows_;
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

std::int32_t ValueTableBuilder::meaning_of(const std::string* meaning) {
  if (meaning == last_meaning_) return last_meaning_id_;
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
  const unsigned bit = row & 7;
  rows.value_bits = static_cast<std::uint8_t>(rows.value_bits | (unsigned{has_number} << bit));
  rows.text_bits = static_cast<std::uint8_t>(rows.text_bits | (unsigned{has_text} << bit));
  rows.meaning_bits = static_cast<std::uint8_t>(rows.meaning_bits | (unsigned{has_meaning} << bit));
  if (bit == 7) {
    rows.value_valid[row / 8] = rows.value_bits;
    rows.text_valid[row / 8] = rows.text_bits;
    rows.meaning_valid[row / 8] = rows.meaning_bits;
    rows.value_bits = 0;
    rows.text_bits = 0;
    rows.meaning_bits = 0;
  }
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
  // Every value of a column shares its name and descriptor: look them up once per column.
  std::vector<Kind> kinds(kDetails ? width : 0);
  if constexpr (kDetails) {
    for (std::size_t i = 0; i < width; ++i) {
      kinds[i] = kind_of(columns.columns[i].name, columns.columns[i].descriptor);
    }
  }
  auto kind_at = [&](std::size_t column) { return kDetails ? kinds[column] : Kind{}; };
  if (filtering) {
    // A selection reads a few columns of thousands: only those are visited, subset by subset.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < width; ++i) {
      if (keeps(columns.columns[i].descriptor)) kept.push_back(i);
    }
    if (!kept.empty()) {
      for (std::size_t subset = 0; subset < columns.subsets; ++subset) {
        for (const std::size_t i : kept) {
          put<kDetails>(rows, column_value(columns, columns.columns[i], subset), kind_at(i),
                        output.text_pool, static_cast<std::int32_t>(subset + 1),
                        static_cast<std::int32_t>(i));
        }
      }
    }
    store_rows(rows);
    return;
  }
  // One block of every column, so that the values come in row order and a running count
  // gives each one's subset and position.
  std::int32_t subset = 1;
  std::size_t position = 0;
  for_each_laid_out_value(
      columns,
      [&](std::size_t, const DecodedValue& value) __attribute__((always_inline)) {
        put<kDetails>(rows, value, kind_at(position), output.text_pool, subset,
                      static_cast<std::int32_t>(position));
        if (++position == width) {
          position = 0;
          ++subset;
        }
      },
      width);
  store_rows(rows);
}

}  // namespace quorvel

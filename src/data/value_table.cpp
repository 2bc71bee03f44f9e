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
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) *
                      0x9E3779B97F4A7C15u;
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

void set_bit(std::uint8_t* bitmap, std::size_t row) {
  bitmap[row / 8] = static_cast<std::uint8_t>(bitmap[row / 8] | (1u << (row % 8)));
}

}  // namespace

struct ValueTableBuilder::TextIndex {
  AddressMap<Kind> kinds;  // by the address of a value's name
  AddressMap<std::int32_t> meaning_ids;
  Dictionary names;
  Dictionary units;
  Dictionary meanings;
};

ValueTableBuilder::ValueTableBuilder(std::size_t chunk_rows)
    : chunk_rows_(std::max<std::size_t>(chunk_rows, 1)), index_(std::make_unique<TextIndex>()) {}

ValueTableBuilder::~ValueTableBuilder() = default;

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
  c.message = std::make_unique_for_overwrite<std::int32_t[]>(n);
  c.offset = std::make_unique_for_overwrite<std::int64_t[]>(n);
  c.subset = std::make_unique_for_overwrite<std::int32_t[]>(n);
  c.position = std::make_unique_for_overwrite<std::int32_t[]>(n);
  c.descriptor = std::make_unique_for_overwrite<std::int32_t[]>(n);
  c.name = std::make_unique_for_overwrite<std::int32_t[]>(n);
  c.unit = std::make_unique_for_overwrite<std::int32_t[]>(n);
  c.value = std::make_unique_for_overwrite<double[]>(n);
  c.text_offsets = std::make_unique_for_overwrite<std::int32_t[]>(n + 1);
  c.text_offsets[0] = 0;
  c.meaning = std::make_unique_for_overwrite<std::int32_t[]>(n);
  // Bitmaps start cleared: a row sets its bit only when it holds something.
  c.value_valid = std::make_unique<std::uint8_t[]>((n + 7) / 8);
  c.text_valid = std::make_unique<std::uint8_t[]>((n + 7) / 8);
  c.meaning_valid = std::make_unique<std::uint8_t[]>((n + 7) / 8);
}

void ValueTableBuilder::close_chunk() {
  if (chunk_.capacity == 0) return;
  chunk_.names = index_->names.strings;
  chunk_.units = index_->units.strings;
  chunk_.meanings = index_->meanings.strings;
  done_.push_back(std::exchange(chunk_, ValueChunk{}));
}

std::vector<ValueChunk> ValueTableBuilder::finish() {
  close_chunk();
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
  if (const std::int32_t* found = index_->meaning_ids.find(meaning)) return *found;
  const std::int32_t id = index_->meanings.index_of(*meaning);
  index_->meaning_ids.insert(meaning, id);
  return id;
}

void ValueTableBuilder::put(const DecodedValue& value, Kind kind, std::string_view text_pool,
                            std::int32_t subset, std::int32_t position) {
  std::string_view text;
  if (value.has_text()) text = text_pool.substr(value.text_offset, value.text_length);
  if (chunk_.rows == chunk_.capacity ||
      (chunk_.rows != 0 && text.size() > kMaxTextOctets - chunk_.text_data.size())) {
    close_chunk();
    open_chunk();
  }
  ValueChunk& c = chunk_;
  const std::size_t row = c.rows;
  c.message[row] = message_;
  c.offset[row] = offset_;
  c.subset[row] = subset;
  c.position[row] = position;
  c.descriptor[row] = static_cast<std::int32_t>(value.descriptor);
  c.name[row] = kind.name;
  c.unit[row] = kind.unit;
  // Character data carry a numbering value but no number: the value is null for them.
  if (value.has_value() && value.has_raw()) {
    c.value[row] = value.raw_value;
    set_bit(c.value_valid.get(), row);
  } else {
    c.value[row] = 0.0;
    ++c.value_nulls;
  }
  if (value.has_text()) {
    c.text_data.append(text);
    set_bit(c.text_valid.get(), row);
  } else {
    ++c.text_nulls;
  }
  c.text_offsets[row + 1] = static_cast<std::int32_t>(c.text_data.size());
  if (value.has_meaning()) {
    c.meaning[row] = meaning_of(value.meaning);
    set_bit(c.meaning_valid.get(), row);
  } else {
    c.meaning[row] = 0;
    ++c.meaning_nulls;
  }
  c.rows = row + 1;
  ++total_rows_;
}

void ValueTableBuilder::append(const DecodedValues& values) {
  const std::size_t count = values.values.size();
  if (recent_names_.size() < count) {
    recent_names_.resize(count, nullptr);
    recent_kinds_.resize(count);
  }
  std::size_t start = 0;
  std::int32_t subset = 1;
  for (const std::uint32_t end : values.subset_ends) {
    for (std::size_t i = start; i < end; ++i) {
      const DecodedValue& value = values.values[i];
      // A name's address belongs to one element of one table set, so it fixes the kind.
      if (recent_names_[i] != value.name) {
        recent_names_[i] = value.name;
        recent_kinds_[i] = kind_of(value.name, value.descriptor);
      }
      put(value, recent_kinds_[i], values.text_pool, subset, static_cast<std::int32_t>(i - start));
    }
    start = end;
    ++subset;
  }
}

void ValueTableBuilder::append_compressed(const DecodedValues& output, const ColumnStore& columns) {
  // With a single subset the walk left every value as a record (see read_compressed_columns).
  for (std::size_t i = 0; i < output.values.size(); ++i) {
    const DecodedValue& value = output.values[i];
    put(value, kind_of(value.name, value.descriptor), output.text_pool, 1,
        static_cast<std::int32_t>(i));
  }
  const std::size_t width = columns.columns.size();
  if (width == 0 || columns.subsets == 0) return;
  // Every value of a column shares its name and descriptor: look them up once per column.
  std::vector<Kind> kinds(width);
  for (std::size_t i = 0; i < width; ++i) {
    kinds[i] = kind_of(columns.columns[i].name, columns.columns[i].descriptor);
  }
  // One block of every column, so that the values come in row order and a running count
  // gives each one's subset and position.
  std::int32_t subset = 1;
  std::size_t position = 0;
  for_each_laid_out_value(
      columns,
      [&](std::size_t, const DecodedValue& value) {
        put(value, kinds[position], output.text_pool, subset,
            static_cast<std::int32_t>(position));
        if (++position == width) {
          position = 0;
          ++subset;
        }
      },
      width);
}

}  // namespace quorvel

// Compressed section 4 columns: one element occurrence for all subsets, kept compactly until the
// walk ends and the values are laid out subset after subset.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bit_reader.hpp"
#include "base/result.hpp"
#include "codec/coding_state.hpp"
#include "codec/decoded_value.hpp"
#include "codec/rules.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

enum class ColumnKind : std::uint8_t {
  Numeric,  // elements, replication factors and associated fields
  Text,     // CCITT IA5 elements
  Marker,   // operator markers: every subset holds the same marker value
  // 203YYY new reference values: every subset holds R0, the definition's figure (the one
  // coding state of compressed data cannot give subsets different references)
  NewReference,
};

// A column of a compressed message (WMO FM 94, regulation 94.6.3): a local reference value R0,
// an increment width NBINC and one increment per subset. Every value of a column is a function
// of R0, its increment and the column's encoding, so a column stores one entry per subset at
// most (the increment, or where a text lies in the pool) and nothing at all when NBINC is 0;
// the DecodedValue records are built only once, in their final order.
struct Column {
  std::uint32_t descriptor = 0;
  ColumnKind kind = ColumnKind::Numeric;
  bool missing_test = false;         // numeric: all-ones values mean missing
  bool base_missing = false;         // numeric: R0 itself is all ones, so every value is missing
  std::uint8_t increment_width = 0;  // NBINC: bits of a numeric increment, octets of a text
  std::uint8_t entry_octets = 8;     // of each entry: 1, 2 or 4 for NBINC up to 8, 16, 32
  std::uint16_t width = 0;           // bits of R0: the width with the operators in force
  std::int32_t scale = 0;            // numeric
  // Index of subset 1's entry in the ColumnStore entries of `entry_octets` octets. This and the
  // text number stay below 2^32: the walk's value limit (at most 8 per octet of a 16 MB
  // section 4) bounds the entries and the subsets of every text column read before this one.
  // A satellite message has tens of thousands of columns, alive beside the table a reader
  // builds from them, so a column is kept to 64 octets.
  std::uint32_t first_entry = 0;
  std::uint32_t first_text_number = 0;  // text: the number of the first subset's value
  double scale_factor = 1.0;            // numeric: power_of_ten(scale), once per column
  std::int64_t reference = 0;           // numeric
  std::uint64_t base = 0;               // numeric: R0; text with NBINC 0: the shared text
  const std::string* name = nullptr;
  const Meanings* meanings = nullptr;  // numeric element columns whose code has a table
};

// The columns of one walk and their per-subset entries. An entry of a text column (and the base
// of one without increments) is a text reference: its offset in the output's text pool in the
// high half and its length in the low half, or kAbsentText. A numeric column keeps its
// increments in the narrowest entries that hold NBINC bits: a satellite message has hundreds of
// thousands of them, mostly of 16 bits or fewer, and they are alive beside the whole table a
// reader builds from them.
struct ColumnStore {
  std::size_t subsets = 0;
  std::vector<Column> columns;
  std::vector<std::uint8_t> entries8;
  std::vector<std::uint16_t> entries16;
  std::vector<std::uint32_t> entries32;
  std::vector<std::uint64_t> entries;  // text references and increments of 33 bits or more
  // Whether a one-subset message keeps its columns too (for a validator, which checks R0 and
  // the increments), instead of handing its values straight to the output.
  bool keep_all_columns = false;
  // The walk's result: its text pool receives every text as it is read, and with a single
  // subset the values themselves go straight here instead of into columns.
  DecodedValues* output = nullptr;

  void clear_entries() {
    entries8.clear();
    entries16.clear();
    entries32.clear();
    entries.clear();
  }
};

inline constexpr std::uint64_t kAbsentText = ~std::uint64_t{0};

// The octets of the entries of a numeric column whose increments have `increment_width` bits.
constexpr std::uint8_t entry_octets_for(unsigned increment_width) {
  return increment_width <= 8 ? 1 : increment_width <= 16 ? 2 : increment_width <= 32 ? 4 : 8;
}

// The entries of a column that has increments, subset 1's first, where `Entry` is the type of
// its entry_octets (std::uint8_t for 1 ... std::uint64_t for 8): for loops over many values,
// which choose the store once.
template <class Entry>
const Entry* column_entries(const ColumnStore& store, const Column& column) {
  if constexpr (sizeof(Entry) == 1) {
    return store.entries8.data() + column.first_entry;
  } else if constexpr (sizeof(Entry) == 2) {
    return store.entries16.data() + column.first_entry;
  } else if constexpr (sizeof(Entry) == 4) {
    return store.entries32.data() + column.first_entry;
  } else {
    return store.entries.data() + column.first_entry;
  }
}

// The entry of subset `subset` (from 0) of a column that has increments (NBINC not 0).
inline std::uint64_t column_entry(const ColumnStore& store, const Column& column,
                                  std::size_t subset) {
  const std::size_t at = column.first_entry + subset;
  switch (column.entry_octets) {
    case 1:
      return store.entries8[at];
    case 2:
      return store.entries16[at];
    case 4:
      return store.entries32[at];
    default:
      return store.entries[at];
  }
}

// Compressed data (WMO FM 94 regulation 94.6.3) mark a missing value of an element that can be
// missing (outside class 31) by an increment with all its NBINC bits set, so a one-bit increment
// of 1 means "missing", not R0 + 1; and every subset's at once by an R0 with all the bits of its
// width set. The increment that marks a missing value in `column`, or, where none does, one that
// no increment can equal (they have at most 63 bits): for loops over a column's subsets, which
// take it out once.
inline std::uint64_t missing_increment(const Column& column) {
  return column.missing_test && column.increment_width != 0 ? all_ones(column.increment_width)
                                                            : ~std::uint64_t{0};
}

// Whether the value of a numeric `column` with `increment` (0 when NBINC is 0) is missing.
inline bool is_missing_value(const Column& column, std::uint64_t increment) {
  return column.base_missing || increment == missing_increment(column);
}

// The figure of that value: R0 + increment, or for a missing value all ones in the element's
// width, the figure an uncompressed message would hold. R0 is the column's base (its smallest
// present value, as encoders write it), and carrying it would give a missing code figure the
// meaning of a real one.
inline std::uint64_t value_figure(const Column& column, std::uint64_t increment) {
  return is_missing_value(column, increment) ? all_ones(column.width) : column.base + increment;
}

// The value of subset `subset` (counted from 0, below store.subsets) of `column`, exactly as the
// uncompressed reader would have produced it.
DecodedValue column_value(const ColumnStore& store, const Column& column, std::size_t subset);

// Appends the values of every column of `store` to `output`, subset after subset, each subset
// in column order: the layout of an uncompressed message.
void lay_out_columns(const ColumnStore& store, DecodedValues& output);

// Calls emit(index, value) for every value of the columns of `store`, where `index` is the
// value's place in the order lay_out_columns gives (subset after subset, each subset in column
// order), without building the records in between. The values come a block of columns at a
// time, subset after subset within the block, so that what the block's columns need stays in
// cache while every subset reads it: a satellite message has thousands of columns. The
// decisions that depend only on a column (its kind, whether it has increments, a missing R0,
// its scale factor) are taken once per column. This and the reading of the increments are where a
// large compressed message spends most of its decode.
inline constexpr std::size_t kLayoutBlockColumns = 256;
template <class Emit>
void for_each_laid_out_value(const ColumnStore& store, Emit&& emit);

// Reads a numeric column: R0 of `width` bits, a 6-bit NBINC and store.subsets increments of
// NBINC bits, appending the increments to store.entries. Values are missing when `missing_test`
// is set and R0 (for widths up to 63) or their increment is all ones; a missing value carries
// all ones in `width` bits as its raw, as an uncompressed message would. Present values are (R0 +
// increment + reference) / 10^scale. Names borrow `name`; no meaning is attached (see
// read_compressed_element_column). Bit reader failures (Parse) pass through; entries already
// appended then stay, and the caller drops the walk.
Result<Column> read_compressed_numeric_column(std::uint32_t descriptor, const std::string* name,
                                              std::uint16_t width, std::int64_t reference,
                                              std::int32_t scale, bool missing_test,
                                              ColumnStore& store, BitReader& reader);

// Reads the column of one Table B element with the operators in force (206YYY's local width,
// 201/202/207 changes, 208YYY's text width), and attaches code table meanings looked up with
// each value's raw (the all-ones figure for a missing value). A character column takes its text
// numbers from state.text_column_count, which it advances even when there are no subsets: the first
// value is numbered subsets × k + 1 for the column's index k, the next one more, and so on.
Result<Column> read_compressed_element_column(const ElementRead& element, const TableSet& tables,
                                              ValueCodingState& state, ColumnStore& store,
                                              BitReader& reader);

// Reads a text column of `width` bits: R0, a 6-bit NBINC and, when NBINC is not 0, a text of
// NBINC octets per subset (a CCITT IA5 element, or 205YYY's inserted text). Its text numbers
// come from state.text_column_count as read_compressed_element_column says. Bit reader failures
// pass through.
Result<Column> read_compressed_text_column(std::uint32_t descriptor, const std::string* name,
                                           std::uint16_t width, ValueCodingState& state,
                                           ColumnStore& store, BitReader& reader);

// Replication factors of a compressed message must agree between subsets within one unit in
// the last place of 1.0; anything else would give each subset its own descriptor list, which a
// column layout cannot represent. Written so that NaN never agrees.
inline bool same_factor(double first, double other) {
  constexpr double kFactorTolerance = 2.220446049250313e-16;
  return std::fabs(other - first) <= kFactorTolerance;
}

// A column of store.subsets operator markers for the Table C operator `code`.
inline Column marker_column(std::uint32_t code) {
  return {.descriptor = code, .kind = ColumnKind::Marker, .name = &kOperatorName};
}

// The compressed walk of `message` without its lay-out: `output` receives the text pool (and,
// with a single subset, the values themselves, in order), `columns` every other value as
// columns; output's values followed by lay_out_columns(columns) are the decoded values. Lets a
// caller that builds its own objects skip the intermediate records. Fails as
// decode_uncompressed_values does, but with Parse "compressed descriptor decode exceeded
// recursion depth" past kMaxNestingDepth, and with "compressed delayed replication with varying
// factors is not implemented" when a factor's subsets disagree.
Result<void> read_compressed_columns(const BufrMessage& message, const TableSet& tables,
                                     OctetView section4, ColumnStore& columns,
                                     DecodedValues& output);

// CCITT IA5 text of `octets` by the rule of set_ia5_text: absent when empty or all 0xFF.
std::optional<std::string> decode_ia5_text(std::span<const std::uint8_t> octets);

// ---------------------------------------------------------------------------------------------

namespace column_detail {

// The code or flag table meaning of `value.raw`, remembering the last lookup: a column's values
// repeat their figure far more often than not.
struct MeaningCache {
  const Meanings* table = nullptr;
  std::uint64_t last_raw = 0;
  const std::string* last = nullptr;
  bool filled = false;

  // The meaning of value `raw` under `table` (which must be set), or nullptr.
  const std::string* find(std::uint64_t raw) {
    if (!filled || raw != last_raw) {
      last = table->find(raw);
      last_raw = raw;
      filled = true;
    }
    return last;
  }

  void attach(DecodedValue& value) {
    if (table == nullptr) return;
    if (const std::string* meaning = find(value.raw)) {
      value.meaning = meaning;
      value.flags |= kHasMeaning;
    }
  }
};

// The values of a numeric column with increments, subset by subset, from a copy of what they
// need of the column.
class NumericColumnValues {
 public:
  NumericColumnValues() = default;
  NumericColumnValues(const ColumnStore& store, const Column& column)
      : increments_(increments_of(store, column)),
        entry_octets_(column.entry_octets),
        // A column whose R0 is missing is uniform and never comes here.
        missing_increment_(missing_increment(column)),
        missing_raw_(all_ones(column.width)),
        base_(column.base),
        reference_(column.reference),
        scale_factor_(column.scale_factor),
        scale_(column.scale),
        descriptor_(column.descriptor),
        name_(column.name),
        meanings_{.table = column.meanings} {}

  DecodedValue at(std::size_t subset) {
    DecodedValue value{.descriptor = descriptor_, .flags = kHasRaw, .name = name_};
    std::uint64_t increment = 0;
    switch (entry_octets_) {
      case 1:
        increment = static_cast<const std::uint8_t*>(increments_)[subset];
        break;
      case 2:
        increment = static_cast<const std::uint16_t*>(increments_)[subset];
        break;
      case 4:
        increment = static_cast<const std::uint32_t*>(increments_)[subset];
        break;
      default:
        increment = static_cast<const std::uint64_t*>(increments_)[subset];
        break;
    }
    if (increment == missing_increment_) {
      // As value_figure: a missing value carries all ones in the element's width.
      value.raw = missing_raw_;
    } else {
      value.raw = base_ + increment;
      value.raw_value = scaled_value_by(value.raw, reference_, scale_, scale_factor_);
      value.flags = kHasRaw | kHasValue;
    }
    meanings_.attach(value);
    return value;
  }

 private:
  static const void* increments_of(const ColumnStore& store, const Column& column) {
    switch (column.entry_octets) {
      case 1:
        return column_entries<std::uint8_t>(store, column);
      case 2:
        return column_entries<std::uint16_t>(store, column);
      case 4:
        return column_entries<std::uint32_t>(store, column);
      default:
        return column_entries<std::uint64_t>(store, column);
    }
  }

  const void* increments_ = nullptr;
  std::uint8_t entry_octets_ = 8;
  std::uint64_t missing_increment_ = 0;
  std::uint64_t missing_raw_ = 0;
  std::uint64_t base_ = 0;
  std::int64_t reference_ = 0;
  double scale_factor_ = 1.0;
  std::int32_t scale_ = 0;
  std::uint32_t descriptor_ = 0;
  const std::string* name_ = nullptr;
  MeaningCache meanings_;
};

// Whether every subset of `column` holds the same value.
inline bool is_uniform_column(const Column& column) {
  return column.kind == ColumnKind::Marker || column.kind == ColumnKind::NewReference ||
         (column.kind == ColumnKind::Numeric &&
          (column.increment_width == 0 || (column.missing_test && column.base_missing)));
}

}  // namespace column_detail

template <class Emit>
void for_each_laid_out_value(const ColumnStore& store, Emit&& emit) {
  enum class Kind : std::uint8_t { Uniform, Numeric, Other };
  // Filled in place for each block: a cursor is large, and building one anew and copying it
  // costs as much as several of its values.
  struct Cursor {
    Kind kind = Kind::Other;
    const Column* column = nullptr;
    DecodedValue same;  // Uniform
    column_detail::NumericColumnValues numeric;
  };
  // 256 cursors and their columns take about 60 KB.
  constexpr std::size_t block_width = kLayoutBlockColumns;
  const std::size_t width = store.columns.size();
  if (store.subsets == 0 || width == 0) return;
  std::vector<Cursor> cursors(std::min(width, block_width));
  for (std::size_t first = 0; first < width; first += block_width) {
    const std::size_t count = std::min(block_width, width - first);
    for (std::size_t i = 0; i < count; ++i) {
      const Column& column = store.columns[first + i];
      Cursor& cursor = cursors[i];
      cursor.column = &column;
      if (column_detail::is_uniform_column(column)) {
        cursor.kind = Kind::Uniform;
        cursor.same = column_value(store, column, 0);
      } else if (column.kind == ColumnKind::Numeric) {
        cursor.kind = Kind::Numeric;
        cursor.numeric = column_detail::NumericColumnValues(store, column);
      } else {
        cursor.kind = Kind::Other;
      }
    }
    const auto block = std::span(cursors).first(count);
    for (std::size_t subset = 0; subset < store.subsets; ++subset) {
      std::size_t index = subset * width + first;
      for (Cursor& cursor : block) {
        switch (cursor.kind) {
          case Kind::Uniform:
            emit(index++, cursor.same);
            break;
          case Kind::Numeric:
            emit(index++, cursor.numeric.at(subset));
            break;
          case Kind::Other:
            emit(index++, column_value(store, *cursor.column, subset));
            break;
        }
      }
    }
  }
}

}  // namespace quorvel

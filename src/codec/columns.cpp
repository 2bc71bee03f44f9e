// Reading the columns of compressed section 4 data.
#include "codec/columns.hpp"

#include <utility>

#include "base/fxy.hpp"
#include "base/numbers.hpp"

namespace quorvel {

namespace {

// After R0, each compressed field has a 6-bit NBINC giving the width of every subset's increment.
// This makes the largest increment width 63 bits.
constexpr std::uint16_t kIncrementWidthBits = 6;

// The pool offset goes in the high 32 bits and the length in the low 32. value_of splits them the
// same way; for example, offset 10 and length 3 pack to 0x0000000A00000003.
constexpr std::uint64_t pack_text(std::uint32_t offset, std::uint32_t length) {
  return (std::uint64_t{offset} << 32) | length;
}

// Puts the text of `octets` into the store's pool and returns its packed reference.
std::uint64_t pool_text(ColumnStore& store, std::span<const std::uint8_t> octets) {
  // A throwaway DecodedValue receives the text's place in the store's output pool. When
  // set_ia5_text leaves it without text, the result is kAbsentText.
  DecodedValue value;
  set_ia5_text(*store.output, octets, value);
  return value.has_text() ? pack_text(value.text_offset, value.text_length) : kAbsentText;
}

}  // namespace

Result<Column> read_compressed_text_column(std::uint32_t descriptor, const std::string* name,
                                           std::uint16_t width, ValueCodingState& state,
                                           ColumnStore& store, BitReader& reader) {
  // One buffer for R0 and every text of the column: nothing is allocated per value.
  std::vector<std::uint8_t> octets((width + 7u) / 8u);
  // R0 is read even for a text column, into the buffer sized for the full width.
  auto base = reader.read_octets(width, octets.data());
  if (!base) return std::move(base).error();
  auto increment_width = reader.read_u64(kIncrementWidthBits);
  if (!increment_width) return std::move(increment_width).error();

  // Text values are numbered across the message by column and then by subset. With 5 subsets, the
  // third text column (index 2) numbers its values 11 to 15; value_of adds the subset to
  // first_text_number.
  const std::uint64_t column_index = state.text_column_count++;
  Column column{.descriptor = descriptor,
                .kind = ColumnKind::Text,
                .increment_width = static_cast<std::uint8_t>(increment_width.value()),
                .width = width,
                .first_entry = static_cast<std::uint32_t>(store.entries.size()),
                .first_text_number = static_cast<std::uint32_t>(store.subsets * column_index + 1),
                .name = name};
  // NBINC 0 means all subsets equal R0. With no subsets at all, no pool entry is made.
  if (column.increment_width == 0) {
    // Every subset holds R0's text: one pool entry shared by all values.
    column.base = store.subsets == 0 ? kAbsentText : pool_text(store, octets);
    return column;
  }
  // The increments of a text column are whole texts of NBINC octets; R0 is not used.
  const auto text_bits = static_cast<std::uint16_t>(column.increment_width * 8u);
  // Each increment is a whole text of NBINC octets, for example NBINC 4 gives 32 bits per subset.
  // Since NBINC is at most 63, text_bits stays within uint16.
  octets.resize(column.increment_width);
  for (std::size_t subset = 0; subset < store.subsets; ++subset) {
    auto text = reader.read_octets(text_bits, octets.data());
    if (!text) return std::move(text).error();
    // One packed reference per subset goes into the 64-bit entries, starting at first_entry.
    store.entries.push_back(pool_text(store, octets));
  }
  return column;
}

namespace {

// Inlined into the layout loop, which runs once per value of the message.
inline DecodedValue value_of(const ColumnStore& store, const Column& column, std::size_t subset) {
  // Without increments, `entry` is the column's base: R0 for a numeric column, the shared packed
  // text for a text column.
  const std::uint64_t entry =
      column.increment_width == 0 ? column.base : column_entry(store, column, subset);
  switch (column.kind) {
    case ColumnKind::Numeric: {
      DecodedValue value{.descriptor = column.descriptor, .flags = kHasRaw, .name = column.name};
      // When there are no increments, `entry` holds R0 rather than an increment, so 0 is passed as
      // the increment.
      const std::uint64_t increment = column.increment_width == 0 ? 0 : entry;
      value.raw = value_figure(column, increment);
      // The raw figure is always kept (kHasRaw). The scaled value and kHasValue are set only when
      // the figure is not the missing value.
      if (!is_missing_value(column, increment)) {
        value.raw_value =
            scaled_value_by(value.raw, column.reference, column.scale, column.scale_factor);
        value.flags |= kHasValue;
      }
      // Meanings are looked up by the raw figure; they are attached only in
      // read_compressed_element_column.
      if (column.meanings != nullptr) {
        if (const std::string* meaning = column.meanings->find(value.raw)) {
          value.meaning = meaning;
          value.flags |= kHasMeaning;
        }
      }
      return value;
    }
    case ColumnKind::Text: {
      // A text value always carries kHasValue and a number derived from its position; kHasText is
      // set only when a text was pooled for it.
      DecodedValue value{
          .descriptor = column.descriptor,
          .flags = kHasValue,
          .raw_value = text_number_value(column.first_text_number + subset, column.width),
          .name = column.name};
      if (entry != kAbsentText) {
        value.flags |= kHasText;
        value.text_offset = static_cast<std::uint32_t>(entry >> 32);
        value.text_length = static_cast<std::uint32_t>(entry);
      }
      return value;
    }
    case ColumnKind::Marker:
      return operator_marker(column.descriptor);
    case ColumnKind::NewReference:
      return new_reference_value(column.base, static_cast<std::uint8_t>(column.width));
  }
  // Reached only by a kind value outside the enumerators.
  return operator_marker(column.descriptor);
}

}  // namespace

// Out-of-line entry point, so that other files get the same logic the layout loop inlines.
DecodedValue column_value(const ColumnStore& store, const Column& column, std::size_t subset) {
  return value_of(store, column, subset);
}

// Appends columns.size() * subsets values after those already in `output`. for_each_laid_out_value
// chooses each value's index within that block.
void lay_out_columns(const ColumnStore& store, DecodedValues& output) {
  const std::size_t at = output.values.size();
  output.values.resize(at + store.columns.size() * store.subsets);
  DecodedValue* const laid_out = output.values.data() + at;
  for_each_laid_out_value(
      store, [&](std::size_t index, const DecodedValue& value) { laid_out[index] = value; });
}

namespace {

// Appends the `subsets` increments of `column` to `entries`, whose type holds NBINC bits.
template <class Entry>
Result<Column> read_increments(std::vector<Entry>& entries, Column& column, std::size_t subsets,
                               BitReader& reader) {
  // first_entry records where this column's increments begin in its vector, so column_entry can
  // find each subset's increment later.
  const std::size_t at = entries.size();
  column.first_entry = static_cast<std::uint32_t>(at);
  // The division avoids overflow in subsets * width, and increment_width is never 0 here. For
  // example, 100 remaining bits at width 7 fit 14 increments, so 15 subsets take the checked loop.
  if (subsets <= reader.remaining() / column.increment_width) {
    // Room for every increment, checked once: the loop reads without a check per field.
    entries.resize(at + subsets);
    reader.read_run(column.increment_width, subsets, entries.data() + at);
    return column;
  }
  // The checked loop fails at the first field that runs out, reporting that field's bit position.
  for (std::size_t subset = 0; subset < subsets; ++subset) {
    auto increment = reader.read_u64(column.increment_width);
    if (!increment) return std::move(increment).error();
    entries.push_back(static_cast<Entry>(increment.value()));
  }
  return column;
}

}  // namespace

Result<Column> read_compressed_numeric_column(std::uint32_t descriptor, const std::string* name,
                                              std::uint16_t width, std::int64_t reference,
                                              std::int32_t scale, bool missing_test,
                                              ColumnStore& store, BitReader& reader) {
  std::uint64_t base = 0;
  std::uint64_t increment_width = 0;
  // The fast path checks once that R0 and NBINC both fit. Width 0 leaves R0 as 0 without reading.
  if (width <= 64 && std::uint64_t{width} + kIncrementWidthBits <= reader.remaining()) [[likely]] {
    if (width != 0) base = reader.read_unchecked(width);
    increment_width = reader.read_unchecked(kIncrementWidthBits);
  } else {
    // The reads that fail, for their errors.
    auto read_base = reader.read_u64(width);
    if (!read_base) return std::move(read_base).error();
    base = read_base.value();
    auto read_width = reader.read_u64(kIncrementWidthBits);
    if (!read_width) return std::move(read_width).error();
    increment_width = read_width.value();
  }

  // R0 counts as missing only under the missing test and a width of at most 63 bits, when all its
  // bits are ones, for example 1023 at width 10. scale_factor is precomputed, with 1.0 for scale
  // 0.
  Column column{.descriptor = descriptor,
                .kind = ColumnKind::Numeric,
                .missing_test = missing_test,
                .base_missing = missing_test && width <= 63 && base == all_ones(width),
                .increment_width = static_cast<std::uint8_t>(increment_width),
                .width = width,
                .scale = scale,
                .scale_factor = scale == 0 ? 1.0 : power_of_ten(scale),
                .reference = reference,
                .base = base,
                .name = name};
  // With no increments or no subsets, R0 and NBINC are the whole field.
  if (column.increment_width == 0 || store.subsets == 0) return column;
  // Sizes 1, 2 and 4 use the 8-, 16- and 32-bit vectors; any other size uses the 64-bit one.
  column.entry_octets = entry_octets_for(column.increment_width);
  switch (column.entry_octets) {
    case 1:
      return read_increments(store.entries8, column, store.subsets, reader);
    case 2:
      return read_increments(store.entries16, column, store.subsets, reader);
    case 4:
      return read_increments(store.entries32, column, store.subsets, reader);
    default:
      return read_increments(store.entries, column, store.subsets, reader);
  }
}

Result<Column> read_compressed_element_column(const ElementRead& element, const TableSet& tables,
                                              ValueCodingState& state, ColumnStore& store,
                                              BitReader& reader) {
  // element.definition must not be null.
  const ElementDefinition& definition = *element.definition;
  if (is_character(definition)) {
    return read_compressed_text_column(definition.code, &definition.name,
                                       text_width(element, state), state, store, reader);
  }

  // When no operator is in force, the element's own width, reference and scale are used directly;
  // otherwise numeric_encoding applies the state's changes.
  const NumericEncoding encoding =
      changes_nothing(state) ? NumericEncoding{element.width, element.reference, definition.scale}
                             : numeric_encoding(element, state);
  auto column = read_compressed_numeric_column(definition.code, &definition.name, encoding.width,
                                               encoding.reference, encoding.scale,
                                               !is_class31(definition.code), store, reader);
  if (!column) return column;
  // Code table meanings are attached after a successful read.
  column->meanings = find_element_entry(tables, definition.code).meanings;
  return column;
}

// A local DecodedValues serves as the text pool, and the text is copied out before that pool is
// destroyed. The result is nullopt when set_ia5_text yields no text.
std::optional<std::string> decode_ia5_text(std::span<const std::uint8_t> octets) {
  DecodedValues pool;
  DecodedValue value;
  set_ia5_text(pool, octets, value);
  if (!value.has_text()) return std::nullopt;
  return std::string(text_of(pool, value));
}

}  // namespace quorvel

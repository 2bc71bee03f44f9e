// Reading one Table B element of an uncompressed message, and the value rules that the
// compressed columns share.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include "codec/rules.hpp"

namespace quorvel {

namespace {

// Signed 64-bit products as two's complement, so that extreme Table B references or 207YYY
// factors wrap instead of being undefined.
std::int64_t wrapping_multiply(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_power_of_two(std::uint16_t exponent) {
  std::int64_t result = 1;
  std::int64_t base = 2;
  for (unsigned e = exponent; e != 0; e >>= 1) {
    if ((e & 1) != 0) result = wrapping_multiply(result, base);
    base = wrapping_multiply(base, base);
  }
  return result;
}

}  // namespace

ElementRead difference_read(const ElementDefinition& definition) {
  const std::uint16_t width = definition.width;
  return {&definition, -wrapping_power_of_two(width),
          static_cast<std::uint16_t>(width == 0xFFFF ? width : width + 1), false};
}

NumericEncoding numeric_encoding(const ElementRead& element, const ValueCodingState& state) {
  // WMO Table C: 201YYY, 202YYY and 207YYY change the Table B width, scale and reference value
  // of every element except character data and code and flag tables, whose figures must stay
  // as the table defines them.
  const bool changes_apply =
      (state.width_change == 0 && state.scale_change == 0 && state.reference_multiplier == 1) ||
      !element.definition->code_or_flag_table;
  const std::int32_t width_change = changes_apply ? state.width_change : 0;
  const std::int32_t scale_change = changes_apply ? state.scale_change : 0;
  const std::int64_t multiplier = changes_apply ? state.reference_multiplier : 1;
  NumericEncoding encoding;
  if (state.local_width) {
    encoding.width = *state.local_width;
  } else {
    // Table B widths are below 2^16 and 201/207 changes at most 850, so this cannot overflow;
    // a sum past 16 bits is kept at 65535, which the bit reader refuses like any width over 64.
    const std::int64_t width = std::int64_t{element.width} + width_change;
    encoding.width = static_cast<std::uint16_t>(width < 0 ? 0 : width > 0xFFFF ? 0xFFFF : width);
  }
  std::int64_t reference = element.reference;
  if (element.table_reference && !state.new_references.empty()) {
    reference = new_reference(state, element.definition->code).value_or(reference);
  }
  encoding.reference = wrapping_multiply(reference, multiplier);
  const std::int64_t scale = std::int64_t{element.definition->scale} + scale_change;
  encoding.scale = static_cast<std::int32_t>(
      scale < std::numeric_limits<std::int32_t>::min()   ? std::numeric_limits<std::int32_t>::min()
      : scale > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                         : scale);
  return encoding;
}

void set_ia5_text(DecodedValues& values, std::span<const std::uint8_t> octets,
                  DecodedValue& value) {
  bool all_ff = true;
  for (const std::uint8_t octet : octets) {
    if (octet != 0xFF) {
      all_ff = false;
      break;
    }
  }
  if (all_ff) return;  // also for no octets at all
  std::size_t length = octets.size();
  while (length > 0) {
    const std::uint8_t last = octets[length - 1];
    if (last != 0x20 && (last < 0x09 || last > 0x0D)) break;
    --length;
  }
  std::string& pool = values.text_pool;
  value.text_offset = static_cast<std::uint32_t>(pool.size());
  value.text_length = static_cast<std::uint32_t>(length);
  value.flags |= kHasText;
  for (std::size_t i = 0; i < length; ++i) {
    if (octets[i] < 0x80) [[likely]] {
      pool += static_cast<char>(octets[i]);
    } else {
      values.replaced_octets.push_back(static_cast<std::uint32_t>(pool.size()));
      pool += '?';
    }
  }
}

namespace {

Result<void> append_text_element(const ElementRead& element, BitReader& reader,
                                 ValueCodingState& state, DecodedValues& output) {
  const std::uint16_t width = text_width(element, state);
  std::uint8_t octets[8192];  // ceil(65535 / 8)
  auto read = reader.read_octets(width, octets);
  if (!read) return std::move(read).error();
  DecodedValue value{.descriptor = element.definition->code,
                     .flags = kHasValue,
                     .raw_value = text_number_value(++state.text_value_count, width),
                     .name = &element.definition->name};
  set_ia5_text(output, std::span<const std::uint8_t>(octets, (width + 7u) / 8u), value);
  output.values.push_back(value);
  return {};
}

}  // namespace

Result<void> append_element(const ElementRead& element, const ElementEntry& codes,
                            BitReader& reader, ValueCodingState& state, DecodedValues& output) {
  const ElementDefinition& definition = *element.definition;
  if (is_character(definition)) [[unlikely]]
    return append_text_element(element, reader, state, output);
  const NumericEncoding encoding =
      changes_nothing(state) ? NumericEncoding{element.width, element.reference, definition.scale}
                             : numeric_encoding(element, state);
  std::uint64_t raw = 0;
  if (encoding.width != 0) {
    if (encoding.width > 64 || encoding.width > reader.remaining()) [[unlikely]] {
      auto failed = reader.read_u64(encoding.width);
      return std::move(failed).error();
    }
    raw = reader.read_unchecked(encoding.width);
  }
  append_numeric_value(output, definition, codes, raw, encoding);
  return {};
}

Result<std::optional<double>> read_element(const ElementRead& element, const TableSet& tables,
                                           BitReader& reader, ValueCodingState& state,
                                           DecodedValues& output) {
  const ElementEntry entry = find_element_entry(tables, element.definition->code);
  auto appended = append_element(element, entry, reader, state, output);
  if (!appended) return std::move(appended).error();
  return numeric_value_of(output.values.back());
}

std::uint64_t replication_count(std::optional<double> factor) {
  if (!factor || std::isnan(*factor) || *factor <= 0.0) return 0;
  if (*factor >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*factor);
}

}  // namespace quorvel

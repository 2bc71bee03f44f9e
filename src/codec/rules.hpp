// The rules the data walks share: element reading rules, Table C operators, bitmaps and the
// bound on a walk's work. The walks themselves and their entry are in codec/read.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bit_reader.hpp"
#include "base/fxy.hpp"
#include "base/numbers.hpp"
#include "base/result.hpp"
#include "codec/coding_state.hpp"
#include "codec/decoded_value.hpp"
#include "message/message.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// ---------------------------------------------------------------------------------------------
// The bound on one message's work. A replication count is limited only by its factor's width,
// and a body that reads no bits (markers, zero-width elements, empty sequences) never runs out
// of data, so without a bound a small message could ask for unbounded time and memory.
//
// The limits grow with the message, because the values a real message holds grow with it:
// compressed satellite data carry up to about 6.5 values per octet of section 4 (ias1_240.bufr:
// 265,350 values in 181 KB) and uncompressed data take about one step per value. Every message
// may have 5,000,000 values and 20,000,000 steps; beyond that 8 values and 16 steps per octet of
// section 4. A hostile message can thus cost about as much as a real one of its size and no
// more: a small one fails within a few seconds and about 600 MB.

inline constexpr std::uint64_t kMinValueLimit = 5'000'000;
inline constexpr std::uint64_t kValuesPerOctet = 8;
inline constexpr std::uint64_t kMinStepLimit = 20'000'000;
inline constexpr std::uint64_t kStepsPerOctet = 16;

// Counts the descriptors visited (one per code walked and one per replication pass) over the
// whole message, all subsets together, against the limits of its section 4.
struct WalkBudget {
  std::uint64_t steps = 0;
  std::uint64_t max_steps = kMinStepLimit;
  std::uint64_t max_values = kMinValueLimit;
};

inline WalkBudget walk_budget(OctetView section4) {
  const std::uint64_t octets = section4.size();
  return {.steps = 0,
          .max_steps = std::max(kMinStepLimit, kStepsPerOctet * octets),
          .max_values = std::max(kMinValueLimit, kValuesPerOctet * octets)};
}

// Parse: "data walk exceeded its limit of {} descriptor steps" / "... {} decoded values".
BufrError walk_steps_exceeded(const WalkBudget& budget);
BufrError decoded_values_exceeded(const WalkBudget& budget);

inline Result<void> charge_step(WalkBudget& budget) {
  if (++budget.steps > budget.max_steps) return walk_steps_exceeded(budget);
  return {};
}

// Fails once `values` holds more than the budget allows, or would after `more` are added.
inline Result<void> check_value_count(const DecodedValues& values, const WalkBudget& budget,
                                      std::uint64_t more = 0) {
  if (values.values.size() + more > budget.max_values) return decoded_values_exceeded(budget);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Element reading.

// The Table B entry a value is read with. The 225255 adjustment changes only the width and
// reference, so those travel beside a borrowed pointer rather than in a copy of the entry.
struct ElementRead {
  const ElementDefinition* definition = nullptr;
  std::int64_t reference = 0;
  std::uint16_t width = 0;
  // Whether 203YYY's new reference values replace `reference`: not for 225255's own one.
  bool table_reference = true;
};

inline ElementRead plain_read(const ElementDefinition& definition) {
  return {&definition, definition.reference, definition.width, true};
}

// 225255 (difference statistical values): one more bit than the element, and a reference of
// -(2^w) so that the difference can be negative. 2^w wraps as a signed 64-bit product.
ElementRead difference_read(const ElementDefinition& definition);

// Character data are exactly the elements whose unit is "CCITT IA5" (see insert_element).
inline bool is_character(const ElementDefinition& definition) {
  return definition.character;
}

// Width, reference and scale of a numeric element with the operators in force: 206YYY's local
// width replaces every other rule; otherwise the width plus 201/207's change (0 if negative).
// A new reference value of 203YYY replaces the Table B one.
struct NumericEncoding {
  std::uint16_t width = 0;
  std::int64_t reference = 0;
  std::int32_t scale = 0;
};
NumericEncoding numeric_encoding(const ElementRead& element, const ValueCodingState& state);

// Width in bits of a character element: 208YYY's width if in force, else the element's own.
inline std::uint16_t text_width(const ElementRead& element, const ValueCodingState& state) {
  return state.text_width ? *state.text_width : element.width;
}

// All ones in `width` bits marks a missing value, for widths up to 63 and outside class 31
// (a zero-width element outside class 31 is therefore always missing).
inline bool is_missing(std::uint64_t raw, std::uint16_t width, std::uint32_t code) {
  if (!can_be_missing(code, width)) return false;
  return raw == all_ones(width);
}

// scaled_value with `factor` = power_of_ten(scale) computed once for many values (a compressed
// column): the same operations, so the same double.
inline double scaled_value_by(std::uint64_t raw, std::int64_t reference, std::int32_t scale,
                              double factor) {
  double sum = 0.0;
  constexpr std::uint64_t kExact = std::uint64_t{1} << 62;
  if (raw < kExact && reference < std::int64_t{kExact} && reference > -std::int64_t{kExact})
      [[likely]] {
    sum = static_cast<double>(static_cast<std::int64_t>(raw) + reference);
  } else {
    __extension__ using Wide = __int128;
    sum = static_cast<double>(static_cast<Wide>(raw) + static_cast<Wide>(reference));
  }
  if (scale == 0) return sum;
  return scale > 0 ? sum / factor : sum * factor;
}

// (raw + reference) × 10^-scale, the sum formed exactly in 128 bits before it is rounded once.
inline double scaled_value(std::uint64_t raw, std::int64_t reference, std::int32_t scale) {
  return scaled_value_by(raw, reference, scale, scale == 0 ? 1.0 : power_of_ten(scale));
}

// CCITT IA5 text: absent when `octets` is empty or all 0xFF; otherwise octets below 0x80 as
// ASCII and the others as '?', with trailing 0x09-0x0D and spaces removed (NULs stay). A
// present text is appended to `values.text_pool` and `value` points at it (kHasText set).
// Values that share one text (a compressed column without increments) should share its pool
// entry by copying text_offset/text_length rather than appending it again.
void set_ia5_text(DecodedValues& values, std::span<const std::uint8_t> octets, DecodedValue& value);

// The character value number encoding: text number × 1000 + whole octets of the width.
inline double text_number_value(std::uint64_t text_number, std::uint16_t width) {
  return static_cast<double>(text_number) * 1000.0 + static_cast<double>(width / 8);
}

// Reads one element of an uncompressed message and appends its value to `output`; returns the
// numeric raw_value (absent when missing, always absent for character data). Advances
// state.text_value_count for character data. Bit reader failures (Parse) pass through, and
// then nothing is appended.
Result<std::optional<double>> read_element(const ElementRead& element, const TableSet& tables,
                                           BitReader& reader, ValueCodingState& state,
                                           DecodedValues& output);

// Appends the record of a numeric element value `raw` read with `encoding`, with its meaning
// from the code or flag table of `codes` (the element's entry; none when it has no table).
inline void append_numeric_value(DecodedValues& output, const ElementDefinition& definition,
                                 const ElementEntry& codes, std::uint64_t raw,
                                 const NumericEncoding& encoding) {
  // Filled in place: a record assembled elsewhere and copied in costs more than reading it.
  DecodedValue& value = output.values.emplace_back();
  value.descriptor = definition.code;
  value.flags = kHasRaw;
  value.raw = raw;
  value.name = &definition.name;
  if (!is_missing(raw, encoding.width, definition.code)) {
    value.raw_value = scaled_value(raw, encoding.reference, encoding.scale);
    value.flags = kHasRaw | kHasValue;
  }
  if (const std::string* meaning = find_meaning(codes, raw)) {
    value.meaning = meaning;
    value.flags |= kHasMeaning;
  }
}

// Whether no operator changes how the next element is read (201, 202, 203, 206, 207, 221).
inline bool changes_nothing(const ValueCodingState& state) {
  return state.width_change == 0 && state.scale_change == 0 && state.reference_multiplier == 1 &&
         !state.local_width && state.new_references.empty() && !state.reference_definition_width &&
         state.not_present_count == 0;
}

// read_element for the walk, which found the element's entry (`codes`, for its code table):
// the value is only appended, and numeric_value_of(output.values.back()) gives what
// read_element returns.
Result<void> append_element(const ElementRead& element, const ElementEntry& codes,
                            BitReader& reader, ValueCodingState& state, DecodedValues& output);

// The number a value stands for as a replication factor or bitmap entry: raw_value for
// numeric data, absent for character data and missing values.
inline std::optional<double> numeric_value_of(const DecodedValue& value) {
  if (value.has_raw() && value.has_value()) return value.raw_value;
  return std::nullopt;
}

// Truncates toward zero; negative values, NaN and absent give 0, values past the range the
// largest count.
std::uint64_t replication_count(std::optional<double> factor);

// ---------------------------------------------------------------------------------------------
// Table C operators and associated fields.

enum class OperatorClass : std::uint8_t {
  Plain,           // changes the state (or nothing) and leaves no value
  Marker,          // leaves an operator marker value, then changes the state
  BitmapSelected,  // 223255, 224255, 225255, 232255: one value picked by the bitmap
};

OperatorClass classify_operator(std::uint8_t x, std::uint8_t y);

// 201, 202, 203, 204, 206, 207, 208 and 221 set their fields; every other operator changes
// nothing here (205YYY is read by read_inserted_text).
void apply_operator(ValueCodingState& state, std::uint8_t x, std::uint8_t y);

// 221YYY: counts the next descriptor of the walk (`f`, `x` of its code; sequences are not
// counted, their members are) against YYY, and tells whether it is an element left out as not
// present: every element but those of classes 1 to 9 and 31 (which stay present) while the
// count runs. A descriptor left out reads no bits and yields no value.
bool not_present(ValueCodingState& state, std::uint8_t f, std::uint8_t x);

// 203YYY: the reference value that `raw` codes in `width` bits (WMO FM 94 regulation 94.5.3
// and Table C): the leftmost bit the sign (1 negative), the others the magnitude. 0 for width 0;
// a negative zero is 0.
std::int64_t reference_of_figure(std::uint64_t raw, std::uint8_t width);

// 203YYY: the new reference value of `code` as coded in `width` bits (reference_of_figure), put
// in force for `code` in place of any earlier one.
void set_new_reference(ValueCodingState& state, std::uint32_t code, std::uint64_t raw,
                       std::uint8_t width);

// The 203YYY reference value in force for `code`, if any.
std::optional<std::int64_t> new_reference(const ValueCodingState& state, std::uint32_t code);

// A 203YYY definition keeps its place among the decoded values, so that the values alone can
// be written back: a value whose descriptor is the operator in force (203YYY, YYY its width in
// bits, never 000 or 255), named kNewReferenceName, with its figure as raw and the reference
// it codes as number. The element it redefines is the template's descriptor at that place.
inline std::uint32_t reference_definition_code(std::uint8_t width) {
  return 203000u + width;
}
DecodedValue new_reference_value(std::uint64_t raw, std::uint8_t width);

// 203YYY definitions in an uncompressed walk: reads `code`'s new reference value, puts it in
// force and appends its new_reference_value. Bit reader failures (Parse) pass through, and then
// nothing is appended.
Result<void> read_new_reference(ValueCodingState& state, std::uint32_t code, BitReader& reader,
                                DecodedValues& output);

// 205YYY: YYY characters of CCITT IA5 text, appended as a character value with descriptor
// `code`, named kTextOperatorName and numbered with the character elements. Bit reader failures
// pass through, and then nothing is appended.
Result<void> read_inserted_text(std::uint32_t code, std::uint8_t y, BitReader& reader,
                                ValueCodingState& state, DecodedValues& output);

// 206YYY before an element the tables do not define: its YYY bits, appended as a number with
// scale 0 and reference 0 (missing when all ones), named kLocalDescriptorName.
Result<void> read_local_descriptor(std::uint32_t code, std::uint16_t width, BitReader& reader,
                                   DecodedValues& output);

// After a marker: 236000 starts a bitmap, 237000 rewinds it, 237YYY (Y != 0) and 235000
// cancel it. Other markers change nothing.
void apply_bitmap_effects(ValueCodingState& state, std::uint8_t x, std::uint8_t y);

// 0-31-031, Table B's data present indicator: the element whose values make up a bitmap
// when it follows a Table C operator that defines one (222000 to 237000).
inline constexpr std::uint32_t kDataPresentIndicator = 31031;

// Starts the bitmap that a 222000-232000 operator announced, with the 0-31-031 value just read.
void start_bitmap(ValueCodingState& state);

// Whether a 0-31-031 value just read belongs to a bitmap (the first of one that follows
// 222000-232000 directly, which this call starts, or one collected since 236000) rather than
// being an ordinary element for the history. Inline: a quality-controlled report's bitmap has
// an entry per element it covers (a third of a SYNOP message's values).
inline bool takes_bitmap_entry(ValueCodingState& state) {
  if (!state.bitmap_pending) [[likely]]
    return state.bitmap_collecting;
  start_bitmap(state);
  return true;
}

// Reads a 204YYY associated field of `width` bits (nothing when 0) and appends it with
// descriptor 999999; never missing. Bit reader failures pass through.
Result<void> read_associated_field(BitReader& reader, std::uint8_t width, DecodedValues& output);

// ---------------------------------------------------------------------------------------------
// Bitmaps.

// A 0-31-031 value as a bitmap entry: truncated toward zero, negative and NaN as 0, capped
// at 255.
inline std::uint8_t bitmap_entry(double raw_value) {
  // Written so that NaN fails the first test.
  if (!(raw_value > 0.0)) return 0;
  if (raw_value >= 255.0) return 255;
  return static_cast<std::uint8_t>(raw_value);
}

// The element the next present bitmap entry stands for, advancing the cursor; nullptr when the
// bitmap is empty, exhausted or cancelled. Fails with Parse "bitmap reference is outside
// descriptor history" when the entry points past the history.
Result<const ElementDefinition*> next_bitmap_element(ValueCodingState& state);

}  // namespace quorvel

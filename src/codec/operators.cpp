// Table C data description operators and 204YYY associated fields.
#include <algorithm>

#include "codec/rules.hpp"

namespace quorvel {

// Sorts a Table C operator into the three kinds the compressed walk acts on: BitmapSelected reads
// a column for the next element the bitmap selects, Marker keeps a marker column and then applies
// bitmap effects and the operator, and Plain only changes the coding state. For example, 223255 is
// BitmapSelected, 223000 is a Marker and 222001 is Plain.
OperatorClass classify_operator(std::uint8_t x, std::uint8_t y) {
  switch (x) {
    // 223 substituted values, 224 first-order statistics, 225 difference statistics, 232
    // replaced/retained values: Y = 255 stands for one value marked by the bitmap.
    case 23:
    case 24:
    case 25:
    case 32:
      return y == 255 ? OperatorClass::BitmapSelected : OperatorClass::Marker;
    // 222000 quality information, 236000 bitmap definition, 262000 cancel: markers only
    // with Y = 0.
    case 22:
    case 36:
    case 62:
      return y == 0 ? OperatorClass::Marker : OperatorClass::Plain;
    // These X values are markers whatever Y is, so 235000 and 237255 both become marker columns.
    case 26:
    case 27:
    case 29:
    case 30:
    case 31:
    case 33:
    case 34:
    case 35:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
      return OperatorClass::Marker;
    // Unlisted X values such as 201 to 208 and 221 are Plain: they only change the coding state.
    default:
      return OperatorClass::Plain;
  }
}

namespace {

std::int64_t power_of_ten_i64(std::uint8_t exponent) {
  // Wraps as two's complement beyond 10^18 rather than overflowing.
  std::uint64_t result = 1;
  std::uint64_t base = 10;
  // Square-and-multiply: base is squared once per bit of the exponent and multiplied into result
  // for each set bit. Exponent 3 (binary 11) gives 10, then 10 × 100 = 1000, in two passes.
  for (unsigned e = exponent; e != 0; e >>= 1) {
    if ((e & 1) != 0) result *= base;
    base *= base;
  }
  return static_cast<std::int64_t>(result);
}

}  // namespace

// An unlisted X leaves the state unchanged, so calling this for any operator is harmless. For most
// listed X, a Y of 0 cancels what an earlier call set.
void apply_operator(ValueCodingState& state, std::uint8_t x, std::uint8_t y) {
  switch (x) {
    case 1:  // 201YYY: change data width by YYY - 128
      // y is promoted to int before the subtraction, so 201125 gives -3 and 201130 gives +2. A Y
      // of 0 cancels to 0 rather than meaning -128.
      state.width_change = y == 0 ? 0 : y - 128;
      break;
    case 2:  // 202YYY: change scale by YYY - 128
      state.scale_change = y == 0 ? 0 : y - 128;
      break;
    case 3:  // 203YYY: new reference values of YYY bits follow; 203255 ends them, 203000 cancels
      // A Y of 0 also forgets every new reference defined so far. A Y of 255 only closes the
      // definition and keeps the references for later elements. While the width is set,
      // CompressedWalk::element reads a new reference instead of the element.
      if (y == 0) {
        state.reference_definition_width.reset();
        state.new_references.clear();
      } else if (y == 255) {
        state.reference_definition_width.reset();
      } else {
        state.reference_definition_width = y;
      }
      break;
    case 4:  // 204YYY: add an associated field of YYY bits
      state.associated_width = y;
      break;
    case 6:  // 206YYY: the next element is YYY bits wide
      state.local_width = y;
      break;
    case 7:  // 207YYY: increase scale, reference and width together
      if (y == 0) {
        state.width_change = 0;
        state.scale_change = 0;
        state.reference_multiplier = 1;
      } else {
        // Integer division: Y = 1 widens by 4 bits, Y = 2 by 22/3 = 7 and Y = 3 by 32/3 = 10.
        state.width_change = (10 * y + 2) / 3;
        state.scale_change = y;
        state.reference_multiplier = power_of_ten_i64(y);
      }
      break;
    case 8:  // 208YYY: character elements are YYY octets wide
      if (y == 0) {
        state.text_width.reset();
      } else {
        // Octets become bits: 208010 gives 80. Since Y is at most 255, 8 × Y is at most 2040 and
        // fits the uint16_t.
        state.text_width = static_cast<std::uint16_t>(8 * y);
      }
      break;
    case 21:  // 221YYY: data not present for the next YYY descriptors
      state.not_present_count = y;
      break;
    default:
      break;
  }
}

// A sequence (F = 3) neither uses nor is skipped by a count. Every other descriptor uses one, but
// only an element outside classes 1 to 9 and 31 is actually skipped. With a count of 2, 012001 is
// skipped and 001001 is still read, leaving the count at 0.
bool not_present(ValueCodingState& state, std::uint8_t f, std::uint8_t x) {
  if (state.not_present_count == 0 || f == 3) return false;
  --state.not_present_count;
  return f == 0 && !((x >= 1 && x <= 9) || x == 31);
}

// Sign-magnitude: the top bit of the width is the sign and the rest is the magnitude. With width 4
// and raw 1011, the magnitude is 011 = 3 and the sign bit is set, giving -3. A width of 1 always
// gives 0.
std::int64_t reference_of_figure(std::uint64_t raw, std::uint8_t width) {
  if (width == 0) return 0;
  const unsigned magnitude_bits = width - 1u;
  const std::uint64_t magnitude =
      magnitude_bits >= 64 ? raw : raw & ((std::uint64_t{1} << magnitude_bits) - 1);
  // At most 63 bits of magnitude (widths over 64 never reach here), so it fits.
  const auto reference = static_cast<std::int64_t>(magnitude);
  if (magnitude_bits < 64 && ((raw >> magnitude_bits) & 1) != 0) return -reference;
  return reference;
}

// Replaces the entry for an existing code, so a later 203 definition of the same element overrides
// the earlier one and the list holds at most one entry per code.
void set_new_reference(ValueCodingState& state, std::uint32_t code, std::uint64_t raw,
                       std::uint8_t width) {
  const std::int64_t reference = reference_of_figure(raw, width);
  auto& references = state.new_references;
  const auto found = std::find_if(references.begin(), references.end(),
                                  [code](const NewReference& entry) { return entry.code == code; });
  if (found != references.end()) {
    found->reference = reference;
  } else {
    references.push_back({code, reference});
  }
}

// The value is the signed reference as a double, with the raw bits kept beside it.
DecodedValue new_reference_value(std::uint64_t raw, std::uint8_t width) {
  return {.descriptor = reference_definition_code(width),
          .flags = kHasValue | kHasRaw,
          .raw_value = static_cast<double>(reference_of_figure(raw, width)),
          .raw = raw,
          .name = &kNewReferenceName};
}

// Returns the first match. Since codes are unique, nullopt means no definition since the start or
// since the last 203000.
std::optional<std::int64_t> new_reference(const ValueCodingState& state, std::uint32_t code) {
  for (const NewReference& entry : state.new_references) {
    if (entry.code == code) return entry.reference;
  }
  return std::nullopt;
}

Result<void> read_new_reference(ValueCodingState& state, std::uint32_t code, BitReader& reader,
                                DecodedValues& output) {
  // Expects an open 203YYY definition: the width is the YYY that apply_operator stored.
  const std::uint8_t width = *state.reference_definition_width;
  auto raw = reader.read_u64(width);
  // A failed read returns before any state or output changes.
  if (!raw) return std::move(raw).error();
  set_new_reference(state, code, raw.value(), width);
  output.values.push_back(new_reference_value(raw.value(), width));
  return {};
}

// 205YYY in uncompressed data: reads Y octets of text. The value's number is the character count
// after it is incremented, so the first text gets 1.
Result<void> read_inserted_text(std::uint32_t code, std::uint8_t y, BitReader& reader,
                                ValueCodingState& state, DecodedValues& output) {
  const auto width = static_cast<std::uint16_t>(8 * y);
  // 255 octets cover any Y a uint8_t can hold.
  std::uint8_t octets[255];
  auto read = reader.read_octets(width, octets);
  if (!read) return std::move(read).error();
  DecodedValue value{.descriptor = code,
                     .flags = kHasValue,
                     .raw_value = text_number_value(++state.text_value_count, width),
                     .name = &kTextOperatorName};
  set_ia5_text(output, std::span<const std::uint8_t>(octets, y), value);
  output.values.push_back(value);
  return {};
}

// The raw bits are always kept. The value is set only when is_missing does not treat raw as
// missing for that width.
Result<void> read_local_descriptor(std::uint32_t code, std::uint16_t width, BitReader& reader,
                                   DecodedValues& output) {
  auto raw = reader.read_u64(width);
  if (!raw) return std::move(raw).error();
  DecodedValue& value = output.values.emplace_back();
  value.descriptor = code;
  value.flags = kHasRaw;
  value.raw = raw.value();
  value.name = &kLocalDescriptorName;
  if (!is_missing(raw.value(), width, code)) {
    value.raw_value = static_cast<double>(raw.value());
    value.flags = kHasRaw | kHasValue;
  }
  return {};
}

void apply_bitmap_effects(ValueCodingState& state, std::uint8_t x, std::uint8_t y) {
  // A Y of 0 on 222, 223, 224, 225 or 232 announces a bitmap. Its base is the first bitmap's base
  // once one exists, otherwise the current history length.
  const bool announces_bitmap = y == 0 && (x == 22 || x == 23 || x == 24 || x == 25 || x == 32);
  if (announces_bitmap) {
    state.bitmap_pending = true;
    state.pending_bitmap_base = state.first_bitmap_base.value_or(state.descriptor_history.size());
    return;
  }
  if (x == 35 || x == 36 || x == 37) state.bitmap_pending = false;
  // 236000 starts collecting a fresh bitmap based at the current history length, and records it as
  // the first when there is none yet.
  if (x == 36 && y == 0) {
    state.bitmap_collecting = true;
    state.bitmap.clear();
    state.bitmap_cursor = 0;
    state.bitmap_base = state.descriptor_history.size();
    if (!state.first_bitmap_base) state.first_bitmap_base = state.bitmap_base;
  } else if (x == 37 && y == 0) {
    state.bitmap_cursor = 0;
  } else if ((x == 37) || (x == 35 && y == 0)) {
    state.bitmap.clear();
    state.bitmap_cursor = 0;
    state.bitmap_base = 0;
  }
}

// Starts collecting at the base that apply_bitmap_effects left pending. first_bitmap_base is set
// only once, so later announcements keep pointing at it.
void start_bitmap(ValueCodingState& state) {
  state.bitmap_collecting = true;
  state.bitmap_pending = false;
  state.bitmap.clear();
  // A bitmap has an entry per element value before it, mostly: one allocation, not a doubling
  // per few entries.
  state.bitmap.reserve(state.pending_bitmap_base);
  state.bitmap_cursor = 0;
  state.bitmap_base = state.pending_bitmap_base;
  if (!state.first_bitmap_base) state.first_bitmap_base = state.bitmap_base;
}

Result<void> read_associated_field(BitReader& reader, std::uint8_t width, DecodedValues& output) {
  // A width of 0 means there is no associated field, and nothing is read.
  if (width == 0) return {};
  auto read = reader.read_u64(width);
  if (!read) return std::move(read).error();
  output.values.push_back(associated_field_value(read.value()));
  return {};
}

}  // namespace quorvel

// DecodedValue: one value of section 4, and DecodedValues, the flat result of one decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Fixed names of the kinds of values that have no Table B entry: 204YYY associated fields,
// operator markers, 205YYY inserted text, 206YYY values of elements the tables lack and 203YYY
// new reference values.
inline const std::string kAssociatedFieldName = "associatedField";
inline const std::string kOperatorName = "operator";
inline const std::string kTextOperatorName = "text";
inline const std::string kLocalDescriptorName = "unknown";
inline const std::string kNewReferenceName = "newReferenceValue";

// Which optional fields of a DecodedValue are present.
enum DecodedValueFlag : std::uint8_t {
  kHasValue = 1,    // raw_value
  kHasRaw = 2,      // raw
  kHasText = 4,     // raw_text (text_offset, text_length)
  kHasMeaning = 8,  // raw_meaning
};

// One decoded value, kept compact because a message can hold millions of them: the name and
// meaning are borrowed from the table set (or the static names above) that the decode ran
// with, which outlives the conversion to Python in every entry point; a character text lives
// in the text pool of the DecodedValues that holds the record.
struct DecodedValue {
  std::uint32_t descriptor = 0;
  std::uint8_t flags = 0;
  double raw_value = 0.0;
  std::uint64_t raw = 0;
  const std::string* name = nullptr;     // never null in a decoded value
  const std::string* meaning = nullptr;  // set exactly when kHasMeaning is
  std::uint32_t text_offset = 0;
  std::uint32_t text_length = 0;

  bool has_value() const { return (flags & kHasValue) != 0; }
  bool has_raw() const { return (flags & kHasRaw) != 0; }
  bool has_text() const { return (flags & kHasText) != 0; }
  bool has_meaning() const { return (flags & kHasMeaning) != 0; }
};

// Every value of every subset of one message, subset after subset, and the octets of their
// character texts. The pool is shared by all values (and by the columns of a compressed walk),
// so a record never owns a string of its own.
struct DecodedValues {
  std::vector<DecodedValue> values;
  std::string text_pool;
  // One entry per subset: the index in `values` just past its last value. The flat sequence
  // has no separators, and an uncompressed subset's length depends on its own replications.
  std::vector<std::uint32_t> subset_ends;
  // Where the walk that filled these values stopped in the section 4 data, in bits: set when
  // it succeeded, so that a validator can tell the padding from data left over.
  std::uint64_t bits_read = 0;
  // The offsets in text_pool of the octets outside CCITT IA5 (above 0x7F) that a text shows
  // as '?': rare, and what a validator needs to tell them from a real '?'.
  std::vector<std::uint32_t> replaced_octets;
  // What the walk counted of data present bitmaps that disagree with what they refer to (see
  // ValueCodingState), over the whole message.
  std::uint64_t bitmaps_too_long = 0;
  std::uint64_t selections_without_entry = 0;
};

inline std::string_view text_of(const DecodedValues& values, const DecodedValue& value) {
  return std::string_view(values.text_pool).substr(value.text_offset, value.text_length);
}

// The value kinds that carry no Table B entry.
inline DecodedValue operator_marker(std::uint32_t code) {
  return {.descriptor = code, .flags = kHasValue | kHasRaw, .name = &kOperatorName};
}

DecodedValue associated_field_value(std::uint64_t raw);

// Renders `value` as Python shows a float inside "Some(...)": the shortest round-trip digits,
// positional (with at least one fractional digit) for zero, NaN and magnitudes in [1e-4, 1e16),
// exponent form "1e-5", "1.5e16" otherwise; "NaN", "inf", "-inf".
void append_float_text(std::string& out, double value);

// "DecodedValue(001001, Some(6.0))", "DecodedValue(005001, \"text\")", ...
std::string decoded_value_repr(const DecodedValue& value, std::string_view text);

}  // namespace quorvel

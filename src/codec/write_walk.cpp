// What both writers of section 4 share out of line: the figures of values and the error texts.
#include "codec/write_walk.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.hpp"
#include "codec/write_uncompressed.hpp"

namespace quorvel::write_detail {

namespace {

// Prints the number that figure 0 decodes to with `sum` as its reference, which is the bottom of
// an element's range.
void append_number(std::string& out, std::int64_t sum, std::int32_t scale) {
  append_float_text(out, scaled_value(0, sum, scale));
}

// "... 70000.5 is outside -1000 to 64534 (16 bits)" for a number, with the range of the
// element's width, reference and scale (the all-ones figure left out when it means missing).
BufrError number_out_of_range(const ValuePlace& place, double number,
                              const NumericEncoding& encoding, bool top_missing) {
  std::string text;
  append_float_text(text, number);
  text += " is outside ";
  // The highest figure leaves out all ones where that means missing. For example, 16 bits,
  // reference -1000 and scale 0 give 65534, printed as 64534, so the text reads "-1000 to 64534".
  const std::uint64_t top = all_ones(encoding.width) - (top_missing ? 1 : 0);
  append_number(text, encoding.reference, encoding.scale);
  text += " to ";
  append_float_text(text, scaled_value(top, encoding.reference, encoding.scale));
  text += " (";
  append_decimal(text, encoding.width);
  text += " bits)";
  return value_error(place, text, true);
}

// Passes false for out_of_range, so value_failure reports a missing value as a value the element
// cannot take, not as an out-of-range number.
BufrError cannot_be_missing(const ValuePlace& place) {
  std::string text;
  text += "the element cannot be missing";
  return value_error(place, text, false);
}

// The raw figure of `number` in `encoding`: round(number × 10^scale) − reference, checked
// against the decoder's arithmetic so that the figure decodes to the very same double where one
// does. nullopt when no figure up to `top` stands for it.
std::optional<std::uint64_t> raw_of_number(double number, const NumericEncoding& encoding,
                                           std::uint64_t top) {
  // NaN and the infinities have no figure. They come back as nullopt, and the caller reports them
  // as out of range.
  if (!std::isfinite(number)) return std::nullopt;
  const double factor = encoding.scale == 0 ? 1.0 : power_of_ten(encoding.scale);
  const double scaled = encoding.scale >= 0 ? number * factor : number / factor;
  // For example, 12.34 at scale 2 with reference -1000 scales to 1234, so the figure estimate is
  // 1234 + 1000 = 2234.
  const double rounded = std::nearbyint(scaled) - static_cast<double>(encoding.reference);
  // Outside the width by more than the rounding could move it.
  if (rounded < -1.0 || rounded > static_cast<double>(top) + 1.0) return std::nullopt;
  // Converted only below 2^64, where the conversion is defined.
  const double clamped = rounded < 0.0 ? 0.0 : rounded;
  // At 2^64 or above, the static_cast would be undefined, so the value is pinned to `top` instead.
  // The next line also pins smaller estimates that overshoot by up to one.
  std::uint64_t raw = clamped >= 18446744073709551616.0 ? top : static_cast<std::uint64_t>(clamped);
  if (raw > top) raw = top;
  // The figure whose decoded double is the number, when a neighbour of the estimate gives it;
  // otherwise the nearest.
  for (const std::uint64_t candidate : {raw, raw == 0 ? raw : raw - 1, raw + 1}) {
    // The rounded product can land one figure away from the figure whose scaled_value is exactly
    // `number`, so both neighbours are tried. At raw 0 the lower neighbour repeats raw instead of
    // wrapping around.
    if (candidate <= top && scaled_value(candidate, encoding.reference, encoding.scale) == number) {
      return candidate;
    }
  }
  // If no figure decodes exactly, the nearest is kept only within half a step. At scale 2 the step
  // is 0.01, so the nearest figure may be at most 0.005 away.
  const double back = scaled_value(raw, encoding.reference, encoding.scale);
  const double step = scaled_value(1, 0, encoding.scale);
  if (std::fabs(back - number) > step / 2) return std::nullopt;
  return raw;
}

}  // namespace

// Flagged out of range, so value_failure reports it with the element's width as the cause.
BufrError raw_out_of_range(const ValuePlace& place, std::uint64_t raw, unsigned width) {
  std::string text;
  text += "raw figure ";
  append_decimal(text, raw);
  text += " does not fit in ";
  append_decimal(text, width);
  text += " bits";
  return value_error(place, text, true);
}

// Packs the place into `first` as (subset << 32) | (position + 1). Subset 1 at position 6 gives (1
// << 32) | 7. Bits below 32 of `second` hold the prefix length and bit 32 holds kValueOutOfRange;
// value_failure unpacks both.
BufrError value_error(const ValuePlace& place, std::string_view detail, bool out_of_range) {
  std::string text = place_text(place);
  const std::size_t prefix = text.size();
  text += detail;
  BufrError error = BufrError::encode(std::move(text));
  error.first = (std::uint64_t{place.subset} << 32) | (place.position + 1);
  error.second = prefix | (out_of_range ? kValueOutOfRange : 0);
  return error;
}

// Counts from 1 for the reader: subset 1 at position 6 prints "subset 2, value 7 (code): ".
std::string place_text(const ValuePlace& place) {
  std::string text = "subset ";
  append_decimal(text, place.subset + 1u);
  text += ", value ";
  append_decimal(text, place.position + 1);
  text += " (";
  append_code(text, place.code);
  text += "): ";
  return text;
}

BufrError values_run_out(const ValuePlace& place) {
  std::string text;
  text += "the subset has no value left for it";
  return value_error(place, text, false);
}

BufrError unexpected_value(const ValuePlace& place, std::uint32_t found) {
  std::string text;
  text += "found a value of descriptor ";
  append_code(text, found);
  return value_error(place, text, false);
}

BufrError no_reference_values(const ValuePlace& place) {
  std::string text;
  text += "203YYY new reference values are not carried by decoded values and cannot be written";
  return value_error(place, text, false);
}

// Only whole octets hold characters. A width of 20 bits allows 2 characters, and a third gives
// this error.
BufrError text_too_long(const ValuePlace& place, std::size_t length, unsigned width) {
  std::string text;
  text += "a text of ";
  append_decimal(text, length);
  text += " characters is longer than the ";
  append_decimal(text, width / 8);
  text += " its element holds";
  return value_error(place, text, true);
}

// Built without value_error, so `first` stays 0 and value_failure returns nullopt for it.
BufrError values_left_over(std::uint32_t subset, std::size_t count) {
  std::string text = "subset ";
  append_decimal(text, subset + 1u);
  text += ": ";
  append_decimal(text, count);
  text += " values are left over after its template";
  return BufrError::encode(std::move(text));
}

BufrError subset_count_differs(std::size_t given, std::uint16_t declared) {
  std::string text = "the values hold ";
  append_decimal(text, given);
  text += " subsets where the message declares ";
  append_decimal(text, declared);
  return BufrError::encode(std::move(text));
}

BufrError subset_ends_out_of_order() {
  return BufrError::encode("subset ends of the values are out of order");
}

BufrError width_too_large(const ValuePlace& place, unsigned width) {
  std::string text;
  text += "a width of ";
  append_decimal(text, width);
  text += " bits cannot be written";
  return value_error(place, text, false);
}

Result<std::optional<std::uint64_t>> numeric_figure(const DecodedValue& value,
                                                    const NumericEncoding& encoding,
                                                    const ValuePlace& place,
                                                    bool all_ones_present) {
  const unsigned width = encoding.width;
  // A figure wider than 64 bits cannot be held in the uint64_t written.
  if (width > 64) return width_too_large(place, width);
  // Compressed data also mark a missing value of 64 bits, by its all-ones increment.
  const bool missing_allowed = can_be_missing(place.code, width) ||
                               (all_ones_present && width == 64 && !is_class31(place.code));
  if (value.has_raw()) {
    // A 64-bit figure always fits, so only narrower widths are checked.
    if (width < 64 && value.raw > all_ones(width)) return raw_out_of_range(place, value.raw, width);
    // All ones mean missing unless the value says it is present: compressed data can hold that
    // figure as R0 + increment, where only an all-ones R0 or increment means missing.
    if (missing_allowed && value.raw == all_ones(width) && !value.has_value())
      return std::optional<std::uint64_t>{};
    // A raw figure is written back unchanged, so the original bits return even where a number is
    // also present.
    return std::optional<std::uint64_t>{value.raw};
  }
  // A value with neither a raw figure nor a number is missing. Only elements that allow a missing
  // value accept it.
  if (!value.has_value()) {
    if (!missing_allowed) return cannot_be_missing(place);
    return std::optional<std::uint64_t>{};
  }
  // (A zero-width element outside class 31 reads as missing whatever it holds.)
  const bool top_missing = missing_allowed && !all_ones_present && width != 0;
  const std::uint64_t top = all_ones(width) - (top_missing ? 1 : 0);
  const auto raw = raw_of_number(value.raw_value, encoding, top);
  if (!raw) return number_out_of_range(place, value.raw_value, encoding, top_missing);
  return std::optional<std::uint64_t>{*raw};
}

bool exact_figures(std::span<const double> numbers, const NumericEncoding& encoding,
                   std::uint32_t code, std::vector<std::uint64_t>& figures, FigureRange& range) {
  const unsigned width = encoding.width;
  // The figures must stay below kNoFigure, which is all 64 ones, so width 64 takes the slow path,
  // as does width 0.
  if (width == 0 || width > 63) return false;
  const bool missing_allowed = can_be_missing(code, width);
  const auto top = static_cast<double>(all_ones(width));
  const double factor = encoding.scale == 0 ? 1.0 : power_of_ten(encoding.scale);
  const auto reference = static_cast<double>(encoding.reference);
  figures.resize(numbers.size());
  std::uint64_t low = kNoFigure;
  std::uint64_t high = 0;
  bool missing = false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const double number = numbers[i];
    if (std::isnan(number)) {
      if (!missing_allowed) return false;
      figures[i] = kNoFigure;
      missing = true;
      continue;
    }
    const double scaled = encoding.scale >= 0 ? number * factor : number / factor;
    const double rounded = std::nearbyint(scaled) - reference;
    // Written as a negated test so that a NaN result of infinite input also fails.
    if (!(rounded >= 0.0 && rounded <= top)) return false;
    const auto raw = static_cast<std::uint64_t>(rounded);
    // Only figures that decode to exactly the same double qualify. Any near miss falls back to
    // numeric_figure, which tries the neighbours.
    if (scaled_value_by(raw, encoding.reference, encoding.scale, factor) != number) return false;
    figures[i] = raw;
    low = std::min(low, raw);
    high = std::max(high, raw);
  }
  // If every number is missing, `low` stays kNoFigure and `present` is false.
  range = {.present = low != kNoFigure, .missing = missing, .low = low, .high = high};
  return true;
}

Result<std::uint64_t> associated_figure(const DecodedValue& value, std::uint8_t width,
                                        const ValuePlace& place) {
  // An associated field has no missing figure, so all ones stay available as a present value.
  const std::uint64_t top = all_ones(width);
  if (value.has_raw()) {
    if (value.raw > top) return raw_out_of_range(place, value.raw, width);
    return value.raw;
  }
  if (!value.has_value()) return cannot_be_missing(place);
  // Width only, with reference 0 and scale 0, so a number must be a whole figure from 0 to all
  // ones.
  const NumericEncoding encoding{width, 0, 0};
  const auto raw = raw_of_number(value.raw_value, encoding, top);
  if (!raw) return number_out_of_range(place, value.raw_value, encoding, false);
  return *raw;
}

Result<void> text_octets(const DecodedValues& input, const DecodedValue& value, unsigned width,
                         const ValuePlace& place, std::span<std::uint8_t> octets) {
  if (!value.has_text()) {
    // An absent text is written as all ones across every octet, padding included.
    std::fill(octets.begin(), octets.end(), std::uint8_t{0xFF});
    return {};
  }
  const std::string_view text = text_of(input, value);
  // Characters fill whole octets only; any bits of the width past the last whole octet take no
  // character.
  if (text.size() > width / 8) return text_too_long(place, text.size(), width);
  // Fills the spaces first and then copies the text over them, leaving spaces as the padding after
  // the text.
  std::fill(octets.begin(), octets.end(), std::uint8_t{' '});
  std::copy(text.begin(), text.end(), octets.begin());
  return {};
}

}  // namespace quorvel::write_detail

namespace quorvel {

std::optional<ValueFailure> value_failure(const BufrError& error) {
  // Zero in the low 32 bits of `first` marks an error that value_error did not build, since it
  // always stores position + 1.
  if (error.kind != ErrorKind::Encode || (error.first & 0xFFFFFFFFu) == 0) return std::nullopt;
  const auto prefix = static_cast<std::size_t>(error.second & (kValueOutOfRange - 1));
  // Guards against a prefix length beyond the text, so substr below cannot throw.
  if (prefix > error.text.size()) return std::nullopt;
  return ValueFailure{static_cast<std::uint32_t>(error.first >> 32),
                      static_cast<std::size_t>((error.first & 0xFFFFFFFFu) - 1),
                      (error.second & kValueOutOfRange) != 0,
                      std::string_view(error.text).substr(prefix)};
}

}  // namespace quorvel

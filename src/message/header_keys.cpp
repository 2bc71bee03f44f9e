/*
 * Maps ecCodes header key names onto the section 1 fields of a BufrMessage record, checking each
 * value against the octet ranges of the record's edition and building Encode errors that name the
 * key, the value and the range. set_header_key finds the key's position in kSettableKeys and casts
 * it to Key. It then dispatches to set_field for single fields, set_date and set_time for the
 * combined keys, or set_edition for a layout change. set_header_keys applies a batch to a copy of
 * the record: edition first, then the rest, then a fit check. The record is replaced only if every
 * step succeeds.
 */
#include "message/header_keys.hpp"

#include <array>
#include <string>

#include "base/text.hpp"

namespace quorvel {

namespace {

// The settable keys, in the order of kSettableKeys.
enum class Key : std::uint8_t {
  Edition,
  MasterTableNumber,
  Centre,
  SubCentre,
  UpdateSequenceNumber,
  DataCategory,
  InternationalSubcategory,
  DataSubcategory,
  MasterTablesVersion,
  LocalTablesVersion,
  Year,
  Month,
  Day,
  Hour,
  Minute,
  Second,
  Date,
  Time,
  ObservedData,
};

// Each name's index is its Key value, so a new key must be added at the same place here and in
// Key, and the array size must match the enumerator count.
constexpr std::array<std::string_view, 19> kSettableKeys = {
    "edition",
    "masterTableNumber",
    "bufrHeaderCentre",
    "bufrHeaderSubCentre",
    "updateSequenceNumber",
    "dataCategory",
    "internationalDataSubCategory",
    "dataSubCategory",
    "masterTablesVersionNumber",
    "localTablesVersionNumber",
    "typicalYear",
    "typicalMonth",
    "typicalDay",
    "typicalHour",
    "typicalMinute",
    "typicalSecond",
    "typicalDate",
    "typicalTime",
    "observedData",
};

// Used only to choose the wording of unknown_key's error and to answer read_only_header_keys.
constexpr std::array<std::string_view, 6> kReadOnlyKeys = {
    "compressedData",      "numberOfSubsets",       "totalLength",
    "localSectionPresent", "unexpandedDescriptors", "numberOfUnexpandedDescriptors",
};

// ecCodes' alias of bufrHeaderCentre (ls.centre in its section 1 definitions).
constexpr std::string_view kCentreAlias = "centre";

// Bounds of the edition key; set_edition rejects anything outside 2 to 4.
constexpr std::uint8_t kOldestEdition = 2;
constexpr std::uint8_t kNewestEdition = 4;
// Largest value of one octet (255) and of two octets (65535).
constexpr std::int64_t kOctet = 0xFF;
constexpr std::int64_t kTwoOctets = 0xFFFF;
// Editions 2 and 3 code the year of the century, which this package reads as 2000 + octet.
constexpr std::int64_t kCenturyBase = 2000;
// What edition 4 gives a message that had no international data sub-category: "missing", as
// ecCodes writes it (internationalDataSubCategory = 255 in its section 1 definition).
constexpr std::uint8_t kMissingSubcategory = 0xFF;

// Both ends are inclusive, as inside compares with <= on each side.
struct Range {
  std::int64_t low;
  std::int64_t high;
};

std::string edition_text(std::uint8_t edition) {
  std::string text = "edition ";
  append_decimal(text, edition);
  return text;
}

// Negates through unsigned arithmetic so the most negative int64 prints without signed overflow: 0
// - uint64(-9223372036854775808) gives 9223372036854775808.
void append_signed(std::string& out, std::int64_t value) {
  if (value < 0) out += '-';
  append_decimal(
      out, value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
}

// "bufrHeaderCentre 70000 is outside 0 to 65535 (edition 4)"
BufrError out_of_range(std::string_view key, std::int64_t value, Range range,
                       std::uint8_t edition) {
  std::string text(key);
  text += ' ';
  append_signed(text, value);
  text += " is outside ";
  append_signed(text, range.low);
  text += " to ";
  append_signed(text, range.high);
  text += " (" + edition_text(edition) + ")";
  return BufrError::encode(std::move(text));
}

BufrError not_in_edition(std::string_view key, std::uint8_t edition) {
  std::string text = edition_text(edition);
  text += " has no ";
  text += key;
  text += " in section 1";
  return BufrError::encode(std::move(text));
}

BufrError not_a(std::string_view key, std::int64_t value, const char* what) {
  std::string text(key);
  text += ' ';
  append_signed(text, value);
  text += " is not ";
  text += what;
  return BufrError::encode(std::move(text));
}

BufrError unknown_key(std::string_view key) {
  std::string text = "unknown header key '";
  text += key;
  text += "'";
  // The read-only names are distinct, so at most one match replaces the text.
  for (const std::string_view known : kReadOnlyKeys) {
    if (key == known) {
      text = "header key ";
      text += key;
      text += " follows from the message's data and sections and cannot be set";
    }
  }
  return BufrError::encode(std::move(text));
}

// Edition 4 takes a full two-octet year, 0 to 65535. Editions 2 and 3 take 2000 to 2255, the years
// a one-octet year of the century can yield.
Range year_range(std::uint8_t edition) {
  return edition == 4 ? Range{0, kTwoOctets} : Range{kCenturyBase, kCenturyBase + kOctet};
}

bool inside(std::int64_t value, Range range) {
  return value >= range.low && value <= range.high;
}

// The fields of `message` that the layout of `edition` cannot hold, checked before the record
// moves to it: editions 2 and 3 have one octet for the sub-centre (edition 3) and the year of
// the century, edition 3 one octet for the centre.
Result<void> check_fits(const BufrMessage& message, std::uint8_t edition) {
  // Edition 3 holds the centre in one octet. Edition 2 spans it over two and edition 4 gives it
  // two, so both take up to 65535.
  const Range centre = edition == 3 ? Range{0, kOctet} : Range{0, kTwoOctets};
  if (!inside(message.originating_centre, centre))
    return out_of_range("bufrHeaderCentre", message.originating_centre, centre, edition);
  // Only edition 3 needs this check; a move below kSubcentreEdition zeroes the sub-centre in
  // set_edition instead.
  if (edition == 3 && !inside(message.originating_subcentre, {0, kOctet}))
    return out_of_range("bufrHeaderSubCentre", message.originating_subcentre, {0, kOctet}, edition);
  // For example, a typical year of 1999 cannot move to edition 2 or 3, whose range is 2000 to
  // 2255.
  if (!inside(message.typical_year, year_range(edition)))
    return out_of_range("typicalYear", message.typical_year, year_range(edition), edition);
  return {};
}

// Moves the record to edition `value`; with `check`, fails first when a field does not fit it.
Result<void> set_edition(BufrMessage& message, std::int64_t value, bool check) {
  // The error quotes the record's current edition, since the requested one is not valid.
  if (!inside(value, {kOldestEdition, kNewestEdition}))
    return out_of_range("edition", value, {kOldestEdition, kNewestEdition}, message.edition);
  const auto edition = static_cast<std::uint8_t>(value);
  // Setting the current edition is a no-op and leaves every field as it is.
  if (edition == message.edition) return {};
  // set_header_keys passes false and runs check_fits once at the end, after the other keys have
  // had the chance to shrink their fields.
  if (check) {
    if (auto fits = check_fits(message, edition); !fits) return fits;
  }
  // Edition 4 marks the international sub-category missing (255). The older editions lack both
  // fields, so they are zeroed.
  if (edition == 4) {
    message.international_data_subcategory = kMissingSubcategory;
    message.typical_second = 0;
  } else {
    message.international_data_subcategory = 0;
    message.typical_second = 0;
    if (edition < kSubcentreEdition) message.originating_subcentre = 0;
  }
  message.edition = edition;
  return {};
}

// typicalDate YYYYMMDD into the year, month and day.
Result<void> set_date(BufrMessage& message, std::string_view key, std::int64_t value) {
  // The year is every digit above the last four, so 990101 gives year 99, month 1 and day 1; that
  // year then fails every edition's range.
  const std::int64_t year = value / 10000;
  const std::int64_t month = value / 100 % 100;
  const std::int64_t day = value % 100;
  if (value < 0 || month < 1 || month > 12 || day < 1 || day > 31)
    return not_a(key, value, "a date YYYYMMDD (month 01 to 12, day 01 to 31)");
  const Range years = year_range(message.edition);
  if (!inside(year, years)) {
    // The reported bounds are whole YYYYMMDD values; for edition 3 that is 20000101 to 22551231.
    return out_of_range(key, value, {years.low * 10000 + 101, years.high * 10000 + 1231},
                        message.edition);
  }
  message.typical_year = static_cast<std::uint16_t>(year);
  message.typical_month = static_cast<std::uint8_t>(month);
  message.typical_day = static_cast<std::uint8_t>(day);
  return {};
}

// typicalTime HHMMSS into the hour, minute and (edition 4) second.
Result<void> set_time(BufrMessage& message, std::string_view key, std::int64_t value) {
  // For example, 123000 gives hour 12, minute 30, second 0; 123045 is refused before edition
  // kSecondEdition.
  const std::int64_t hour = value / 10000;
  const std::int64_t minute = value / 100 % 100;
  const std::int64_t second = value % 100;
  if (value < 0 || hour > 23 || minute > 59 || second > 59)
    return not_a(key, value, "a time HHMMSS (hour 00 to 23, minute and second 00 to 59)");
  if (second != 0 && message.edition < kSecondEdition) {
    return not_a(key, value,
                 "a time that section 1 can hold: it has no second before edition 4, so the "
                 "time must end in 00");
  }
  message.typical_hour = static_cast<std::uint8_t>(hour);
  message.typical_minute = static_cast<std::uint8_t>(minute);
  // Before kSecondEdition the second reaching this line is always 0, matching what reading those
  // editions gives.
  message.typical_second = static_cast<std::uint8_t>(second);
  return {};
}

// One octet (or two) of section 1 set from a checked value.
template <typename Field>
Result<void> set_field(Field& field, std::string_view key, std::int64_t value, Range range,
                       std::uint8_t edition) {
  // The range is checked before the cast, so a narrow field never wraps: 300 for a one-octet field
  // fails here rather than storing 44.
  if (!inside(value, range)) return out_of_range(key, value, range, edition);
  field = static_cast<Field>(value);
  return {};
}

}  // namespace

std::span<const std::string_view> settable_header_keys() {
  return kSettableKeys;
}

std::span<const std::string_view> read_only_header_keys() {
  return kReadOnlyKeys;
}

Result<void> set_header_key(BufrMessage& message, std::string_view key, std::int64_t value) {
  // The alias is rewritten before the lookup, so any later error names bufrHeaderCentre.
  if (key == kCentreAlias) key = kSettableKeys[static_cast<std::size_t>(Key::Centre)];
  std::size_t index = 0;
  while (index < kSettableKeys.size() && kSettableKeys[index] != key) ++index;
  if (index == kSettableKeys.size()) return unknown_key(key);
  const std::uint8_t edition = message.edition;
  const Range octet{0, kOctet};
  // The cast is valid because index is below kSettableKeys.size(), which equals the number of Key
  // enumerators.
  switch (static_cast<Key>(index)) {
    case Key::Edition:
      // A lone edition change is checked against the fields already in the record.
      return set_edition(message, value, true);
    case Key::MasterTableNumber:
      return set_field(message.master_table_number, key, value, octet, edition);
    case Key::Centre:
      return set_field(message.originating_centre, key, value,
                       edition == 3 ? octet : Range{0, kTwoOctets}, edition);
    case Key::SubCentre:
      // kSubcentreEdition marks the first edition that carries a sub-centre; earlier editions have
      // none to set.
      if (edition < kSubcentreEdition) return not_in_edition(key, edition);
      return set_field(message.originating_subcentre, key, value,
                       edition == 3 ? octet : Range{0, kTwoOctets}, edition);
    case Key::UpdateSequenceNumber:
      return set_field(message.update_sequence_number, key, value, octet, edition);
    case Key::DataCategory:
      return set_field(message.data_category, key, value, octet, edition);
    case Key::InternationalSubcategory:
      if (edition < kInternationalSubcategoryEdition) return not_in_edition(key, edition);
      return set_field(message.international_data_subcategory, key, value, octet, edition);
    case Key::DataSubcategory:
      return set_field(message.local_data_subcategory, key, value, octet, edition);
    case Key::MasterTablesVersion:
      return set_field(message.master_tables_version_number, key, value, octet, edition);
    case Key::LocalTablesVersion:
      return set_field(message.local_tables_version_number, key, value, octet, edition);
    case Key::Year:
      // The raw year is checked in the edition's range: 2000 to 2255 for editions 2 and 3, not the
      // year-of-century octet.
      return set_field(message.typical_year, key, value, year_range(edition), edition);
    case Key::Month:
      return set_field(message.typical_month, key, value, octet, edition);
    case Key::Day:
      return set_field(message.typical_day, key, value, octet, edition);
    case Key::Hour:
      return set_field(message.typical_hour, key, value, octet, edition);
    case Key::Minute:
      return set_field(message.typical_minute, key, value, octet, edition);
    case Key::Second:
      // Editions 2 and 3 have no second: only the 0 that reading them gives can be set.
      if (edition < kSecondEdition && value != 0) return not_in_edition(key, edition);
      return set_field(message.typical_second, key, value, octet, edition);
    case Key::Date:
      return set_date(message, key, value);
    case Key::Time:
      return set_time(message, key, value);
    case Key::ObservedData:
      return set_field(message.observed_data, key, value, {0, 1}, edition);
  }
  return unknown_key(key);
}

Result<void> set_header_keys(BufrMessage& message, std::span<const HeaderKeyValue> changes) {
  // All changes go to a copy, so any failing key leaves `message` untouched.
  BufrMessage changed = message;
  // The edition moves first, unchecked, so that the other keys are set in the octets of the
  // edition written; the fields that none of them set are checked against it at the end.
  for (const HeaderKeyValue& change : changes) {
    // Several edition entries are applied in turn, so the last one decides the layout.
    if (change.key != "edition") continue;
    if (auto moved = set_edition(changed, change.value, false); !moved) return moved;
  }
  for (const HeaderKeyValue& change : changes) {
    // Edition entries were already applied; passing them to set_header_key again would re-run
    // set_edition with its fit check.
    if (change.key == "edition") continue;
    if (auto result = set_header_key(changed, change.key, change.value); !result) return result;
  }
  // Centre 300 with edition=3 and bufrHeaderCentre=98 passes. The first loop moves to edition 3
  // unchecked, the second sets centre 98 within 0 to 255, and this check then finds every field
  // fits.
  if (changed.edition != message.edition) {
    if (auto fits = check_fits(changed, changed.edition); !fits) return fits;
  }
  message = std::move(changed);
  return {};
}

}  // namespace quorvel

#include "codec/validate.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "codec/columns.hpp"

namespace quorvel {

namespace {

// Section 1 follows section 0's 8 octets in editions 2 to 4.
constexpr std::uint64_t kSection1Offset = 8;

// The findings of one message, where a rule broken by many values of one element is reported
// once, at its first subset, with the count of the others: a satellite message can hold
// millions of values, and a producer that gets one figure wrong gets it wrong in every subset.
class Collector {
 public:
  explicit Collector(std::vector<Finding>& out) : out_(out) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Whether `rule` and `key` have been reported already; counts the repeat if so.
  bool repeated(std::string_view rule, std::string_view key) {
    std::string id(rule);
    id += '\0';
    id += key;
    const auto [found, added] = first_.try_emplace(std::move(id), First{out_.size(), 0});
    if (added) return false;
    ++found->second.repeats;
    return true;
  }

  void add(std::uint32_t subset, FindingLevel level, std::string key, std::string rule,
           std::string text) {
    if (repeated(rule, key)) return;
    out_.push_back({subset, level, std::move(key), std::move(rule), std::move(text)});
  }

  ~Collector() {
    for (const auto& [id, first] : first_) {
      if (first.repeats == 0) continue;
      std::string& text = out_[first.index].text;
      text += " (and ";
      append_decimal(text, first.repeats);
      text += first.repeats == 1 ? " more value)" : " more values)";
    }
  }

 private:
  struct First {
    std::size_t index;
    std::uint64_t repeats;
  };
  std::vector<Finding>& out_;
  std::unordered_map<std::string, First> first_;
};

std::string code_text(std::uint32_t code) {
  std::string text;
  append_code(text, code);
  return text;
}

// The key of an element's findings: its abbreviation (ecCodes' key) where the table has one.
std::string element_key(const ElementDefinition* definition, std::uint32_t code) {
  if (definition != nullptr && !definition->abbreviation.empty()) return definition->abbreviation;
  return code_text(code);
}

// The header key that a parse failure is about.
std::string structure_key(const BufrError& error) {
  switch (error.kind) {
    case ErrorKind::TooShort:
    case ErrorKind::LengthMismatch:
      return "totalLength";
    case ErrorKind::MissingMarker:
      return "identifier";
    case ErrorKind::UnsupportedEdition:
      return "edition";
    case ErrorKind::TruncatedSection: {
      std::string key = "section";
      append_decimal(key, error.first);
      return key + "Length";
    }
    case ErrorKind::BadTerminator:
      return "7777";
    case ErrorKind::OddDescriptorArea:
      return "section3Length";
    case ErrorKind::MissingSequence:
    case ErrorKind::IncompleteDelayedReplication:
    case ErrorKind::UnsupportedReplication:
    case ErrorKind::MissingElement:
      return code_text(static_cast<std::uint32_t>(error.first));
    case ErrorKind::MissingTableFile:
    case ErrorKind::Parse:
    case ErrorKind::Io:
    case ErrorKind::Encode:
      return "section4";
  }
  return "section4";
}

bool is_leap_year(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The data categories of WMO BUFR Table A, with 240 to 254 for experimental use and 255 for
// local use (with a local sub-category).
bool known_data_category(unsigned category) {
  return category <= 14 || (category >= 20 && category <= 40) || category == 101 || category >= 240;
}

void field_out_of_range(Collector& found, std::string key, unsigned value, unsigned low,
                        unsigned high) {
  std::string text = key + " ";
  append_decimal(text, value);
  text += " is outside ";
  append_decimal(text, low);
  text += " to ";
  append_decimal(text, high);
  found.add(0, FindingLevel::Error, std::move(key), "typical-date", std::move(text));
}

void check_header(const BufrMessage& message, Collector& found) {
  const unsigned month = message.typical_month;
  if (month < 1 || month > 12) {
    field_out_of_range(found, "typicalMonth", month, 1, 12);
  } else if (const unsigned days = days_in_month(message.typical_year, month);
             message.typical_day < 1 || message.typical_day > days) {
    field_out_of_range(found, "typicalDay", message.typical_day, 1, days);
  }
  if (message.typical_hour > 23)
    field_out_of_range(found, "typicalHour", message.typical_hour, 0, 23);
  if (message.typical_minute > 59) {
    field_out_of_range(found, "typicalMinute", message.typical_minute, 0, 59);
  }
  if (message.edition >= kSecondEdition && message.typical_second > 59) {
    field_out_of_range(found, "typicalSecond", message.typical_second, 0, 59);
  }
  if (!known_data_category(message.data_category)) {
    std::string text = "data category ";
    append_decimal(text, message.data_category);
    text += " is not in BUFR Table A";
    found.add(0, FindingLevel::Warning, "dataCategory", "data-category", std::move(text));
  }
  // Master table 0 is meteorology's, 10 oceanography's (FM 94 section 1, octet 4).
  if (message.master_table_number != 0 && message.master_table_number != 10) {
    std::string text = "master table number ";
    append_decimal(text, message.master_table_number);
    text += " is neither 0 (meteorology) nor 10 (oceanography)";
    found.add(0, FindingLevel::Warning, "masterTableNumber", "master-table", std::move(text));
  }
}

void check_layout(const BufrMessage& message, OctetView octets, Collector& found) {
  const std::uint64_t section3 = kSection1Offset + message.section1_length +
                                 (message.local_section_present ? message.section2_length : 0);
  // Section 3, octet 7 (FM 94): bit 1 observed data, bit 2 compressed data, bits 3 to 8
  // reserved, set to zero.
  const std::uint8_t flags = octets[section3 + 6];
  if ((flags & 0x3F) != 0) {
    std::string text = "section 3 flags octet 0x";
    constexpr char kHex[] = "0123456789abcdef";
    text += kHex[flags >> 4];
    text += kHex[flags & 15];
    text += " sets reserved bits 3 to 8, which must be 0";
    found.add(0, FindingLevel::Warning, "section3Flags", "section3-flags", std::move(text));
  }
  // BUFR editions 2 and 3 pad every section to an even number of octets; edition 4 lets a
  // section end at any octet.
  if (message.edition >= 4) return;
  const std::pair<std::uint64_t, bool> lengths[] = {
      {message.section1_length, true},
      {message.section2_length, message.local_section_present},
      {message.section3_length, true},
      {message.section4_length, true}};
  for (std::size_t k = 0; k < std::size(lengths); ++k) {
    const auto [length, present] = lengths[k];
    if (!present || length % 2 == 0) continue;
    std::string key = "section";
    append_decimal(key, k + 1);
    key += "Length";
    std::string text = "section ";
    append_decimal(text, k + 1);
    text += " has ";
    append_decimal(text, length);
    text += " octets; edition ";
    append_decimal(text, message.edition);
    text += " requires an even number";
    found.add(0, FindingLevel::Warning, std::move(key), "even-length", std::move(text));
  }
}

// The first octet of `text` (at `offset` in the pool) outside printable CCITT IA5 (0x20 to
// 0x7E): a control character as it stands, or one above 0x7F that the pool holds as a '?'
// listed in `replaced`. -1 when there is none.
int first_bad_octet(std::string_view text, std::uint32_t offset,
                    const std::vector<std::uint32_t>& replaced) {
  for (const char c : text) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet < 0x20 || octet == 0x7F) return octet;
  }
  if (!replaced.empty()) {
    const auto found = std::lower_bound(replaced.begin(), replaced.end(), offset);
    if (found != replaced.end() && *found < offset + text.size()) return 0x80;
  }
  return -1;
}

void check_text(const DecodedValues& records, std::uint32_t offset, std::uint32_t length,
                std::uint32_t subset, std::uint32_t code, const ElementDefinition* definition,
                Collector& found) {
  const std::string_view text = std::string_view(records.text_pool).substr(offset, length);
  const int bad = first_bad_octet(text, offset, records.replaced_octets);
  if (bad < 0) return;
  std::string line = "text of ";
  append_code(line, code);
  if (bad == 0x80) {
    line += " holds an octet above 0x7F, outside CCITT IA5";
  } else {
    line += " holds control character ";
    append_decimal(line, static_cast<unsigned>(bad));
    line += ", not printable CCITT IA5";
  }
  found.add(subset, FindingLevel::Warning, element_key(definition, code), "text-charset",
            std::move(line));
}

// Checks figure `raw` (not missing) of an element with a code or flag table.
void check_figure(const ElementEntry& entry, std::uint64_t raw, bool has_meaning,
                  std::uint32_t subset, std::uint32_t code, Collector& found) {
  const Meanings& meanings = *entry.meanings;
  if (!meanings.is_flag_table()) {
    if (has_meaning) return;
    std::string text = "code figure ";
    append_decimal(text, raw);
    text += " is not defined in code table ";
    append_code(text, code);
    found.add(subset, FindingLevel::Warning, element_key(entry.definition, code), "code-figure",
              std::move(text));
    return;
  }
  const std::uint16_t bit =
      first_undefined_flag_bit(meanings.table(), entry.definition->width, raw);
  if (bit == 0) return;
  std::string text = "flag value ";
  append_decimal(text, raw);
  text += " sets bit ";
  append_decimal(text, bit);
  text += ", which flag table ";
  append_code(text, code);
  text += " does not define";
  found.add(subset, FindingLevel::Warning, element_key(entry.definition, code), "flag-bit",
            std::move(text));
}

bool is_element(std::uint32_t code) {
  return code < 100000;
}

void check_records(const DecodedValues& records, const TableSet& tables, Collector& found) {
  std::uint32_t subset = 0;
  const std::size_t count = records.values.size();
  for (std::size_t i = 0; i < count; ++i) {
    while (subset < records.subset_ends.size() && i >= records.subset_ends[subset]) ++subset;
    const DecodedValue& value = records.values[i];
    if (!is_element(value.descriptor)) continue;
    if (value.has_text()) {
      check_text(records, value.text_offset, value.text_length, subset + 1, value.descriptor,
                 find_element_entry(tables, value.descriptor).definition, found);
      continue;
    }
    if (!value.has_value() || !value.has_raw()) continue;  // missing
    const ElementEntry entry = find_element_entry(tables, value.descriptor);
    if (entry.meanings == nullptr || entry.definition == nullptr) continue;
    check_figure(entry, value.raw, value.has_meaning(), subset + 1, value.descriptor, found);
  }
}

void check_numeric_column(const ColumnStore& store, const Column& column, const TableSet& tables,
                          Collector& found) {
  const ElementEntry entry = find_element_entry(tables, column.descriptor);
  // WMO FM 94 regulation 94.6.3: an increment has NBINC bits and R0 + increment is a value of
  // the element's width, so NBINC is never wider than the element. The values still read as
  // meant (an increment that passes the width is its own finding): a warning.
  if (column.increment_width > column.width) {
    std::string text = "NBINC ";
    append_decimal(text, column.increment_width);
    text += " of ";
    append_code(text, column.descriptor);
    text += " is wider than the element's ";
    append_decimal(text, column.width);
    text += " bits";
    found.add(0, FindingLevel::Warning, element_key(entry.definition, column.descriptor),
              "increment-width", std::move(text));
  }
  const bool tabled = entry.meanings != nullptr && entry.definition != nullptr &&
                      column.descriptor == entry.definition->code;
  if (column.increment_width == 0) {
    if (tabled && !is_missing_value(column, 0) && store.subsets != 0) {
      const std::uint64_t raw = column.base;
      check_figure(entry, raw, entry.meanings->find(raw) != nullptr, 1, column.descriptor, found);
    }
    return;
  }
  if (column.base_missing) return;
  const std::uint64_t missing = missing_increment(column);
  const std::uint64_t largest = column.width >= 64 ? ~std::uint64_t{0} : all_ones(column.width);
  for (std::size_t s = 0; s < store.subsets; ++s) {
    const std::uint64_t increment = column_entry(store, column, s);
    if (increment == missing) continue;
    const auto subset = static_cast<std::uint32_t>(s + 1);
    // R0 < 2^63 for widths below 64 and an increment < 2^63: the sum cannot wrap.
    if (column.width < 64 && column.base + increment > largest) {
      std::string text = "R0 ";
      append_decimal(text, column.base);
      text += " + increment ";
      append_decimal(text, increment);
      text += " of ";
      append_code(text, column.descriptor);
      text += " overflows its ";
      append_decimal(text, column.width);
      text += " bits";
      found.add(subset, FindingLevel::Error, element_key(entry.definition, column.descriptor),
                "increment-overflow", std::move(text));
      continue;
    }
    if (tabled) {
      const std::uint64_t raw = column.base + increment;
      check_figure(entry, raw, entry.meanings->find(raw) != nullptr, subset, column.descriptor,
                   found);
    }
  }
}

void check_text_column(const ColumnStore& store, const Column& column, const TableSet& tables,
                       const DecodedValues& records, Collector& found) {
  const ElementDefinition* definition = find_element_entry(tables, column.descriptor).definition;
  // WMO FM 94 regulation 94.6.3: the increments of character data are whole texts, NBINC
  // counting their octets, each as long as the element. Readers take NBINC octets, so the
  // texts still read: a warning.
  if (column.increment_width != 0 && column.increment_width * 8u != column.width) {
    std::string text = "NBINC ";
    append_decimal(text, column.increment_width);
    text += " of text ";
    append_code(text, column.descriptor);
    text += " is not its width of ";
    append_decimal(text, column.width / 8u);
    text += " octets";
    found.add(0, FindingLevel::Warning, element_key(definition, column.descriptor),
              "text-increment-width", std::move(text));
  }
  const std::size_t texts =
      column.increment_width == 0 ? std::min<std::size_t>(store.subsets, 1) : store.subsets;
  for (std::size_t s = 0; s < texts; ++s) {
    const std::uint64_t entry =
        column.increment_width == 0 ? column.base : store.entries[column.first_entry + s];
    if (entry == kAbsentText) continue;
    check_text(records, static_cast<std::uint32_t>(entry >> 32), static_cast<std::uint32_t>(entry),
               static_cast<std::uint32_t>(s + 1), column.descriptor, definition, found);
  }
}

void check_columns(const ColumnStore& store, const TableSet& tables, const DecodedValues& records,
                   Collector& found) {
  for (const Column& column : store.columns) {
    switch (column.kind) {
      case ColumnKind::Numeric:
        check_numeric_column(store, column, tables, found);
        break;
      case ColumnKind::Text:
        check_text_column(store, column, tables, records, found);
        break;
      case ColumnKind::Marker:
      case ColumnKind::NewReference:  // any figure of its width is a reference value
        break;
    }
  }
}

void check_bits_used(const BufrMessage& message, OctetView section4, std::uint64_t used,
                     Collector& found) {
  const std::uint64_t bits = std::uint64_t{section4.size()} * 8;
  // The data end at any bit, and section 4 at the octet that holds the last one; editions 2
  // and 3 add an octet where that makes the section's length even, and edition 4, which no
  // longer requires it, leaves the same padding to the producer (many keep it).
  const std::uint64_t padding = (8 - used % 8) % 8 + (message.section4_length % 2 == 0 ? 8 : 0);
  if (bits - used <= padding) return;
  std::string text = "section 4 holds ";
  append_decimal(text, bits - used);
  text += " bits after the last value, more than the ";
  append_decimal(text, padding);
  text += " bits of padding allowed";
  found.add(0, FindingLevel::Warning, "section4", "data-left-over", std::move(text));
}

void check_bitmaps(const DecodedValues& records, Collector& found) {
  if (records.bitmaps_too_long != 0) {
    std::string text = "a data present bitmap has more entries than the element values before it (";
    append_decimal(text, records.bitmaps_too_long);
    text += records.bitmaps_too_long == 1 ? " use)" : " uses)";
    found.add(0, FindingLevel::Error, "031031", "bitmap-length", std::move(text));
  }
  if (records.selections_without_entry != 0) {
    std::string text =
        "values selected by operators 223255, 224255, 225255 or 232255 outnumber "
        "the present entries of their bitmap (";
    append_decimal(text, records.selections_without_entry);
    text += " without one)";
    found.add(0, FindingLevel::Error, "031031", "bitmap-selection", std::move(text));
  }
}

// The decode that leaves a compressed message's columns in the scratch for check_columns, a
// one-subset message's too.
Result<void> decode_for_checks(const BufrMessage& message, const TableSet& tables,
                               OctetView section4, DecodeScratch& scratch) {
  scratch.columns.keep_all_columns = true;
  return decode_keeping_columns(message, tables, section4, scratch);
}

}  // namespace

std::optional<BufrMessage> check_structure(OctetView octets, std::vector<Finding>& findings) {
  Collector found(findings);
  auto parsed = parse_message(octets, Editions::TwoToFour);
  if (!parsed) {
    found.add(0, FindingLevel::Error, structure_key(parsed.error()), "structure",
              display(parsed.error()));
    return std::nullopt;
  }
  check_layout(parsed.value(), octets, found);
  check_header(parsed.value(), found);
  return std::move(parsed).value();
}

void check_data(const BufrMessage& message, OctetView octets, const TableSet& tables,
                DecodeScratch& scratch, std::vector<Finding>& findings) {
  Collector found(findings);
  const OctetView section4 = section4_data(message, octets);
  auto decoded = decode_for_checks(message, tables, section4, scratch);
  if (!decoded) {
    const BufrError& error = decoded.error();
    // A Parse failure's display names the table readers it shares its kind with.
    std::string text = error.kind == ErrorKind::Parse ? error.text : display(error);
    const bool exhausted =
        error.kind == ErrorKind::Parse && error.text.starts_with("not enough bits");
    found.add(0, FindingLevel::Error, structure_key(error), exhausted ? "data-exhausted" : "decode",
              std::move(text));
    return;
  }
  const DecodedValues& records = scratch.records;
  check_bits_used(message, section4, records.bits_read, found);
  check_bitmaps(records, found);
  if (message.compressed_data) {
    check_columns(scratch.columns, tables, records, found);
  } else {
    check_records(records, tables, found);
  }
}

}  // namespace quorvel

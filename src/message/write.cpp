#include "message/write.hpp"

#include <algorithm>
#include <string>

#include "base/fxy.hpp"
#include "base/text.hpp"

namespace quorvel {

namespace {

constexpr std::uint64_t kMaxLength = (std::uint64_t{1} << 24) - 1;
constexpr std::size_t kSection0Length = 8;
// Section 1's fixed fields end with octet 22 in edition 4 and with octet 17 in editions 2 and 3.
constexpr std::size_t kFixedSection1Edition4 = 22;
constexpr std::size_t kFixedSection1Old = 17;
constexpr std::uint64_t kSection3HeaderLength = 7;
constexpr std::uint64_t kSection4HeaderLength = 4;
constexpr std::uint16_t kCenturyBase = 2000;

using Octets = std::vector<std::uint8_t>;

void put_u24(Octets& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_u16(Octets& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void set_u24(Octets& out, std::size_t at, std::uint64_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 16);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
  out[at + 2] = static_cast<std::uint8_t>(value);
}

BufrError field_too_large(const char* field, std::uint64_t value, std::uint8_t edition) {
  std::string text = field;
  text += ' ';
  append_decimal(text, value);
  text += " does not fit in section 1 of edition ";
  append_decimal(text, edition);
  return BufrError::encode(std::move(text));
}

BufrError message_too_long(std::uint64_t length) {
  std::string text = "a message of ";
  append_decimal(text, length);
  text += " octets is longer than section 0's 16777215";
  return BufrError::encode(std::move(text));
}

// Editions 2 and 3 require every section to have an even length (regulation 94.1.3 of those
// editions): a zero octet is added where the content is odd.
bool even_sections(std::uint8_t edition) {
  return edition < 4;
}

// Section 1 from octet 4 up to its last fixed octet.
Result<void> put_section1_fields(Octets& out, const BufrMessage& message, std::uint8_t flags) {
  out.push_back(message.master_table_number);
  if (message.edition == 4) {
    put_u16(out, message.originating_centre);
    put_u16(out, message.originating_subcentre);
    out.push_back(message.update_sequence_number);
    out.push_back(flags);
    out.push_back(message.data_category);
    out.push_back(message.international_data_subcategory);
    out.push_back(message.local_data_subcategory);
    out.push_back(message.master_tables_version_number);
    out.push_back(message.local_tables_version_number);
    put_u16(out, message.typical_year);
    out.push_back(message.typical_month);
    out.push_back(message.typical_day);
    out.push_back(message.typical_hour);
    out.push_back(message.typical_minute);
    out.push_back(message.typical_second);
    return {};
  }
  if (message.edition == 3) {
    if (message.originating_subcentre > 0xFF)
      return field_too_large("sub-centre", message.originating_subcentre, message.edition);
    if (message.originating_centre > 0xFF)
      return field_too_large("centre", message.originating_centre, message.edition);
    out.push_back(static_cast<std::uint8_t>(message.originating_subcentre));
    out.push_back(static_cast<std::uint8_t>(message.originating_centre));
  } else {
    put_u16(out, message.originating_centre);
  }
  // Editions 2 and 3 code the year of the century; the parser reads it as 2000 + octet, and
  // this is its inverse.
  if (message.typical_year < kCenturyBase || message.typical_year > kCenturyBase + 255)
    return field_too_large("year", message.typical_year, message.edition);
  out.push_back(message.update_sequence_number);
  out.push_back(flags);
  out.push_back(message.data_category);
  out.push_back(message.local_data_subcategory);
  out.push_back(message.master_tables_version_number);
  out.push_back(message.local_tables_version_number);
  out.push_back(static_cast<std::uint8_t>(message.typical_year - kCenturyBase));
  out.push_back(message.typical_month);
  out.push_back(message.typical_day);
  out.push_back(message.typical_hour);
  out.push_back(message.typical_minute);
  return {};
}

// Whether `data` are the first octets of `original`, but for the padding bits of their last.
bool repeats_original(OctetView original, std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  if (data.size() > original.size()) return false;
  return std::equal(data.begin(), data.end() - 1, original.begin());
}

}  // namespace

MessageExtras extras_of(const BufrMessage& message, OctetView octets) {
  MessageExtras extras;
  const bool edition4 = message.edition == 4;
  const std::size_t fixed = edition4 ? kFixedSection1Edition4 : kFixedSection1Old;
  if (message.section1_length > fixed) {
    extras.section1_tail = octets.subspan(kSection0Length + fixed, message.section1_length - fixed);
  }
  extras.section1_flags = octets[kSection0Length + (edition4 ? 9 : 7)];
  const std::size_t s2 = kSection0Length + message.section1_length;
  if (message.local_section_present) extras.section2 = octets.subspan(s2, message.section2_length);
  const std::size_t s3 = s2 + message.section2_length;
  extras.section3_reserved = octets[s3 + 3];
  extras.section3_flags = octets[s3 + 6];
  const std::uint64_t descriptors_end =
      kSection3HeaderLength + 2 * message.unexpanded_descriptors.size();
  if (message.section3_length > descriptors_end) {
    extras.section3_filler =
        octets.subspan(s3 + descriptors_end, message.section3_length - descriptors_end);
  }
  const std::size_t s4 = s3 + message.section3_length;
  if (message.section4_length >= kSection4HeaderLength) extras.section4_reserved = octets[s4 + 3];
  extras.section4_length = message.section4_length;
  extras.section4_data = section4_data(message, octets);
  extras.original_layout = true;
  extras.edition = message.edition;
  return extras;
}

Result<std::vector<std::uint8_t>> write_message(const BufrMessage& message,
                                                const MessageExtras& extras,
                                                std::span<const std::uint8_t> data) {
  const std::uint8_t edition = message.edition;
  if (edition < 2 || edition > 4) return BufrError::unsupported_edition(edition, 2);
  const bool even = even_sections(edition);
  const std::uint64_t descriptor_octets = 2 * message.unexpanded_descriptors.size();
  // A bound on the length before anything is allocated: the descriptors and the data are the
  // only parts that can be long.
  const std::uint64_t bound =
      kSection0Length + 3 + kFixedSection1Edition4 + extras.section1_tail.size() +
      extras.section2.size() + kSection3HeaderLength + descriptor_octets +
      extras.section3_filler.size() + kSection4HeaderLength + data.size() + 8;
  if (bound > kMaxLength + 64 || descriptor_octets > kMaxLength || data.size() > kMaxLength)
    return message_too_long(bound);

  Octets out;
  out.reserve(static_cast<std::size_t>(bound));
  out.insert(out.end(), {'B', 'U', 'F', 'R', 0, 0, 0, edition});

  // Section 1.
  const std::size_t s1 = out.size();
  put_u24(out, 0);
  // A record that had section 2 but comes without its octets is written without it.
  const bool section2 = message.local_section_present && !extras.section2.empty();
  const std::uint8_t flags = extras.section1_flags.value_or(section2 ? 0x80 : 0x00);
  if (auto fields = put_section1_fields(out, message, flags); !fields) return fields.error();
  // The tail and the layout of section 1 belong to the original's edition; a message moved to
  // another edition gets the plain section 1 of its own.
  const bool edition_changed = extras.edition != 0 && extras.edition != edition;
  const OctetView tail = edition_changed ? OctetView{} : extras.section1_tail;
  const bool section1_as_read = extras.original_layout && !edition_changed;
  out.insert(out.end(), tail.begin(), tail.end());
  if (tail.empty() && edition != 4 && !section1_as_read) out.push_back(0);  // octet 18, reserved
  if (even && !section1_as_read && (out.size() - s1) % 2 != 0) out.push_back(0);
  set_u24(out, s1, out.size() - s1);

  // Section 2, copied whole: its content is local and its length is part of it.
  if (section2) {
    out.insert(out.end(), extras.section2.begin(), extras.section2.end());
  }

  // Section 3.
  const std::size_t s3 = out.size();
  put_u24(out, 0);
  out.push_back(extras.section3_reserved);
  put_u16(out, message.number_of_subsets);
  const std::uint8_t section3_flags = extras.section3_flags.value_or(static_cast<std::uint8_t>(
      (message.observed_data ? 0x80 : 0) | (message.compressed_data ? 0x40 : 0)));
  out.push_back(static_cast<std::uint8_t>((section3_flags & 0x3F) |
                                          (message.observed_data ? 0x80 : 0) |
                                          (message.compressed_data ? 0x40 : 0)));
  for (const std::uint32_t code : message.unexpanded_descriptors) {
    const Fxy fxy = split_code(code);
    out.push_back(static_cast<std::uint8_t>(((fxy.f & 3u) << 6) | (fxy.x & 0x3Fu)));
    out.push_back(fxy.y);
  }
  out.insert(out.end(), extras.section3_filler.begin(), extras.section3_filler.end());
  if (even && !extras.original_layout && (out.size() - s3) % 2 != 0) out.push_back(0);
  set_u24(out, s3, out.size() - s3);

  // Section 4: the data, then zero octets up to the original length when they fit in it.
  const std::size_t s4 = out.size();
  put_u24(out, 0);
  out.push_back(extras.section4_reserved);
  out.insert(out.end(), data.begin(), data.end());
  std::uint64_t section4_length = out.size() - s4;
  if (extras.section4_length && *extras.section4_length >= section4_length &&
      (!message.compressed_data || repeats_original(extras.section4_data, data))) {
    section4_length = *extras.section4_length;
  } else if (even && section4_length % 2 != 0) {
    ++section4_length;
  }
  out.resize(s4 + section4_length, 0);
  set_u24(out, s4, section4_length);

  out.insert(out.end(), {'7', '7', '7', '7'});
  if (out.size() > kMaxLength) return message_too_long(out.size());
  set_u24(out, 4, out.size());
  return out;
}

}  // namespace quorvel

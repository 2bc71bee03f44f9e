#include "message/message.hpp"

#include <utility>

#include "base/fxy.hpp"

namespace quorvel {

namespace {

// Section 0 of FM 94 editions 2 to 4: "BUFR", the total length in 3 octets, the edition.
// Editions 0 and 1 have no total length there, so they cannot even be framed alike.
constexpr std::size_t kSection0Length = 8;
constexpr std::uint8_t kEdition = 4;
constexpr std::uint8_t kOldestEdition = 2;
constexpr std::size_t kSection1Offset = kSection0Length;
// Section 1 octets 4 to 22 of edition 4 are read at these fixed message offsets, whatever
// length section 1 declares (edition 4 fixes their layout).
constexpr std::size_t kFlagOffset = 17;
constexpr std::size_t kYearOffset = 23;
constexpr std::size_t kLastFixedOffset = 29;
// Section 1 octets 4 to 17 of editions 2 and 3 (their octet 18 onwards is reserved or local):
// the flag octet is octet 8 and the minute octet 17.
constexpr std::size_t kOldFlagOffset = 15;
constexpr std::size_t kOldLastFixedOffset = 24;
// Editions 2 and 3 code the year of the century. ecCodes counts it in the 21st century
// (typicalCentury 21) whatever the value, and the package gives the year ecCodes gives.
constexpr std::uint16_t kCenturyBase = 2000;
// Section 3 octets 1-7: length, reserved, subsets, flags; descriptors follow in pairs.
constexpr std::uint64_t kSection3HeaderLength = 7;
// Section 4 octets 1-4: length and a reserved octet; the data follow.
constexpr std::uint64_t kSection4HeaderLength = 4;
constexpr std::size_t kTerminatorLength = 4;
constexpr std::uint8_t kObservedFlag = 0x80;
constexpr std::uint8_t kCompressedFlag = 0x40;

bool has_marker(OctetView octets) {
  return octets[0] == 'B' && octets[1] == 'U' && octets[2] == 'F' && octets[3] == 'R';
}

bool has_terminator(OctetView octets, std::size_t at) {
  return octets[at] == '7' && octets[at + 1] == '7' && octets[at + 2] == '7' &&
         octets[at + 3] == '7';
}

std::uint32_t u24_at(OctetView octets, std::size_t at) {
  return static_cast<std::uint32_t>(octets[at]) << 16 |
         static_cast<std::uint32_t>(octets[at + 1]) << 8 | octets[at + 2];
}

std::uint16_t u16_at(OctetView octets, std::size_t at) {
  return static_cast<std::uint16_t>(octets[at] << 8 | octets[at + 1]);
}

// A section 1 whose fixed fields lie partly outside the message: reported where section 1
// starts, as the checks of section 1's own length are.
BufrError section1_truncated() {
  return BufrError::truncated_section(1, kSection1Offset);
}

// The section 1 fields of an edition 4 message (octets 4 to 22), all inside the view.
void fill_section1_edition4(OctetView octets, BufrMessage& message) {
  message.master_table_number = octets[11];
  message.originating_centre = u16_at(octets, 12);
  message.originating_subcentre = u16_at(octets, 14);
  message.update_sequence_number = octets[16];
  message.data_category = octets[18];
  message.international_data_subcategory = octets[19];
  message.local_data_subcategory = octets[20];
  message.master_tables_version_number = octets[21];
  message.local_tables_version_number = octets[22];
  message.typical_year = u16_at(octets, kYearOffset);
  message.typical_month = octets[25];
  message.typical_day = octets[26];
  message.typical_hour = octets[27];
  message.typical_minute = octets[28];
  message.typical_second = octets[kLastFixedOffset];
}

// The section 1 fields of an edition 2 or 3 message (octets 4 to 17), all inside the view.
// Edition 3 codes the sub-centre (octet 5) and the centre (octet 6) in one octet each; edition
// 2 the centre alone in octets 5 and 6. Octet 10 is the data sub-category, which edition 4
// calls local.
void fill_section1_edition2or3(OctetView octets, BufrMessage& message) {
  message.master_table_number = octets[11];
  if (message.edition == 3) {
    message.originating_subcentre = octets[12];
    message.originating_centre = octets[13];
  } else {
    message.originating_centre = u16_at(octets, 12);
  }
  message.update_sequence_number = octets[14];
  message.data_category = octets[16];
  message.local_data_subcategory = octets[17];
  message.master_tables_version_number = octets[18];
  message.local_tables_version_number = octets[19];
  message.typical_year = static_cast<std::uint16_t>(kCenturyBase + octets[20]);
  message.typical_month = octets[21];
  message.typical_day = octets[22];
  message.typical_hour = octets[23];
  message.typical_minute = octets[kOldLastFixedOffset];
}

}  // namespace

Result<std::uint32_t> read_section_length(OctetView octets, std::size_t offset,
                                          std::uint8_t section) {
  if (offset >= octets.size() || octets.size() - offset < 3) {
    return BufrError::truncated_section(section, offset);
  }
  return u24_at(octets, offset);
}

Result<std::uint16_t> read_u16(OctetView octets, std::size_t offset) {
  if (offset >= octets.size() || octets.size() - offset < 2) {
    return BufrError::truncated_section(0, offset);
  }
  return u16_at(octets, offset);
}

Result<BufrMessage> parse_message(OctetView octets, Editions editions) {
  const std::size_t n = octets.size();
  if (n < kSection0Length) return BufrError::too_short();
  if (!has_marker(octets)) return BufrError::missing_marker();
  const std::uint8_t edition = octets[7];
  if (editions == Editions::FourOnly) {
    if (edition != kEdition) return BufrError::unsupported_edition(edition);
  } else if (edition < kOldestEdition || edition > kEdition) {
    return BufrError::unsupported_edition(edition, kOldestEdition);
  }
  const bool edition4 = edition == kEdition;
  const std::uint64_t declared = u24_at(octets, 4);
  if (declared != n) return BufrError::length_mismatch(declared, n);

  // Every length below is at most 24 bits and every offset at most n, so the sums cannot
  // overflow; each is compared with the octets left rather than added to an offset.
  auto section1_length = read_section_length(octets, kSection1Offset, 1);
  if (!section1_length) return std::move(section1_length).error();
  if (section1_length.value() > n - kSection1Offset) return section1_truncated();
  const std::size_t flag_offset = edition4 ? kFlagOffset : kOldFlagOffset;
  if (n <= flag_offset) return section1_truncated();
  const std::uint8_t local_section_flag = octets[flag_offset];
  if (edition4) {
    auto typical_year = read_u16(octets, kYearOffset);
    if (!typical_year) return std::move(typical_year).error();
  }

  // Any nonzero flag octet announces section 2, not only its top bit.
  const std::size_t s2 = kSection1Offset + section1_length.value();
  std::uint64_t section2_length = 0;
  if (local_section_flag != 0) {
    auto length = read_section_length(octets, s2, 2);
    if (!length) return std::move(length).error();
    if (length.value() > n - s2) return BufrError::truncated_section(2, s2);
    section2_length = length.value();
  }

  const std::size_t s3 = s2 + section2_length;
  auto section3_length = read_section_length(octets, s3, 3);
  if (!section3_length) return std::move(section3_length).error();
  if (section3_length.value() > n - s3 || section3_length.value() < kSection3HeaderLength) {
    return BufrError::truncated_section(3, s3);
  }
  std::uint64_t descriptor_area = section3_length.value() - kSection3HeaderLength;
  if (descriptor_area % 2 != 0) {
    // Edition 3 required sections of even length, filled with a zero octet, and many edition 4
    // encoders still pad section 3 that way: a zero octet after at least one whole descriptor
    // is that filler, not half a descriptor. Anything else is a broken descriptor area.
    const bool zero_filler = descriptor_area >= 3 && octets[s3 + section3_length.value() - 1] == 0;
    if (!zero_filler) return BufrError::odd_descriptor_area();
    descriptor_area -= 1;
  }
  const std::uint8_t section3_flags = octets[s3 + 6];

  const std::size_t s4 = s3 + section3_length.value();
  auto section4_length = read_section_length(octets, s4, 4);
  if (!section4_length) return std::move(section4_length).error();
  if (section4_length.value() > n - s4) return BufrError::truncated_section(4, s4);

  const std::size_t e4 = s4 + section4_length.value();
  if (n - e4 < kTerminatorLength) return BufrError::truncated_section(5, e4);
  if (!has_terminator(octets, e4)) return BufrError::bad_terminator();
  if (n <= (edition4 ? kLastFixedOffset : kOldLastFixedOffset)) return section1_truncated();

  // All checks passed: everything below lies inside the view.
  BufrMessage message;
  message.total_length = n;
  message.edition = edition;
  message.section1_length = section1_length.value();
  message.local_section_present = local_section_flag != 0;
  if (edition4) {
    fill_section1_edition4(octets, message);
  } else {
    fill_section1_edition2or3(octets, message);
  }
  message.section2_length = section2_length;
  message.section3_length = section3_length.value();
  message.number_of_subsets = u16_at(octets, s3 + 4);
  message.observed_data = (section3_flags & kObservedFlag) != 0;
  message.compressed_data = (section3_flags & kCompressedFlag) != 0;

  // Converted last, once every check has passed, so a failing message allocates nothing.
  const std::size_t count = static_cast<std::size_t>(descriptor_area / 2);
  message.unexpanded_descriptors.resize(count);
  const std::uint8_t* pair = octets.data() + s3 + kSection3HeaderLength;
  for (std::size_t i = 0; i < count; ++i, pair += 2) {
    message.unexpanded_descriptors[i] = code_from_octets(pair[0], pair[1]);
  }

  message.section4_length = section4_length.value();
  message.section4_data_offset = s4 + kSection4HeaderLength;
  message.section4_data_length = section4_length.value() >= kSection4HeaderLength
                                     ? section4_length.value() - kSection4HeaderLength
                                     : 0;
  return message;
}

}  // namespace quorvel

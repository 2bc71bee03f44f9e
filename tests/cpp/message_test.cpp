#include "message/message.hpp"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "base/bufr_error.hpp"
#include "message/header_keys.hpp"
#include "message/write.hpp"

namespace quorvel {
namespace {

using Octets = std::vector<std::uint8_t>;

void put24(Octets& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// A message from its parts. Defaults give a well-formed edition 4 message; a test changes the
// one part it is about. Declared lengths default to the octets written.
struct Parts {
  std::uint8_t edition = 4;
  // Section 1 octets 4 onward: master table 0, centre 98, subcentre 7, update 1, no section 2,
  // category 2, subcategories 3 and 4, versions 38 and 5, 2024-12-31 23:58:59.
  Octets section1 = {0, 0, 98, 0, 7, 1, 0, 2, 3, 4, 38, 5, 0x07, 0xE8, 12, 31, 23, 58, 59};
  std::optional<Octets> section2;  // octets after its length (the reserved octet included)
  std::uint16_t subsets = 1;
  std::uint8_t section3_flags = 0x80;
  Octets descriptors = {0x00, 0x01, 0x01, 0x02, 0xC1, 0x0B};
  Octets data = {0xAB, 0xCD};
  std::string terminator = "7777";
  Octets trailing;
  std::optional<std::uint32_t> total_length, section1_length, section2_length, section3_length,
      section4_length;

  Octets build() const {
    Octets out = {'B', 'U', 'F', 'R', 0, 0, 0, edition};
    put24(out, section1_length.value_or(static_cast<std::uint32_t>(section1.size() + 3)));
    out.insert(out.end(), section1.begin(), section1.end());
    if (section2) {
      put24(out, section2_length.value_or(static_cast<std::uint32_t>(section2->size() + 3)));
      out.insert(out.end(), section2->begin(), section2->end());
    }
    put24(out, section3_length.value_or(static_cast<std::uint32_t>(descriptors.size() + 7)));
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(subsets >> 8));
    out.push_back(static_cast<std::uint8_t>(subsets));
    out.push_back(section3_flags);
    out.insert(out.end(), descriptors.begin(), descriptors.end());
    put24(out, section4_length.value_or(static_cast<std::uint32_t>(data.size() + 4)));
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), terminator.begin(), terminator.end());
    out.insert(out.end(), trailing.begin(), trailing.end());
    const auto total = total_length.value_or(static_cast<std::uint32_t>(out.size()));
    out[4] = static_cast<std::uint8_t>(total >> 16);
    out[5] = static_cast<std::uint8_t>(total >> 8);
    out[6] = static_cast<std::uint8_t>(total);
    return out;
  }
};

// The well-formed default message: section 1 at 8 (22 octets), section 3 at 30 (13 octets),
// section 4 at 43 (6 octets), terminator at 49, 53 octets in all.
constexpr std::size_t kS3 = 30;
constexpr std::size_t kS4 = 43;
constexpr std::size_t kE4 = 49;

// "BUFR", total length `total` and edition 4, then `rest`: for views shorter than section 1.
Octets header(std::uint32_t total, Octets rest) {
  Octets out = {'B', 'U', 'F', 'R'};
  put24(out, total);
  out.push_back(4);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The smallest message whose sections overlap section 1's fixed fields: section 1 declares 3
// octets, so section 3 starts at 11 (its flags octet, 17, is also the section 2 flag, 0),
// section 4 at 18 with length 3 (its reserved octet is the first of the terminator), the
// terminator at 21 to 24, then `trailing` octets numbered 1, 2, 3...
Octets overlapping(std::uint8_t trailing) {
  Octets out = header(static_cast<std::uint32_t>(25 + trailing),
                      {0, 0, 3, 0, 0, 7, 0, 0, 1, 0, 0, 0, 3, '7', '7', '7', '7'});
  for (std::uint8_t i = 1; i <= trailing; ++i) out.push_back(i);
  return out;
}

Octets join(std::initializer_list<Octets> parts) {
  Octets out;
  for (const Octets& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void expect_error(const Result<BufrMessage>& result, const BufrError& expected) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(display(result.error()), display(expected));
}

TEST(ParseMessage, ReadsEveryField) {
  const Octets octets = Parts{}.build();
  ASSERT_EQ(octets.size(), 53u);
  auto result = parse_message(octets);
  ASSERT_TRUE(result.ok()) << display(result.error());
  const BufrMessage& m = result.value();
  EXPECT_EQ(m.total_length, 53u);
  EXPECT_EQ(m.edition, 4);
  EXPECT_EQ(m.section1_length, 22u);
  EXPECT_EQ(m.master_table_number, 0);
  EXPECT_EQ(m.originating_centre, 98);
  EXPECT_EQ(m.originating_subcentre, 7);
  EXPECT_EQ(m.update_sequence_number, 1);
  EXPECT_FALSE(m.local_section_present);
  EXPECT_EQ(m.data_category, 2);
  EXPECT_EQ(m.international_data_subcategory, 3);
  EXPECT_EQ(m.local_data_subcategory, 4);
  EXPECT_EQ(m.master_tables_version_number, 38);
  EXPECT_EQ(m.local_tables_version_number, 5);
  EXPECT_EQ(m.typical_year, 2024);
  EXPECT_EQ(m.typical_month, 12);
  EXPECT_EQ(m.typical_day, 31);
  EXPECT_EQ(m.typical_hour, 23);
  EXPECT_EQ(m.typical_minute, 58);
  EXPECT_EQ(m.typical_second, 59);
  EXPECT_EQ(m.section2_length, 0u);
  EXPECT_EQ(m.section3_length, 13u);
  EXPECT_EQ(m.number_of_subsets, 1);
  EXPECT_TRUE(m.observed_data);
  EXPECT_FALSE(m.compressed_data);
  EXPECT_EQ(m.unexpanded_descriptors, (std::vector<std::uint32_t>{1, 1002, 301011}));
  EXPECT_EQ(m.section4_length, 6u);
  EXPECT_EQ(m.section4_data_offset, kS4 + 4);
  EXPECT_EQ(m.section4_data_length, 2u);
  const OctetView data = section4_data(m, octets);
  EXPECT_EQ(data.data(), octets.data() + kS4 + 4);
  EXPECT_EQ(data.size(), 2u);
}

TEST(ParseMessage, ReadsTheSection1OfEditions2And3) {
  // Octets 4 onward. Edition 3: master table, sub-centre, centre, update, flag, category,
  // sub-category, versions, year of century, month, day, hour, minute, reserved. Edition 2: the
  // centre in octets 5-6 and no sub-centre.
  const struct {
    const char* name;
    std::uint8_t edition;
    Octets section1;
    std::uint16_t centre, subcentre, year;
  } cases[] = {
      {"edition 3", 3, {0, 7, 98, 1, 0, 2, 4, 38, 5, 24, 12, 31, 23, 58, 0}, 98, 7, 2024},
      {"edition 2", 2, {0, 1, 2, 1, 0, 2, 4, 38, 5, 99, 12, 31, 23, 58, 0}, 258, 0, 2099},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets octets = Parts{.edition = c.edition, .section1 = c.section1}.build();
    expect_error(parse_message(octets), BufrError::unsupported_edition(c.edition));
    auto result = parse_message(octets, Editions::TwoToFour);
    ASSERT_TRUE(result.ok()) << display(result.error());
    const BufrMessage& m = result.value();
    EXPECT_EQ(m.edition, c.edition);
    EXPECT_EQ(m.section1_length, 18u);
    EXPECT_EQ(
        (std::vector<unsigned>{m.originating_centre, m.originating_subcentre,
                               m.update_sequence_number, m.data_category, m.local_data_subcategory,
                               m.master_tables_version_number, m.local_tables_version_number,
                               m.typical_year, m.typical_month, m.typical_day, m.typical_hour,
                               m.typical_minute}),
        (std::vector<unsigned>{c.centre, c.subcentre, 1, 2, 4, 38, 5, c.year, 12, 31, 23, 58}));
    // Fields that these editions do not carry hold 0; Python shows them as None.
    EXPECT_EQ(m.international_data_subcategory, 0u);
    EXPECT_EQ(m.typical_second, 0u);
    EXPECT_EQ(m.unexpanded_descriptors, (std::vector<std::uint32_t>{1, 1002, 301011}));
  }
  for (const std::uint8_t edition : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{5}}) {
    const Octets octets = Parts{.edition = edition}.build();
    expect_error(parse_message(octets, Editions::TwoToFour),
                 BufrError::unsupported_edition(edition, 2));
  }
  // Sections that overlap the fixed fields of edition 3's section 1 (which end at offset 24):
  // read within the message as for edition 4.
  Octets overlapped = overlapping(0);
  overlapped[7] = 3;
  ASSERT_TRUE(parse_message(overlapped, Editions::TwoToFour).ok());
}

TEST(ParseMessage, ReportsTheFirstFailingCheck) {
  const struct {
    const char* name;
    std::function<Octets()> octets;
    BufrError error;
  } cases[] = {
      {"empty", [] { return Octets{}; }, BufrError::too_short()},
      {"7 octets", [] { return Octets{'B', 'U', 'F', 'R', 0, 0, 7}; }, BufrError::too_short()},
      {"no marker at 0, one later",
       [] {
         Octets out = {'X'};
         const Octets message = Parts{}.build();
         out.insert(out.end(), message.begin(), message.end());
         return out;
       },
       BufrError::missing_marker()},
      {"marker checked before edition", [] { return Octets{'b', 'U', 'F', 'R', 0, 0, 8, 3}; },
       BufrError::missing_marker()},
      {"edition 3", [] { return Parts{.edition = 3}.build(); }, BufrError::unsupported_edition(3)},
      {"edition checked before length",
       [] { return Parts{.edition = 3, .total_length = 999}.build(); },
       BufrError::unsupported_edition(3)},
      {"declared 120 in 53", [] { return Parts{.total_length = 120}.build(); },
       BufrError::length_mismatch(120, 53)},
      {"two messages",
       [] {
         Octets out = Parts{}.build();
         const Octets again = Parts{}.build();
         out.insert(out.end(), again.begin(), again.end());
         return out;
       },
       BufrError::length_mismatch(53, 106)},
      {"8 octets", [] { return header(8, {}); }, BufrError::truncated_section(1, 8)},
      {"10 octets",
       [] {
         return header(10, {0, 0});
       },
       BufrError::truncated_section(1, 8)},
      {"section 1 past the end", [] { return Parts{.section1_length = 46}.build(); },
       BufrError::truncated_section(1, 8)},
      // No octet 17 (the section 2 flag): section 1's fixed fields lie outside the message.
      {"11 octets",
       [] {
         return header(11, {0, 0, 3});
       },
       BufrError::truncated_section(1, 8)},
      {"17 octets",
       [] {
         return header(17, {0, 0, 3, 0, 0, 0, 0, 0, 0});
       },
       BufrError::truncated_section(1, 8)},
      {"18 octets",
       [] {
         return header(18, {0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
       },
       BufrError::truncated_section(0, 23)},
      {"24 octets",
       [] {
         return header(24, join({{0, 0, 3}, Octets(13, 0)}));
       },
       BufrError::truncated_section(0, 23)},
      {"section 2 past the end",
       [] {
         Parts parts{.section2 = Octets{0, 1, 2}, .section2_length = 100};
         parts.section1[6] = 0x80;
         return parts.build();
       },
       BufrError::truncated_section(2, 30)},
      {"section 2 flag, no octets after section 1",
       [] {
         Octets section1 = Parts{}.section1;
         section1[6] = 1;
         return header(30, join({{0, 0, 22}, section1}));
       },
       BufrError::truncated_section(2, 30)},
      {"section 3 of 6 octets", [] { return Parts{.section3_length = 6}.build(); },
       BufrError::truncated_section(3, kS3)},
      {"section 3 past the end", [] { return Parts{.section3_length = 100}.build(); },
       BufrError::truncated_section(3, kS3)},
      {"section 3 of 8 octets", [] { return Parts{.descriptors = {0}}.build(); },
       BufrError::odd_descriptor_area()},
      {"odd area ending in a nonzero octet",
       [] {
         return Parts{.descriptors = {0, 1, 7}}.build();
       },
       BufrError::odd_descriptor_area()},
      {"section 4 past the end", [] { return Parts{.section4_length = 11}.build(); },
       BufrError::truncated_section(4, kS4)},
      {"no room for the terminator", [] { return Parts{.terminator = "777"}.build(); },
       BufrError::truncated_section(5, kE4)},
      {"terminator 7776", [] { return Parts{.terminator = "7776"}.build(); },
       BufrError::bad_terminator()},
      // Section 4 of 2 octets ends inside its own length: the terminator is looked for at
      // S4 + 2, where the length's last octet (2) lies, so it can never be found.
      {"section 4 of 2 octets, 2 octets after S4 + 2",
       [] { return Parts{.data = {}, .terminator = "", .section4_length = 2}.build(); },
       BufrError::truncated_section(5, kS4 + 2)},
      {"section 4 of 2 octets, 4 octets after S4 + 2",
       [] { return Parts{.data = {}, .terminator = "77", .section4_length = 2}.build(); },
       BufrError::bad_terminator()},
      // Every declared length fits, but typical month to second (offsets 25 to 29) lie outside.
      {"25 octets, sections overlapping section 1", [] { return overlapping(0); },
       BufrError::truncated_section(1, 8)},
      {"29 octets, sections overlapping section 1", [] { return overlapping(4); },
       BufrError::truncated_section(1, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(parse_message(c.octets()), c.error);
  }
}

TEST(ParseMessage, AcceptsUnusualButValidLayouts) {
  const struct {
    const char* name;
    Parts parts;
    std::function<void(const BufrMessage&)> check;
  } cases[] = {
      {"flag 0x01 announces section 2",
       [] {
         Parts p{.section2 = Octets{0, 9, 9}};
         p.section1[6] = 0x01;
         return p;
       }(),
       [](const BufrMessage& m) {
         EXPECT_TRUE(m.local_section_present);
         EXPECT_EQ(m.section2_length, 6u);
         EXPECT_EQ(m.section4_data_offset, kS4 + 6 + 4);
       }},
      {"flag 0x80 announces section 2",
       [] {
         Parts p{.section2 = Octets{0}};
         p.section1[6] = 0x80;
         return p;
       }(),
       [](const BufrMessage& m) {
         EXPECT_TRUE(m.local_section_present);
         EXPECT_EQ(m.section2_length, 4u);
       }},
      {"section 3 of 7 octets", Parts{.descriptors = {}},
       [](const BufrMessage& m) {
         EXPECT_TRUE(m.unexpanded_descriptors.empty());
         EXPECT_EQ(m.section3_length, 7u);
       }},
      {"flags 0xC0", Parts{.section3_flags = 0xC0},
       [](const BufrMessage& m) {
         EXPECT_TRUE(m.observed_data);
         EXPECT_TRUE(m.compressed_data);
       }},
      {"flags 0x40", Parts{.section3_flags = 0x40},
       [](const BufrMessage& m) {
         EXPECT_FALSE(m.observed_data);
         EXPECT_TRUE(m.compressed_data);
       }},
      {"flags 0x3F", Parts{.section3_flags = 0x3F},
       [](const BufrMessage& m) {
         EXPECT_FALSE(m.observed_data);
         EXPECT_FALSE(m.compressed_data);
       }},
      {"octets after the terminator", Parts{.trailing = {1, 2, 3}},
       [](const BufrMessage& m) { EXPECT_EQ(m.total_length, 56u); }},
      {"section 1 longer than 22 octets: the rest skipped",
       [] {
         Parts p;
         p.section1.insert(p.section1.end(), {1, 2, 3});
         return p;
       }(),
       [](const BufrMessage& m) {
         EXPECT_EQ(m.section1_length, 25u);
         EXPECT_EQ(m.unexpanded_descriptors.size(), 3u);
       }},
      {"all-ones values stored as read, 65535 subsets",
       [] {
         Parts p{.subsets = 65535};
         for (std::size_t i = 0; i < p.section1.size(); ++i) p.section1[i] = 0xFF;
         p.section1[6] = 0;
         return p;
       }(),
       [](const BufrMessage& m) {
         EXPECT_EQ(m.originating_centre, 65535);
         EXPECT_EQ(m.typical_year, 65535);
         EXPECT_EQ(m.typical_month, 255);
         EXPECT_EQ(m.data_category, 255);
         EXPECT_EQ(m.number_of_subsets, 65535);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_message(c.parts.build());
    ASSERT_TRUE(result.ok()) << display(result.error());
    c.check(result.value());
  }
}

// Section 1 declares 3 octets, so its fields are read from the octets of the sections that
// follow it; a 30-octet message holds them all.
TEST(ParseMessage, ShortSection1ReadsFixedOffsets) {
  const Octets octets = overlapping(5);
  auto result = parse_message(octets);
  ASSERT_TRUE(result.ok()) << display(result.error());
  const BufrMessage& m = result.value();
  EXPECT_EQ(m.section1_length, 3u);
  EXPECT_EQ(m.section3_length, 7u);
  EXPECT_EQ(m.number_of_subsets, 1);
  EXPECT_EQ(m.section4_length, 3u);
  EXPECT_EQ(m.section4_data_offset, 22u);  // inside the terminator, with no data
  EXPECT_EQ(m.section4_data_length, 0u);
  EXPECT_EQ(m.master_table_number, 0);     // offset 11: section 3's length
  EXPECT_EQ(m.originating_centre, 7);      // offsets 12-13
  EXPECT_EQ(m.update_sequence_number, 1);  // offset 16: section 3's subset count
  EXPECT_EQ(m.local_data_subcategory, 3);  // offset 20: section 4's length
  EXPECT_EQ(m.master_tables_version_number, '7');
  EXPECT_EQ(m.typical_year, 0x3737);  // offsets 23-24: inside the terminator
  EXPECT_EQ(m.typical_month, 1);      // offsets 25-29: the trailing octets
  EXPECT_EQ(m.typical_second, 5);
}

TEST(SectionReads, FailInsideTheViewOnly) {
  const Octets octets = {1, 2, 3, 4};
  auto length = read_section_length(octets, 1, 3);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(length.value(), 0x020304u);
  auto past = read_section_length(octets, 2, 3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(display(past.error()), "section 3 at offset 2 is truncated");
  auto far = read_section_length(octets, 100, 4);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(display(far.error()), "section 4 at offset 100 is truncated");
  auto u16 = read_u16(octets, 2);
  ASSERT_TRUE(u16.ok());
  EXPECT_EQ(u16.value(), 0x0304);
  auto u16_past = read_u16(octets, 3);
  ASSERT_FALSE(u16_past.ok());
  EXPECT_EQ(display(u16_past.error()), "section 0 at offset 3 is truncated");
}

// The offsets of the views the splitter returns, or its error's text.
std::string split(const Octets& octets) {
  auto result = split_messages(octets);
  if (!result.ok()) return display(result.error());
  std::string out;
  for (const OctetView view : result.value()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(view.data() - octets.data()) + '+' + std::to_string(view.size());
  }
  return out;
}

Octets text(const char* chars) {
  return Octets(chars, chars + std::char_traits<char>::length(chars));
}

TEST(SplitMessages, CutsByMarkerAndDeclaredLength) {
  const Octets message = Parts{}.build();
  // A "BUFR" inside section 4 that declares a length reaching past the end if taken.
  const Octets hidden = Parts{.data = {'B', 'U', 'F', 'R', 0xFF, 0xFF, 0xFF, 4}}.build();
  const struct {
    const char* name;
    Octets octets;
    const char* views;
  } cases[] = {
      {"empty", {}, ""},
      {"3 octets", text("BUF"), ""},
      {"no marker", text("just some junk, no marker here"), ""},
      {"one message", message, "0+53"},
      {"junk, message, junk, message, junk",
       join({text("xx"), message, text("yyy"), message, text("z")}), "2+53 58+53"},
      {"marker inside a message's data", hidden, "0+59"},
      {"marker 5 octets before the end",
       {'a', 'b', 'B', 'U', 'F', 'R', 0},
       "message is too short to be BUFR"},
      {"marker with exactly 8 octets, length 8", header(8, {}), "0+8"},
      {"second message truncated", join({message, text("--"), header(60, {0, 0})}),
       "section 0 at offset 55 is truncated"},
      {"declared length 3: resumes after it", join({header(3, {}), message}), "0+3 8+53"},
      {"declared length 7 then a message", join({header(7, {}), message}), "0+7 8+53"},
      {"declared length 0", join({message, header(0, {})}), "message is too short to be BUFR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.octets), c.views);
  }
}

std::vector<std::uint8_t> rewrite(const Octets& octets, bool keep_extras) {
  auto parsed = parse_message(octets, Editions::TwoToFour);
  EXPECT_TRUE(parsed.ok()) << display(parsed.error());
  const BufrMessage& m = parsed.value();
  const MessageExtras extras = keep_extras ? extras_of(m, octets) : MessageExtras{};
  // The data without any padding beyond their last octet, as an encoder hands them over.
  auto written = write_message(m, extras, section4_data(m, octets).first(2));
  EXPECT_TRUE(written.ok()) << display(written.error());
  return written.ok() ? written.value() : Octets{};
}

// A message written from its record and extras is the message read, whatever its edition and
// local parts: the fields of section 1 in their edition's places, section 2, reserved octets,
// fillers and the zero padding of section 4 past its data.
TEST(WriteMessage, WritesBackWhatWasParsed) {
  const Octets edition3 = {0, 7, 98, 1, 0x80, 2, 4, 38, 5, 24, 12, 31, 23, 58, 0};
  const struct {
    const char* name;
    Parts parts;
  } cases[] = {
      {"edition 4", Parts{}},
      {"edition 4, local octets, section 2, padding",
       Parts{.section1 = {0, 0,    98,   0,  7,  1,  0x80, 2,  3,    4,   38,
                          5, 0x07, 0xE8, 12, 31, 23, 58,   59, 0xAA, 0xBB},
             .section2 = Octets{0, 1, 2, 3},
             .section3_flags = 0xC3,
             .data = {0xAB, 0xCD, 0, 0, 0}}},
      {"edition 3 with filler", Parts{.edition = 3,
                                      .section1 = edition3,
                                      .section2 = Octets{0, 9, 9},
                                      .descriptors = {0x00, 0x01, 0x01, 0x02, 0xC1, 0x0B, 0},
                                      .data = {0xAB, 0xCD, 0, 0}}},
      {"edition 3 with odd sections, as some encoders write them",
       Parts{.edition = 3,
             .section1 = {0, 7, 98, 1, 0, 2, 4, 38, 5, 24, 12, 31, 23, 58},
             .data = {0xAB, 0xCD, 0}}},
      {"edition 2", Parts{.edition = 2,
                          .section1 = {0, 1, 2, 1, 0, 2, 4, 38, 5, 99, 12, 31, 23, 58, 0},
                          .descriptors = {0x00, 0x01, 0x01, 0x02, 0xC1, 0x0B, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets octets = c.parts.build();
    EXPECT_EQ(rewrite(octets, true), octets);
  }
}

// Without the original's extras the record alone gives the plainest layout: section 1's fixed
// fields only (and edition 3's reserved octet 18), no section 2, sections 1, 3 and 4 of even
// length in edition 3.
TEST(WriteMessage, WritesThePlainestLayoutFromTheRecordAlone) {
  EXPECT_EQ(rewrite(Parts{}.build(), false), Parts{}.build());
  const Parts edition3{.edition = 3,
                       .section1 = {0, 7, 98, 1, 0, 2, 4, 38, 5, 24, 12, 31, 23, 58, 0},
                       .descriptors = {0x00, 0x01, 0x01, 0x02, 0xC1, 0x0B, 0}};
  EXPECT_EQ(rewrite(edition3.build(), false), edition3.build());
  // An edition 4 section 1 with local octets loses them, and a message with section 2 its
  // section 2 and the flag that announces it.
  Parts local;
  local.section1.push_back(0xEE);
  local.section1[6] = 0x80;
  local.section2 = Octets{0, 1, 2};
  EXPECT_EQ(rewrite(local.build(), false), Parts{}.build());
}

TEST(WriteMessage, RefusesWhatItsEditionCannotHold) {
  BufrMessage m = parse_message(Parts{}.build()).value();
  const std::uint8_t data[] = {0};
  m.edition = 5;
  EXPECT_EQ(display(write_message(m, {}, data).error()),
            display(BufrError::unsupported_edition(5, 2)));
  m.edition = 3;
  m.originating_centre = 300;
  EXPECT_EQ(write_message(m, {}, data).error().text,
            "centre 300 does not fit in section 1 of edition 3");
  m.originating_centre = 98;
  m.typical_year = 1999;
  EXPECT_EQ(write_message(m, {}, data).error().text,
            "year 1999 does not fit in section 1 of edition 3");
  m.typical_year = 2024;
  EXPECT_TRUE(write_message(m, {}, data).ok());
}

// Each key changes its own field in the octets of its edition, and refuses what those octets
// cannot hold, naming key, value and range.
TEST(SetHeaderKey, ChangesOneFieldOrRefusesWithItsRange) {
  const BufrMessage edition4 = parse_message(Parts{}.build()).value();
  const Parts parts3{.edition = 3,
                     .section1 = {0, 7, 98, 1, 0, 2, 4, 38, 5, 24, 12, 31, 23, 58, 0},
                     .descriptors = {0x00, 0x01, 0x01, 0x02, 0xC1, 0x0B, 0}};
  const BufrMessage edition3 = parse_message(parts3.build(), Editions::TwoToFour).value();
  using Check = std::function<bool(const BufrMessage&)>;
  const struct {
    const char* key;
    std::int64_t value;
    bool edition3;
    Check check;  // on success
    const char* error;
  } cases[] = {
      {"bufrHeaderCentre", 300, false, [](auto& m) { return m.originating_centre == 300; }, ""},
      {"bufrHeaderCentre",
       70000,
       false,
       {},
       "bufrHeaderCentre 70000 is outside 0 to 65535 (edition 4)"},
      {"bufrHeaderCentre", 300, true, {}, "bufrHeaderCentre 300 is outside 0 to 255 (edition 3)"},
      {"bufrHeaderSubCentre", 9, true, [](auto& m) { return m.originating_subcentre == 9; }, ""},
      {"dataCategory", -1, false, {}, "dataCategory -1 is outside 0 to 255 (edition 4)"},
      {"internationalDataSubCategory", 6, false,
       [](auto& m) { return m.international_data_subcategory == 6; }, ""},
      {"internationalDataSubCategory",
       6,
       true,
       {},
       "edition 3 has no internationalDataSubCategory in section 1"},
      {"typicalYear", 1999, true, {}, "typicalYear 1999 is outside 2000 to 2255 (edition 3)"},
      {"typicalDate", 20250704, false,
       [](auto& m) { return m.typical_year == 2025 && m.typical_month == 7 && m.typical_day == 4; },
       ""},
      {"typicalDate",
       20251304,
       false,
       {},
       "typicalDate 20251304 is not a date YYYYMMDD (month 01 to 12, day 01 to 31)"},
      {"typicalDate",
       19991231,
       true,
       {},
       "typicalDate 19991231 is outside 20000101 to 22551231 (edition 3)"},
      {"typicalTime", 61530, false,
       [](auto& m) {
         return m.typical_hour == 6 && m.typical_minute == 15 && m.typical_second == 30;
       },
       ""},
      {"typicalTime",
       61530,
       true,
       {},
       "typicalTime 61530 is not a time that section 1 can hold: it has no second before edition "
       "4, so the time must end in 00"},
      {"typicalSecond", 5, true, {}, "edition 3 has no typicalSecond in section 1"},
      {"observedData", 0, false, [](auto& m) { return !m.observed_data; }, ""},
      {"observedData", 2, false, {}, "observedData 2 is outside 0 to 1 (edition 4)"},
      {"numberOfSubsets",
       2,
       false,
       {},
       "header key numberOfSubsets follows from the message's data and sections and cannot be set"},
      {"centre", 99, false, [](auto& m) { return m.originating_centre == 99; }, ""},
      {"centreX", 98, false, {}, "unknown header key 'centreX'"},
      {"edition", 5, false, {}, "edition 5 is outside 2 to 4 (edition 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.edition3 ? " in edition 3" : " in edition 4"));
    BufrMessage m = c.edition3 ? edition3 : edition4;
    const auto result = set_header_key(m, c.key, c.value);
    if (*c.error != 0) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, c.error);
      EXPECT_EQ(m.originating_centre, 98);  // unchanged
    } else {
      ASSERT_TRUE(result.ok()) << display(result.error());
      EXPECT_TRUE(c.check(m));
    }
  }
}

// A move between editions rewrites section 1 in the new edition's layout and leaves the other
// sections as read: edition 3 to 4 gains the two-octet centre, sub-category 255 and second 0,
// and loses the local octets after octet 17 (as ecCodes' bufr_set -s edition=4 does); edition 4
// to 3 gets the 17 fixed octets and the reserved octet 18.
TEST(SetHeaderKey, EditionRewritesSection1Only) {
  const Parts edition3{
      .edition = 3,
      .section1 = {0, 7, 98, 1, 0x80, 2, 4, 38, 5, 24, 12, 31, 23, 58, 0, 0xEE, 0xEE},
      .section2 = Octets{0, 9, 9},
      .descriptors = {0x00, 0x01, 0x01, 0x02, 0xC1, 0x0B, 0},
      .data = {0xAB, 0xCD, 0, 0}};
  const Parts edition4{
      .section1 = {0, 0, 98, 0, 7, 1, 0x80, 2, 0xFF, 4, 38, 5, 0x07, 0xE8, 12, 31, 23, 58, 0},
      .section2 = Octets{0, 9, 9},
      .descriptors = {0x00, 0x01, 0x01, 0x02, 0xC1, 0x0B, 0},
      .data = {0xAB, 0xCD, 0, 0}};
  Parts back = edition3;
  back.section1.resize(15);
  const struct {
    const char* name;
    Parts from;
    std::uint8_t edition;
    Parts expected;
  } cases[] = {{"3 to 4", edition3, 4, edition4}, {"4 to 3", edition4, 3, back}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets octets = c.from.build();
    BufrMessage m = parse_message(octets, Editions::TwoToFour).value();
    ASSERT_TRUE(set_header_key(m, "edition", c.edition).ok());
    auto written =
        write_message(m, extras_of(parse_message(octets, Editions::TwoToFour).value(), octets),
                      section4_data(m, octets).first(2));
    ASSERT_TRUE(written.ok()) << display(written.error());
    EXPECT_EQ(written.value(), c.expected.build());
  }
  // A centre that edition 3's octet cannot hold stops the move, naming the field.
  BufrMessage m = parse_message(edition4.build()).value();
  m.originating_centre = 300;
  EXPECT_EQ(set_header_key(m, "edition", 3).error().text,
            "bufrHeaderCentre 300 is outside 0 to 255 (edition 3)");
  EXPECT_EQ(m.edition, 4);
}

// Keys set together move the edition first, whatever their order, and either all apply or none.
TEST(SetHeaderKeys, MovesTheEditionFirstAndAppliesAllOrNothing) {
  BufrMessage m = parse_message(Parts{}.build()).value();
  m.originating_centre = 300;
  const HeaderKeyValue together[] = {{"bufrHeaderCentre", 98}, {"edition", 3}};
  ASSERT_TRUE(set_header_keys(m, together).ok());
  EXPECT_EQ(m.edition, 3);
  EXPECT_EQ(m.originating_centre, 98);

  const BufrMessage before = parse_message(Parts{}.build()).value();
  m = before;
  const HeaderKeyValue failing[] = {{"dataCategory", 7}, {"edition", 3}, {"typicalYear", 1999}};
  EXPECT_EQ(set_header_keys(m, failing).error().text,
            "typicalYear 1999 is outside 2000 to 2255 (edition 3)");
  EXPECT_EQ(m.data_category, before.data_category);
  EXPECT_EQ(m.edition, 4);
  // A field no key sets is checked against the new edition too.
  m.originating_centre = 300;
  const HeaderKeyValue edition3[] = {{"edition", 3}};
  EXPECT_EQ(set_header_keys(m, edition3).error().text,
            "bufrHeaderCentre 300 is outside 0 to 255 (edition 3)");
}

}  // namespace
}  // namespace quorvel

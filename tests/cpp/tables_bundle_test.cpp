/*
 * Tests loading of a binary table bundle through from_bundle, using a local writer that builds
 * bundles byte by byte. BundleWriter keeps five separate byte areas (text, elements, sequences,
 * members, entries) with their record counts, appends to them in call order, and bytes() joins
 * them behind a header. One test checks which listed set each element, sequence and code table is
 * taken from. The other feeds damaged bundles and an unknown set number, and expects the exact
 * parse error text.
 */
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/bufr_error.hpp"
#include "tables/bundle.hpp"

namespace quorvel {
namespace {

// Writes bundles in the layout of scripts/make_tables.py, records given in code order.
class BundleWriter {
 public:
  // Place of a string in the shared text area as offset and length; {0, 0} is the empty text.
  struct Text {
    std::uint32_t offset;
    std::uint32_t length;
  };

  // Appends value and returns where it landed; equal strings are never shared, each call appends
  // again. On an empty area text("CODE TABLE") gives {0, 10}, and the next text starts at offset
  // 10.
  Text text(const std::string& value) {
    const Text placed{static_cast<std::uint32_t>(strings_.size()),
                      static_cast<std::uint32_t>(value.size())};
    strings_ += value;
    return placed;
  }
  // One element record: 64-bit set mask, code, four text slots, two signed fields, width and a
  // zero word. The first two text slots are always written empty, the third holds name and the
  // fourth holds unit.
  void element(std::uint64_t mask, std::uint32_t code, const std::string& name, std::uint32_t width,
               Text unit = {0, 0}) {
    put(elements_, mask);
    put(elements_, code);
    // text(name) runs while this list is built, so the name is appended to the text area here,
    // after any text made earlier.
    for (const Text t : {Text{0, 0}, Text{0, 0}, text(name), unit}) {
      put(elements_, t.offset);
      put(elements_, t.length);
    }
    // Both signed fields and the trailing word are always zero in these bundles.
    put(elements_, std::int32_t{0});
    put(elements_, std::int64_t{0});
    put(elements_, width);
    put(elements_, std::uint32_t{0});
    ++element_count_;
  }
  // One sequence record: mask, code, index of its first member in the shared members area, member
  // count and a zero word; the members themselves go to the members area.
  void sequence(std::uint64_t mask, std::uint32_t code, const std::vector<std::uint32_t>& members,
                std::uint32_t first_override = UINT32_MAX) {
    put(sequences_, mask);
    put(sequences_, code);
    // By default the first index is the running member count, so each sequence's members follow
    // the previous one's. first_override lets the damage test point past the area, e.g. 5 when
    // only one member exists.
    put(sequences_, first_override == UINT32_MAX ? member_count_ : first_override);
    put(sequences_, static_cast<std::uint32_t>(members.size()));
    put(sequences_, std::uint32_t{0});
    for (const std::uint32_t member : members) put(members_, member);
    member_count_ += static_cast<std::uint32_t>(members.size());
    ++sequence_count_;
  }
  void entry(std::uint64_t mask, std::uint32_t code, std::uint64_t figure, Text meaning) {
    put(entries_, mask);
    put(entries_, figure);
    put(entries_, code);
    put(entries_, meaning.offset);
    put(entries_, meaning.length);
    put(entries_, std::uint32_t{0});
    ++entry_count_;
  }

  // Header is "QVTB", the format number, a length-prefixed index text and zero padding to a
  // multiple of 8, then six 32-bit counts and the five areas.
  std::vector<std::uint8_t> bytes(std::uint32_t sets) const {
    std::string out = "QVTB";
    put(out, kBundleFormat);
    const std::string index = "{}";
    put(out, static_cast<std::uint32_t>(index.size()));
    out += index;
    // Pads with (8 - n % 8) % 8 zero bytes: n = 13 adds 3, n = 16 adds 0.
    out.resize(out.size() + (8 - out.size() % 8) % 8, '\0');
    // sets is taken from the caller rather than counted, so a test can declare 65 sets with no
    // records at all.
    for (const std::uint32_t count :
         {sets, static_cast<std::uint32_t>(strings_.size()), element_count_, sequence_count_,
          member_count_, entry_count_}) {
      put(out, count);
    }
    // Areas follow in this fixed order with no gaps; a bundle one byte short no longer matches its
    // counts.
    out += strings_ + elements_ + sequences_ + members_ + entries_;
    return {out.begin(), out.end()};
  }

 private:
  // Copies the raw bytes of value in host byte order, with no conversion.
  template <typename T>
  static void put(std::string& out, T value) {
    char octets[sizeof(T)];
    std::memcpy(octets, &value, sizeof(T));
    out.append(octets, sizeof(T));
  }

  std::string strings_, elements_, sequences_, members_, entries_;
  std::uint32_t element_count_ = 0, sequence_count_ = 0, member_count_ = 0, entry_count_ = 0;
};

// Set 0 and set 1 share 001001, differ on 001002 and its code table; 001003 is in set 1 only.
std::vector<std::uint8_t> two_versions() {
  // Mask bit 0 stands for set 0 and bit 1 for set 1, as the expected outcomes below show.
  BundleWriter writer;
  const auto code_table = writer.text("CODE TABLE");
  writer.element(0b11, 1001, "BLOCK", 7);
  // Both 1002 records carry "CODE TABLE" in their unit slot, and the test expects
  // code_or_flag_table set whichever wins.
  writer.element(0b01, 1002, "OLD", 10, code_table);
  writer.element(0b10, 1002, "NEW", 12, code_table);
  writer.element(0b10, 1003, "ADDED", 3);
  writer.sequence(0b01, 301001, {1001});
  writer.sequence(0b10, 301001, {1001, 1002});
  // Made before the entries, so it sits ahead of "old one" and "new two" in the text area.
  const auto first = writer.text("first");
  // Figure 0 is in both sets, so its meaning is "first" under every set list.
  writer.entry(0b11, 1002, 0, first);
  writer.entry(0b01, 1002, 1, writer.text("old one"));
  writer.entry(0b10, 1002, 2, writer.text("new two"));
  return writer.bytes(2);
}

TEST(Bundle, EachCodeComesFromTheFirstListedSetHoldingIt) {
  const auto data = two_versions();
  const struct {
    const char* name;
    std::vector<std::uint32_t> sets;
    const char* name_1002;
    std::uint16_t width_1002;
    bool has_1003;
    std::size_t members;
    const char* meaning_1;
    const char* meaning_2;
  } cases[] = {
      {"old alone", {0}, "OLD", 10, false, 1, "old one", nullptr},
      {"new alone", {1}, "NEW", 12, true, 2, nullptr, "new two"},
      {"old filled from new", {0, 1}, "OLD", 10, true, 1, "old one", nullptr},
      {"new before old", {1, 0}, "NEW", 12, true, 2, nullptr, "new two"},
  };
  // Each case loads the same bundle with a different set list; order matters, as "new before old"
  // shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = from_bundle(data, c.sets);
    ASSERT_TRUE(loaded.ok()) << display(loaded.error());
    const TableSet& tables = loaded.value();
    EXPECT_EQ(find_element(tables, 1001)->name, "BLOCK");
    EXPECT_EQ(find_element(tables, 1002)->name, c.name_1002);
    EXPECT_EQ(find_element(tables, 1002)->width, c.width_1002);
    EXPECT_TRUE(find_element(tables, 1002)->code_or_flag_table);
    // With {0, 1}, 1002 comes from set 0 but 1003 still comes from set 1, which alone holds it.
    EXPECT_EQ(find_element(tables, 1003) != nullptr, c.has_1003);
    EXPECT_EQ(find_sequence(tables, 301001)->members.size(), c.members);
    // Code tables are taken whole from one set, never merged entry by entry.
    EXPECT_EQ(code_meaning(tables, 1002, 0), "first");
    // Under {0, 1} figure 2 stays absent: the code table is taken from set 0 and set 1's entries
    // are not added to it.
    EXPECT_EQ(code_meaning(tables, 1002, 1),
              c.meaning_1 ? std::optional<std::string_view>(c.meaning_1) : std::nullopt);
    EXPECT_EQ(code_meaning(tables, 1002, 2),
              c.meaning_2 ? std::optional<std::string_view>(c.meaning_2) : std::nullopt);
    EXPECT_NE(find_element_entry(tables, 1002).meanings, nullptr);
  }
  // An empty set list still succeeds and loads nothing.
  auto none = from_bundle(data, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->elements.empty() && none->sequences.empty() && none->code_tables.empty());
}

TEST(Bundle, DamageFailsWithAParseErrorInsteadOfReadingPastTheData) {
  BundleWriter far_text;
  // The name "A" fills the text area at {0, 1}, so a unit at offset 2 reaching 100 bytes lies
  // outside it.
  far_text.element(1, 1001, "A", 7, {2, 100});
  BundleWriter far_members;
  // First member index 5 while the members area holds one member.
  far_members.sequence(1, 301001, {1001}, 5);
  BundleWriter wide;
  // Width 70000 is refused as too wide.
  wide.element(1, 1001, "A", 70000);
  BundleWriter far_meaning;
  // This bundle writes no text, so a meaning of 9 bytes at offset 0 lies outside the empty text
  // area.
  far_meaning.entry(1, 1002, 0, {0, 9});
  const std::vector<std::uint8_t> good = two_versions();
  // Dropping the last byte leaves the length out of step with the counts.
  std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> bad_magic = good;
  bad_magic[0] = 'X';
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    std::vector<std::uint32_t> sets;
    const char* text;
  } cases[] = {
      {"element text", far_text.bytes(1), {0}, "an element's text lies outside the text area"},
      {"members", far_members.bytes(1), {0}, "a sequence's members lie outside"},
      {"width", wide.bytes(1), {0}, "an element is too wide"},
      {"meaning", far_meaning.bytes(1), {0}, "a code meaning lies outside the text area"},
      {"cut", cut, {0}, "its length does not match its counts"},
      {"magic", bad_magic, {0}, "no QVTB header"},
      {"too many sets", BundleWriter().bytes(65), {0}, "more sets than a mask holds"},
  };
  // Every failure shares one prefix; only the tail names the damage.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tables = from_bundle(c.data, c.sets);
    ASSERT_FALSE(tables.ok());
    EXPECT_EQ(display(tables.error()),
              std::string("csv/table parse error: bundled tables are damaged: ") + c.text);
  }
  // The bundle holds sets 0 and 1, so asking for set 2 fails.
  auto unknown = from_bundle(good, std::vector<std::uint32_t>{2});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(display(unknown.error()), "csv/table parse error: bundled tables have no set 2");
}

}  // namespace
}  // namespace quorvel

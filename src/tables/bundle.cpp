// Reading the bundled tables. The file is ours, written by scripts/make_tables.py, but it is
// read like any input: every count, offset and length is checked before use.
#include "tables/bundle.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quorvel {

namespace {

// Size of one element record: the set mask at 0, the code at 8, four offset and length pairs into
// the text area at 12, 20, 28 and 36, the scale at 44, the reference at 48 and the width at 56.
constexpr std::size_t kElementOctets = 64;
// Size of one sequence record: the set mask at 0, the code at 8, the index of its first member at
// 12 and the member count at 16.
constexpr std::size_t kSequenceOctets = 24;
// Size of one code table entry: the set mask at 0, the entry's value at 8, the table code at 16,
// and the meaning's offset at 20 and length at 24.
constexpr std::size_t kEntryOctets = 32;
// Above every real rank, so the std::min in for_chosen gives way to any set that holds the code.
constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// Reads through memcpy, so records need no alignment; the byte order is the native one, which the
// static_assert below fixes as little-endian.
template <typename T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Little-endian fields, as the generator packs them (struct "<"); every platform we build
// wheels for is little-endian.
static_assert(std::endian::native == std::endian::little);

BufrError damaged(const char* what) {
  return BufrError::parse(std::string("bundled tables are damaged: ") + what);
}

// Views into the bundle, one per area; their sizes come from the counts block, and the areas are
// laid end to end in this order.
struct Layout {
  std::uint32_t set_count = 0;
  std::string_view strings;
  std::span<const std::uint8_t> elements;
  std::span<const std::uint8_t> sequences;
  std::span<const std::uint8_t> members;
  std::span<const std::uint8_t> entries;
};

// The header is the magic "QVTB", the format number at 4, and at 8 the length of a block that
// starts at 12 and is skipped. The counts block then starts at the next multiple of 8: a length of
// 5 gives 17, padded by 7 to 24.
Result<Layout> read_layout(std::span<const std::uint8_t> data) {
  if (data.size() < 12 || std::memcmp(data.data(), "QVTB", 4) != 0) {
    return damaged("no QVTB header");
  }
  if (load<std::uint32_t>(data.data() + 4) != kBundleFormat) return damaged("unknown format");
  std::uint64_t at = 12 + std::uint64_t{load<std::uint32_t>(data.data() + 8)};
  at += (8 - at % 8) % 8;
  // The 24-octet counts block must be in range before any of it is read.
  if (at + 24 > data.size()) return damaged("cut short in its header");
  const std::uint8_t* counts = data.data() + at;
  Layout layout;
  layout.set_count = load<std::uint32_t>(counts);
  // Counts are widened to 64 bits before they are multiplied, so even 2^32 - 1 elements at 64
  // octets cannot wrap.
  const std::uint64_t sizes[5] = {
      load<std::uint32_t>(counts + 4),
      std::uint64_t{load<std::uint32_t>(counts + 8)} * kElementOctets,
      std::uint64_t{load<std::uint32_t>(counts + 12)} * kSequenceOctets,
      std::uint64_t{load<std::uint32_t>(counts + 16)} * 4,
      std::uint64_t{load<std::uint32_t>(counts + 20)} * kEntryOctets,
  };
  at += 24;
  std::uint64_t total = at;
  for (const std::uint64_t size : sizes) total += size;
  // An exact match proves that every subspan below lies inside `data` and that each area is a
  // whole number of records.
  if (total != data.size()) return damaged("its length does not match its counts");
  // A larger count could not be held in a 64-bit mask, and the check keeps every later shift by a
  // set number below 64.
  if (layout.set_count > kMaxBundleSets) return damaged("more sets than a mask holds");
  std::span<const std::uint8_t> parts[5];
  for (int i = 0; i < 5; ++i) {
    parts[i] = data.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(sizes[i]));
    at += sizes[i];
  }
  layout.strings =
      std::string_view(reinterpret_cast<const char*>(parts[0].data()), parts[0].size());
  layout.elements = parts[1];
  layout.sequences = parts[2];
  layout.members = parts[3];
  layout.entries = parts[4];
  return layout;
}

// The position in `bits` (one bit per listed set, in order of precedence) of the first set
// that `mask` holds; kNoRank when it holds none of them.
std::uint32_t rank_of(std::uint64_t mask, std::span<const std::uint64_t> bits) {
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if ((mask & bits[i]) != 0) return static_cast<std::uint32_t>(i);
  }
  return kNoRank;
}

bool text_at(std::string_view strings, const std::uint8_t* at, std::string& out) {
  const std::uint32_t offset = load<std::uint32_t>(at);
  const std::uint32_t length = load<std::uint32_t>(at + 4);
  // Compares against the space left, so offset + length is never computed and cannot wrap.
  if (offset > strings.size() || length > strings.size() - offset) return false;
  out.assign(strings.substr(offset, length));
  return true;
}

Result<void> read_element(TableSet& tables, std::string_view strings, const std::uint8_t* at) {
  ElementDefinition element;
  element.code = load<std::uint32_t>(at + 8);
  if (!text_at(strings, at + 12, element.abbreviation) ||
      !text_at(strings, at + 20, element.element_type) ||
      !text_at(strings, at + 28, element.name) || !text_at(strings, at + 36, element.unit)) {
    return damaged("an element's text lies outside the text area");
  }
  element.scale = load<std::int32_t>(at + 44);
  element.reference = load<std::int64_t>(at + 48);
  const std::uint32_t width = load<std::uint32_t>(at + 56);
  // A width above 65535 is rejected instead of being cut to 16 bits.
  if (width > std::numeric_limits<std::uint16_t>::max()) return damaged("an element is too wide");
  element.width = static_cast<std::uint16_t>(width);
  insert_element(tables, std::move(element));
  return {};
}

Result<void> read_sequence(TableSet& tables, std::span<const std::uint8_t> members,
                           const std::uint8_t* at) {
  const std::uint64_t first = load<std::uint32_t>(at + 12);
  const std::uint64_t count = load<std::uint32_t>(at + 16);
  // first and count are 32-bit values held in 64 bits, so the sum times 4 cannot overflow.
  if ((first + count) * 4 > members.size()) return damaged("a sequence's members lie outside");
  SequenceDefinition sequence{.code = load<std::uint32_t>(at + 8)};
  sequence.members.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < sequence.members.size(); ++i) {
    sequence.members[i] = load<std::uint32_t>(members.data() + (first + i) * 4);
  }
  insert_sequence(tables, std::move(sequence));
  return {};
}

// Calls `take(code, record, chosen)` for the records of each code (records are sorted by code,
// the code at `code_at`) that the first set of `bits` holding the code holds, `chosen` being
// their number; `take` returns Result<void>.
template <typename Take>
Result<void> for_chosen(std::span<const std::uint8_t> records, std::size_t octets,
                        std::size_t code_at, std::span<const std::uint64_t> bits, Take take) {
  const std::size_t count = records.size() / octets;
  std::size_t i = 0;
  // Each pass takes one run of adjacent records that share a code and finds the best rank that any
  // of them has.
  while (i < count) {
    const std::uint32_t code = load<std::uint32_t>(records.data() + i * octets + code_at);
    std::size_t end = i;
    std::uint32_t best = kNoRank;
    for (; end < count; ++end) {
      const std::uint8_t* at = records.data() + end * octets;
      if (load<std::uint32_t>(at + code_at) != code) break;
      best = std::min(best, rank_of(load<std::uint64_t>(at), bits));
    }
    // A code that no listed set holds is skipped. Otherwise only the records of the winning set
    // are passed on. With bits [B, A] and records in A and in B, the B record ranks 0 and the A
    // record ranks 1, so only B's records are taken.
    if (best != kNoRank) {
      const std::uint64_t bit = bits[best];
      std::size_t chosen = 0;
      // `chosen` counts the records that will be passed on, so that `take` can reserve room for
      // them.
      for (std::size_t j = i; j < end; ++j) {
        if ((load<std::uint64_t>(records.data() + j * octets) & bit) != 0) ++chosen;
      }
      for (std::size_t j = i; j < end; ++j) {
        const std::uint8_t* at = records.data() + j * octets;
        if ((load<std::uint64_t>(at) & bit) == 0) continue;
        auto done = take(code, at, chosen);
        // The first failure stops the walk and is returned as it is.
        if (!done) return done;
      }
    }
    i = end;
  }
  return {};
}

}  // namespace

Result<TableSet> from_bundle(std::span<const std::uint8_t> data,
                             std::span<const std::uint32_t> sets) {
  auto layout = read_layout(data);
  if (!layout) return std::move(layout).error();
  std::uint64_t bits_storage[kMaxBundleSets];
  // Checked before any write into the fixed-size bits_storage.
  if (sets.size() > kMaxBundleSets)
    return BufrError::parse("too many bundled table sets asked for");
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // Because set_count is at most 64, the shift below stays in range.
    if (sets[i] >= layout->set_count) {
      std::string text = "bundled tables have no set ";
      append_decimal(text, sets[i]);
      return BufrError::parse(std::move(text));
    }
    bits_storage[i] = std::uint64_t{1} << sets[i];
  }
  // With an empty `sets`, every rank is kNoRank and nothing is taken, which gives an empty table
  // set.
  const std::span<const std::uint64_t> bits(bits_storage, sets.size());

  TableSet tables;
  // A capacity hint only; larger tables still grow as needed.
  tables.elements.reserve(2048);
  auto elements = for_chosen(layout->elements, kElementOctets, 8, bits,
                             [&](std::uint32_t, const std::uint8_t* at, std::size_t) {
                               return read_element(tables, layout->strings, at);
                             });
  if (!elements) return std::move(elements).error();
  tables.sequences.reserve(1024);
  auto sequences = for_chosen(layout->sequences, kSequenceOctets, 8, bits,
                              [&](std::uint32_t, const std::uint8_t* at, std::size_t) {
                                return read_sequence(tables, layout->members, at);
                              });
  if (!sequences) return std::move(sequences).error();

  // Entries of one code table are adjacent; each table is inserted whole once its last entry
  // is read.
  tables.code_tables.reserve(1024);
  // Kept across the calls of the entries callback: the table being built, its code, and whether it
  // holds anything yet.
  CodeTable table;
  std::uint32_t table_code = 0;
  bool pending = false;
  auto entries = for_chosen(
      layout->entries, kEntryOctets, 16, bits,
      [&](std::uint32_t code, const std::uint8_t* at, std::size_t chosen) -> Result<void> {
        // A new code means that the previous table is complete. for_chosen passes one code's
        // entries one after another, so each code table is built in a single run.
        if (!pending || code != table_code) {
          if (pending) insert_code_table(tables, table_code, std::move(table));
          table = CodeTable();
          // `chosen` is exactly the number of entries this table will receive.
          table.reserve(chosen);
        }
        table_code = code;
        pending = true;
        const std::uint32_t offset = load<std::uint32_t>(at + 20);
        const std::uint32_t length = load<std::uint32_t>(at + 24);
        // Checked the same way as in text_at, with no sum that could wrap.
        if (offset > layout->strings.size() || length > layout->strings.size() - offset) {
          return damaged("a code meaning lies outside the text area");
        }
        // The entry's value at 8 is the key. When one table has the same value twice, the meaning
        // read last is kept.
        table.insert_or_assign(load<std::uint64_t>(at + 8), layout->strings.substr(offset, length));
        return {};
      });
  if (!entries) return std::move(entries).error();
  // The last table is never followed by a change of code, so it is inserted here.
  if (pending) insert_code_table(tables, table_code, std::move(table));
  return tables;
}

}  // namespace quorvel

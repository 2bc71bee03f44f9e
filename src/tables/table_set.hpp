// The in-memory BUFR tables: Table B elements, Table D sequences and code/flag tables.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// One Table B entry.
struct ElementDefinition {
  std::uint32_t code = 0;
  std::string abbreviation;
  std::string element_type;
  std::string name;
  std::string unit;
  std::int32_t scale = 0;
  std::int64_t reference = 0;
  std::uint16_t width = 0;
  // Whether `unit` names a code or flag table, worked out once when the entry is inserted
  // because the data walks ask for every element read under 201, 202 or 207.
  bool code_or_flag_table = false;
  // Whether the unit is "CCITT IA5" (character data), worked out once for the same reason.
  bool character = false;
};

// Code and flag table units as both table sources write them: "CODE TABLE", "Code table",
// "Common CODE TABLE C-1", "FLAG TABLE", "Flag table".
inline bool is_code_or_flag_unit(std::string_view unit) {
  const auto same_letter = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  };
  const auto contains = [&](std::string_view words) {
    return std::search(unit.begin(), unit.end(), words.begin(), words.end(), same_letter) !=
           unit.end();
  };
  return contains("code table") || contains("flag table");
}

// One Table D entry; members may be descriptors of any kind.
struct SequenceDefinition {
  std::uint32_t code = 0;
  std::vector<std::uint32_t> members;
};

// Code figure to meaning. Flag tables are held the same way, keyed by whole numbers.
using CodeTable = std::unordered_map<std::uint64_t, std::string>;

// What a data walk needs of one element code: its Table B entry and its code table, either
// of them nullptr when absent.
struct ElementEntry {
  const ElementDefinition* definition = nullptr;
  const CodeTable* code_table = nullptr;
  // The meanings of code_table by code figure, when its figures are all below
  // kDenseMeaningLimit (nullptr otherwise): an array index instead of a hash per value.
  const std::string* const* meanings = nullptr;
  std::uint32_t meaning_count = 0;
};

inline constexpr std::uint64_t kDenseMeaningLimit = 256;

// The meaning of code figure `raw` in the entry's code table; nullptr when there is none.
inline const std::string* find_meaning(const ElementEntry& entry, std::uint64_t raw) {
  if (entry.meanings != nullptr) return raw < entry.meaning_count ? entry.meanings[raw] : nullptr;
  if (entry.code_table == nullptr) return nullptr;
  const auto found = entry.code_table->find(raw);
  return found == entry.code_table->end() ? nullptr : &found->second;
}

// Entries of the codes F-XX-YYY of one F (kFirst = F × 100000) with X below 64 and Y below
// 256, every such code that two octets of section 3 can carry, one array index away: a message
// reads an element per value, and two hash lookups per value cost more than the rest of reading
// it. Pages of 256 codes are allocated for the X values in use; the entries point into the maps
// of the owning TableSet, whose nodes never move.
template <typename Entry, std::uint32_t kFirst>
class CodeIndex {
 public:
  static bool covers(std::uint32_t code) {
    return code >= kFirst && code - kFirst < 64000u && code % 1000u < 256u;
  }

  // Requires covers(code).
  Entry get(std::uint32_t code) const {
    const Page* page = pages_[(code - kFirst) / 1000u].get();
    return page == nullptr ? Entry{} : (*page)[code % 1000u];
  }
  Entry& slot(std::uint32_t code) {
    auto& page = pages_[(code - kFirst) / 1000u];
    if (!page) page = std::make_unique<Page>();
    return (*page)[code % 1000u];
  }

 private:
  using Page = std::array<Entry, 256>;
  std::array<std::unique_ptr<Page>, 64> pages_;
};

using ElementIndex = CodeIndex<ElementEntry, 0>;
// Sequences 3-XX-YYY, for the same reason: a walk looks one up per sequence it enters.
using SequenceIndex = CodeIndex<const SequenceDefinition*, 300000>;

// The programs of the descriptor lists decoded with one TableSet (tables/program.hpp).
struct ProgramCache;
std::shared_ptr<ProgramCache> new_program_cache();

// Each map holds one entry per FXY code; inserting under a present code replaces the entry
// whole (a code table too: tables are never merged). Read-only once its loader returns. Filled
// through the insert functions below only, which keep the index in step with the maps; a
// TableSet moves but is never copied, since its index points into its own maps.
struct TableSet {
  std::unordered_map<std::uint32_t, ElementDefinition> elements;
  std::unordered_map<std::uint32_t, SequenceDefinition> sequences;
  std::unordered_map<std::uint32_t, CodeTable> code_tables;
  ElementIndex element_index;
  SequenceIndex sequence_index;
  // The arrays behind ElementEntry::meanings, by code.
  std::unordered_map<std::uint32_t, std::vector<const std::string*>> dense_meanings;
  // Compiled against the entries above, so emptied by every insert below; null only in a set
  // that was moved from.
  std::shared_ptr<ProgramCache> programs = new_program_cache();
};

// Drops the compiled programs of `tables`, whose entries are about to change.
void forget_programs(TableSet& tables);

inline void insert_element(TableSet& tables, ElementDefinition element) {
  forget_programs(tables);
  const std::uint32_t code = element.code;
  element.code_or_flag_table = is_code_or_flag_unit(element.unit);
  element.character = element.unit == "CCITT IA5";
  const auto placed = tables.elements.insert_or_assign(code, std::move(element)).first;
  if (ElementIndex::covers(code)) tables.element_index.slot(code).definition = &placed->second;
}

inline void insert_sequence(TableSet& tables, SequenceDefinition sequence) {
  forget_programs(tables);
  const std::uint32_t code = sequence.code;
  const auto placed = tables.sequences.insert_or_assign(code, std::move(sequence)).first;
  if (SequenceIndex::covers(code)) tables.sequence_index.slot(code) = &placed->second;
}

inline void insert_code_table(TableSet& tables, std::uint32_t code, CodeTable table) {
  forget_programs(tables);
  const auto placed = tables.code_tables.insert_or_assign(code, std::move(table)).first;
  if (!ElementIndex::covers(code)) return;
  ElementEntry& entry = tables.element_index.slot(code);
  entry.code_table = &placed->second;
  entry.meanings = nullptr;
  entry.meaning_count = 0;
  tables.dense_meanings.erase(code);
  const CodeTable& inserted = placed->second;
  std::uint64_t largest = 0;
  for (const auto& [figure, meaning] : inserted) largest = figure > largest ? figure : largest;
  if (inserted.empty() || largest >= kDenseMeaningLimit) return;
  std::vector<const std::string*> meanings(static_cast<std::size_t>(largest) + 1, nullptr);
  for (const auto& [figure, meaning] : inserted)
    meanings[static_cast<std::size_t>(figure)] = &meaning;
  // The vector's buffer stays where it is when the vector moves into the map.
  const auto& dense =
      tables.dense_meanings.insert_or_assign(code, std::move(meanings)).first->second;
  entry.meanings = dense.data();
  entry.meaning_count = static_cast<std::uint32_t>(dense.size());
}

// Adds to `into` copies of the Table B entries, Table D entries and code tables of `from`
// whose codes `into` lacks, each kind by its own codes.
void add_absent(TableSet& into, const TableSet& from);

// Views into the set, valid while it lives; nullptr when absent.
inline const ElementDefinition* find_element(const TableSet& tables, std::uint32_t code) {
  if (ElementIndex::covers(code)) return tables.element_index.get(code).definition;
  const auto it = tables.elements.find(code);
  return it == tables.elements.end() ? nullptr : &it->second;
}

// The element entry of `code`, through the index when it covers the code.
inline ElementEntry find_element_entry(const TableSet& tables, std::uint32_t code) {
  if (ElementIndex::covers(code)) [[likely]]
    return tables.element_index.get(code);
  ElementEntry entry;
  if (const auto it = tables.elements.find(code); it != tables.elements.end())
    entry.definition = &it->second;
  if (const auto it = tables.code_tables.find(code); it != tables.code_tables.end())
    entry.code_table = &it->second;
  return entry;
}

inline const SequenceDefinition* find_sequence(const TableSet& tables, std::uint32_t code) {
  if (SequenceIndex::covers(code)) return tables.sequence_index.get(code);
  const auto it = tables.sequences.find(code);
  return it == tables.sequences.end() ? nullptr : &it->second;
}

// The meaning of `raw` in the code table of `code`, as a view that allocates nothing.
inline std::optional<std::string_view> code_meaning(const TableSet& tables, std::uint32_t code,
                                                    std::uint64_t raw) {
  if (tables.code_tables.empty()) return std::nullopt;
  const auto table = tables.code_tables.find(code);
  if (table == tables.code_tables.end()) return std::nullopt;
  const auto entry = table->second.find(raw);
  if (entry == table->second.end()) return std::nullopt;
  return std::string_view(entry->second);
}

}  // namespace quorvel

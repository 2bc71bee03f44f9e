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

#include "tables/meanings.hpp"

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
  // Whether `unit` names a flag table, whose values combine the meanings of their bits.
  bool flag_table = false;
  // Whether the unit is "CCITT IA5" (character data), worked out once for the same reason.
  bool character = false;
};

namespace detail {
inline bool unit_contains(std::string_view unit, std::string_view words) {
  const auto same_letter = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  };
  return std::search(unit.begin(), unit.end(), words.begin(), words.end(), same_letter) !=
         unit.end();
}
}  // namespace detail

// Code and flag table units as both table sources write them: "CODE TABLE", "Code table",
// "Common CODE TABLE C-1", "FLAG TABLE", "Flag table".
inline bool is_code_or_flag_unit(std::string_view unit) {
  return detail::unit_contains(unit, "code table") || detail::unit_contains(unit, "flag table");
}

inline bool is_flag_unit(std::string_view unit) {
  return detail::unit_contains(unit, "flag table");
}

// One Table D entry; members may be descriptors of any kind.
struct SequenceDefinition {
  std::uint32_t code = 0;
  std::vector<std::uint32_t> members;
};

// The name of an entry of tables carried in a file: a short mnemonic (NCEP's, such as "T2MS";
// empty when the entry has none) and a description.
struct EntryTitle {
  std::string mnemonic;
  std::string description;
};

// One Table A entry: a data category number and its title.
struct TableAEntry {
  std::uint32_t number = 0;
  EntryTitle title;
};

// What a data walk needs of one element code: its Table B entry and the meanings of its code
// or flag table, either of them nullptr when absent.
struct ElementEntry {
  const ElementDefinition* definition = nullptr;
  const Meanings* meanings = nullptr;
};

// The meaning of value `raw` of the entry's element; nullptr when there is none.
inline const std::string* find_meaning(const ElementEntry& entry, std::uint64_t raw) {
  return entry.meanings == nullptr ? nullptr : entry.meanings->find(raw);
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
  // The meanings of every code with both a code table and, for flag tables, a Table B entry,
  // linked by link_meanings; ElementEntry::meanings points here.
  std::unordered_map<std::uint32_t, Meanings> meanings;
  std::unique_ptr<FlagTexts, void (*)(FlagTexts*)> flag_texts = new_flag_texts();
  // Table A entries, by number, and the titles of Table D entries, by code: only tables
  // carried in a file (data category 11) give them. Decoding never reads them.
  std::unordered_map<std::uint32_t, EntryTitle> table_a;
  std::unordered_map<std::uint32_t, EntryTitle> sequence_titles;
  // Compiled against the entries above, so emptied by every insert below; null only in a set
  // that was moved from.
  std::shared_ptr<ProgramCache> programs = new_program_cache();
};

// Drops the compiled programs of `tables`, whose entries are about to change.
void forget_programs(TableSet& tables);

// Rebuilds the meanings of `code` from its code table and its Table B entry, whichever of
// them was inserted last: whether a table is read by figure or by bit depends on both.
void link_meanings(TableSet& tables, std::uint32_t code);

inline void insert_element(TableSet& tables, ElementDefinition element) {
  forget_programs(tables);
  const std::uint32_t code = element.code;
  element.code_or_flag_table = is_code_or_flag_unit(element.unit);
  element.flag_table = is_flag_unit(element.unit);
  element.character = element.unit == "CCITT IA5";
  const auto placed = tables.elements.insert_or_assign(code, std::move(element)).first;
  if (ElementIndex::covers(code)) tables.element_index.slot(code).definition = &placed->second;
  if (tables.code_tables.contains(code)) link_meanings(tables, code);
}

inline void insert_sequence(TableSet& tables, SequenceDefinition sequence) {
  forget_programs(tables);
  const std::uint32_t code = sequence.code;
  const auto placed = tables.sequences.insert_or_assign(code, std::move(sequence)).first;
  if (SequenceIndex::covers(code)) tables.sequence_index.slot(code) = &placed->second;
}

inline void insert_code_table(TableSet& tables, std::uint32_t code, CodeTable table) {
  forget_programs(tables);
  tables.code_tables.insert_or_assign(code, std::move(table));
  link_meanings(tables, code);
}

// Adds to `into` copies of the Table A entries, Table B entries, Table D entries (with their
// titles) and code tables of `from` whose codes `into` lacks, each kind by its own codes.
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
  if (const auto it = tables.meanings.find(code); it != tables.meanings.end())
    entry.meanings = &it->second;
  return entry;
}

inline const SequenceDefinition* find_sequence(const TableSet& tables, std::uint32_t code) {
  if (SequenceIndex::covers(code)) return tables.sequence_index.get(code);
  const auto it = tables.sequences.find(code);
  return it == tables.sequences.end() ? nullptr : &it->second;
}

// The meaning of value `raw` of element `code`, as a view that allocates nothing.
inline std::optional<std::string_view> code_meaning(const TableSet& tables, std::uint32_t code,
                                                    std::uint64_t raw) {
  if (tables.meanings.empty()) return std::nullopt;
  const auto meanings = tables.meanings.find(code);
  if (meanings == tables.meanings.end()) return std::nullopt;
  const std::string* meaning = meanings->second.find(raw);
  if (meaning == nullptr) return std::nullopt;
  return std::string_view(*meaning);
}

}  // namespace quorvel

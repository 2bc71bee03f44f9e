// The in-memory BUFR tables: Table B elements, Table D sequences and code/flag tables.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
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
};

// Code and flag table units as both table sources write them: "CODE TABLE", "Code table",
// "Common CODE TABLE C-1", "FLAG TABLE", "Flag table".
inline bool is_code_or_flag_unit(std::string_view unit) {
  const auto same_letter = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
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

// Each map holds one entry per FXY code; inserting under a present code replaces the entry
// whole (a code table too: tables are never merged). Read-only once its loader returns.
struct TableSet {
  std::unordered_map<std::uint32_t, ElementDefinition> elements;
  std::unordered_map<std::uint32_t, SequenceDefinition> sequences;
  std::unordered_map<std::uint32_t, CodeTable> code_tables;
};

inline void insert_element(TableSet& tables, ElementDefinition element) {
  const std::uint32_t code = element.code;
  element.code_or_flag_table = is_code_or_flag_unit(element.unit);
  tables.elements.insert_or_assign(code, std::move(element));
}

inline void insert_sequence(TableSet& tables, SequenceDefinition sequence) {
  const std::uint32_t code = sequence.code;
  tables.sequences.insert_or_assign(code, std::move(sequence));
}

inline void insert_code_table(TableSet& tables, std::uint32_t code, CodeTable table) {
  tables.code_tables.insert_or_assign(code, std::move(table));
}

// Views into the set, valid while it lives; nullptr when absent.
inline const ElementDefinition* find_element(const TableSet& tables, std::uint32_t code) {
  const auto it = tables.elements.find(code);
  return it == tables.elements.end() ? nullptr : &it->second;
}

inline const SequenceDefinition* find_sequence(const TableSet& tables, std::uint32_t code) {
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

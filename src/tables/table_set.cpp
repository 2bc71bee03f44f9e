/*
 * Fills one TableSet from another without replacing anything it holds, and rebuilds the meanings
 * of a code. Both go through the insert functions, which keep the index in step and empty the
 * program cache.
 */
#include "tables/table_set.hpp"

#include "base/fxy.hpp"

namespace quorvel {

void add_absent(TableSet& into, const TableSet& from) {
  for (const auto& [code, element] : from.elements) {
    if (!into.elements.contains(code)) insert_element(into, element);
  }
  for (const auto& [code, sequence] : from.sequences) {
    if (into.sequences.contains(code)) continue;
    // A title is copied only with a sequence taken from `from`, so a kept sequence never gets
    // another table's title.
    insert_sequence(into, sequence);
    if (const auto title = from.sequence_titles.find(code); title != from.sequence_titles.end())
      into.sequence_titles.insert_or_assign(code, title->second);
  }
  // try_emplace keeps any Table A entry `into` already has.
  for (const auto& [number, title] : from.table_a) into.table_a.try_emplace(number, title);
  for (const auto& [code, table] : from.code_tables) {
    if (!into.code_tables.contains(code)) insert_code_table(into, code, table);
  }
}

void link_meanings(TableSet& tables, std::uint32_t code) {
  const Meanings* linked = nullptr;
  if (const auto table = tables.code_tables.find(code); table == tables.code_tables.end()) {
    // With no code table, `linked` stays nullptr, so the index slot below is cleared too.
    tables.meanings.erase(code);
  } else {
    const auto element = tables.elements.find(code);
    const bool known = element != tables.elements.end();
    // Without a Table B entry no value of the code is read, so its width matters not.
    const std::uint16_t width = known ? element->second.width : 64;
    const bool missing_allowed = can_be_missing(code, width);
    auto meanings =
        known && element->second.flag_table
            ? Meanings::flag_table(table->second, width, missing_allowed, *tables.flag_texts)
            : Meanings::code_table(table->second, width, missing_allowed);
    linked = &tables.meanings.insert_or_assign(code, std::move(meanings)).first->second;
  }
  // Codes the index does not cover are found through the meanings map alone, which
  // find_element_entry reads directly.
  if (ElementIndex::covers(code)) tables.element_index.slot(code).meanings = linked;
}

}  // namespace quorvel

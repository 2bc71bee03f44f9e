#include "tables/table_set.hpp"

namespace quorvel {

void add_absent(TableSet& into, const TableSet& from) {
  for (const auto& [code, element] : from.elements) {
    if (!into.elements.contains(code)) insert_element(into, element);
  }
  for (const auto& [code, sequence] : from.sequences) {
    if (!into.sequences.contains(code)) insert_sequence(into, sequence);
  }
  for (const auto& [code, table] : from.code_tables) {
    if (!into.code_tables.contains(code)) insert_code_table(into, code, table);
  }
}

}  // namespace quorvel

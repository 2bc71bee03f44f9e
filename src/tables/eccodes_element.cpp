// ecCodes element.table: '|'-separated records of code, abbreviation, type, name, unit,
// scale, reference and width (and, in most files, three CREX fields that a decode does not
// use), with '#' comment lines.
#include <string>

#include "tables/csv_reader.hpp"
#include "tables/loaders.hpp"

namespace quorvel {

Result<void> load_eccodes_element_table(TableSet& tables, const std::string& path) {
  // A record needs its first eight fields; the CREX ones may be left out record by record.
  auto reader = CsvReader::open(
      path, {.delimiter = '|', .has_header = false, .comment = '#', .required_fields = 8});
  if (!reader) return std::move(reader).error();
  // Current master tables hold about 1,500 elements; reserving once avoids rehashing.
  tables.elements.reserve(tables.elements.size() + 2048);
  while (true) {
    auto record = reader->next();
    if (!record) return std::move(record).error();
    const auto& fields = *record.value();
    if (fields.empty()) return {};
    if (fields.size() < 8) continue;
    auto element = parse_element_numbers(fields[0], fields[5], fields[6], fields[7]);
    if (!element) return std::move(element).error();
    element->abbreviation = fields[1];
    element->element_type = fields[2];
    element->name = fields[3];
    element->unit = fields[4];
    insert_element(tables, std::move(element).value());
  }
}

}  // namespace quorvel

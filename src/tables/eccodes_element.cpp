// ecCodes element.table: '|'-separated records of code, abbreviation, type, name, unit,
// scale, reference and width, with '#' comment lines.
#include <string>

#include "tables/csv_reader.hpp"
#include "tables/loaders.hpp"

namespace quorvel {

Result<void> load_eccodes_element_table(TableSet& tables, const std::string& path) {
  auto reader = CsvReader::open(path, {.delimiter = '|', .has_header = false, .comment = '#'});
  if (!reader) return std::move(reader).error();
  // Current master tables hold about 1,500 elements; reserving once avoids rehashing.
  tables.elements.reserve(tables.elements.size() + 2048);
  while (true) {
    auto record = reader->next();
    if (!record) return std::move(record).error();
    const auto& fields = *record.value();
    if (fields.empty()) return {};
    if (fields.size() < 8) continue;
    auto code = parse_code(fields[0]);
    if (!code) return std::move(code).error();
    auto scale = parse_i32(fields[5]);
    if (!scale) return std::move(scale).error();
    auto reference = parse_i64(fields[6]);
    if (!reference) return std::move(reference).error();
    auto width = parse_u16(fields[7]);
    if (!width) return std::move(width).error();
    insert_element(tables, ElementDefinition{
                               .code = code.value(),
                               .abbreviation = std::string(fields[1]),
                               .element_type = std::string(fields[2]),
                               .name = std::string(fields[3]),
                               .unit = std::string(fields[4]),
                               .scale = scale.value(),
                               .reference = reference.value(),
                               .width = width.value(),
                           });
  }
}

}  // namespace quorvel

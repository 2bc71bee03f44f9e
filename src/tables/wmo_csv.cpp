// WMO's BUFR edition 4 tables as published in CSV: BUFRCREX_TableB_en_{class}.csv holds one
// element per record, BUFR_TableD_en_{category}.csv one sequence member per record.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tables/csv_reader.hpp"
#include "tables/loaders.hpp"

namespace quorvel {

namespace {

constexpr CsvOptions kWmoCsv{.delimiter = ',', .has_header = true, .comment = std::nullopt};

// The WMO files carry no type column; the unit decides how a value is read.
std::string element_type_of(std::string_view unit) {
  if (unit == "CCITT IA5") return "string";
  if (unit == "Code table") return "code";
  if (unit == "Flag table") return "flags";
  return "long";
}

Result<void> read_table_b(TableSet& tables, const std::string& path) {
  auto reader = CsvReader::open(path, kWmoCsv);
  if (!reader) return std::move(reader).error();
  while (true) {
    auto record = reader->next();
    if (!record) return std::move(record).error();
    const auto& fields = *record.value();
    if (fields.empty()) return {};
    if (fields.size() < 8) continue;
    auto element = parse_element_numbers(fields[2], fields[5], fields[6], fields[7]);
    if (!element) return std::move(element).error();
    element->element_type = element_type_of(fields[4]);
    element->name = fields[3];
    element->unit = fields[4];
    insert_element(tables, std::move(element).value());
  }
}

// Members are grouped per file, so a sequence defined again by a later file is replaced
// whole, while records of one sequence need not be adjacent within a file.
Result<void> read_table_d(TableSet& tables, const std::string& path) {
  auto reader = CsvReader::open(path, kWmoCsv);
  if (!reader) return std::move(reader).error();
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> grouped;
  while (true) {
    auto record = reader->next();
    if (!record) return std::move(record).error();
    const auto& fields = *record.value();
    if (fields.empty()) break;
    if (fields.size() < 6) continue;
    auto code = parse_code(fields[2]);
    if (!code) return std::move(code).error();
    auto member = parse_code(fields[5]);
    if (!member) return std::move(member).error();
    grouped[code.value()].push_back(member.value());
  }
  for (auto& [code, members] : grouped) {
    insert_sequence(tables, SequenceDefinition{.code = code, .members = std::move(members)});
  }
  return {};
}

}  // namespace

Result<TableSet> from_bufr4_45(const std::string& dir) {
  TableSet tables;
  auto table_b = matching_files(dir, "BUFRCREX_TableB_en_", ".csv");
  if (!table_b) return std::move(table_b).error();
  tables.elements.reserve(2048);
  for (const auto& path : table_b.value()) {
    auto done = read_table_b(tables, path);
    if (!done) return std::move(done).error();
  }
  auto table_d = matching_files(dir, "BUFR_TableD_en_", ".csv");
  if (!table_d) return std::move(table_d).error();
  tables.sequences.reserve(1024);
  for (const auto& path : table_d.value()) {
    auto done = read_table_d(tables, path);
    if (!done) return std::move(done).error();
  }
  return tables;
}

}  // namespace quorvel

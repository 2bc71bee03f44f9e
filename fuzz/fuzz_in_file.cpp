// Tables carried in a file: a table message (data category 11, NCEP's layout of Table A, B and
// D entries) decoded with the master tables, its entries read and checked, then a data message
// decoded with them before the master tables. Input layout: the length L of the table
// message's section 4 data (2 octets), those L octets, then subsets (1 octet), flags (1 octet:
// bit 0x40 compressed), descriptor count n (1 octet), n descriptors (2 octets each, as in
// section 3) and the data message's section 4.
//
// Whatever the entries say (widths up to 65535, sequences that overhang, nest or refer to the
// master tables), reading them must fail cleanly or give a set whose data decode fails
// cleanly or hands back records the binding can convert blindly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/fxy.hpp"
#include "codec/read.hpp"
#include "codec/rules.hpp"
#include "tables/in_file.hpp"
#include "tables/loaders.hpp"

namespace {

const quorvel::TableSet& master() {
  static const quorvel::TableSet set = [] {
    auto loaded = quorvel::from_eccodes_dir(QUORVEL_DEFINITIONS "/bufr/tables/0/wmo/13");
    if (!loaded) std::abort();
    // Every input copies the master's entries under its own, and its 340 code tables would be
    // most of that copy. Those of classes 1, 8 and 33 (identifiers, significance flags, quality
    // flags) keep both kinds of meanings linked to an element an input may redefine; the rest
    // only give more meanings, which fuzz_decode checks against this same master.
    quorvel::TableSet set;
    for (const auto& [code, element] : loaded.value().elements) insert_element(set, element);
    for (const auto& [code, sequence] : loaded.value().sequences) insert_sequence(set, sequence);
    for (const auto& [code, table] : loaded.value().code_tables) {
      const std::uint32_t x = code / 1000 % 100;
      if (x == 1 || x == 8 || x == 33) insert_code_table(set, code, table);
    }
    return set;
  }();
  return set;
}

// NCEP's table message: Table A entries, Table B entries (300004), Table D entries (300003, a
// 205064 title, the 000030 members), each a delayed replication.
const std::vector<std::uint32_t> kTableDescriptors = {103000, 31001,  1,      2,      3,
                                                      101000, 31001,  300004, 105000, 31001,
                                                      300003, 205064, 101000, 31001,  30};

void check_values(const quorvel::DecodedValues& values) {
  for (const quorvel::DecodedValue& value : values.values) {
    if (value.name == nullptr) __builtin_trap();
    if (value.has_meaning() != (value.meaning != nullptr)) __builtin_trap();
    if (value.has_text() &&
        std::uint64_t{value.text_offset} + value.text_length > values.text_pool.size()) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t table_length = std::size_t{data[0]} << 8 | data[1];
  if (2 + table_length > size) return 0;
  quorvel::BufrMessage table_message;
  table_message.edition = 3;
  table_message.data_category = 11;
  table_message.number_of_subsets = 1;
  table_message.unexpanded_descriptors = kTableDescriptors;
  const std::vector<std::uint8_t> table_data(data + 2, data + 2 + table_length);
  auto decoded = quorvel::decode_uncompressed_values(table_message, master(), table_data);
  if (!decoded) return 0;
  check_values(decoded.value());
  std::vector<quorvel::InFileValue> values;
  for (const quorvel::DecodedValue& value : decoded.value().values) {
    values.push_back({value.descriptor, value.has_text() ? quorvel::text_of(decoded.value(), value)
                                                         : std::string_view()});
  }
  auto entries = quorvel::read_in_file_tables(values);
  if (!entries) return 0;
  quorvel::TableSet tables = quorvel::in_file_table_set(entries.value());
  if (!quorvel::check_in_file_sequences(tables, master())) return 0;
  quorvel::add_absent(tables, master());
  // The set lives for this input alone: a program compiled into its cache would stay behind in
  // the thread's memo of recent programs, and libFuzzer scans the whole heap for leaks after
  // every run that keeps memory, which halves the pace. Compiling uncached reads the same.
  tables.programs.reset();

  std::size_t at = 2 + table_length;
  if (at + 3 > size) return 0;
  quorvel::BufrMessage message;
  message.edition = 3;
  message.number_of_subsets = static_cast<std::uint16_t>(data[at] % 17);
  message.compressed_data = (data[at + 1] & 0x40) != 0;
  const std::size_t count = data[at + 2];
  at += 3;
  for (std::size_t i = 0; i < count && at + 1 < size; ++i, at += 2) {
    message.unexpanded_descriptors.push_back(quorvel::code_from_octets(data[at], data[at + 1]));
  }
  const std::vector<std::uint8_t> section4(data + at, data + size);
  auto read = quorvel::decode_uncompressed_values(message, tables, section4);
  if (!read) return 0;
  if (read.value().values.size() > quorvel::walk_budget(section4).max_values) __builtin_trap();
  check_values(read.value());
  return 0;
}

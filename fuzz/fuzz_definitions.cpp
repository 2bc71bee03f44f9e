// Choosing and loading the tables of a message from an ecCodes definitions tree written from
// the input: master version entries that are alias files (naming other entries, themselves,
// "..", paths) or table directories, and a local table directory. Every choice must end with a
// table set or an error, never loop, crash or read outside the tree's files.
//
// Input layout: master version (1 octet, taken modulo 8), local version (1 octet, modulo 3),
// then NUL-separated records: records 0 to 7 make the entries wmo/0 to wmo/7 (a record that
// begins with 'D' is a table directory whose element.table is the rest of the record, anything
// else an alias file holding the record), record 8 the local element.table and record 9 the
// local sequence.def.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "message/message.hpp"
#include "scratch_dir.hpp"
#include "tables/loaders.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMasterEntries = 8;

const fs::path& root() {
  static const fs::path dir(quorvel::fuzz::make_scratch_dir("fuzz-definitions"));
  return dir;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

constexpr std::string_view kSequences = "\"300001\" = [ 001001, 001002 ]\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> records;
  std::size_t at = 2;
  while (at <= input.size() && records.size() < kMasterEntries + 2) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    records.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  records.resize(kMasterEntries + 2);

  std::error_code ignored;
  const fs::path tables = root() / "bufr" / "tables" / "0";
  fs::remove_all(tables, ignored);
  const fs::path wmo = tables / "wmo";
  const fs::path local = tables / "local" / "1" / "98" / "0";
  fs::create_directories(wmo, ignored);
  fs::create_directories(local, ignored);
  for (std::size_t entry = 0; entry < kMasterEntries; ++entry) {
    const fs::path path = wmo / std::to_string(entry);
    const std::string_view record = records[entry];
    if (!record.empty() && record.front() == 'D') {
      fs::create_directory(path, ignored);
      write_file(path / "element.table", record.substr(1));
      write_file(path / "sequence.def", kSequences);
    } else if (!record.empty()) {
      write_file(path, record);
    }
  }
  if (!records[kMasterEntries].empty())
    write_file(local / "element.table", records[kMasterEntries]);
  if (!records[kMasterEntries + 1].empty()) {
    write_file(local / "sequence.def", records[kMasterEntries + 1]);
  }

  quorvel::BufrMessage message;
  message.edition = 4;
  message.master_tables_version_number = static_cast<std::uint8_t>(data[0] % kMasterEntries);
  message.local_tables_version_number = static_cast<std::uint8_t>(data[1] % 3);
  message.originating_centre = 98;
  (void)quorvel::from_eccodes_definitions(root().string(), message);
  (void)quorvel::resolve_eccodes_table_dir(
      (wmo / std::to_string(data[0] % kMasterEntries)).string());
  return 0;
}

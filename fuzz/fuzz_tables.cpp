// The table readers on arbitrary file content: the first octet picks the reader, the rest is
// the file. Every reader must return a table set or an error, never crash or run away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_dir.hpp"
#include "tables/loaders.hpp"

namespace {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    const std::string path = quorvel::fuzz::make_scratch_dir("fuzz-tables");
    ::mkdir((path + "/codetables").c_str(), 0700);
    return path;
  }();
  return dir;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& dir = scratch_dir();
  quorvel::TableSet tables;
  switch (data[0] % 4) {
    case 0: {
      const std::string path = dir + "/element.table";
      write_file(path, data + 1, size - 1);
      (void)quorvel::load_eccodes_element_table(tables, path);
      break;
    }
    case 1: {
      const std::string path = dir + "/sequence.def";
      write_file(path, data + 1, size - 1);
      (void)quorvel::load_eccodes_sequence_def(tables, path);
      break;
    }
    case 2: {
      write_file(dir + "/codetables/001003.table", data + 1, size - 1);
      (void)quorvel::load_eccodes_code_tables(tables, dir + "/codetables");
      break;
    }
    default: {
      // Both WMO files from one input: Table B up to the first NUL, Table D after it.
      const auto* end = data + size;
      const auto* split = data + 1;
      while (split < end && *split != 0) ++split;
      const std::string csv_dir = dir + "/wmo";
      ::mkdir(csv_dir.c_str(), 0700);
      write_file(csv_dir + "/BUFRCREX_TableB_en_00.csv", data + 1,
                 static_cast<std::size_t>(split - data - 1));
      const auto* rest = split < end ? split + 1 : end;
      write_file(csv_dir + "/BUFR_TableD_en_00.csv", rest, static_cast<std::size_t>(end - rest));
      (void)quorvel::from_bufr4_45(csv_dir);
      break;
    }
  }
  return 0;
}

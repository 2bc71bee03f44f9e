// The C++ core alone: values decoded per second without creating any Python object.
//
// Each message goes the way the Python entry points take it before they make objects: an
// uncompressed message through decode_uncompressed_values (the records the objects are made
// from), a compressed one through read_compressed_columns and then every value visited in its
// laid-out order (the objects of a compressed message are made straight from the columns,
// without records in between). Every visited value's fields go into a checksum, so no value's
// work can be left out.
// Usage: quorvel_core_bench DEFINITIONS_ROOT REPEAT FILE...
// Prints one JSON object: values, messages, failures, seconds (best run), median_seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <tuple>
#include <vector>

#include "base/files.hpp"
#include "codec/columns.hpp"
#include "codec/read.hpp"
#include "message/message.hpp"
#include "tables/loaders.hpp"

namespace {

struct Job {
  quorvel::BufrMessage message;
  quorvel::OctetView octets;
  const quorvel::TableSet* tables;
};

// Everything a visited value carries, folded into one number.
std::uint64_t fold(const quorvel::DecodedValue& value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value.raw_value, sizeof bits);
  return bits ^ value.raw ^ value.descriptor ^ value.flags ^
         reinterpret_cast<std::uintptr_t>(value.name) ^
         reinterpret_cast<std::uintptr_t>(value.meaning) ^ value.text_offset ^ value.text_length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DEFINITIONS_ROOT REPEAT FILE...\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int repeat = std::max(1, std::atoi(argv[2]));

  std::vector<std::vector<std::uint8_t>> files;
  for (int i = 3; i < argc; ++i) {
    auto content = quorvel::read_file_octets(argv[i]);
    if (!content) {
      std::fprintf(stderr, "%s: %s\n", argv[i], quorvel::display(content.error()).c_str());
      return 1;
    }
    files.push_back(std::move(content).value());
  }

  using Key = std::tuple<int, int, int, int, int>;
  std::map<Key, quorvel::TableSet> table_sets;
  std::vector<Job> jobs;
  std::uint64_t failures = 0;
  for (const auto& file : files) {
    auto views = quorvel::split_messages(file);
    if (!views) continue;
    for (const auto view : views.value()) {
      auto message = quorvel::parse_message(view);
      if (!message) {
        ++failures;
        continue;
      }
      const auto& m = message.value();
      const Key key{m.master_table_number, m.master_tables_version_number, m.originating_centre,
                    m.originating_subcentre, m.local_tables_version_number};
      auto found = table_sets.find(key);
      if (found == table_sets.end()) {
        auto loaded = quorvel::from_eccodes_definitions(root, m);
        if (!loaded) {
          ++failures;
          continue;
        }
        found = table_sets.emplace(key, std::move(loaded).value()).first;
      }
      jobs.push_back({std::move(message).value(), view, &found->second});
    }
  }

  std::vector<double> times;
  std::uint64_t values = 0;
  std::uint64_t decode_failures = 0;
  std::uint64_t checksum = 0;
  for (int run = 0; run <= repeat; ++run) {  // run 0 is the warm-up
    values = 0;
    decode_failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Job& job : jobs) {
      const quorvel::OctetView section4 = quorvel::section4_data(job.message, job.octets);
      if (job.message.compressed_data) {
        quorvel::DecodedValues output;
        quorvel::ColumnStore columns;
        auto read =
            quorvel::read_compressed_columns(job.message, *job.tables, section4, columns, output);
        if (!read) {
          ++decode_failures;
          continue;
        }
        for (const quorvel::DecodedValue& value : output.values) checksum += fold(value);
        values += output.values.size();
        quorvel::for_each_laid_out_value(columns,
                                         [&](std::size_t, const quorvel::DecodedValue& value) {
                                           checksum += fold(value);
                                           ++values;
                                         });
        continue;
      }
      auto decoded = quorvel::decode_uncompressed_values(job.message, *job.tables, section4);
      if (decoded) {
        values += decoded.value().values.size();
      } else {
        ++decode_failures;
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (run > 0) times.push_back(elapsed.count());
  }
  std::sort(times.begin(), times.end());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"values\": %llu, \"messages\": %zu, \"failures\": %llu, \"seconds\": %.6f, "
      "\"median_seconds\": %.6f, \"peak_rss_mb\": %.1f, \"checksum\": %llu}\n",
      static_cast<unsigned long long>(values), jobs.size(),
      static_cast<unsigned long long>(failures + decode_failures), times.front(),
      times[times.size() / 2], static_cast<double>(usage.ru_maxrss) / 1024.0,
      static_cast<unsigned long long>(checksum));
  return 0;
}

// The C++ core alone: values decoded per second without creating any Python object.
// Usage: quorvel_core_bench DEFINITIONS_ROOT REPEAT FILE...
// Prints one JSON object: values, messages, failures, seconds (best run), median_seconds.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "data/walk.hpp"
#include "error/files.hpp"
#include "message/message.hpp"
#include "tables/loaders.hpp"

namespace {

struct Job {
  quorvel::BufrMessage message;
  quorvel::OctetView octets;
  const quorvel::TableSet* tables;
};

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
  for (int run = 0; run <= repeat; ++run) {  // run 0 is the warm-up
    values = 0;
    decode_failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Job& job : jobs) {
      auto decoded = quorvel::decode_uncompressed_values(
          job.message, *job.tables, quorvel::section4_data(job.message, job.octets));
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
      "\"median_seconds\": %.6f, \"peak_rss_mb\": %.1f}\n",
      static_cast<unsigned long long>(values), jobs.size(),
      static_cast<unsigned long long>(failures + decode_failures), times.front(),
      times[times.size() / 2], static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

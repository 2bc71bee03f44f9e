// Expansion of arbitrary descriptor lists through a small Table D that nests, repeats and
// refers to itself: it must end with a list or an error, within bounded time and memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tables/expand.hpp"

namespace {

const quorvel::TableSet& tables() {
  static const quorvel::TableSet set = [] {
    quorvel::TableSet t;
    quorvel::insert_sequence(t, {301001, {1001, 1002}});
    quorvel::insert_sequence(t, {301002, {301001, 102010, 301001, 12101}});
    quorvel::insert_sequence(t, {301003, {301003}});  // refers to itself
    quorvel::insert_sequence(t, {301004, {103255, 301002, 1001, 2001}});
    quorvel::insert_sequence(t, {301005, {101000, 31001, 301004}});
    quorvel::insert_sequence(t, {301006, {204008, 301005, 204000}});
    quorvel::insert_sequence(t, {301007, {}});
    return t;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint32_t> codes;
  for (std::size_t i = 0; i + 2 < size && codes.size() < 64; i += 3) {
    // Mostly codes that exist in the table above, sometimes anything at all.
    const std::uint32_t raw = static_cast<std::uint32_t>(data[i]) << 16 |
                              static_cast<std::uint32_t>(data[i + 1]) << 8 | data[i + 2];
    codes.push_back(data[i] < 0xC0 ? raw % 400000 : raw * 97u);
  }
  std::vector<std::uint32_t> output;
  quorvel::ExpansionState state;
  (void)quorvel::expand_into(tables(), codes, output, state, 0);
  return 0;
}

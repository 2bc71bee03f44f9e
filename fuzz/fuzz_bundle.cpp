// The bundled tables' reader over arbitrary octets: the first octet chooses the sets, the rest
// is the file. It must end with a table set or an error, never read outside the data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tables/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint32_t> sets;
  for (std::uint32_t bit = 0; bit < 8; ++bit) {
    if ((data[0] >> bit & 1u) != 0) sets.push_back(bit);
  }
  (void)quorvel::from_bundle(std::span<const std::uint8_t>(data + 1, size - 1), sets);
  return 0;
}

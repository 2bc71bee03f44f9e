// Decoding arbitrary section 3 descriptors and section 4 data, uncompressed and compressed,
// against a real master table set. Input layout: subsets (1 octet), flags (1 octet: bit 0x40
// compressed), descriptor count n (1 octet), n descriptors (2 octets each, as in section 3),
// then the section 4 data. fuzz_decode.dict lists the operator, bitmap and replication
// descriptors, so mutations reach 222000/236000/237000 bitmaps, 204YYY fields, factors, 203YYY
// new reference values, 205YYY texts, 206YYY local widths and 221YYY data not present.
//
// A decode that succeeds must hand back records the binding can convert blindly: within the
// value cap, every name set, every text inside the pool, a meaning exactly when flagged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/walk.hpp"
#include "descriptor/fxy.hpp"
#include "tables/loaders.hpp"

namespace {

const quorvel::TableSet& tables() {
  static const quorvel::TableSet set = [] {
    auto loaded = quorvel::from_eccodes_dir(QUORVEL_DEFINITIONS "/bufr/tables/0/wmo/39");
    if (!loaded) std::abort();
    return std::move(loaded).value();
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  quorvel::BufrMessage message;
  message.edition = 4;
  message.number_of_subsets = static_cast<std::uint16_t>(data[0] % 17);
  message.compressed_data = (data[1] & 0x40) != 0;
  const std::size_t count = data[2];
  std::size_t at = 3;
  for (std::size_t i = 0; i < count && at + 1 < size; ++i, at += 2) {
    message.unexpanded_descriptors.push_back(quorvel::code_from_octets(data[at], data[at + 1]));
  }
  // A copy of exactly the data octets, so AddressSanitizer sees any read past the end.
  const std::vector<std::uint8_t> section4(data + at, data + size);
  auto decoded = quorvel::decode_uncompressed_values(message, tables(), section4);
  if (!decoded) return 0;
  const quorvel::DecodedValues& values = decoded.value();
  if (values.values.size() > quorvel::walk_budget(section4).max_values) __builtin_trap();
  if (message.number_of_subsets == 0 && !values.values.empty()) __builtin_trap();
  for (const quorvel::DecodedValue& value : values.values) {
    if (value.name == nullptr) __builtin_trap();
    if (value.has_meaning() != (value.meaning != nullptr)) __builtin_trap();
    if (value.has_text() &&
        std::uint64_t{value.text_offset} + value.text_length > values.text_pool.size()) {
      __builtin_trap();
    }
  }
  return 0;
}

// The input layout of the fuzzers that decode a message built around arbitrary section 3
// descriptors and section 4 data (fuzz_decode and fuzz_roundtrip, which share seeds and a
// dictionary): subsets (1 octet, modulo 17), flags (1 octet: bit 0x40 compressed, the others
// the fuzzer's own), descriptor count n (1 octet), n descriptors (2 octets each, as in section
// 3), then the section 4 data. Decoded against a real master table set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/fxy.hpp"
#include "message/message.hpp"
#include "tables/loaders.hpp"

namespace fuzz {

struct MessageInput {
  quorvel::BufrMessage message;
  std::uint8_t flags = 0;
  // A copy of exactly the data octets, so AddressSanitizer sees any read past the end.
  std::vector<std::uint8_t> section4;
};

inline std::optional<MessageInput> message_input(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return std::nullopt;
  MessageInput input;
  input.message.edition = 4;
  input.message.number_of_subsets = static_cast<std::uint16_t>(data[0] % 17);
  input.message.compressed_data = (data[1] & 0x40) != 0;
  input.flags = data[1];
  const std::size_t count = data[2];
  std::size_t at = 3;
  for (std::size_t i = 0; i < count && at + 1 < size; ++i, at += 2) {
    input.message.unexpanded_descriptors.push_back(
        quorvel::code_from_octets(data[at], data[at + 1]));
  }
  input.section4.assign(data + at, data + size);
  return input;
}

inline const quorvel::TableSet& master_tables() {
  static const quorvel::TableSet set = [] {
    auto loaded = quorvel::from_eccodes_dir(QUORVEL_DEFINITIONS "/bufr/tables/0/wmo/39");
    if (!loaded) std::abort();
    return std::move(loaded).value();
  }();
  return set;
}

}  // namespace fuzz

// Hand-made tables and section 4 bit strings for the data walk tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/read.hpp"
#include "tables/table_set.hpp"

namespace quorvel::testing {

// Appends fields most significant bit first, as section 4 stores them.
struct Bits {
  std::vector<std::uint8_t> octets;
  std::uint64_t count = 0;

  Bits& put(std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      if (count % 8 == 0) octets.push_back(0);
      if (((value >> i) & 1u) != 0)
        octets.back() |= static_cast<std::uint8_t>(0x80u >> (count % 8));
      ++count;
    }
    return *this;
  }
  Bits& text(std::string_view octets_of_text) {
    for (const char c : octets_of_text) put(static_cast<unsigned char>(c), 8);
    return *this;
  }
  // A numeric column of compressed data: R0, NBINC and one increment per subset.
  Bits& column(std::uint64_t base, unsigned width, unsigned increment_width,
               const std::vector<std::uint64_t>& increments = {}) {
    put(base, width).put(increment_width, 6);
    for (const std::uint64_t increment : increments) put(increment, increment_width);
    return *this;
  }
};

inline void add_element(TableSet& tables, std::uint32_t code, std::string name, std::string unit,
                        std::int32_t scale, std::int64_t reference, std::uint16_t width) {
  insert_element(tables, {.code = code,
                          .name = std::move(name),
                          .unit = std::move(unit),
                          .scale = scale,
                          .reference = reference,
                          .width = width});
}

// A small Table B/D: 001001 (7 bits), 001015 (4 characters), 002001 (2 bits, code table),
// 012101 (16 bits, scale 2, reference -27315), 004001 (12 bits), 005001 (8 bits, reference -40),
// 031001 (8 bits), 031002 (16 bits), 031031 (1 bit), 031021 (6 bits); sequences 300001 =
// [001001, 004001] and 300002 = [] (empty).
inline TableSet small_tables() {
  TableSet tables;
  add_element(tables, 1001, "WMO BLOCK NUMBER", "Numeric", 0, 0, 7);
  add_element(tables, 1015, "STATION OR SITE NAME", "CCITT IA5", 0, 0, 32);
  add_element(tables, 2001, "TYPE OF STATION", "CODE TABLE", 0, 0, 2);
  add_element(tables, 12101, "TEMPERATURE/AIR TEMPERATURE", "K", 2, -27315, 16);
  add_element(tables, 4001, "YEAR", "a", 0, 0, 12);
  add_element(tables, 5001, "LATITUDE", "deg", 0, -40, 8);
  add_element(tables, 31001, "DELAYED DESCRIPTOR REPLICATION FACTOR", "Numeric", 0, 0, 8);
  add_element(tables, 31002, "EXTENDED DELAYED DESCRIPTOR REPLICATION FACTOR", "Numeric", 0, 0, 16);
  add_element(tables, 31031, "DATA PRESENT INDICATOR", "FLAG TABLE", 0, 0, 1);
  add_element(tables, 31021, "ASSOCIATED FIELD SIGNIFICANCE", "CODE TABLE", 0, 0, 6);
  insert_sequence(tables, {.code = 300001, .members = {1001, 4001}});
  insert_sequence(tables, {.code = 300002, .members = {}});
  insert_code_table(tables, 2001, {{0, "Automatic"}, {1, "Manned"}, {3, "Missing value"}});
  return tables;
}

inline BufrMessage message_of(std::vector<std::uint32_t> descriptors, std::uint16_t subsets = 1) {
  BufrMessage message;
  message.unexpanded_descriptors = std::move(descriptors);
  message.number_of_subsets = subsets;
  return message;
}

// One line per value, as Python prints it.
inline std::vector<std::string> reprs(const DecodedValues& values) {
  std::vector<std::string> lines;
  for (const DecodedValue& value : values.values) {
    lines.push_back(decoded_value_repr(value, text_of(values, value)));
  }
  return lines;
}

}  // namespace quorvel::testing

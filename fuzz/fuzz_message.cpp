// Splitting and parsing arbitrary octets: every view the splitter returns must lie inside the
// input, and the parser must read nothing outside the view it is given, with the section 1
// layout of any edition it reads (2 and 3 as well as 4).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` octets, so AddressSanitizer catches any read past the end.
  const std::vector<std::uint8_t> octets(data, data + size);
  const quorvel::OctetView input(octets);
  (void)quorvel::parse_message(input);
  (void)quorvel::parse_message(input, quorvel::Editions::TwoToFour);
  auto views = quorvel::split_messages(input);
  if (!views) return 0;
  for (const quorvel::OctetView view : views.value()) {
    if (view.data() < input.data() || view.data() + view.size() > input.data() + input.size()) {
      __builtin_trap();
    }
    auto message = quorvel::parse_message(view, quorvel::Editions::TwoToFour);
    if (message && (message->section4_data_offset + message->section4_data_length > view.size())) {
      __builtin_trap();
    }
    // An edition 4 message parses alike whichever editions are asked for.
    if (message && message->edition == 4 && !quorvel::parse_message(view)) __builtin_trap();
  }
  return 0;
}

#include <string_view>
#include <utility>

#include "message/message.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kMarker = "BUFR";
// The marker and the 24-bit total length after it are all the splitter reads; a message
// needs at least section 0's 8 octets for them to lie inside the input.
constexpr std::size_t kSection0Length = 8;

std::uint32_t total_length_at(OctetView octets, std::size_t marker) {
  return static_cast<std::uint32_t>(octets[marker + 4]) << 16 |
         static_cast<std::uint32_t>(octets[marker + 5]) << 8 | octets[marker + 6];
}

}  // namespace

Result<std::vector<OctetView>> split_messages(OctetView octets) {
  std::vector<OctetView> messages;
  // string_view::find runs memchr for the 'B' and compares the rest, so each octet between
  // messages is scanned about once; octets inside a message are skipped by its length.
  const std::string_view text(reinterpret_cast<const char*>(octets.data()), octets.size());
  const std::size_t n = octets.size();
  std::size_t position = 0;
  while (n - position >= kMarker.size()) {
    const std::size_t marker = text.find(kMarker, position);
    if (marker == std::string_view::npos) break;
    if (n - marker < kSection0Length) return BufrError::too_short();
    const std::uint32_t total = total_length_at(octets, marker);
    // A declared length of 0 would find this marker again without end. Such a message is
    // shorter than section 0, which parse_message reports as TooShort for any view under 8
    // octets, so it is reported here the same way instead of being skipped in silence.
    if (total == 0) return BufrError::too_short();
    if (total > n - marker) return BufrError::truncated_section(0, marker);
    messages.push_back(octets.subspan(marker, total));
    position = marker + total;
  }
  return messages;
}

}  // namespace quorvel

#include <string_view>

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

std::optional<ScannedMessage> scan_message(OctetView octets, std::size_t& position) {
  // string_view::find runs memchr for the 'B' and compares the rest, so each octet between
  // messages is scanned about once; octets inside a message are skipped by its length.
  const std::string_view text(reinterpret_cast<const char*>(octets.data()), octets.size());
  const std::size_t n = octets.size();
  if (position > n || n - position < kMarker.size()) {
    position = n;
    return std::nullopt;
  }
  const std::size_t marker = text.find(kMarker, position);
  if (marker == std::string_view::npos) {
    position = n;
    return std::nullopt;
  }
  if (n - marker < kSection0Length) {
    // Nothing after this marker can hold a message either.
    position = n;
    return ScannedMessage{marker, {}, BufrError::too_short(), std::nullopt};
  }
  const std::uint32_t total = total_length_at(octets, marker);
  if (total > n - marker) {
    // The declared length may be the damaged part: a message after this marker can still be
    // whole, so the search goes on inside the claimed octets.
    position = marker + kMarker.size();
    return ScannedMessage{marker, {}, BufrError::truncated_section(0, marker), total};
  }
  // A declared length of 0 would find this marker again; the view of 0 to 7 octets fails to
  // parse as too short, as split_messages reports it.
  position = marker + (total == 0 ? 1 : total);
  return ScannedMessage{marker, octets.subspan(marker, total), std::nullopt, total};
}

Result<std::vector<OctetView>> split_messages(OctetView octets) {
  std::vector<OctetView> messages;
  std::size_t position = 0;
  while (auto scanned = scan_message(octets, position)) {
    if (scanned->error) return std::move(*scanned->error);
    // A declared length of 0 is shorter than section 0, which parse_message reports as
    // TooShort for any view under 8 octets, so it is reported here the same way instead of
    // being skipped in silence.
    if (scanned->view.empty()) return BufrError::too_short();
    messages.push_back(scanned->view);
  }
  return messages;
}

}  // namespace quorvel

#include <string_view>

#include "message/message.hpp"

namespace quorvel {

namespace {

constexpr std::uint8_t kMarker[] = {'B', 'U', 'F', 'R'};
constexpr std::size_t kSection0Length = 8;

}  // namespace

std::optional<ScannedMessage> scan_message(OctetView octets, std::size_t& position) {
  const std::size_t n = octets.size();
  while (position <= n && n - position >= sizeof kMarker) {
    const std::string_view text(reinterpret_cast<const char*>(octets.data()), n);
    const std::size_t marker =
        text.find(std::string_view(reinterpret_cast<const char*>(kMarker), sizeof kMarker),
                  position);
    if (marker == std::string_view::npos) break;
    if (n - marker < kSection0Length) {
      // Nothing after this marker can hold a message either.
      position = n;
      return ScannedMessage{marker, {}, BufrError::too_short()};
    }
    const std::uint32_t total = static_cast<std::uint32_t>(octets[marker + 4]) << 16 |
                                static_cast<std::uint32_t>(octets[marker + 5]) << 8 |
                                octets[marker + 6];
    if (total > n - marker) {
      // The declared length may be the damaged part: a message after this marker can still be
      // whole, so the search goes on inside the claimed octets.
      position = marker + sizeof kMarker;
      return ScannedMessage{marker, {}, BufrError::truncated_section(0, marker)};
    }
    // A declared length of 0 would find this marker again; the view of 0 to 7 octets fails to
    // parse as too short, as the whole-buffer splitter reports it.
    position = marker + (total == 0 ? 1 : total);
    return ScannedMessage{marker, octets.subspan(marker, total), std::nullopt};
  }
  position = n;
  return std::nullopt;
}

}  // namespace quorvel

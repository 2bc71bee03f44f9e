// The section structure of one BUFR message (editions 2 to 4), and the splitting of a buffer
// into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quorvel {

// Octets owned by someone else (a Python bytes object, a file read whole); never copied.
using OctetView = std::span<const std::uint8_t>;

// Section 1 fields that not every edition carries (WMO FM 94): editions 2 and 3 have no
// international data sub-category and no second, edition 2 no sub-centre. The first edition
// that carries each:
inline constexpr std::uint8_t kSubcentreEdition = 3;
inline constexpr std::uint8_t kInternationalSubcategoryEdition = 4;
inline constexpr std::uint8_t kSecondEdition = 4;

// The header fields of a message, listed once: X(type, name, first edition that carries it)
// for each, in the order of the Python attributes. The record below, the Python object's
// attributes and the names Python builds its Header from all come from this list.
#define QUORVEL_MESSAGE_FIELDS(X)                                                   \
  X(std::uint64_t, total_length, 2)                                                 \
  X(std::uint8_t, edition, 2)                                                       \
  X(std::uint64_t, section1_length, 2)                                              \
  X(std::uint8_t, master_table_number, 2)                                           \
  X(std::uint16_t, originating_centre, 2)                                           \
  X(std::uint16_t, originating_subcentre, kSubcentreEdition)                        \
  X(std::uint8_t, update_sequence_number, 2)                                        \
  X(bool, local_section_present, 2)                                                 \
  X(std::uint8_t, data_category, 2)                                                 \
  X(std::uint8_t, international_data_subcategory, kInternationalSubcategoryEdition) \
  X(std::uint8_t, local_data_subcategory, 2)                                        \
  X(std::uint8_t, master_tables_version_number, 2)                                  \
  X(std::uint8_t, local_tables_version_number, 2)                                   \
  X(std::uint16_t, typical_year, 2)                                                 \
  X(std::uint8_t, typical_month, 2)                                                 \
  X(std::uint8_t, typical_day, 2)                                                   \
  X(std::uint8_t, typical_hour, 2)                                                  \
  X(std::uint8_t, typical_minute, 2)                                                \
  X(std::uint8_t, typical_second, kSecondEdition)                                   \
  X(std::uint64_t, section2_length, 2)                                              \
  X(std::uint64_t, section3_length, 2)                                              \
  X(std::uint16_t, number_of_subsets, 2)                                            \
  X(bool, observed_data, 2)                                                         \
  X(bool, compressed_data, 2)                                                       \
  X(std::vector<std::uint32_t>, unexpanded_descriptors, 2)                          \
  X(std::uint64_t, section4_length, 2)                                              \
  X(std::uint64_t, section4_data_offset, 2)                                         \
  X(std::uint64_t, section4_data_length, 2)

// Owns its descriptor codes and nothing of the input. A section 1 field that the message's
// edition does not carry (see the editions above) holds 0.
struct BufrMessage {
#define QUORVEL_DECLARE_FIELD(type, name, edition) type name{};
  QUORVEL_MESSAGE_FIELDS(QUORVEL_DECLARE_FIELD)
#undef QUORVEL_DECLARE_FIELD
};

// The editions parse_message reads. The compiled public entry points read edition 4 only, and
// callers rely on their UnsupportedEdition for the others; the package reads 2 to 4.
enum class Editions : std::uint8_t { FourOnly, TwoToFour };

// Parses a view that must hold exactly one message (its length is the declared total length).
// Reads nothing outside the view and copies nothing of it. Fails with TooShort,
// MissingMarker, UnsupportedEdition, LengthMismatch, TruncatedSection, BadTerminator or
// OddDescriptorArea. A view too short for the section 1 octets read at fixed offsets (edition
// 4: the flag octet at offset 17, octets 25 to 29; editions 2 and 3: the flag octet at offset
// 15, octets 16 to 24) fails with TruncatedSection for section 1 at offset 8, as a view too
// short for section 1's own length does. Editions 0 and 1 (whose section 0 has no total
// length) and those after 4 are always refused.
Result<BufrMessage> parse_message(OctetView octets, Editions editions = Editions::FourOnly);

// The 24-bit big-endian section length at `offset`; TruncatedSection for `section` at
// `offset` when its three octets do not all lie inside the view.
Result<std::uint32_t> read_section_length(OctetView octets, std::size_t offset,
                                          std::uint8_t section);

// The 16-bit big-endian number at `offset`; TruncatedSection for section 0 at `offset` when
// its two octets do not both lie inside the view.
Result<std::uint16_t> read_u16(OctetView octets, std::size_t offset);

// Cuts a buffer into message views by "BUFR" markers and declared total lengths, skipping
// the octets before, between and after messages; the views borrow `octets`. Fails with
// TooShort for a marker with fewer than 8 octets from it to the end or with a declared total
// length of 0, and with TruncatedSection for section 0 at the marker's offset when the
// declared length runs past the end. On failure no views are returned.
Result<std::vector<OctetView>> split_messages(OctetView octets);

// One "BUFR" marker found by scan_message: where it lies and either the octets its section 0
// claims (`view`, not yet parsed) or why they cannot be cut out (`error`). `declared` is the
// total length section 0 declares, nullopt when the input ends before it (TooShort): a reader
// of a stream learns from it how many octets from the marker it must hold to scan again.
struct ScannedMessage {
  std::size_t marker = 0;
  OctetView view;
  std::optional<BufrError> error;
  std::optional<std::uint32_t> declared;
};

// The resumable form of split_messages, for readers that report a damaged message and go on:
// the next marker at or after `position`, which is advanced past what was taken. A marker with
// fewer than 8 octets to the end fails with TooShort and ends the scan; a declared length past
// the end fails with TruncatedSection for section 0 at the marker, and the scan resumes just
// after the marker, so a damaged length hides no later message. Otherwise the scan resumes at
// the declared end, as split_messages does. nullopt when no marker is left.
std::optional<ScannedMessage> scan_message(OctetView octets, std::size_t& position);

// The section 4 data of a parsed message inside its own view; always in range after
// parse_message succeeded on that view.
inline OctetView section4_data(const BufrMessage& message, OctetView octets) {
  return octets.subspan(message.section4_data_offset, message.section4_data_length);
}

}  // namespace quorvel

// Writing a message: sections 0 to 5 of editions 2 to 4 around an encoded section 4.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "message/message.hpp"

namespace quorvel {

// The octets of a message that its BufrMessage record does not describe, kept so that a
// message written back from its record comes out as it was read. Borrowed views into the
// original message; a default-constructed value writes the plainest message instead: no local
// octets, no section 2, reserved octets 0, section 4 just long enough for its data.
struct MessageExtras {
  // Section 1 after its fixed fields (edition 4: octets 23 onwards; editions 2 and 3: octets
  // 18 onwards, which include the reserved octet 18).
  OctetView section1_tail;
  // The whole of section 2, its length octets included; written only when the record's
  // local_section_present is set (a record with section 2 but without these octets is written
  // without section 2).
  OctetView section2;
  // Section 1's flag octet as found (its bits 2 to 8 are reserved); nullopt: 0x80 when the
  // record has section 2, else 0.
  std::optional<std::uint8_t> section1_flags;
  std::uint8_t section3_reserved = 0;
  // Section 3 octet 7 as found, whose bits 3 to 8 are reserved; nullopt: from the record.
  std::optional<std::uint8_t> section3_flags;
  // Section 3 octets after the descriptors (the filler of editions 2 and 3).
  OctetView section3_filler;
  std::uint8_t section4_reserved = 0;
  // The section 4 length of the original, kept when the new data fit in it (the rest is zero
  // padding); nullopt: as short as the edition allows. A compressed message keeps it only when
  // its new data are `section4_data`'s own (up to the padding bits of their last octet): data
  // re-encoded with narrower increments are not padded back to the original's length.
  std::optional<std::uint64_t> section4_length;
  OctetView section4_data;  // the original's, padding included
  // Whether sections 1 and 3 are laid out as the original was, filler and all: then an
  // edition 3 section of odd length that the original had stays odd.
  bool original_layout = false;
  // The edition of the original. Section 1's tail and layout belong to it: a message written in
  // another edition gets the plain section 1 of its own edition (fixed fields, and edition 3's
  // reserved octet 18), as ecCodes' bufr_set -s edition=4 writes it, while sections 2 to 4 stay
  // as they were.
  std::uint8_t edition = 0;
};

// The extras of a message parsed from `octets` by parse_message (which must have succeeded on
// the same view, so every offset lies inside it); they borrow `octets`.
MessageExtras extras_of(const BufrMessage& message, OctetView octets);

// A whole message: section 0, section 1 laid out for `message.edition` (WMO FM 94 regulations
// 94.1 to 94.3: edition 4's 22 fixed octets, editions 2 and 3's 17 and a reserved octet 18),
// section 2 from `extras`, section 3 with `message.unexpanded_descriptors`, number_of_subsets
// and the observed and compressed flags, section 4 holding `data` (whole octets, the padding
// already in it), and "7777". Every length is computed; the record's own lengths and offsets are
// ignored. Editions 2 and 3 get sections of even length, filled with zero octets (regulation
// 94.1.3 of those editions), unless `extras` keep an original's layout. Deterministic: the same
// input gives the same octets. Fails with UnsupportedEdition for editions other than 2 to 4, and
// with Encode for a section 1 field that its edition's octets cannot hold (an edition 3 year
// outside 2000 to 2255, a centre above 255) or a message longer than the 24-bit total length
// allows.
Result<std::vector<std::uint8_t>> write_message(const BufrMessage& message,
                                                const MessageExtras& extras,
                                                std::span<const std::uint8_t> data);

}  // namespace quorvel

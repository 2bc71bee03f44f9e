// Header keys: the ecCodes names of the section 1 and 3 fields of a message, set on its record
// before the message is written (as ecCodes' bufr_set -s sets them).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "message/message.hpp"

namespace quorvel {

// The keys set_header_key accepts, in section order: edition, masterTableNumber,
// bufrHeaderCentre, bufrHeaderSubCentre, updateSequenceNumber, dataCategory,
// internationalDataSubCategory, dataSubCategory, masterTablesVersionNumber,
// localTablesVersionNumber, typicalYear, typicalMonth, typicalDay, typicalHour, typicalMinute,
// typicalSecond, typicalDate (YYYYMMDD), typicalTime (HHMMSS) and observedData; set_header_key
// also takes ecCodes' alias centre for bufrHeaderCentre.
std::span<const std::string_view> settable_header_keys();

// The header keys that follow from the data and the sections written and so cannot be set:
// compressedData, numberOfSubsets, totalLength, localSectionPresent, unexpandedDescriptors,
// numberOfUnexpandedDescriptors.
std::span<const std::string_view> read_only_header_keys();

// Sets header key `key` of `message` to `value`, for the section 1 layout of
// `message.edition` (WMO FM 94 regulations 94.1 to 94.3: edition 4's two-octet centre, sub-centre
// and year, editions 2 and 3's one-octet ones and year of the century, which this package reads
// as 2000 + the octet). Setting "edition" lays the record out for the new edition: a move to
// edition 4 gives the international data sub-category 255 (missing) and the second 0, as ecCodes
// does, a move to edition 3 or 2 drops the fields that edition lacks (the second, the
// international data sub-category, in edition 2 the sub-centre) and fails when a field does not
// fit the smaller octets; the data are left as they are. Changes only the fields that `key`
// names (the lengths and offsets stay those of the message as read). Fails with Encode, naming
// the key, the value and the range, for an unknown or read-only key, a key the edition does not
// carry, a value its octets cannot hold and a typicalDate or typicalTime that is no date or time;
// `message` is unchanged then.
Result<void> set_header_key(BufrMessage& message, std::string_view key, std::int64_t value);

struct HeaderKeyValue {
  std::string key;
  std::int64_t value = 0;
};

// Sets every key of `changes` as set_header_key does, "edition" first, so that the others are
// set in the octets of the edition the message is written in (edition=3 with
// bufrHeaderCentre=98 moves a message of centre 300 to edition 3), and the fields no key sets
// are checked against that edition at the end. All or nothing: on failure (the first failing
// key's error) `message` is unchanged.
Result<void> set_header_keys(BufrMessage& message, std::span<const HeaderKeyValue> changes);

}  // namespace quorvel

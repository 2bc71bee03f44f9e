// Changes of decoded values before a message is written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "codec/decoded_value.hpp"

namespace quorvel {

// A new value for one decoded value: a number, a text or missing.
struct ValueChange {
  enum class Kind : std::uint8_t { Number, Text, Missing };
  std::size_t index = 0;  // in DecodedValues::values
  Kind kind = Kind::Missing;
  double number = 0.0;
  std::string text;
};

// Whether `code` is a delayed replication or repetition factor (031000, 031001, 031002, 031011,
// 031012): its value gives the number of times the following descriptors are read, so it
// fixes the shape of the subset and cannot change on its own.
bool is_replication_factor(std::uint32_t code);

// Applies `changes` to `values` in order. A number replaces the value's number and drops its
// raw figure, so that the writer encodes it from the number (and reports a number the element's
// width cannot hold); a text replaces its text (appended to the pool); Missing drops both. The
// value's descriptor stays. Fails with Encode naming the subset and position (counted from 1)
// for an index past the values and for a replication factor; `values` may then hold the changes
// before the failing one.
Result<void> apply_value_changes(DecodedValues& values, std::span<const ValueChange> changes);

}  // namespace quorvel

/*
 * Edits decoded values in place before they are encoded again. Each change first clears the
 * value's raw figure, number, text and meaning, then sets a new number or appends a new text to
 * the shared pool. Indices past the values and delayed replication factors are refused. The two
 * error builders turn the failing index into a message counted from 1.
 */
#include "codec/value_changes.hpp"

#include <algorithm>
#include <cstdint>

#include "base/fxy.hpp"
#include "base/text.hpp"

namespace quorvel {

namespace {

BufrError no_such_value(std::size_t index, std::size_t count) {
  std::string text = "value ";
  append_decimal(text, index + 1);
  text += " is past the message's ";
  append_decimal(text, count);
  text += " values";
  return BufrError::encode(std::move(text));
}

BufrError factor_cannot_change(const DecodedValues& values, std::size_t index) {
  // upper_bound finds the first subset whose end lies past `index`. For example, ends {3, 7} with
  // index 4 give subset 1 (printed as 2), its first value 3 and position 4 − 3 + 1 = 2.
  const auto end = std::upper_bound(values.subset_ends.begin(), values.subset_ends.end(), index);
  const auto subset = static_cast<std::size_t>(end - values.subset_ends.begin());
  const std::size_t first = subset == 0 ? 0 : values.subset_ends[subset - 1];
  std::string text = "subset ";
  append_decimal(text, subset + 1);
  text += ", value ";
  append_decimal(text, index - first + 1);
  text += " (";
  append_code(text, values.values[index].descriptor);
  text += "): a replication factor fixes how many values follow and cannot be changed";
  return BufrError::encode(std::move(text));
}

}  // namespace

bool is_replication_factor(std::uint32_t code) {
  // Table B class 31: delayed descriptor replication factors (000 to 002) and delayed
  // descriptor and data repetition factors (011, 012).
  const Fxy fxy = split_code(code);
  return fxy.f == 0 && fxy.x == 31 && (fxy.y <= 2 || fxy.y == 11 || fxy.y == 12);
}

Result<void> apply_value_changes(DecodedValues& values, std::span<const ValueChange> changes) {
  for (const ValueChange& change : changes) {
    if (change.index >= values.values.size())
      return no_such_value(change.index, values.values.size());
    DecodedValue& value = values.values[change.index];
    if (is_replication_factor(value.descriptor)) return factor_cannot_change(values, change.index);
    // Every flag that describes the old content is cleared before the switch, so Missing needs no
    // step of its own and a new number never keeps a stale raw figure or text.
    value.flags =
        static_cast<std::uint8_t>(value.flags & ~(kHasRaw | kHasValue | kHasText | kHasMeaning));
    value.meaning = nullptr;
    switch (change.kind) {
      case ValueChange::Kind::Number:
        value.raw_value = change.number;
        value.flags = static_cast<std::uint8_t>(value.flags | kHasValue);
        break;
      case ValueChange::Kind::Text:
        // Offsets and lengths are 32-bit, so the pool must stay within UINT32_MAX octets. The
        // check runs before appending, so a failure leaves the pool as it was.
        if (values.text_pool.size() + change.text.size() > UINT32_MAX)
          return BufrError::encode("the changed texts are too long");
        value.text_offset = static_cast<std::uint32_t>(values.text_pool.size());
        value.text_length = static_cast<std::uint32_t>(change.text.size());
        // Any earlier text of this value stays in the pool; only the offset and length move to the
        // appended copy.
        values.text_pool += change.text;
        value.flags = static_cast<std::uint8_t>(value.flags | kHasText);
        break;
      case ValueChange::Kind::Missing:
        break;
    }
  }
  return {};
}

}  // namespace quorvel

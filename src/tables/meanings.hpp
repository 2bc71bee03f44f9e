// What the values of code table and flag table elements mean.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel {

// A code table: code figure to meaning. A flag table is held the same way, keyed by bit
// number, as both WMO's CodeFlag tables and ecCodes' codetables list it.
using CodeTable = std::unordered_map<std::uint64_t, std::string>;

// The meaning of flag value `raw` of a `width`-bit field under `bits`: the meanings of the bits
// set, joined by "; ", a bit the table leaves undefined shown as "bit N: not defined". WMO
// numbers the bits of a flag table from 1 at the most significant end of the field (Manual on
// Codes, flag tables of BUFR Table B), so bit N is worth 2^(width - N). Empty when no bit is
// set. Whether all bits set is a missing value is the caller's to decide (Meanings::find). An
// entry for the last bit that says "missing" is taken for the note on the missing value that
// older tables list there, and the bit shown as not defined.
std::string flag_text(const CodeTable& bits, std::uint16_t width, std::uint64_t raw);

// The first bit (numbered as flag_text numbers them) set in flag value `raw` of a `width`-bit
// field that `bits` leaves undefined, as flag_text shows it; 0 when every bit set is defined.
std::uint16_t first_undefined_flag_bit(const CodeTable& bits, std::uint16_t width,
                                       std::uint64_t raw);

// The meanings composed for flag values of several bits, kept for the life of the TableSet
// that owns this store: decoded values borrow their meanings from the tables they were decoded
// with. Shared by the threads decoding with one TableSet.
class FlagTexts;
std::unique_ptr<FlagTexts, void (*)(FlagTexts*)> new_flag_texts();

// The meanings of one element's values: a code table looked up by figure, or a flag table
// whose values combine the meanings of their bits. Built by the TableSet that holds the table
// and the element's Table B entry, and valid while it lives.
class Meanings {
 public:
  // `width` is the element's Table B width: operators 201 to 203 leave code and flag tables
  // alone (FM 94 Table C), so it is the width of every value. A field with all bits set is
  // missing (FM 94 regulation 94.1.5) when `can_be_missing` (see base/fxy.hpp), as the data
  // walks decide it.
  static Meanings code_table(const CodeTable& table, std::uint16_t width, bool can_be_missing);
  static Meanings flag_table(const CodeTable& bits, std::uint16_t width, bool can_be_missing,
                             FlagTexts& texts);

  // The meaning of value `raw`, or nullptr when it has none; a missing value (all ones in the
  // element's width) never has one, whatever the table lists for that figure.
  const std::string* find(std::uint64_t raw) const {
    if (raw == missing_) return nullptr;
    if (texts_ != nullptr) return find_flags(raw);
    if (!dense_.empty()) return raw < dense_.size() ? dense_[raw] : nullptr;
    const auto found = table_->find(raw);
    return found == table_->end() ? nullptr : &found->second;
  }

  const CodeTable& table() const { return *table_; }
  bool is_flag_table() const { return texts_ != nullptr; }

 private:
  Meanings(const CodeTable& table, std::uint16_t width, bool can_be_missing, FlagTexts* texts);
  const std::string* find_flags(std::uint64_t raw) const;

  const CodeTable* table_;
  // A code table whose figures are all below kDenseLimit, by figure: an array index instead of
  // a hash per value.
  std::vector<const std::string*> dense_;
  std::uint64_t missing_;  // the missing value's figure; all ones in 64 bits when none
  std::uint16_t width_;
  FlagTexts* texts_;          // set for flag tables
  std::uint64_t serial_ = 0;  // this table's key among the texts' entries
};

}  // namespace quorvel

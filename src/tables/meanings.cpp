#include "tables/meanings.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/numbers.hpp"

namespace quorvel {
namespace {

// Code tables with every figure below this are looked up by array index.
constexpr std::uint64_t kDenseLimit = 256;

// Composed flag texts kept per TableSet before the store stops growing. Real data have a few
// hundred distinct flag values per table; only hostile input comes near this.
constexpr std::size_t kFlagTextBudget = std::size_t{64} << 20;

// Older tables list the missing value of a flag field (all bits set) as its last bit, "7 MISSING
// VALUE" for 008001's seven bits, where WMO's tables write "All 7": a note on the value with
// every bit set, not the meaning of the last bit alone.
bool missing_note(std::uint16_t bit, std::uint16_t width, std::string_view text) {
  if (bit != width) return false;
  constexpr std::string_view kMissing = "missing";
  return std::search(text.begin(), text.end(), kMissing.begin(), kMissing.end(),
                     [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                     }) != text.end();
}

// The meaning of bit `bit` of a `width`-bit field, or nullptr where the table leaves it
// undefined.
const std::string* bit_meaning(const CodeTable& bits, std::uint16_t width, std::uint16_t bit) {
  const auto found = bits.find(bit);
  if (found == bits.end() || missing_note(bit, width, found->second)) return nullptr;
  return &found->second;
}

}  // namespace

std::uint16_t first_undefined_flag_bit(const CodeTable& bits, std::uint16_t width,
                                       std::uint64_t raw) {
  if (width == 0 || width > 64 || raw == 0) return 0;
  for (std::uint16_t bit = 1; bit <= width; ++bit) {
    if ((raw >> (width - bit) & 1u) != 0 && bit_meaning(bits, width, bit) == nullptr) return bit;
  }
  return 0;
}

std::string flag_text(const CodeTable& bits, std::uint16_t width, std::uint64_t raw) {
  std::string text;
  if (width == 0 || width > 64 || raw == 0) return text;
  for (std::uint16_t bit = 1; bit <= width; ++bit) {
    if ((raw >> (width - bit) & 1u) == 0) continue;
    if (!text.empty()) text += "; ";
    if (const std::string* meaning = bit_meaning(bits, width, bit)) {
      text += *meaning;
    } else {
      text += "bit ";
      text += std::to_string(bit);
      text += ": not defined";
    }
  }
  return text;
}

class FlagTexts {
 public:
  std::uint64_t next_serial() {
    const std::lock_guard lock(mutex_);
    return ++serials_;
  }

  // The text of `raw` in the flag table numbered `serial`, composed once.
  const std::string* find(std::uint64_t serial, const CodeTable& bits, std::uint16_t width,
                          std::uint64_t raw) {
    const Key key{serial, raw};
    const std::lock_guard lock(mutex_);
    if (const auto found = texts_.find(key); found != texts_.end()) return &found->second;
    if (bytes_ > kFlagTextBudget) return &kNotKept;
    std::string text = flag_text(bits, width, raw);
    bytes_ += text.size() + sizeof(Key) + sizeof(std::string);
    // Nodes of an unordered_map never move, so the text stays where decoded values point.
    return &texts_.emplace(key, std::move(text)).first->second;
  }

 private:
  struct Key {
    std::uint64_t serial;
    std::uint64_t raw;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::uint64_t>{}(key.raw * 0x9E3779B97F4A7C15u ^ key.serial);
    }
  };

  static inline const std::string kNotKept =
      "flag meaning not kept: too many distinct flag values decoded with these tables";

  std::mutex mutex_;
  std::unordered_map<Key, std::string, KeyHash> texts_;
  std::size_t bytes_ = 0;
  std::uint64_t serials_ = 0;
};

std::unique_ptr<FlagTexts, void (*)(FlagTexts*)> new_flag_texts() {
  return {new FlagTexts(), [](FlagTexts* texts) { delete texts; }};
}

Meanings::Meanings(const CodeTable& table, std::uint16_t width, bool can_be_missing,
                   FlagTexts* texts)
    : table_(&table),
      // All ones in 64 bits is no figure of a field that can be missing.
      missing_(can_be_missing ? all_ones(width) : ~std::uint64_t{0}),
      width_(width),
      texts_(texts),
      serial_(texts == nullptr ? 0 : texts->next_serial()) {}

Meanings Meanings::code_table(const CodeTable& table, std::uint16_t width, bool can_be_missing) {
  Meanings meanings(table, width, can_be_missing, nullptr);
  std::uint64_t largest = 0;
  for (const auto& [figure, meaning] : table) largest = figure > largest ? figure : largest;
  if (table.empty() || largest >= kDenseLimit) return meanings;
  meanings.dense_.assign(static_cast<std::size_t>(largest) + 1, nullptr);
  for (const auto& [figure, meaning] : table)
    meanings.dense_[static_cast<std::size_t>(figure)] = &meaning;
  return meanings;
}

Meanings Meanings::flag_table(const CodeTable& bits, std::uint16_t width, bool can_be_missing,
                              FlagTexts& texts) {
  return Meanings(bits, width, can_be_missing, &texts);
}

const std::string* Meanings::find_flags(std::uint64_t raw) const {
  // No bit set, no bits in the table, or a figure the field cannot hold.
  if (raw == 0 || width_ == 0 || width_ > 64 || table_->empty()) return nullptr;
  if (width_ < 64 && raw >> width_ != 0) return nullptr;
  // A value of one bit means what its bit means: the table's own text, when it has one.
  if ((raw & (raw - 1)) == 0) {
    std::uint16_t bit = width_;
    for (std::uint64_t rest = raw; rest > 1; rest >>= 1) --bit;
    if (const auto found = table_->find(bit);
        found != table_->end() && !missing_note(bit, width_, found->second))
      return &found->second;
  }
  return texts_->find(serial_, *table_, width_, raw);
}

}  // namespace quorvel

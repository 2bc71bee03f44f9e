#include "columnar/select_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel {

namespace {

// The rows of the chunks that hold a value of some selected element, copied out once so that
// the layout and the columns read short contiguous arrays rather than the chunks' many.
struct Kept {
  static constexpr std::uint8_t kNumber = 1;
  static constexpr std::uint8_t kText = 2;

  std::vector<std::uint64_t> subset;  // message << 32 | subset number: one run per subset
  std::vector<std::uint32_t> code;    // the index of the row's code among the selected ones
  std::vector<std::uint8_t> flags;
  std::vector<double> value;
  std::vector<std::string_view> text;  // only filled when some row holds text

  std::size_t size() const { return subset.size(); }
};

// The elements each selected code belongs to. A selection names a handful of codes, so a
// linear search (after the code of the row before) beats hashing.
class CodeElements {
 public:
  explicit CodeElements(std::span<const SelectedElement> elements) {
    for (std::size_t e = 0; e < elements.size(); ++e) {
      for (const std::uint32_t code : elements[e].codes) {
        const std::size_t at = find(code);
        if (at == codes_.size()) {
          codes_.push_back(code);
          elements_.emplace_back();
        }
        std::vector<std::size_t>& named = elements_[at];
        // Two codes of one key name the same element once.
        if (named.empty() || named.back() != e) named.push_back(e);
      }
    }
  }

  // The index of `code` among the selected codes, or size() when it is not selected.
  std::size_t find(std::uint32_t code) {
    if (last_ < codes_.size() && codes_[last_] == code) return last_;
    const auto found = std::ranges::find(codes_, code);
    const auto at = static_cast<std::size_t>(found - codes_.begin());
    if (at < codes_.size()) last_ = at;
    return at;
  }
  std::size_t size() const { return codes_.size(); }
  const std::vector<std::size_t>& elements_of(std::size_t at) const { return elements_[at]; }

 private:
  std::vector<std::uint32_t> codes_;
  std::vector<std::vector<std::size_t>> elements_;
  std::size_t last_ = 0;
};

bool bit_set(const std::uint8_t* bits, std::size_t index) {
  return ((bits[index / 8] >> (index % 8)) & 1) != 0;
}

// float64 holds every integer up to 2^53 exactly; beyond it a whole value may not be the one
// encoded, so such an element stays float64.
constexpr double kExactIntegers = 9007199254740992.0;

// What the occurrences of one element, in every subset, allow its column to be.
struct ElementFacts {
  bool any_text = false;
  bool all_whole = true;
};

void note(ElementFacts& facts, const Kept& kept, std::size_t k) {
  const std::uint8_t flags = kept.flags[k];
  if ((flags & Kept::kText) != 0) facts.any_text = true;
  if (facts.all_whole && (flags & Kept::kNumber) != 0) {
    const double value = kept.value[k];
    facts.all_whole = std::fabs(value) < kExactIntegers &&
                      value == static_cast<double>(static_cast<std::int64_t>(value));
  }
}

// The column of an element from the kept row each selected row took (-1: none).
SelectedColumn fill_column(const Kept& kept, std::span<const std::int64_t> taken,
                           SelectedKind kind) {
  SelectedColumn column;
  column.kind = kind;
  const std::size_t rows = taken.size();
  std::vector<std::uint8_t> valid((rows + 7) / 8, 0);
  column.present.resize(rows);
  const std::uint8_t wanted = kind == SelectedKind::Text ? Kept::kText : Kept::kNumber;
  if (kind == SelectedKind::Text) {
    column.text_offsets.resize(rows + 1);
    column.text_offsets[0] = 0;
  } else if (kind == SelectedKind::Integer) {
    column.integers.resize(rows);
  } else {
    column.numbers.resize(rows);
  }
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t source = taken[i];
    const auto k = static_cast<std::size_t>(source);
    column.present[i] = source >= 0 ? 1 : 0;
    const bool has = source >= 0 && (kept.flags[k] & wanted) != 0;
    if (kind == SelectedKind::Text) {
      if (has) column.text_data.append(kept.text[k]);
      column.text_offsets[i + 1] = static_cast<std::int32_t>(column.text_data.size());
    } else {
      const double value = has ? kept.value[k] : 0.0;
      if (kind == SelectedKind::Integer) {
        column.integers[i] = static_cast<std::int64_t>(value);
      } else {
        column.numbers[i] = value;
      }
    }
    valid[i / 8] = static_cast<std::uint8_t>(valid[i / 8] | (unsigned{has} << (i % 8)));
    nulls += has ? 0 : 1;
  }
  column.null_count = nulls;
  if (nulls > 0) column.valid = std::move(valid);
  return column;
}

}  // namespace

std::vector<std::uint32_t> present_descriptors(std::span<const ValueChunk> chunks) {
  // A selection holds a handful of codes, in runs: the code of the row before and a short
  // list answer most rows; a long list (every value of a file) moves to one bit per code.
  // FXXYYY codes are below 400000 (F 0-3, X 0-63, Y 0-255: WMO FM 94, 94.5.3).
  constexpr std::uint32_t kCodes = 400000;
  constexpr std::size_t kShortList = 32;
  std::vector<std::uint32_t> codes;
  std::vector<std::uint64_t> seen;
  std::uint32_t last = UINT32_MAX;
  for (const ValueChunk& chunk : chunks) {
    for (std::size_t row = 0; row < chunk.rows; ++row) {
      const auto code = static_cast<std::uint32_t>(chunk.descriptor[row]);
      if (code == last) continue;
      last = code;
      if (!seen.empty() && code < kCodes) {
        seen[code / 64] |= std::uint64_t{1} << (code % 64);
      } else if (std::ranges::find(codes, code) == codes.end()) {
        codes.push_back(code);
        if (codes.size() == kShortList) {
          seen.assign(kCodes / 64, 0);
          std::erase_if(codes, [&](std::uint32_t known) {
            if (known >= kCodes) return false;
            seen[known / 64] |= std::uint64_t{1} << (known % 64);
            return true;
          });
        }
      }
    }
  }
  for (std::size_t word = 0; word < seen.size(); ++word) {
    for (std::uint64_t bits = seen[word]; bits != 0; bits &= bits - 1) {
      codes.push_back(static_cast<std::uint32_t>(word * 64) +
                      static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
  std::ranges::sort(codes);
  return codes;
}

SelectedRows select_rows(std::span<const ValueChunk> chunks,
                         std::span<const SelectedElement> elements) {
  const std::size_t count = elements.size();
  CodeElements named(elements);

  // The rows of the selected codes, in order; without elements every row marks its subset.
  std::size_t rows_given = 0;
  bool texts = false;
  for (const ValueChunk& chunk : chunks) {
    rows_given += chunk.rows;
    texts = texts || chunk.text_nulls < static_cast<std::int64_t>(chunk.rows);
  }
  // Sized for every row and cut to the rows kept: one bound check per row instead of five.
  Kept kept;
  kept.subset.resize(rows_given);
  if (count > 0) {
    kept.code.resize(rows_given);
    kept.flags.resize(rows_given);
    kept.value.resize(rows_given);
    if (texts) kept.text.resize(rows_given);
  }
  std::size_t n = 0;
  for (const ValueChunk& chunk : chunks) {
    const std::uint8_t* value_valid = chunk.value_valid.get();
    const std::uint8_t* text_valid = chunk.text_valid.get();
    for (std::size_t row = 0; row < chunk.rows; ++row) {
      const std::size_t at = named.find(static_cast<std::uint32_t>(chunk.descriptor[row]));
      if (count != 0 && at == named.size()) continue;
      kept.subset[n] = (std::uint64_t{static_cast<std::uint32_t>(chunk.message[row])} << 32) |
                       static_cast<std::uint32_t>(chunk.subset[row]);
      // Without elements only the subsets count.
      if (count != 0) {
        kept.code[n] = static_cast<std::uint32_t>(at);
        const bool number = bit_set(value_valid, row);
        const bool text = bit_set(text_valid, row);
        kept.flags[n] =
            static_cast<std::uint8_t>((number ? Kept::kNumber : 0) | (text ? Kept::kText : 0));
        kept.value[n] = chunk.value[row];
        if (texts) {
          const auto begin = static_cast<std::size_t>(chunk.text_offsets[row]);
          const auto end = static_cast<std::size_t>(chunk.text_offsets[row + 1]);
          kept.text[n] = std::string_view(chunk.text_data).substr(begin, end - begin);
        }
      }
      ++n;
    }
  }
  kept.subset.resize(n);

  // A subset gives at most as many rows as it holds kept values (the leading element's).
  SelectedRows result;
  result.message.reserve(kept.size());
  std::vector<std::vector<std::int64_t>> taken(count);
  for (std::vector<std::int64_t>& column : taken) column.reserve(kept.size());
  std::vector<ElementFacts> facts(count);
  std::vector<std::vector<std::size_t>> occurrences(count);
  std::size_t begin = 0;
  while (begin < kept.size()) {
    // A subset is a run of rows with one message and subset number.
    const std::uint64_t subset = kept.subset[begin];
    const auto message = static_cast<std::int32_t>(subset >> 32);
    std::size_t end = begin + 1;
    while (end < kept.size() && kept.subset[end] == subset) ++end;
    for (std::vector<std::size_t>& found : occurrences) found.clear();
    if (count > 0) {
      for (std::size_t k = begin; k < end; ++k) {
        for (const std::size_t e : named.elements_of(kept.code[k])) occurrences[e].push_back(k);
      }
    }
    std::size_t lead = count;
    for (std::size_t e = 0; e < count; ++e) {
      std::vector<std::size_t>& found = occurrences[e];
      const std::int32_t rank = elements[e].rank;
      if (rank > 0) {
        const auto wanted = static_cast<std::size_t>(rank);
        if (found.size() >= wanted) {
          found = {found[wanted - 1]};
        } else {
          found.clear();
        }
      }
      // Only an element of scale 0 may become integers, and only a stream with texts may
      // make an element's column text.
      if (texts || elements[e].integral) {
        for (const std::size_t k : found) note(facts[e], kept, k);
      }
      if (rank == 0 && found.size() > 1 &&
          (lead == count || found.front() < occurrences[lead].front())) {
        lead = e;
      }
    }
    const std::size_t rows = lead == count ? 1 : occurrences[lead].size();
    const std::size_t base = result.rows;
    result.rows += rows;
    result.message.insert(result.message.end(), rows, message);
    for (std::size_t e = 0; e < count; ++e) {
      std::vector<std::int64_t>& column = taken[e];
      column.resize(result.rows, -1);
      const std::vector<std::size_t>& found = occurrences[e];
      if (found.empty()) continue;
      if (found.size() == 1) {
        std::fill(column.begin() + static_cast<std::ptrdiff_t>(base), column.end(),
                  static_cast<std::int64_t>(found.front()));
        continue;
      }
      const std::vector<std::size_t>& leading = occurrences[lead];
      std::size_t passed = 0;  // leading occurrences at or before this one
      for (const std::size_t k : found) {
        while (passed < leading.size() && leading[passed] <= k) ++passed;
        if (passed == 0) continue;
        std::int64_t& slot = column[base + passed - 1];
        if (slot < 0) slot = static_cast<std::int64_t>(k);
      }
    }
    begin = end;
  }

  result.columns.reserve(count);
  for (std::size_t e = 0; e < count; ++e) {
    SelectedKind kind = SelectedKind::Number;
    if (facts[e].any_text) {
      kind = SelectedKind::Text;
    } else if (elements[e].integral && facts[e].all_whole) {
      kind = SelectedKind::Integer;
    }
    taken[e].resize(result.rows, -1);
    result.columns.push_back(fill_column(kept, taken[e], kind));
    std::vector<std::int64_t>().swap(taken[e]);
  }
  return result;
}

}  // namespace quorvel

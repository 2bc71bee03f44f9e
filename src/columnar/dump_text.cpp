// The text of `quorvel dump`, written line by line from the decodes into one buffer that the
// sink takes a slice of lines at a time.
#include "columnar/dump_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace quorvel {

namespace {

// The widest name and key columns of the text layout; longer ones push their line's value right.
constexpr std::size_t kNameWidth = 40;
constexpr std::size_t kKeyWidth = 36;

// The smallest magnitude a whole double has beyond int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// Python pads to a number of characters, not octets: UTF-8 continuation octets count nothing.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t length = character_count(text);
  if (length < width) out.append(width - length, ' ');
}

// The exact decimal digits of a whole double of magnitude 2^63 or more (Python's str(int(x))):
// its 53-bit significand shifted left in base 10^9 limbs.
void append_big_integer(std::string& out, double value) {
  constexpr std::uint64_t kLimb = 1000000000;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  std::vector<std::uint64_t> limbs;  // least significant first, each below kLimb
  while (significand != 0) {
    limbs.push_back(significand % kLimb);
    significand /= kLimb;
  }
  while (shift > 0) {
    const int step = std::min(shift, 32);
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : limbs) {
      const std::uint64_t product = (limb << step) + carry;
      limb = product % kLimb;
      carry = product / kLimb;
    }
    while (carry != 0) {
      limbs.push_back(carry % kLimb);
      carry /= kLimb;
    }
    shift -= step;
  }
  if (value < 0) out += '-';
  append_decimal(out, limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) append_decimal(out, limbs[i], 9);
}

bool has_number(const DecodedValue& value) {
  return value.has_value() && value.has_raw();
}

// A missing value (all bits set) shows no meaning, whatever the code table lists for that
// figure: the entry is that of no observed value.
const std::string* shown_meaning(const DecodedValue& value) {
  return value.has_meaning() && (has_number(value) || value.has_text()) ? value.meaning : nullptr;
}

// Whether two values print alike: both missing, the same number to the bit (0.0 and -0.0
// print differently) or the same characters.
bool same_value(const DecodedValues& values, const DecodedValue& a, const DecodedValue& b) {
  if (has_number(a) != has_number(b) || a.has_text() != b.has_text()) return false;
  if (has_number(a) &&
      std::bit_cast<std::uint64_t>(a.raw_value) != std::bit_cast<std::uint64_t>(b.raw_value)) {
    return false;
  }
  return !a.has_text() || text_of(values, a) == text_of(values, b);
}

// What dump shows of an element, looked up once per descriptor: the ecCodes key (Table B
// abbreviation) that filter and ls take, its unit, and whether its values print as whole
// numbers. An element whose Table B scale is 0 or less holds integers (the value is the
// reference plus the stored number, times ten to the power minus the scale, FM 94 regulation
// 94.5.3.5), and so do the operator fields that have no Table B entry.
struct ElementFacts {
  std::string_view key;
  std::size_t key_length = 0;  // in characters
  std::string_view unit;
  bool whole = true;
};

// A subset shown: its number (from 1) and the indexes of its values.
struct ShownSubset {
  std::uint32_t number = 0;
  std::size_t from = 0;
  std::size_t to = 0;
};

struct Widths {
  std::size_t name = 0;
  std::size_t key = 0;
};

class Dumper {
 public:
  Dumper(const DumpOptions& options, const DumpSink& sink) : options_(options), sink_(sink) {}

  bool dump(const DumpedMessage& message);
  bool flush();

 private:
  const ElementFacts& facts(std::uint32_t code);
  bool end_line() {
    if (++lines_ < sink_.slice_lines) return true;
    return flush();
  }
  void shown_subsets(const DumpedMessage& message);
  bool same_elements(const DumpedMessage& message) const;
  Widths widths_of(const DecodedValues& values, const ShownSubset& subset);
  void append_value(const DecodedValues& values, const DecodedValue& value);
  void append_unit(std::string_view unit);
  void append_text_prefix(const DecodedValue& value, const ElementFacts& element, Widths widths);
  void append_json_prefix(const DecodedValue& value, const ElementFacts& element);
  bool text_subsets(const DecodedValues& values);
  bool text_elements(const DecodedValues& values);
  bool column_elements(const ColumnStore& store, const DecodedValues& values);
  template <class ValueAt>
  bool element_line(const DecodedValues& values, const DecodedValue& head, bool agree,
                    std::size_t count, ValueAt&& value_at, Widths widths);
  bool json_subsets(const DecodedValues& values);
  bool json_elements(const DecodedValues& values);

  const DumpOptions& options_;
  const DumpSink& sink_;
  std::string out_;
  std::size_t lines_ = 0;
  const TableSet* tables_ = nullptr;
  std::unordered_map<std::uint32_t, ElementFacts> facts_;
  // The facts last looked up, by code modulo the size: a satellite message alternates between a
  // few elements for thousands of lines, and hashing each one costs as much as writing it.
  struct RecentFacts {
    std::uint32_t code = ~std::uint32_t{0};
    const ElementFacts* facts = nullptr;
  };
  std::array<RecentFacts, 64> recent_{};
  std::vector<ShownSubset> subsets_;
  std::vector<std::uint8_t> agree_;  // of each element of a message, in text_elements
  std::vector<DecodedValue> row_;    // a column's values, in column_elements
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each listed value's text in out_
  std::unordered_set<std::string> noted_;
  std::string note_;
  std::string seen_;
};

const ElementFacts& Dumper::facts(std::uint32_t code) {
  RecentFacts& recent = recent_[code % recent_.size()];
  if (recent.code == code) return *recent.facts;
  recent.code = code;
  // Elements of a map keep their place as others are added.
  const auto found = facts_.find(code);
  if (found != facts_.end()) {
    recent.facts = &found->second;
    return found->second;
  }
  ElementFacts made;
  if (const ElementDefinition* element = find_element(*tables_, code); element != nullptr) {
    made.key = element->abbreviation;
    made.key_length = character_count(element->abbreviation);
    made.unit = element->unit;
    made.whole = element->scale <= 0;
  }
  recent.facts = &facts_.emplace(code, made).first->second;
  return *recent.facts;
}

bool Dumper::flush() {
  lines_ = 0;
  if (out_.empty()) return true;
  const bool going = sink_.write(sink_.context, out_);
  out_.clear();
  return going;
}

void Dumper::shown_subsets(const DumpedMessage& message) {
  const std::vector<std::uint32_t>& ends = message.values->subset_ends;
  subsets_.clear();
  for (std::size_t s = 0; s < ends.size(); ++s) {
    const auto number = static_cast<std::uint32_t>(s + 1);
    if (message.subset != 0 && message.subset != number) continue;
    subsets_.push_back({number, s == 0 ? 0 : ends[s - 1], ends[s]});
  }
}

// Whether the shown subsets have the same elements in the same order, so that one array per
// element holds them. Every subset of a compressed message has (FM 94 regulation 94.6.3).
bool Dumper::same_elements(const DumpedMessage& message) const {
  if (subsets_.empty()) return true;
  const std::size_t length = subsets_[0].to - subsets_[0].from;
  for (const ShownSubset& subset : subsets_) {
    if (subset.to - subset.from != length) return false;
  }
  if (subsets_.size() == 1 || message.compressed) return true;
  const std::vector<DecodedValue>& all = message.values->values;
  for (const ShownSubset& subset : subsets_) {
    for (std::size_t i = 0; i < length; ++i) {
      if (all[subset.from + i].descriptor != all[subsets_[0].from + i].descriptor) return false;
    }
  }
  return true;
}

Widths Dumper::widths_of(const DecodedValues& values, const ShownSubset& subset) {
  Widths widths;
  const std::string* last_name = nullptr;
  for (std::size_t i = subset.from; i < subset.to; ++i) {
    const DecodedValue& value = values.values[i];
    if (value.name != last_name) {
      widths.name = std::max(widths.name, character_count(*value.name));
      last_name = value.name;
    }
    widths.key = std::max(widths.key, facts(value.descriptor).key_length);
  }
  return {std::min(widths.name, kNameWidth), std::min(widths.key, kKeyWidth)};
}

void Dumper::append_value(const DecodedValues& values, const DecodedValue& value) {
  if (value.has_text()) {
    append_json_string(out_, text_of(values, value));
  } else if (has_number(value)) {
    append_number_text(out_, value.raw_value, facts(value.descriptor).whole, options_.format);
  } else {
    out_ += options_.format == DumpFormat::Json ? "null" : "MISSING";
  }
}

void Dumper::append_unit(std::string_view unit) {
  if (unit.empty()) return;
  out_ += ' ';
  out_ += unit;
}

// "descriptor  key  name  ", padded to the widths; no key column for tables without keys
// (WMO's CSV tables).
void Dumper::append_text_prefix(const DecodedValue& value, const ElementFacts& element,
                                Widths widths) {
  append_code(out_, value.descriptor);
  out_ += "  ";
  if (widths.key != 0) {
    append_padded(out_, element.key, widths.key);
    out_ += "  ";
  }
  append_padded(out_, *value.name, widths.name);
  out_ += "  ";
}

void Dumper::append_json_prefix(const DecodedValue& value, const ElementFacts& element) {
  out_ += "{\"descriptor\": \"";
  append_code(out_, value.descriptor);
  out_ += "\", \"key\": ";
  append_json_string(out_, element.key);
  out_ += ", \"name\": ";
  append_json_string(out_, *value.name);
  out_ += ", \"unit\": ";
  append_json_string(out_, element.unit);
}

bool Dumper::text_subsets(const DecodedValues& values) {
  for (const ShownSubset& subset : subsets_) {
    out_ += "## subset ";
    append_decimal(out_, subset.number);
    out_ += '\n';
    const Widths widths = widths_of(values, subset);
    for (std::size_t i = subset.from; i < subset.to; ++i) {
      const DecodedValue& value = values.values[i];
      const ElementFacts& element = facts(value.descriptor);
      append_text_prefix(value, element, widths);
      append_value(values, value);
      append_unit(element.unit);
      if (const std::string* meaning = shown_meaning(value); meaning != nullptr) {
        out_ += "  (";
        out_ += *meaning;
        out_ += ')';
      }
      out_ += '\n';
      if (!end_line()) return false;
    }
  }
  return true;
}

// One line per element with its values across the subsets: a single value when every subset
// has the same, else all in brackets, followed by each distinct value's meaning.
bool Dumper::text_elements(const DecodedValues& values) {
  const std::vector<DecodedValue>& all = values.values;
  const ShownSubset& first = subsets_[0];
  const std::size_t length = first.to - first.from;
  const Widths widths = widths_of(values, first);
  // Which elements agree, found subset after subset: the values lie subset after subset, so
  // this reads them in order rather than a subset's length apart.
  agree_.assign(length, 1);
  for (const ShownSubset& subset : subsets_) {
    for (std::size_t p = 0; p < length; ++p) {
      if (agree_[p] != 0 && !same_value(values, all[first.from + p], all[subset.from + p])) {
        agree_[p] = 0;
      }
    }
  }
  for (std::size_t p = 0; p < length; ++p) {
    const auto value_at = [&](std::size_t k) -> const DecodedValue& {
      return all[subsets_[k].from + p];
    };
    if (!element_line(values, all[first.from + p], agree_[p] != 0, subsets_.size(), value_at,
                      widths)) {
      return false;
    }
  }
  return true;
}

// text_elements of a compressed message of several subsets, read from its columns: each column
// is one element of every subset (FM 94 regulation 94.6.3), and one whose increments have no
// bits holds the same value in all.
bool Dumper::column_elements(const ColumnStore& store, const DecodedValues& values) {
  Widths widths;
  for (const Column& column : store.columns) {
    widths.name = std::max(widths.name, character_count(*column.name));
    widths.key = std::max(widths.key, facts(column.descriptor).key_length);
  }
  widths = {std::min(widths.name, kNameWidth), std::min(widths.key, kKeyWidth)};
  const auto value_at = [&](std::size_t k) -> const DecodedValue& { return row_[k]; };
  for (const Column& column : store.columns) {
    row_.clear();
    if (column_detail::is_uniform_column(column)) {
      row_.push_back(column_value(store, column, 0));
      if (!element_line(values, row_[0], true, 1, value_at, widths)) return false;
      continue;
    }
    row_.reserve(store.subsets);
    if (column.kind == ColumnKind::Numeric) {
      column_detail::NumericColumnValues numbers(store, column);
      for (std::size_t subset = 0; subset < store.subsets; ++subset)
        row_.push_back(numbers.at(subset));
    } else {
      for (std::size_t subset = 0; subset < store.subsets; ++subset)
        row_.push_back(column_value(store, column, subset));
    }
    bool agree = true;
    for (std::size_t k = 1; k < row_.size() && agree; ++k)
      agree = same_value(values, row_[0], row_[k]);
    if (!element_line(values, row_[0], agree, row_.size(), value_at, widths)) return false;
  }
  return true;
}

// The line of one element across `count` subsets, value_at(k) giving the k-th one's value: the
// single value when they `agree`, else all in brackets, followed by each distinct value's
// meaning.
template <class ValueAt>
bool Dumper::element_line(const DecodedValues& values, const DecodedValue& head, bool agree,
                          std::size_t count, ValueAt&& value_at, Widths widths) {
  const ElementFacts& element = facts(head.descriptor);
  append_text_prefix(head, element, widths);
  if (agree) {
    append_value(values, head);
    append_unit(element.unit);
    if (const std::string* meaning = shown_meaning(head); meaning != nullptr) {
      out_ += "  (";
      out_ += *meaning;
      out_ += ')';
    }
    out_ += '\n';
    return end_line();
  }
  out_ += '[';
  spans_.clear();
  bool noted = false;
  for (std::size_t k = 0; k < count; ++k) {
    if (k != 0) out_ += ", ";
    const DecodedValue& value = value_at(k);
    const std::size_t start = out_.size();
    append_value(values, value);
    spans_.push_back({start, out_.size()});
    noted = noted || shown_meaning(value) != nullptr;
  }
  out_ += ']';
  append_unit(element.unit);
  if (noted) {
    // Each distinct value with its meaning, in the order they first appear.
    note_.clear();
    noted_.clear();
    for (std::size_t k = 0; k < count; ++k) {
      const std::string* meaning = shown_meaning(value_at(k));
      if (meaning == nullptr) continue;
      const std::string_view text(out_.data() + spans_[k].first,
                                  spans_[k].second - spans_[k].first);
      seen_.assign(text);
      seen_ += '\0';
      seen_ += *meaning;
      if (!noted_.insert(seen_).second) continue;
      note_ += note_.empty() ? "  (" : " | ";
      note_ += text;
      note_ += ": ";
      note_ += *meaning;
    }
    out_ += note_;
    out_ += ')';
  }
  out_ += '\n';
  return end_line();
}

bool Dumper::json_subsets(const DecodedValues& values) {
  out_ += "\"subsets\": [";
  for (const ShownSubset& subset : subsets_) {
    if (subset.number != subsets_[0].number) out_ += "]}, ";
    out_ += "{\"subset\": ";
    append_decimal(out_, subset.number);
    out_ += ", \"values\": [";
    for (std::size_t i = subset.from; i < subset.to; ++i) {
      const DecodedValue& value = values.values[i];
      if (i != subset.from) out_ += ", ";
      append_json_prefix(value, facts(value.descriptor));
      out_ += ", \"value\": ";
      append_value(values, value);
      out_ += ", \"meaning\": ";
      if (const std::string* meaning = shown_meaning(value); meaning != nullptr) {
        append_json_string(out_, *meaning);
      } else {
        out_ += "null";
      }
      out_ += '}';
      if (!end_line()) return false;
    }
  }
  out_ += subsets_.empty() ? "]}\n" : "]}]}\n";
  return true;
}

bool Dumper::json_elements(const DecodedValues& values) {
  const std::vector<DecodedValue>& all = values.values;
  out_ += "\"subsets\": [";
  for (const ShownSubset& subset : subsets_) {
    if (subset.number != subsets_[0].number) out_ += ", ";
    append_decimal(out_, subset.number);
  }
  out_ += "], \"elements\": [";
  const std::size_t length = subsets_.empty() ? 0 : subsets_[0].to - subsets_[0].from;
  for (std::size_t p = 0; p < length; ++p) {
    const DecodedValue& head = all[subsets_[0].from + p];
    if (p != 0) out_ += ", ";
    append_json_prefix(head, facts(head.descriptor));
    out_ += ", \"values\": [";
    bool noted = false;
    for (const ShownSubset& subset : subsets_) {
      if (subset.number != subsets_[0].number) out_ += ", ";
      const DecodedValue& value = all[subset.from + p];
      append_value(values, value);
      noted = noted || shown_meaning(value) != nullptr;
    }
    if (noted) {
      // Meanings only for the elements that have one in some subset.
      out_ += "], \"meanings\": [";
      for (const ShownSubset& subset : subsets_) {
        if (subset.number != subsets_[0].number) out_ += ", ";
        const std::string* meaning = shown_meaning(all[subset.from + p]);
        if (meaning != nullptr) {
          append_json_string(out_, *meaning);
        } else {
          out_ += "null";
        }
      }
    }
    out_ += "]}";
    if (!end_line()) return false;
  }
  out_ += "]}\n";
  return true;
}

bool Dumper::dump(const DumpedMessage& message) {
  if (message.tables != tables_) {
    tables_ = message.tables;
    facts_.clear();
    recent_.fill({});
  }
  out_ += message.head;
  if (message.columns != nullptr) return column_elements(*message.columns, *message.values);
  shown_subsets(message);
  const DecodedValues& values = *message.values;
  if (options_.format == DumpFormat::Json) {
    return options_.json_columns && same_elements(message) ? json_elements(values)
                                                           : json_subsets(values);
  }
  if (message.compressed && subsets_.size() > 1 && !options_.per_subset && same_elements(message)) {
    return text_elements(values);
  }
  return text_subsets(values);
}

}  // namespace

bool write_dump(std::span<const DumpedMessage> messages, const DumpOptions& options,
                const DumpSink& sink) {
  Dumper dumper(options, sink);
  for (const DumpedMessage& message : messages) {
    if (!dumper.dump(message)) return false;
  }
  return dumper.flush();
}

void append_float_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits, as d.ddde±x, laid out again as repr lays them.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t mark = text.find('e');
  char digits[24];
  std::size_t count = 0;
  for (std::size_t i = 0; i < mark; ++i) {
    if (text[i] != '.') digits[count++] = text[i];
  }
  const bool negative_exponent = text[mark + 1] == '-';
  int exponent = 0;
  std::from_chars(text.data() + mark + 2, text.data() + text.size(), exponent);
  if (negative_exponent) exponent = -exponent;
  // The digits are 0.d1d2... times ten to the power `point`.
  const int point = exponent + 1;
  const std::string_view all(digits, count);
  if (point <= -4 || point > 16) {
    out += all.front();
    if (count > 1) {
      out += '.';
      out += all.substr(1);
    }
    out += negative_exponent ? "e-" : "e+";
    append_decimal(out, static_cast<std::uint64_t>(negative_exponent ? -exponent : exponent), 2);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += all;
  } else if (static_cast<std::size_t>(point) >= count) {
    out += all;
    out.append(static_cast<std::size_t>(point) - count, '0');
    out += ".0";
  } else {
    out += all.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += all.substr(static_cast<std::size_t>(point));
  }
}

void append_number_text(std::string& out, double value, bool whole_numbers, DumpFormat format) {
  if (whole_numbers && std::isfinite(value) && std::floor(value) == value) {
    if (std::fabs(value) < kInt64Limit) {
      char buffer[24];
      const auto written =
          std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
      out.append(buffer, written.ptr);
    } else {
      append_big_integer(out, value);
    }
    return;
  }
  if (format == DumpFormat::Json && !std::isfinite(value)) {
    out += '"';
    append_float_repr(out, value);
    out += '"';
    return;
  }
  append_float_repr(out, value);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

}  // namespace quorvel

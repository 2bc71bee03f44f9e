/*
 * Turns the decoded values of a table message into Table A, B and D entries, builds a table set
 * from them and checks its sequences. read_in_file_tables walks the values once, in order. A Table
 * A number takes the line values after it, and an F, X, Y triple (defined_code) takes the values
 * up to the next entry into an EntryFields. Then element_entry or sequence_entry turns those
 * fields into a definition, chosen by the code. in_file_table_set copies the result into a
 * TableSet, and check_in_file_sequences validates that set against a known one: first undefined
 * members, then loops through a depth-first walk (check_cycles).
 */
#include "tables/in_file.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/fxy.hpp"
#include "base/text.hpp"

namespace quorvel {

namespace {

// The class 0 elements of FM 94 Table B that define table entries.
constexpr std::uint32_t kTableAEntry = 1;
constexpr std::uint32_t kTableALine1 = 2;
constexpr std::uint32_t kTableALine2 = 3;
constexpr std::uint32_t kDefinedF = 10;
constexpr std::uint32_t kDefinedX = 11;
constexpr std::uint32_t kDefinedY = 12;
constexpr std::uint32_t kNameLine1 = 13;
constexpr std::uint32_t kNameLine2 = 14;
constexpr std::uint32_t kUnitsName = 15;
constexpr std::uint32_t kScaleSign = 16;
constexpr std::uint32_t kScale = 17;
constexpr std::uint32_t kReferenceSign = 18;
constexpr std::uint32_t kReference = 19;
constexpr std::uint32_t kWidth = 20;
constexpr std::uint32_t kSequenceMember = 30;
// 205064: 64 characters inserted in the data, where NCEP titles each Table D entry.
constexpr std::uint32_t kInsertedTitle = 205064;
// Both lines of an element name and of a data category description are 32 characters
// (000013 and 000002 are 256 bits wide), so a blank-trimmed first line is padded back.
constexpr std::size_t kLineLength = 32;
// A mnemonic fills at most these 8 columns, and split_title also needs column 9 blank after it.
constexpr std::size_t kMnemonicLength = 8;

// Strips blanks from the front, but blanks and NUL bytes from the back; a leading NUL is kept.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

// The digits of `text` (blanks around them allowed) as a number up to `max`.
std::optional<std::uint64_t> digits(std::string_view text, std::uint64_t max) {
  text = trim(text);
  // At most 19 digits, because 9999999999999999999 still fits in 64 bits (the limit is
  // 18446744073709551615), so the accumulation below cannot overflow. No sign is accepted, so "+5"
  // and "-5" both fail.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Pads the first line to 32 columns so the second always starts at column 33: "T2MS" becomes
// "T2MS" plus 28 blanks, then the second line. A first line longer than 32 is kept whole.
std::string joined_lines(std::string_view first, std::string_view second) {
  std::string text(first);
  if (text.size() < kLineLength) text.resize(kLineLength, ' ');
  text += second;
  return text;
}

// Writes "Table B entry 012004 (T2MS)", leaving out the parenthesis when there is no mnemonic.
void append_entry(std::string& out, std::string_view kind, std::uint32_t code,
                  const std::string& mnemonic) {
  out += kind;
  out += " entry ";
  append_code(out, code);
  if (!mnemonic.empty()) {
    out += " (";
    out += mnemonic;
    out += ')';
  }
}

// "Table B entry 012004 (T2MS): width \"1x\" is not a number".
BufrError bad_field(std::string_view kind, std::uint32_t code, const std::string& mnemonic,
                    std::string_view field, std::string_view text) {
  std::string message;
  append_entry(message, kind, code, mnemonic);
  message += ": ";
  message += field;
  message += ' ';
  append_quoted(message, text);
  message += " is not a number";
  return BufrError::parse(std::move(message));
}

BufrError entry_error(std::string_view kind, std::uint32_t code, const std::string& mnemonic,
                      std::string_view reason) {
  std::string message;
  append_entry(message, kind, code, mnemonic);
  message += ": ";
  message += reason;
  return BufrError::parse(std::move(message));
}

// The values of one Table B or D entry after its F, X and Y, up to the next entry.
struct EntryFields {
  // Keyed by element code 000013 to 000020; a repeated field keeps its last value.
  std::unordered_map<std::uint32_t, std::string_view> fields;
  // The last 205064 text of the entry, when there is one.
  std::optional<std::string_view> title;
  // Texts of the 000030 values, in data order.
  std::vector<std::string_view> members;
};

// An entry's values run until the next Table A number or the next F; other codes, including 000011
// and 000012, never start one.
bool starts_entry(std::uint32_t code) {
  return code == kTableAEntry || code == kDefinedF;
}

// Absent name lines read as empty views, so the title comes from blanks alone. Units, scale,
// reference and width are required, and the first missing one in that order is reported. The signs
// are optional and default to +.
Result<ElementDefinition> element_entry(std::uint32_t code, const EntryFields& entry) {
  const auto field = [&](std::uint32_t element) {
    const auto found = entry.fields.find(element);
    return found == entry.fields.end() ? std::string_view() : found->second;
  };
  EntryTitle title = split_title(joined_lines(field(kNameLine1), field(kNameLine2)));
  const std::string& mnemonic = title.mnemonic;
  for (const std::uint32_t needed : {kUnitsName, kScale, kReference, kWidth}) {
    if (!entry.fields.contains(needed)) {
      std::string reason = "lacks its ";
      append_code(reason, needed);
      return entry_error("Table B", code, mnemonic, reason);
    }
  }
  // A blank or "+" sign is positive, "-" negative; any other text fails the entry.
  const auto sign = [&](std::uint32_t element, std::string_view name) -> Result<bool> {
    const std::string_view text = trim(field(element));
    if (text.empty() || text == "+") return false;
    if (text == "-") return true;
    std::string reason(name);
    reason += ' ';
    append_quoted(reason, text);
    reason += " is not + or -";
    return entry_error("Table B", code, mnemonic, reason);
  };
  auto scale_negative = sign(kScaleSign, "scale sign");
  // Each sign is checked before its digits, so a bad sign is reported ahead of a bad number.
  if (!scale_negative) return std::move(scale_negative).error();
  const auto scale = digits(field(kScale), 999);
  if (!scale) return bad_field("Table B", code, mnemonic, "scale", field(kScale));
  auto reference_negative = sign(kReferenceSign, "reference sign");
  if (!reference_negative) return std::move(reference_negative).error();
  const auto reference = digits(field(kReference), 9999999999ull);
  if (!reference) return bad_field("Table B", code, mnemonic, "reference value", field(kReference));
  const auto width = digits(field(kWidth), 65535);
  if (!width) return bad_field("Table B", code, mnemonic, "width", field(kWidth));

  ElementDefinition element;
  element.code = code;
  element.unit = std::string(trim(field(kUnitsName)));
  element.scale = static_cast<std::int32_t>(*scale);
  // A scale of at most 999 and a reference of at most 9999999999 fit their signed types before
  // negation. For example, sign "-" with scale "1" gives -1.
  if (scale_negative.value()) element.scale = -element.scale;
  element.reference = static_cast<std::int64_t>(*reference);
  if (reference_negative.value()) element.reference = -element.reference;
  element.width = static_cast<std::uint16_t>(*width);
  if (element.unit == "CCITT IA5") {
    element.element_type = "string";
  } else if (is_flag_unit(element.unit)) {
    element.element_type = "flag";
  } else if (is_code_or_flag_unit(element.unit)) {
    element.element_type = "table";
  } else {
    // A plain number with scale 2 is "double"; scale 0 or -1 gives "long".
    element.element_type = element.scale > 0 ? "double" : "long";
  }
  // The name is copied before the mnemonic is moved into the abbreviation; reversing these would
  // leave an empty name whenever the description is empty.
  element.name = title.description.empty() ? title.mnemonic : title.description;
  element.abbreviation = std::move(title.mnemonic);
  return element;
}

// Each member must trim to exactly six digits no greater than 399999. "1001" is rejected even
// though it is numeric, and "301011" becomes 301011. Members are checked before the empty-list
// test.
Result<SequenceDefinition> sequence_entry(std::uint32_t code, const EntryFields& entry,
                                          const EntryTitle& title) {
  SequenceDefinition sequence;
  sequence.code = code;
  sequence.members.reserve(entry.members.size());
  for (const std::string_view member : entry.members) {
    const auto parsed = digits(member, 399999);
    if (!parsed || trim(member).size() != 6)
      return bad_field("Table D", code, title.mnemonic, "member", member);
    sequence.members.push_back(static_cast<std::uint32_t>(*parsed));
  }
  if (sequence.members.empty()) return entry_error("Table D", code, title.mnemonic, "no members");
  return sequence;
}

// The code of the entry whose F, X and Y are values `i` to `i + 2`.
Result<std::uint32_t> defined_code(std::span<const InFileValue> values, std::size_t i) {
  // The size test keeps i + 1 and i + 2 inside the span; X and Y must come right after F.
  if (i + 2 >= values.size() || values[i + 1].code != kDefinedX ||
      values[i + 2].code != kDefinedY) {
    return BufrError::parse("a table entry's F is not followed by its X and Y (000011, 000012)");
  }
  const std::string_view f = values[i].text;
  const std::string_view x = values[i + 1].text;
  const std::string_view y = values[i + 2].text;
  const auto fv = digits(f, 3);
  const auto xv = digits(x, 63);
  const auto yv = digits(y, 255);
  // Only F 0 or 3 is accepted, with X at most 63 and Y at most 255.
  if (!fv || !xv || !yv || (*fv != 0 && *fv != 3)) {
    std::string message = "table entry with F ";
    append_quoted(message, f);
    message += ", X ";
    append_quoted(message, x);
    message += " and Y ";
    append_quoted(message, y);
    message += ": not a Table B or Table D descriptor";
    return BufrError::parse(std::move(message));
  }
  return make_code(static_cast<std::uint32_t>(*fv), static_cast<std::uint32_t>(*xv),
                   static_cast<std::uint32_t>(*yv));
}

}  // namespace

// "T2MS     2 m temperature" has its first blank at 4 and columns 5 to 9 blank, so it gives
// mnemonic "T2MS". "AB CDEFGH" has a word in column 4, and "TEMPERATURES" has no blank by column
// 9, so both are all description. A leading blank (end 0) also means no mnemonic. A single word of
// up to 8 characters is all mnemonic with an empty description.
EntryTitle split_title(std::string_view text) {
  EntryTitle title;
  // A mnemonic is the 1 to 8 characters before the first blank, when the columns after it up
  // to the ninth are blank too.
  const std::size_t end = std::min(text.find(' '), text.size());
  const std::size_t head = std::min(text.size(), kMnemonicLength + 1);
  if (end > 0 && end <= kMnemonicLength && trim(text.substr(end, head - end)).empty()) {
    title.mnemonic = std::string(text.substr(0, end));
    title.description = std::string(trim(text.substr(end)));
  } else {
    title.description = std::string(trim(text));
  }
  return title;
}

Result<InFileTables> read_in_file_tables(std::span<const InFileValue> values) {
  InFileTables tables;
  std::size_t i = 0;
  // Each branch advances i itself. Values before the first entry, and values of other codes, are
  // passed over one at a time.
  while (i < values.size()) {
    const std::uint32_t code = values[i].code;
    if (code == kTableAEntry) {
      const std::string_view number_text = values[i].text;
      std::string_view first;
      std::string_view second;
      ++i;
      // Repeated line values keep the last one seen, and missing lines stay empty.
      for (; i < values.size() && !starts_entry(values[i].code); ++i) {
        if (values[i].code == kTableALine1) first = values[i].text;
        if (values[i].code == kTableALine2) second = values[i].text;
      }
      EntryTitle title = split_title(joined_lines(first, second));
      const auto number = digits(number_text, 255);
      if (!number) {
        std::string message = "Table A entry ";
        append_quoted(message, number_text);
        if (!title.mnemonic.empty()) {
          message += " (";
          message += title.mnemonic;
          message += ')';
        }
        message += ": the number is not a data category (0 to 255)";
        return BufrError::parse(std::move(message));
      }
      tables.table_a.push_back({static_cast<std::uint32_t>(*number), std::move(title)});
      // The inner loop has already moved i onto the next entry, so no increment is needed here.
      continue;
    }
    if (code != kDefinedF) {
      ++i;
      continue;
    }
    auto defined = defined_code(values, i);
    if (!defined) return std::move(defined).error();
    const std::uint32_t entry_code = defined.value();
    EntryFields entry;
    // i += 3 steps past F, X and Y, which defined_code has already checked.
    for (i += 3; i < values.size() && !starts_entry(values[i].code); ++i) {
      const InFileValue& value = values[i];
      if (value.code == kSequenceMember) {
        entry.members.push_back(value.text);
      } else if (value.code == kInsertedTitle) {
        entry.title = value.text;
      } else if (value.code >= kNameLine1 && value.code <= kWidth) {
        entry.fields.insert_or_assign(value.code, value.text);
      }
    }
    // Codes below 300000, from an F of 0, are elements; the rest come from an F of 3 and are
    // sequences.
    if (entry_code < 300000) {
      auto element = element_entry(entry_code, entry);
      if (!element) return std::move(element).error();
      tables.elements.push_back(std::move(element).value());
    } else {
      // Without a 205064 title, the split of an empty text leaves both mnemonic and description
      // empty.
      EntryTitle title = split_title(entry.title.value_or(std::string_view()));
      auto sequence = sequence_entry(entry_code, entry, title);
      if (!sequence) return std::move(sequence).error();
      tables.sequences.push_back(std::move(sequence).value());
      // Pushed together with its sequence, so index k of sequence_titles belongs to index k of
      // sequences.
      tables.sequence_titles.push_back(std::move(title));
    }
  }
  return tables;
}

namespace {

// A definition in `first` takes precedence over one in `second`.
const SequenceDefinition* either_sequence(const TableSet& first, const TableSet& second,
                                          std::uint32_t code) {
  const SequenceDefinition* found = find_sequence(first, code);
  return found != nullptr ? found : find_sequence(second, code);
}

const std::string& mnemonic_of(const TableSet& tables, std::uint32_t code) {
  // Static, so the reference returned for an unknown code stays valid after the call. Only
  // `tables` is searched, so a sequence of `known` is named without a mnemonic.
  static const std::string none;
  const auto found = tables.sequence_titles.find(code);
  return found == tables.sequence_titles.end() ? none : found->second.mnemonic;
}

// A sequence of `tables` that reaches itself through the sequences of `tables` and `known`.
Result<void> check_cycles(const TableSet& tables, const TableSet& known) {
  // Open marks a sequence on the current walk path and Done one whose members are all walked.
  // Marks are shared across starting points, so each sequence is walked at most once.
  enum class Mark : std::uint8_t { Open, Done };
  std::unordered_map<std::uint32_t, Mark> marks;
  struct Frame {
    const SequenceDefinition* sequence;
    std::size_t next;
  };
  std::vector<Frame> path;
  // In code order, so that a loop is reported at the same entry every time.
  std::vector<std::uint32_t> starts;
  for (const auto& entry : tables.sequences) starts.push_back(entry.first);
  std::sort(starts.begin(), starts.end());
  for (const std::uint32_t start : starts) {
    // Already reached from an earlier start and fully walked.
    if (marks.contains(start)) continue;
    marks.emplace(start, Mark::Open);
    path.push_back({&tables.sequences.at(start), 0});
    while (!path.empty()) {
      // Fetched afresh each pass because push_back below may reallocate path.
      Frame& frame = path.back();
      if (frame.next == frame.sequence->members.size()) {
        marks[frame.sequence->code] = Mark::Done;
        path.pop_back();
        continue;
      }
      // Post-increment, so the frame resumes after this member once the child's walk ends.
      const std::uint32_t member = frame.sequence->members[frame.next++];
      if (member < 300000) continue;
      const auto mark = marks.find(member);
      if (mark != marks.end()) {
        // For example, if 301001 holds 301002 and 301002 holds 301001, the second visit finds
        // 301001 still Open and the error names 301001.
        if (mark->second == Mark::Open)
          return entry_error("Table D", member, mnemonic_of(tables, member), "contains itself");
        continue;
      }
      const SequenceDefinition* next = either_sequence(tables, known, member);
      // An undefined member is left to check_in_file_sequences, which reports those before this
      // walk runs.
      if (next == nullptr) continue;
      marks.emplace(member, Mark::Open);
      path.push_back({next, 0});
    }
  }
  return {};
}

}  // namespace

// A repeated Table A number or sequence title keeps the later entry; this relies on
// sequence_titles being parallel to sequences.
TableSet in_file_table_set(const InFileTables& in_file) {
  TableSet tables;
  for (const TableAEntry& entry : in_file.table_a)
    tables.table_a.insert_or_assign(entry.number, entry.title);
  for (const ElementDefinition& element : in_file.elements) insert_element(tables, element);
  for (std::size_t k = 0; k < in_file.sequences.size(); ++k) {
    insert_sequence(tables, in_file.sequences[k]);
    tables.sequence_titles.insert_or_assign(in_file.sequences[k].code, in_file.sequence_titles[k]);
  }
  return tables;
}

Result<void> check_in_file_sequences(const TableSet& in_file, const TableSet& known) {
  std::vector<std::uint32_t> codes;
  for (const auto& entry : in_file.sequences) codes.push_back(entry.first);
  // Sorted so the entry reported is the first failing one by code.
  std::sort(codes.begin(), codes.end());
  for (const std::uint32_t code : codes) {
    for (const std::uint32_t member : in_file.sequences.at(code).members) {
      const Fxy parts = split_code(member);
      // F 1 (replication) and F 2 (operators) need no table entry. F 0 and F 3 codes must be found
      // in `in_file` or `known`.
      const bool defined = parts.f == 1 || parts.f == 2 ||
                           (parts.f == 0 && (find_element(in_file, member) != nullptr ||
                                             find_element(known, member) != nullptr)) ||
                           (parts.f == 3 && either_sequence(in_file, known, member) != nullptr);
      if (!defined) {
        std::string reason = "member ";
        append_code(reason, member);
        reason += " is not defined";
        return entry_error("Table D", code, mnemonic_of(in_file, code), reason);
      }
    }
  }
  // Runs only after every member is known to be defined.
  return check_cycles(in_file, known);
}

}  // namespace quorvel

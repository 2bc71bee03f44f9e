// ecCodes sequence.def: entries of the form "300002" = [ 000002, 000003 ], possibly spread
// over several lines, with '#' comment lines.
#include <string>
#include <string_view>

#include "tables/loaders.hpp"
#include "tables/table_files.hpp"
#include "tables/text_scan.hpp"

namespace quorvel {

namespace {

// Reads one complete entry (its text holds a ']') into the set.
Result<void> read_entry(TableSet& tables, std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return {};
  std::string_view key = trim_white_space(entry.substr(0, equals));
  while (!key.empty() && key.front() == '"') key.remove_prefix(1);
  while (!key.empty() && key.back() == '"') key.remove_suffix(1);
  auto code = parse_code(key);
  if (!code) return std::move(code).error();
  const std::string_view value = entry.substr(equals + 1);
  const std::size_t open = value.find('[');
  const std::size_t close = value.find(']');
  // A ']' before the '[' leaves no member list either; it is refused like a missing bracket
  // rather than read across the entry's end.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return BufrError::parse(std::string(entry));
  }
  SequenceDefinition sequence{.code = code.value()};
  std::string_view list = value.substr(open + 1, close - open - 1);
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = trim_white_space(list.substr(0, comma));
    if (!piece.empty()) {
      auto member = parse_code(piece);
      if (!member) return std::move(member).error();
      sequence.members.push_back(member.value());
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  insert_sequence(tables, std::move(sequence));
  return {};
}

}  // namespace

Result<void> load_eccodes_sequence_def(TableSet& tables, const std::string& path) {
  auto text = read_table_text(path);
  if (!text) return std::move(text).error();
  tables.sequences.reserve(tables.sequences.size() + 1024);
  std::string_view rest = text.value();
  // Nearly every entry sits on one line, read in place; only a multi-line entry is copied.
  std::string pending;
  while (!rest.empty()) {
    const std::string_view line = trim_white_space(next_line(rest));
    if (line.empty() || line.front() == '#') continue;
    if (pending.empty() && line.find(']') != std::string_view::npos) {
      auto done = read_entry(tables, line);
      if (!done) return done;
      continue;
    }
    if (!pending.empty()) pending += ' ';
    pending += line;
    if (line.find(']') != std::string_view::npos) {
      auto done = read_entry(tables, pending);
      if (!done) return done;
      pending.clear();
    }
  }
  return {};
}

}  // namespace quorvel

// ecCodes codetables/: one {code}.table file per element, each line "figure figure meaning".
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tables/loaders.hpp"
#include "tables/paths.hpp"
#include "tables/table_files.hpp"
#include "tables/text_scan.hpp"

namespace quorvel {

namespace {

// Closes the listing on every path out.
struct DirectoryListing {
  DIR* dir;
  ~DirectoryListing() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// The name with each octet that is not part of valid UTF-8 replaced by U+FFFD, for matching
// only; valid names (all real ones) are matched as they are.
std::string lossy_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t length = decode_utf8(name, i).length;
    if (length != 0) {
      out.append(name.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool name_matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix &&
         name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The file name without its last extension; a name whose only dot leads it is all stem.
std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Words of `text` (which starts and ends with a word) joined by single spaces. Most meanings
// already are, and are copied whole.
std::string single_spaced(std::string_view text) {
  bool plain = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (ascii_white_space(c) && (c != ' ' || text[i + 1] == ' '))) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string_view word;
  while (!(word = next_word(text)).empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Result<void> read_code_table(TableSet& tables, const std::string& path) {
  const std::string_view name = file_name(path);
  const std::string_view stem = file_stem(name);
  if (stem.empty() || !valid_utf8(stem)) return {};
  auto code = parse_code(stem);
  if (!code) return std::move(code).error();
  auto text = read_table_text(path);
  if (!text) return std::move(text).error();
  CodeTable table;
  table.reserve(static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + 1);
  std::string_view rest = text.value();
  while (!rest.empty()) {
    const std::string_view line = trim_white_space(next_line(rest));
    if (line.empty() || line.front() == '#') continue;
    std::string_view words = line;
    const std::string_view figure_text = next_word(words);
    next_word(words);
    std::string_view word = next_word(words);
    if (word.empty()) continue;
    auto figure = parse_code_figure(figure_text);
    if (!figure) return std::move(figure).error();
    // The meaning runs from word 3 to the end of the trimmed line, with runs of white space
    // made single spaces.
    const std::string_view tail(word.data(),
                                static_cast<std::size_t>(line.data() + line.size() - word.data()));
    table.insert_or_assign(figure.value(), single_spaced(tail));
  }
  insert_code_table(tables, code.value(), std::move(table));
  return {};
}

}  // namespace

Result<std::vector<std::string>> matching_files(const std::string& dir, std::string_view prefix,
                                                std::string_view suffix) {
  DirectoryListing listing{::opendir(dir.c_str())};
  if (listing.dir == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return BufrError::missing_table_file(dir);
    return BufrError::io_errno(errno);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.dir);
    if (entry == nullptr) {
      if (errno != 0) return BufrError::io_errno(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const bool matches = valid_utf8(name) ? name_matches(name, prefix, suffix)
                                          : name_matches(lossy_name(name), prefix, suffix);
    if (matches) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(join_path(dir, name));
  return paths;
}

Result<void> load_eccodes_code_tables(TableSet& tables, const std::string& dir) {
  auto paths = matching_files(dir, "", ".table");
  if (!paths) return std::move(paths).error();
  tables.code_tables.reserve(tables.code_tables.size() + paths->size());
  for (const auto& path : paths.value()) {
    auto done = read_code_table(tables, path);
    if (!done) return done;
  }
  return {};
}

}  // namespace quorvel

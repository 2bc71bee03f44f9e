// Which files of an ecCodes definitions tree make up a table set, and in which order they
// are read: a master version directory (possibly through alias files), then the local
// tables of the message's centre.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "tables/loaders.hpp"
#include "tables/paths.hpp"
#include "tables/table_files.hpp"
#include "tables/text_scan.hpp"

namespace quorvel {

namespace {

enum class EntryKind : std::uint8_t { Missing, Directory, RegularFile, Other };

EntryKind entry_kind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return EntryKind::Missing;
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  if (S_ISREG(info.st_mode)) return EntryKind::RegularFile;
  return EntryKind::Other;
}

// The parent of `path` by its components (trailing and doubled slashes ignored); nothing for
// the empty path and the root.
bool parent_path(std::string_view path, std::string& out) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return false;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    out.clear();
    return true;
  }
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  out.assign(parent.empty() ? std::string_view("/") : parent);
  return true;
}

BufrError missing_table_dir(const std::string& path) {
  return BufrError::missing_table_file(path);
}

// An ecCodes table directory holds Table B in element.table and Table D in sequence.def, both
// required; codetables/ is optional, since a tree may carry no code table meanings.
Result<void> load_table_dir(TableSet& tables, const std::string& dir) {
  auto elements = load_eccodes_element_table(tables, join_path(dir, "element.table"));
  if (!elements) return elements;
  auto sequences = load_eccodes_sequence_def(tables, join_path(dir, "sequence.def"));
  if (!sequences) return sequences;
  const std::string codetables = join_path(dir, "codetables");
  if (!path_exists(codetables)) return {};
  return load_eccodes_code_tables(tables, codetables);
}

}  // namespace

Result<std::string> resolve_eccodes_table_dir(const std::string& path) {
  std::string current = path;
  std::vector<std::string> visited;
  while (true) {
    const EntryKind kind = entry_kind(current);
    if (kind == EntryKind::Directory) return current;
    if (kind != EntryKind::RegularFile) return missing_table_dir(current);
    // Every link of a chain names an entry of the same directory, so a chain that does not
    // end soon comes back to a name it has seen: refuse both rather than loop.
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) {
      return BufrError::parse("ecCodes table alias chain returns to " + current);
    }
    if (visited.size() >= kMaxAliasChain) {
      std::string text = "ecCodes table alias chain is longer than ";
      append_decimal(text, kMaxAliasChain);
      text += " links at ";
      text += current;
      return BufrError::parse(std::move(text));
    }
    auto content = read_table_text(current);
    if (!content) return std::move(content).error();
    const std::string_view target = trim_white_space(content.value());
    if (target.empty() || target.find('/') != std::string_view::npos ||
        target.find('\\') != std::string_view::npos) {
      std::string text = "invalid ecCodes table alias ";
      text += current;
      text += " -> ";
      append_quoted(text, target);
      return BufrError::parse(std::move(text));
    }
    std::string parent;
    if (!parent_path(current, parent)) return missing_table_dir(current);
    visited.push_back(current);
    current = join_path(parent, target);
  }
}

Result<TableSet> from_eccodes_dir(const std::string& dir) {
  TableSet tables;
  auto done = load_table_dir(tables, dir);
  if (!done) return std::move(done).error();
  return tables;
}

Result<TableSet> from_eccodes_definitions(const std::string& root, const BufrMessage& message) {
  return from_eccodes_definitions(root, message, message.master_tables_version_number);
}

Result<TableSet> from_eccodes_definitions(const std::string& root, const BufrMessage& message,
                                          std::uint32_t master_version) {
  std::string tables_root = join_path(root, "bufr/tables");
  tables_root += '/';
  append_decimal(tables_root, message.master_table_number);

  std::string master = join_path(tables_root, "wmo/");
  append_decimal(master, master_version);
  auto master_dir = resolve_eccodes_table_dir(master);
  if (!master_dir) return std::move(master_dir).error();

  TableSet tables;
  auto done = load_table_dir(tables, master_dir.value());
  if (!done) return std::move(done).error();
  if (message.local_tables_version_number == 0) return tables;

  // Local versions of master version 19 are named "19-{local}", all others "{local}".
  std::string local = join_path(tables_root, "local/");
  if (message.master_tables_version_number == 19) local += "19-";
  append_decimal(local, message.local_tables_version_number);
  local += '/';
  append_decimal(local, message.originating_centre);
  local += '/';
  append_decimal(local, message.originating_subcentre);
  if (!path_exists(local)) return tables;

  const std::string elements = join_path(local, "element.table");
  if (path_exists(elements)) {
    auto loaded = load_eccodes_element_table(tables, elements);
    if (!loaded) return std::move(loaded).error();
  }
  const std::string sequences = join_path(local, "sequence.def");
  if (path_exists(sequences)) {
    auto loaded = load_eccodes_sequence_def(tables, sequences);
    if (!loaded) return std::move(loaded).error();
  }
  const std::string codetables = join_path(local, "codetables");
  if (path_exists(codetables)) {
    auto loaded = load_eccodes_code_tables(tables, codetables);
    if (!loaded) return std::move(loaded).error();
  }
  return tables;
}

}  // namespace quorvel

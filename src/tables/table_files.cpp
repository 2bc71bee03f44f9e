/*
 * Reads a table file whole as text, with a size limit so that an endless or huge file fails with a
 * Parse error, and turns a missing path into MissingTableFile.
 */
#include "tables/table_files.hpp"

#include <cerrno>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel {

BufrError table_open_error(BufrError error, const std::string& path) {
  // ENOTDIR is included because a path through a plain file is just as absent as a missing one.
  if (error.kind == ErrorKind::Io && (error.first == ENOENT || error.first == ENOTDIR)) {
    return BufrError::missing_table_file(path);
  }
  return error;
}

Result<std::string> read_table_text(const std::string& path) {
  auto file = File::open(path);
  if (!file) return table_open_error(std::move(file).error(), path);
  std::string text;
  auto whole = file->read_rest(text, kMaxTableFileOctets);
  if (!whole) return std::move(whole).error();
  // A false value means read_rest stopped at the limit before reaching the end of the file.
  if (!whole.value()) {
    std::string message = "table file ";
    message += path;
    message += " is longer than ";
    append_decimal(message, kMaxTableFileOctets);
    message += " octets";
    return BufrError::parse(std::move(message));
  }
  if (!valid_utf8(text)) return BufrError::io_other("stream did not contain valid UTF-8");
  return text;
}

}  // namespace quorvel

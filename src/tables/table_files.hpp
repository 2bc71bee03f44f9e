// Whole-file reads for the table readers, bounded so that a device or pipe standing in for a
// table file fails instead of filling memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace quorvel {

// A failure of File::open for a table file: MissingTableFile for `path` when it is not there
// (or a directory on its way is not one), the error itself otherwise.
BufrError table_open_error(BufrError error, const std::string& path);

// Real table files are well under a megabyte; the largest accepted is far above that.
inline constexpr std::size_t kMaxTableFileOctets = std::size_t{1} << 26;

// The file as UTF-8 text. MissingTableFile when it is not there, File::open's other errors,
// Io with the system's error when it cannot be read, Io "stream did not contain valid
// UTF-8" when it is not UTF-8, Parse "table file {path} is longer than {n} octets" past
// kMaxTableFileOctets.
Result<std::string> read_table_text(const std::string& path);

}  // namespace quorvel

// Whole-file reads for the parsers and table readers; failures are Io errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace quorvel {

// The file's octets; Io with the system's error when it cannot be opened or read (a
// directory included), and Io "file name contained an unexpected NUL byte" for such a path.
Result<std::vector<std::uint8_t>> read_file_octets(const std::string& path);

// The file as UTF-8 text; Io "stream did not contain valid UTF-8" when it is not.
Result<std::string> read_file_text(const std::string& path);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace quorvel

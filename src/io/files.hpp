// Whole-file reads for the parsers and table readers; failures are Io errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace quorvel {

// A regular file is read whole, however large; anything else (a pipe, /dev/zero, a terminal)
// has no size to trust and could stream without end, so it is refused past this many octets:
// sixteen messages of the largest length section 0 can declare.
inline constexpr std::size_t kMaxStreamOctets = std::size_t{1} << 28;

// The file's octets; Io with the system's error when it cannot be opened or read (a
// directory included), Io "file name contained an unexpected NUL byte" for such a path, and
// Io "stream is longer than {n} octets" for a file that is not regular past kMaxStreamOctets.
Result<std::vector<std::uint8_t>> read_file_octets(const std::string& path);

}  // namespace quorvel

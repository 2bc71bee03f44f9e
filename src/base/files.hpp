// Reading files: one open file type and one whole-file read behind the message and table
// readers; failures are Io errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvel {

// A regular file is read whole, however large; anything else (a pipe, /dev/zero, a terminal)
// has no size to trust and could stream without end, so it is refused past this many octets:
// sixteen messages of the largest length section 0 can declare.
inline constexpr std::size_t kMaxStreamOctets = std::size_t{1} << 28;

// A file open for reading, closed when the object goes.
class File {
 public:
  // Opens `path`. Io with the system's error (its number in `first`) when it cannot be opened
  // or is a directory; Io "file name contained an unexpected NUL byte" for such a path.
  static Result<File> open(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A regular file's size when opened; 0 for anything else, whose size says nothing.
  std::size_t regular_size() const { return regular_size_; }
  bool regular() const { return regular_; }

  // Reads up to `count` octets into `into`, again when a signal interrupts; 0 at the end.
  // Io with the system's error.
  Result<std::size_t> read(char* into, std::size_t count);

  // Reads the rest of the file into `out` (replacing its content): a regular file in one read
  // of its size and one that finds the end, anything else in growing slices. False, with
  // `out` holding more than `limit` octets of it, when the file is longer than `limit`.
  template <typename Buffer>
  Result<bool> read_rest(Buffer& out, std::size_t limit);

 private:
  File(int fd, bool regular, std::size_t regular_size)
      : fd_(fd), regular_(regular), regular_size_(regular_size) {}

  int fd_ = -1;
  bool regular_ = false;
  std::size_t regular_size_ = 0;
};

extern template Result<bool> File::read_rest(std::string& out, std::size_t limit);
extern template Result<bool> File::read_rest(std::vector<std::uint8_t>& out, std::size_t limit);

// The file's octets; File::open's errors, Io with the system's error when it cannot be read,
// and Io "stream is longer than {n} octets" for a file that is not regular past
// kMaxStreamOctets.
Result<std::vector<std::uint8_t>> read_file_octets(const std::string& path);

}  // namespace quorvel

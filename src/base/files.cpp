/*
 * Reads files through a POSIX descriptor that the move-only File owns and closes. open refuses
 * NUL-containing paths and directories, and records whether the file is regular and its size. read
 * retries when a signal interrupts. read_rest grows the buffer until read returns 0 or the limit
 * is passed. read_file_octets chains these steps, with no limit for regular files and
 * kMaxStreamOctets for anything else.
 */
#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/text.hpp"

namespace quorvel {

Result<File> File::open(const std::string& path) {
  // open() would stop at the first NUL and read another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return BufrError::io_other("file name contained an unexpected NUL byte");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BufrError::io_errno(errno);
  // The File exists before fstat, so a failing fstat or the directory refusal closes the
  // descriptor through its destructor.
  File file(fd, false, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return BufrError::io_errno(errno);
  if (S_ISDIR(info.st_mode)) return BufrError::io_errno(EISDIR);
  if (S_ISREG(info.st_mode)) {
    file.regular_ = true;
    // A negative st_size is clamped to 0.
    file.regular_size_ = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  }
  return file;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      regular_(other.regular_),
      regular_size_(other.regular_size_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps this from closing the descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    regular_ = other.regular_;
    regular_size_ = other.regular_size_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(char* into, std::size_t count) {
  while (true) {
    const ssize_t got = ::read(fd_, into, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return BufrError::io_errno(errno);
  }
}

template <typename Buffer>
Result<bool> File::read_rest(Buffer& out, std::size_t limit) {
  // One octet past the limit is room enough to tell that the file is longer.
  const std::size_t most = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
  // A regular file's first slice has one octet more than its size, so its content and the read
  // that finds the end fit without a resize. Anything else starts at 4096.
  const std::size_t first = std::max(regular_size_ + 1, std::size_t{4096});
  out.clear();
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      // The buffer never grows past limit + 1. With a limit of 10, filling 11 octets returns
      // false. With the maximum limit, `most` equals it and this never triggers.
      if (filled > limit) return false;
      // Slices double, for a pipe 4096, 8192 and so on, capped at `most`.
      out.resize(std::min(std::max(first, filled * 2), most));
    }
    auto got = read(reinterpret_cast<char*>(out.data()) + filled, out.size() - filled);
    if (!got) return std::move(got).error();
    if (got.value() == 0) break;
    filled += got.value();
  }
  // Shrinks away the unfilled tail of the last slice.
  out.resize(filled);
  return true;
}

template Result<bool> File::read_rest(std::string& out, std::size_t limit);
template Result<bool> File::read_rest(std::vector<std::uint8_t>& out, std::size_t limit);

Result<std::vector<std::uint8_t>> read_file_octets(const std::string& path) {
  auto file = File::open(path);
  if (!file) return std::move(file).error();
  // A regular file has a known size and is read whole, so only other files get the cap.
  const std::size_t limit =
      file->regular() ? std::numeric_limits<std::size_t>::max() : kMaxStreamOctets;
  std::vector<std::uint8_t> octets;
  auto whole = file->read_rest(octets, limit);
  if (!whole) return std::move(whole).error();
  // False means the file went past kMaxStreamOctets.
  if (!whole.value()) {
    std::string text = "stream is longer than ";
    append_decimal(text, kMaxStreamOctets);
    text += " octets";
    return BufrError::io_other(std::move(text));
  }
  return octets;
}

}  // namespace quorvel

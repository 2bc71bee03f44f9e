/*
 * Reads a whole file into memory for read_file_octets. It refuses paths containing NUL and
 * directories, and reserves a regular file's size up front. It reads in 64 KiB pieces, retrying
 * reads interrupted by signals, and caps anything not regular at kMaxStreamOctets.
 */
#include "io/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text/text.hpp"

namespace quorvel {

namespace {

// Closes the descriptor on every path out of the read.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    // A negative fd means open failed, so there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

template <typename Buffer>
Result<void> read_all(const std::string& path, Buffer& out) {
  // open() would stop at the first NUL and read another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return BufrError::io_other("file name contained an unexpected NUL byte");
  }
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return BufrError::io_errno(errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return BufrError::io_errno(errno);
  // Opening a directory read-only can succeed, so it is refused here with EISDIR.
  if (S_ISDIR(info.st_mode)) return BufrError::io_errno(EISDIR);
  if (S_ISREG(info.st_mode) && info.st_size > 0)
    out.reserve(static_cast<std::size_t>(info.st_size));
  // A regular file is trusted to end; it is read to end of file, even past the size fstat
  // reported.
  const bool bounded = !S_ISREG(info.st_mode);
  char chunk[1 << 16];
  while (true) {
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return BufrError::io_errno(errno);
    }
    if (got == 0) break;
    // The cap is checked before appending, so at most 2^28 octets are ever held and one octet more
    // fails.
    if (bounded && out.size() + static_cast<std::size_t>(got) > kMaxStreamOctets) {
      std::string text = "stream is longer than ";
      append_decimal(text, kMaxStreamOctets);
      text += " octets";
      return BufrError::io_other(std::move(text));
    }
    out.insert(out.end(), chunk, chunk + got);
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file_octets(const std::string& path) {
  std::vector<std::uint8_t> octets;
  auto done = read_all(path, octets);
  if (!done) return std::move(done).error();
  return octets;
}

}  // namespace quorvel

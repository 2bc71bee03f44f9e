#include "tables/table_files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace quorvel {

namespace {

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_table_text(const std::string& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return BufrError::missing_table_file(path);
    return BufrError::io_errno(errno);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return BufrError::io_errno(errno);
  if (S_ISDIR(info.st_mode)) return BufrError::io_errno(EISDIR);
  // Read straight into the text: a regular file in one read of its size, then one read that
  // finds the end; anything else in growing slices.
  std::string text;
  std::size_t expected = 4096;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    expected = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::size_t filled = 0;
  while (true) {
    if (filled == text.size()) {
      if (filled > kMaxTableFileOctets) {
        std::string message = "table file ";
        message += path;
        message += " is longer than ";
        append_decimal(message, kMaxTableFileOctets);
        message += " octets";
        return BufrError::parse(std::move(message));
      }
      text.resize(std::min(std::max(expected, filled * 2), kMaxTableFileOctets + 1));
    }
    const ssize_t got = ::read(file.fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return BufrError::io_errno(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  if (!valid_utf8(text)) return BufrError::io_other("stream did not contain valid UTF-8");
  return text;
}

}  // namespace quorvel

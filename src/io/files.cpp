#include "io/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "text/text.hpp"

namespace quorvel {

namespace {

// Closes the descriptor on every path out of the read.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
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
  if (S_ISDIR(info.st_mode)) return BufrError::io_errno(EISDIR);
  if (S_ISREG(info.st_mode) && info.st_size > 0)
    out.reserve(static_cast<std::size_t>(info.st_size));
  const bool bounded = !S_ISREG(info.st_mode);
  char chunk[1 << 16];
  while (true) {
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return BufrError::io_errno(errno);
    }
    if (got == 0) break;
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

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Table files are nearly all ASCII: skip eight such octets at a time.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, cp = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cont & 0x3Fu);
    }
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace quorvel

// A scratch directory for table-reader tests: files written by the test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <string_view>

namespace quorvel::testing {

class TempTree {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so pattern then holds
  // the unique path; failure throws rather than leaving root_ unset.
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-tables-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  // Errors are ignored so the destructor never throws while removing everything under root_.
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Copying is refused because each copy's destructor would remove the same directory.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `content` to `relative` (parents created) and returns its path.
  std::string write(std::string_view relative, std::string_view content) const {
    // relative must not be absolute, since joining an absolute path replaces root_.
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, so tests control line endings such as \r\n.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path.string();
  }
  std::string mkdir(std::string_view relative) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path);
    return path.string();
  }
  // With no argument the result is root_ with a trailing separator, since appending an empty path
  // adds one.
  std::string path(std::string_view relative = "") const { return (root_ / relative).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace quorvel::testing

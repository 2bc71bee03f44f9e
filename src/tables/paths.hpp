// Path helpers of the table loaders: joining, parents, file names and existence tests.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace quorvel {

// `left` and `right` joined by one '/', none added when `left` is empty or ends with one.
inline std::string join_path(std::string_view left, std::string_view right) {
  std::string out;
  out.reserve(left.size() + right.size() + 1);
  out.append(left);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(right);
  return out;
}

// The last component of `path`.
inline std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when `path` names an entry of any kind (symbolic links followed); an entry that
// cannot be queried counts as absent.
inline bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace quorvel

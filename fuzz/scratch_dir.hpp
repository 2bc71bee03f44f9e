// The private directory a fuzzer writes its table files into, made once per process under
// $TMPDIR (else /tmp): these fuzzers rewrite a few files on every input, so scripts/fuzz.sh
// points TMPDIR at a memory file system where one exists, and the runs are bound by the
// loaders rather than by the disk.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace quorvel::fuzz {

inline std::string make_scratch_dir(std::string_view name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/quorvel-";
  pattern += name;
  pattern += "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) std::abort();
  return std::string(buffer.data());
}

}  // namespace quorvel::fuzz

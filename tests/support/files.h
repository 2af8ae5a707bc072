// Whole-file reads and writes for tests. They follow links and use the
// process's permissions, as any program would: they set up and inspect the
// files a test is about, they are not the code under test.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pgvaulter::tests {

// TryReadFile returns the whole file at path, or nullopt when it cannot be
// opened (missing, or not readable), so a test can tell a missing file from
// an empty one.
inline std::optional<std::string> TryReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ReadFile returns the whole file, or an empty string when it cannot be read.
inline std::string ReadFile(const std::string& path) { return TryReadFile(path).value_or(""); }

// WriteFile writes content to path, replacing what was there (mode 0644, or
// 0755 when executable).
inline void WriteFile(const std::string& path, const std::string& content,
                      bool executable = false) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

}  // namespace pgvaulter::tests

// Shared by the fuzz targets: a property check that stops the run with a
// message, so libFuzzer records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pgvaulter::fuzz {

// Check aborts the process with message when ok is false.
inline void Check(bool ok, std::string_view message) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::abort();
}

// Hex renders bytes for failure messages.
inline std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace pgvaulter::fuzz

/*
 * Hashes fixed messages and compares each digest, written as lowercase hex, with its known value.
 */
#include "pkg/lib/sha256/sha256.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pgvaulter::lib::sha256 {
namespace {

TEST(Sum, KnownAnswers) {
  // FIPS 180-4 examples and the empty string.
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  constexpr Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The length comes from the view, so the empty case passes a zero-length span.
    auto digest = Sum(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()));
    // Padding to two digits keeps 32 bytes at 64 characters; the byte 0x01 in the "abc" digest
    // would otherwise print as 1.
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(digest, "")), c.want);
  }
}

}  // namespace
}  // namespace pgvaulter::lib::sha256

/*
 * Checks the sponge and its one-shot wrappers against OpenSSL's EVP digests, with input and output
 * lengths that land on and beside lane and block edges. Inputs come from a deterministic byte
 * pattern, and results are compared as hex so a mismatch prints readably. Other tests pin two
 * empty-input digests as literals, feed one message in uneven pieces, reuse a sponge after Reset,
 * and expect the process to die when input follows output.
 */
#include "pkg/lib/keccak/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pgvaulter::lib::keccak {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Byte i is (131 * i + 7) mod 256, giving 7, 138, 13 and so on. As 131 is odd, the values repeat
// only after 256 bytes, so lanes swapped within a block change the digest.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// outLen is a free choice only for the extendable-output functions; for a fixed digest it must
// equal the digest size, because EVP_DigestFinal_ex writes the full digest whatever out holds.
Bytes opensslDigest(const EVP_MD* md, const Bytes& in, std::size_t outLen) {
  Bytes out(outLen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, outLen);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Lengths around the lane size and the 72-, 136- and 168-byte block sizes.
constexpr std::size_t inputLengths[] = {0,   1,   7,   8,   9,   71,  72,  73,  135, 136,
                                        137, 167, 168, 169, 271, 272, 273, 336, 1000};

TEST(Keccak, OneShotDigestsMatchOpenSsl) {
  for (std::size_t n : inputLengths) {
    SCOPED_TRACE("input length " + std::to_string(n));
    const Bytes in = pattern(n);

    Bytes d256(32), d512(64);
    Sha3_256(in, std::span<std::uint8_t, 32>(d256));
    Sha3_512(in, std::span<std::uint8_t, 64>(d512));
    EXPECT_EQ(hex(d256), hex(opensslDigest(EVP_sha3_256(), in, 32)));
    EXPECT_EQ(hex(d512), hex(opensslDigest(EVP_sha3_512(), in, 64)));

    // 167, 168 and 169 straddle the SHAKE128 block; 600 needs several permutations while squeezing
    // at either rate.
    for (std::size_t outLen : {1, 32, 167, 168, 169, 600}) {
      SCOPED_TRACE("output length " + std::to_string(outLen));
      Bytes s128(outLen), s256(outLen);
      Shake128Sum(in, s128);
      Shake256Sum(in, s256);
      EXPECT_EQ(hex(s128), hex(opensslDigest(EVP_shake128(), in, outLen)));
      EXPECT_EQ(hex(s256), hex(opensslDigest(EVP_shake256(), in, outLen)));
    }
  }
}

// These literals do not depend on the linked OpenSSL. With no input, only the suffix and the final
// padding bit enter the state.
TEST(Keccak, EmptyInputKnownAnswers) {
  Bytes d(32);
  Sha3_256({}, std::span<std::uint8_t, 32>(d));
  EXPECT_EQ(hex(d), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Shake128Sum({}, d);
  EXPECT_EQ(hex(d), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

// Pieces of uneven sizes so that absorb and squeeze calls start and end at
// every offset within a lane and cross block boundaries.
std::vector<std::size_t> unevenPieces(std::size_t total) {
  std::vector<std::size_t> pieces;
  // The 0 exercises an empty call, and 170 exceeds the largest rate, 168, so that one call must
  // cross a block boundary.
  const std::size_t steps[] = {1, 3, 8, 5, 0, 13, 2, 64, 7, 170, 9};
  for (std::size_t i = 0; total > 0; ++i) {
    // Clipping the last piece makes the sizes add up to total: 32 gives 1, 3, 8, 5, 0, 13, 2.
    std::size_t s = std::min(steps[i % std::size(steps)], total);
    pieces.push_back(s);
    total -= s;
  }
  return pieces;
}

TEST(Keccak, IncrementalAbsorbAndSqueezeMatchOneShot) {
  struct Case {
    const char* name;
    const EVP_MD* md;
    std::size_t rate;
    std::uint8_t suffix;
    std::size_t outLen;
  };
  const Case cases[] = {
      {"shake128", EVP_shake128(), 168, 0x1f, 1500},
      {"shake256", EVP_shake256(), 136, 0x1f, 1500},
      {"sha3-256", EVP_sha3_256(), 136, 0x06, 32},
      {"sha3-512", EVP_sha3_512(), 72, 0x06, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = pattern(1234);
    Sponge s(c.rate, c.suffix);
    std::size_t off = 0;
    for (std::size_t p : unevenPieces(in.size())) {
      s.Absorb(std::span(in).subspan(off, p));
      off += p;
    }
    Bytes out(c.outLen);
    off = 0;
    for (std::size_t p : unevenPieces(out.size())) {
      s.Squeeze(std::span(out).subspan(off, p));
      off += p;
    }
    EXPECT_EQ(hex(out), hex(opensslDigest(c.md, in, c.outLen)));

    // After Reset the same object computes a fresh digest.
    s.Reset();
    // This Absorb would abort if Reset had left the sponge in its squeezing phase.
    s.Absorb(in);
    Bytes again(c.outLen);
    s.Squeeze(again);
    EXPECT_EQ(hex(again), hex(out));
  }
}

TEST(KeccakDeathTest, AbsorbAfterSqueezeAborts) {
  Shake128 s;
  std::uint8_t b[1] = {0};
  s.Squeeze(b);
  // The death assertion runs the statement in a child process, so the abort does not end the test
  // run.
  EXPECT_DEATH(s.Absorb(b), "");
}

}  // namespace
}  // namespace pgvaulter::lib::keccak

// Compares key generation, encapsulation and decapsulation byte for byte with
// @noble/post-quantum's ml_kem768, run by tests/tools/mlkem768_vectors.mjs
// with the node found on PATH.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/lib/keccak/keccak.h"
#include "pkg/lib/mlkem/mlkem.h"
#include "tests/support/files.h"

namespace pgvaulter::lib::mlkem {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Derives repeatable inputs from a fixed stream and writes them as lines of hex for a reference
// script run through the shell. It then feeds the same inputs to the library under test and
// compares the results case by case. Output line i must belong to input case i, so the line count
// is checked before any line is indexed. The implicit-rejection result is also checked against a
// hash computed with OpenSSL, which depends on neither implementation.
std::string hex(std::span<const std::uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// One set of inputs: the key generation seed, the encapsulation message, and an index that must
// stay below CiphertextSize because the test writes to that byte.
struct Case {
  std::array<std::uint8_t, SeedSize> seed;
  std::array<std::uint8_t, MessageSize> m;
  std::size_t flip;  // ciphertext byte changed for the rejection check
};

// makeCases derives the inputs from a labelled SHAKE128 stream; the first two
// use the extreme all-zero and all-0xff inputs.
std::vector<Case> makeCases(std::size_t count) {
  keccak::Shake128 stream;
  const std::string label = "pgvaulter ml-kem-768 cross-check";
  stream.Absorb(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  std::vector<Case> cases(count);
  for (std::size_t i = 0; i < count; ++i) {
    Case& c = cases[i];
    std::array<std::uint8_t, 2> f;
    // All three draws happen even for the first two cases, whose values are then overwritten, so
    // each case takes the same number of stream bytes and later cases don't depend on those
    // overrides.
    stream.Squeeze(c.seed);
    stream.Squeeze(c.m);
    stream.Squeeze(f);
    // Little-endian, then reduced into the ciphertext: bytes 0x50, 0x04 give 0x0450 = 1104, and
    // 1104 % 1088 = 16.
    c.flip = (std::size_t{f[0]} | std::size_t{f[1]} << 8) % CiphertextSize;
    if (i == 0) {
      c.seed.fill(0);
      c.m.fill(0);
      c.flip = 0;
    } else if (i == 1) {
      c.seed.fill(0xff);
      c.m.fill(0xff);
      // With flip 0 in the case before, this covers both ends of the ciphertext.
      c.flip = CiphertextSize - 1;
    }
  }
  return cases;
}

// rejectionSecret is J(z || ct) with OpenSSL's SHAKE256.
std::string rejectionSecret(std::span<const std::uint8_t> z, std::span<const std::uint8_t> ct) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EXPECT rather than ASSERT lets a failure run on to the free below.
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, z.data(), z.size()), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, ct.data(), ct.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return hex(out);
}

TEST(Mlkem768Cross, MatchesNoblePostQuantum) {
  const fs::path tools = fs::path(PGV_SOURCE_DIR) / "tests" / "tools";
  const fs::path package = tools / "node_modules" / "@noble" / "post-quantum" / "package.json";
  ASSERT_TRUE(fs::exists(package))
      << package << " is missing: install the pinned test tooling with `npm ci` in tests/tools";

  const std::vector<Case> cases = makeCases(300);
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("mlkem768_cross_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, so the cases are flushed to disk before node reads them.
    std::ofstream in(dir / "cases.txt");
    for (const Case& c : cases) in << hex(c.seed) << ' ' << hex(c.m) << ' ' << c.flip << '\n';
  }
  // The quotes keep paths with spaces whole, and the separate error file keeps diagnostics out of
  // the lines parsed below.
  const std::string cmd = "node '" + (tools / "mlkem768_vectors.mjs").string() + "' < '" +
                          (dir / "cases.txt").string() + "' > '" + (dir / "out.txt").string() +
                          "' 2> '" + (dir / "err.txt").string() + "'";
  const int status =
      std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): single-threaded test
  // Both files are read before the directory goes, and it goes before the status assertion, which
  // would return early and leave it behind.
  const std::string output = tests::ReadFile(dir / "out.txt");
  const std::string errors = tests::ReadFile(dir / "err.txt");
  fs::remove_all(dir);
  ASSERT_EQ(status, 0) << "the reference script failed: " << cmd << "\n" << errors;

  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), cases.size()) << "the reference script printed a wrong number of lines";

  // Report at most a few failing cases in full; one wrong step usually breaks all.
  int failingCases = 0;
  for (std::size_t i = 0; i < cases.size() && failingCases < 5; ++i) {
    const Case& c = cases[i];
    std::istringstream fields(lines[i]);
    // A line with too few fields leaves the remaining strings empty, which then shows up as a
    // mismatch.
    std::string wantEk, wantDk, wantCt, wantSs, wantDecaps, wantRejected;
    fields >> wantEk >> wantDk >> wantCt >> wantSs >> wantDecaps >> wantRejected;

    std::array<std::uint8_t, EncapsulationKeySize> ek;
    std::array<std::uint8_t, DecapsulationKeySize> dk;
    std::array<std::uint8_t, CiphertextSize> ct;
    std::array<std::uint8_t, SharedSecretSize> ss, decapsulated, rejected;
    KeyGenFromSeed(c.seed, ek, dk);
    ASSERT_FALSE(EncapsInternal(ek, c.m, ct, ss));
    ASSERT_FALSE(Decaps(dk, ct, decapsulated));
    // A copy, because the untouched ciphertext is still compared below.
    std::array<std::uint8_t, CiphertextSize> modified = ct;
    modified[c.flip] ^= 0x01;
    // ML-KEM rejects implicitly: a modified ciphertext of the right length yields a pseudorandom
    // secret, not an error.
    ASSERT_FALSE(Decaps(dk, modified, rejected));

    struct Check {
      const char* what;
      std::string got, want;
      // False inverts the check: got and want must then differ.
      bool equal;
    };
    const Check checks[] = {
        {"encapsulation key", hex(ek), wantEk, true},
        {"decapsulation key", hex(dk), wantDk, true},
        {"ciphertext", hex(ct), wantCt, true},
        {"shared secret", hex(ss), wantSs, true},
        {"reference decapsulation", wantDecaps, wantSs, true},
        {"decapsulation", hex(decapsulated), wantSs, true},
        {"rejection secret", hex(rejected), wantRejected, true},
        {"rejection secret is J(z || c')", hex(rejected),
         rejectionSecret(std::span(dk).last<32>(), std::span<const std::uint8_t>(modified)), true},
        {"rejection secret differs from the shared secret", hex(rejected), wantSs, false},
    };
    bool failed = false;
    for (const Check& k : checks) {
      if ((k.got == k.want) != k.equal) {
        ADD_FAILURE() << "case " << i << " (seed " << hex(c.seed) << ", m " << hex(c.m)
                      << ", flipped byte " << c.flip << "): " << k.what << "\n  got:  " << k.got
                      << "\n  want: " << (k.equal ? "" : "not ") << k.want;
        failed = true;
      }
    }
    // Counts cases, not checks, so one case can report several mismatches.
    if (failed) ++failingCases;
  }
}

}  // namespace
}  // namespace pgvaulter::lib::mlkem

/*
 * Tests ML-KEM-768 key generation, encapsulation and decapsulation: one fixed result, refused
 * inputs with their exact messages, and round trips. The two table tests start from the same
 * deterministic key pair and change a copy for each case, so a failure points at one change.
 * Malformed input must give an error and zeroed outputs. A ciphertext of the right length that
 * does not match the key must instead succeed with a pseudorandom secret, which is compared with a
 * value computed through OpenSSL.
 */
#include "pkg/lib/mlkem/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/lib/keccak/keccak.h"
#include "pkg/lib/mlkem/accumulated_vectors.h"

namespace pgvaulter::lib::mlkem {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A single string stands for the whole call, so a mismatch shows that something changed but not
// where.
TEST(Mlkem768, Accumulated100) {
  EXPECT_EQ(testing::AccumulatedVectors(100),
            "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7");
}

struct KeyPair {
  Bytes ek = Bytes(EncapsulationKeySize);
  Bytes dk = Bytes(DecapsulationKeySize);
};

// Seeds key generation with the bytes 0, 1, 2 and so on, so each call yields the same pair and a
// failing case can be repeated.
KeyPair fixedKeyPair() {
  std::array<std::uint8_t, SeedSize> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  KeyPair kp;
  KeyGenFromSeed(seed, std::span<std::uint8_t, EncapsulationKeySize>(kp.ek),
                 std::span<std::uint8_t, DecapsulationKeySize>(kp.dk));
  return kp;
}

// setCoefficient stores the 12-bit value v as coefficient i of a key's
// encoded vector.
void setCoefficient(std::uint8_t* vec, std::size_t i, std::uint32_t v) {
  // Two 12-bit coefficients share three bytes, and a write must keep the other coefficient's half
  // of the middle byte. For i = 301 and v = 3329 (0xd01), p starts at byte 450, the high nibble of
  // p[1] becomes 1 and p[2] becomes 0xd0.
  std::uint8_t* p = vec + 3 * (i / 2);
  if (i % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xf0) | (v >> 8));
  } else {
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | ((v & 0x0f) << 4));
    p[2] = static_cast<std::uint8_t>(v >> 4);
  }
}

// Recomputes the hash that dk stores of its embedded encapsulation key. That key fills bytes 1152
// to 2335 and the 32-byte hash follows at 2336, so dk must still have its full length here.
void rehash(Bytes& dk) {
  keccak::Sha3_256(std::span(dk).subspan(1152, EncapsulationKeySize),
                   std::span<std::uint8_t, 32>(dk.data() + 2336, 32));
}

// J(z || c) computed with OpenSSL's one-shot SHAKE256.
Bytes implicitRejection(const Bytes& dk, const Bytes& ct) {
  // The last 32 bytes of dk are z, and they must come before the ciphertext in the hashed input.
  Bytes in(dk.end() - 32, dk.end());
  in.insert(in.end(), ct.begin(), ct.end());
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // These are EXPECT checks because ASSERT only works in functions returning void; a failure also
  // still reaches the free below.
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Mlkem768, EncapsulationKeyChecks) {
  const KeyPair kp = fixedKeyPair();
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t coefficient;  // index of the coefficient to overwrite, or none
    std::uint32_t value;
    const char* message;  // nullptr: the key is valid
  };
  // The largest size_t cannot clash with a real index, which runs from 0 to 767.
  constexpr std::size_t none = ~std::size_t{0};
  const Case cases[] = {
      {"valid", 1184, none, 0, nullptr},
      {"largest coefficient", 1184, 0, 3328, nullptr},
      {"empty", 0, none, 0, "mlkem768: invalid encapsulation key length 0, want 1184"},
      {"one byte short", 1183, none, 0,
       "mlkem768: invalid encapsulation key length 1183, want 1184"},
      {"one byte long", 1185, none, 0,
       "mlkem768: invalid encapsulation key length 1185, want 1184"},
      {"first coefficient q", 1184, 0, 3329,
       "mlkem768: encapsulation key coefficient out of range"},
      {"odd coefficient q", 1184, 301, 3329,
       "mlkem768: encapsulation key coefficient out of range"},
      {"last coefficient 4095", 1184, 767, 4095,
       "mlkem768: encapsulation key coefficient out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ek = kp.ek;
    ek.resize(c.size, 0);
    if (c.coefficient != none) setCoefficient(ek.data(), c.coefficient, c.value);

    errors::Error check = CheckEncapsulationKey(ek);
    std::array<std::uint8_t, CiphertextSize> ct;
    std::array<std::uint8_t, SharedSecretSize> ss;
    // The non-zero fill lets the later comparison with all-zero arrays prove that a failed Encaps
    // cleared both outputs.
    ct.fill(0xaa);
    ss.fill(0xaa);
    errors::Error enc = Encaps(ek, ct, ss);
    if (c.message == nullptr) {
      EXPECT_FALSE(check) << check.Message();
      EXPECT_FALSE(enc) << enc.Message();
      continue;
    }
    EXPECT_EQ(check.Message(), c.message);
    EXPECT_TRUE(errors::Is(check, ErrInvalidEncapsulationKey));
    EXPECT_EQ(enc.Message(), c.message);
    EXPECT_TRUE(errors::Is(enc, ErrInvalidEncapsulationKey));
    EXPECT_EQ(ct, decltype(ct){});
    EXPECT_EQ(ss, decltype(ss){});

    std::array<std::uint8_t, MessageSize> m{};
    EXPECT_EQ(EncapsInternal(ek, m, ct, ss).Message(), c.message);
  }
}

TEST(Mlkem768, DecapsulationInputChecks) {
  const KeyPair kp = fixedKeyPair();
  std::array<std::uint8_t, CiphertextSize> goodCt;
  std::array<std::uint8_t, SharedSecretSize> ss;
  // This ciphertext fits the unchanged key, so each failure below comes from the case's own
  // change.
  ASSERT_FALSE(Encaps(kp.ek, goodCt, ss));

  struct Case {
    const char* name;
    void (*mutateKey)(Bytes&);
    std::size_t ctSize;
    const char* message;
    const errors::Error* cause;
  };
  const Case cases[] = {
      {"short key", [](Bytes& dk) { dk.pop_back(); }, 1088,
       "mlkem768: invalid decapsulation key length", &ErrInvalidDecapsulationKey},
      {"long key", [](Bytes& dk) { dk.push_back(0); }, 1088,
       "mlkem768: invalid decapsulation key length", &ErrInvalidDecapsulationKey},
      {"stored hash altered", [](Bytes& dk) { dk[2336 + 5] ^= 1; }, 1088,
       "mlkem768: decapsulation key hash check failed", &ErrInvalidDecapsulationKey},
      {"embedded key altered", [](Bytes& dk) { dk[1152 + 1183] ^= 0x80; }, 1088,
       "mlkem768: decapsulation key hash check failed", &ErrInvalidDecapsulationKey},
      {"embedded key coefficient q, hash updated",
       [](Bytes& dk) {
         // 3329 is the first value out of range. Without the new hash the key would also carry a
         // wrong hash, and the range check might not be what refuses it.
         setCoefficient(dk.data() + 1152, 10, 3329);
         rehash(dk);
       },
       1088, "mlkem768: decapsulation key holds an encapsulation key coefficient out of range",
       &ErrInvalidDecapsulationKey},
      {"short ciphertext", [](Bytes&) {}, 1087, "mlkem768: invalid ciphertext length",
       &ErrInvalidCiphertext},
      {"long ciphertext", [](Bytes&) {}, 1089, "mlkem768: invalid ciphertext length",
       &ErrInvalidCiphertext},
      {"empty ciphertext", [](Bytes&) {}, 0, "mlkem768: invalid ciphertext length",
       &ErrInvalidCiphertext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dk = kp.dk;
    c.mutateKey(dk);
    Bytes ct(goodCt.begin(), goodCt.end());
    ct.resize(c.ctSize, 0);
    ss.fill(0xaa);
    errors::Error err = Decaps(dk, ct, ss);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(errors::Is(err, *c.cause));
    EXPECT_EQ(ss, decltype(ss){});
    // CheckDecapsulationKey sees no ciphertext, so only the cases with a changed key apply to it.
    if (c.ctSize == CiphertextSize) {
      EXPECT_EQ(CheckDecapsulationKey(dk).Message(), c.message);
    }
  }
  EXPECT_FALSE(CheckDecapsulationKey(kp.dk));
}

TEST(Mlkem768, RoundTripAndImplicitRejection) {
  std::array<std::uint8_t, SeedSize> seed;
  KeyPair kp;
  const auto ek = std::span<std::uint8_t, EncapsulationKeySize>(kp.ek);
  const auto dk = std::span<std::uint8_t, DecapsulationKeySize>(kp.dk);
  ASSERT_FALSE(KeyGen(seed, ek, dk));

  // The returned seed derives the same pair again.
  KeyPair again;
  KeyGenFromSeed(seed, std::span<std::uint8_t, EncapsulationKeySize>(again.ek),
                 std::span<std::uint8_t, DecapsulationKeySize>(again.dk));
  EXPECT_EQ(again.ek, kp.ek);
  EXPECT_EQ(again.dk, kp.dk);

  std::array<std::uint8_t, CiphertextSize> ct1, ct2;
  std::array<std::uint8_t, SharedSecretSize> ss1, ss2, out;
  ASSERT_FALSE(Encaps(kp.ek, ct1, ss1));
  ASSERT_FALSE(Encaps(kp.ek, ct2, ss2));
  // Encaps draws fresh randomness, so two calls with one key must not repeat a ciphertext or a
  // secret.
  EXPECT_NE(ct1, ct2);
  EXPECT_NE(ss1, ss2);
  ASSERT_FALSE(Decaps(kp.dk, ct1, out));
  EXPECT_EQ(out, ss1);
  ASSERT_FALSE(Decaps(kp.dk, ct2, out));
  EXPECT_EQ(out, ss2);

  // A changed bit anywhere, in the u part or the v part, yields J(z || c')
  // instead of an error.
  for (std::size_t pos :
       {std::size_t{0}, std::size_t{500}, std::size_t{959}, std::size_t{960}, std::size_t{1087}}) {
    // Bytes 0 to 959 hold u and 960 to 1087 hold v, so the positions include both ends of each
    // part.
    SCOPED_TRACE("flipped byte " + std::to_string(pos));
    Bytes bad(ct1.begin(), ct1.end());
    bad[pos] ^= 0x01;
    ASSERT_FALSE(Decaps(kp.dk, bad, out));
    EXPECT_NE(out, ss1);
    const Bytes want = implicitRejection(kp.dk, bad);
    EXPECT_EQ(Bytes(out.begin(), out.end()), want);
  }

  // A ciphertext made for another key is rejected the same way.
  KeyPair other = fixedKeyPair();
  // ct1 has a valid length, so the mismatch shows only in the secret, derived here from the z of
  // the other key.
  ASSERT_FALSE(Decaps(other.dk, ct1, out));
  EXPECT_EQ(Bytes(out.begin(), out.end()),
            implicitRejection(other.dk, Bytes(ct1.begin(), ct1.end())));
}

}  // namespace
}  // namespace pgvaulter::lib::mlkem

/*
 * Holds the KEM returned by NewKEM to the mlkem primitive, called directly as a second opinion.
 * One fixed seed feeds both sides: derive expands it through the primitive, and the tests compare
 * the adapter's keys and shared secrets with that result. Bad keys and ciphertexts go in through
 * rawPub and rawPriv, and a counting reader shows how much of rand each call consumed. No state is
 * shared between tests, as each builds its own KEM.
 */
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"

#include <gtest/gtest.h>

#include "pkg/domain/crypto/keys.h"
#include "pkg/lib/mlkem/mlkem.h"
#include "pkg/lib/random/random.h"
#include "tests/support/support.h"

namespace pgvaulter::adapters::crypto::mlkem768 {
namespace {

namespace dcrypto = domain::crypto;
namespace mlkem = lib::mlkem;
using lib::io::Bytes;

// rawPub and rawPriv are key records holding arbitrary bytes, for keys no
// key generation would give.
dcrypto::RecipientPubPtr rawPub(Bytes raw) {
  return dcrypto::NewRecipientPub(dcrypto::SchemeMLKEM768, std::move(raw));
}
dcrypto::RecipientPrivPtr rawPriv(const Bytes& raw) {
  return dcrypto::NewRecipientPriv(dcrypto::SchemeMLKEM768, lib::secret::Bytes(raw), {});
}
using countingReader = tests::CountingReader;

// The bytes run 1, 6, 11 and so on, wrapping modulo 256, so index 51 gives 256, stored as 0. All
// 64 differ because 5 is odd, so a swapped or shifted half of the seed would change the derived
// keys.
Bytes testSeed() {
  Bytes seed(64);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return seed;
}

// Both buffers start at full size because derive wraps them in fixed-extent spans, which require
// the vector's size to match exactly.
struct keys {
  Bytes ek = Bytes(mlkem::EncapsulationKeySize);
  Bytes dk = Bytes(mlkem::DecapsulationKeySize);
};

// The seed must be exactly 64 bytes, since it too is viewed through a fixed-extent span.
keys derive(const Bytes& seed) {
  keys k;
  mlkem::KeyGenFromSeed(std::span<const std::uint8_t, 64>(seed),
                        std::span<std::uint8_t, mlkem::EncapsulationKeySize>(k.ek),
                        std::span<std::uint8_t, mlkem::DecapsulationKeySize>(k.dk));
  return k;
}

TEST(MLKEM768, SchemeID) { EXPECT_EQ(NewKEM()->SchemeID(), 6); }

TEST(MLKEM768, GenerateKeyPairDerivesFromTheSeedInRand) {
  auto kem = NewKEM();
  countingReader rand(testSeed());
  auto pair = kem->GenerateKeyPair(rand);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(rand.delivered, 64u);
  keys want = derive(testSeed());
  EXPECT_EQ(pair->pub->Raw(), want.ek);
  // The private record keeps the seed itself, not the 2400-byte expanded key that derive also
  // produces.
  EXPECT_EQ(pair->priv->Raw(), testSeed());
  EXPECT_EQ(pair->pub->SchemeID(), 6);
  EXPECT_EQ(pair->priv->SchemeID(), 6);
  EXPECT_EQ(pair->pub->KeyID(), dcrypto::KeyIDFor(6, want.ek));
  EXPECT_EQ(pair->priv->KeyID(), pair->pub->KeyID());

  // One byte less than a seed: the reader's own error must come back, not a pair made from partial
  // input.
  lib::io::BytesReader shortRand(Bytes(63, 1));
  auto fail = kem->GenerateKeyPair(shortRand);
  ASSERT_FALSE(fail.has_value());
  EXPECT_TRUE(fail.error().SameAs(lib::io::ErrUnexpectedEOF));
}

TEST(MLKEM768, EncapsulateIsRecoveredByTheKeyHolder) {
  auto kem = NewKEM();
  keys k = derive(testSeed());
  auto pub = rawPub(k.ek);
  // The reader has plenty to give, so a count of zero later means that nothing was asked for, not
  // that nothing was there.
  countingReader rand(Bytes(1024, 9));
  auto a = kem->Encapsulate(*pub, rand);
  auto b = kem->Encapsulate(*pub, rand);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(rand.delivered, 0u);  // randomness comes from the system source
  EXPECT_EQ(a->ciphertext.size(), 1088u);
  EXPECT_EQ(a->sharedSecret.size(), 32u);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->sharedSecret, b->sharedSecret);

  // The holder recovers it from the seed form and from the expanded form.
  for (const Bytes& privRaw : {testSeed(), k.dk}) {
    SCOPED_TRACE(privRaw.size());
    auto ss = kem->Decapsulate(*rawPriv(privRaw), a->ciphertext);
    ASSERT_TRUE(ss.has_value()) << ss.error().Message();
    EXPECT_EQ(*ss, a->sharedSecret);
  }
  // Independently of the adapter, the primitive agrees.
  Bytes ss(32);
  // Decaps returns an error object that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(mlkem::Decaps(k.dk, b->ciphertext, std::span<std::uint8_t, 32>(ss)));
  EXPECT_EQ(ss, b->sharedSecret);

  // A tampered ciphertext yields a different secret (implicit rejection).
  Bytes tampered = a->ciphertext;
  // Flipping one bit keeps the length at 1088, so the call still succeeds and only the secret
  // changes.
  tampered[100] ^= 1;
  auto rejected = kem->Decapsulate(*rawPriv(testSeed()), tampered);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_NE(*rejected, a->sharedSecret);
}

TEST(MLKEM768, InvalidEncapsulationKeysFailWithoutReadingRand) {
  Bytes valid = derive(testSeed()).ek;
  Bytes coeffMax = valid;
  // Coefficients are packed in 12 bits, low bits first: byte 0 holds the low eight and the low
  // nibble of byte 1 the high four. 0xff with nibble 0xf gives 0xfff, or 4095.
  coeffMax[0] = 0xff;
  coeffMax[1] |= 0x0f;  // first coefficient 4095
  Bytes coeffQ = valid;
  coeffQ[0] = 0x01;
  // Nibble 0xd above byte 0x01 gives 0xd01, or 3329, the modulus and so the smallest value out of
  // range. The mask keeps the high nibble, which belongs to the second coefficient.
  coeffQ[1] = static_cast<std::uint8_t>((coeffQ[1] & 0xf0) | 0x0d);  // first coefficient 3329
  Bytes lastCoeff = valid;
  // The vector part is 1152 bytes, so this byte holds the top eight bits of its last coefficient:
  // 0xff there means at least 4080, whatever the low nibble is.
  lastCoeff[1151] = 0xff;  // last coefficient of the vector part >= 3329
  struct Case {
    const char* name;
    Bytes key;
  };
  const Case cases[] = {
      {"1183 bytes", Bytes(valid.begin(), valid.end() - 1)},
      {"1185 bytes",
       [&] {
         Bytes b = valid;
         b.push_back(0);
         return b;
       }()},
      {"empty", Bytes{}},
      {"coefficient 4095", coeffMax},
      {"coefficient 3329", coeffQ},
      {"last coefficient", lastCoeff},
  };
  auto kem = NewKEM();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    countingReader rand(Bytes(64, 1));
    auto enc = kem->Encapsulate(*rawPub(c.key), rand);
    ASSERT_FALSE(enc.has_value());
    EXPECT_TRUE(lib::errors::Is(enc.error(), mlkem::ErrInvalidEncapsulationKey))
        << enc.error().Message();
    EXPECT_EQ(rand.delivered, 0u);
  }
}

TEST(MLKEM768, DecapsulateRefusesBadInputs) {
  auto kem = NewKEM();
  // The ciphertext has the right size, so the private key's length is the only thing to refuse in
  // the first call.
  Bytes ct(mlkem::CiphertextSize, 3);
  auto badPriv = kem->Decapsulate(*rawPriv(Bytes(65, 1)), ct);
  ASSERT_FALSE(badPriv.has_value());
  EXPECT_TRUE(lib::errors::Is(badPriv.error(), mlkem::ErrInvalidDecapsulationKey));
  EXPECT_EQ(badPriv.error().Message(),
            "mlkem768: invalid decapsulation key: private key is 65 bytes, want 64 or 2400");
  auto badCt = kem->Decapsulate(*rawPriv(testSeed()), Bytes(1087, 3));
  ASSERT_FALSE(badCt.has_value());
  EXPECT_TRUE(lib::errors::Is(badCt.error(), mlkem::ErrInvalidCiphertext));
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto::mlkem768

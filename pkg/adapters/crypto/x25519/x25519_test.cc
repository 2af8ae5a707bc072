/*
 * Checks the X25519 KEM against the RFC 7748 vectors and its own refusal rules. Encapsulate takes
 * its ephemeral scalar from rand, so feeding a known scalar through a reader makes its output
 * predictable, and Decapsulate serves as plain scalar multiplication on any scalar and
 * u-coordinate. The remaining tests cover wrong lengths, low-order points and failing random
 * sources, comparing exact messages or error identity. The key constants are shared by the tests
 * and never modified.
 */
#include "pkg/adapters/crypto/x25519/x25519.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/domain/crypto/keys.h"
#include "pkg/lib/random/random.h"
#include "tests/support/support.h"

namespace pgvaulter::adapters::crypto::x25519 {
namespace {

namespace dcrypto = domain::crypto;
using lib::io::Bytes;

// Turns each pair of digits into one byte; an odd last digit is dropped, so "abc" gives the single
// byte 0xab.
Bytes fromHex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// rawPub and rawPriv are key records holding arbitrary bytes, for keys no
// key generation would give.
dcrypto::RecipientPubPtr rawPub(Bytes raw) {
  return dcrypto::NewRecipientPub(dcrypto::SchemeX25519, std::move(raw));
}
dcrypto::RecipientPrivPtr rawPriv(const Bytes& raw) {
  return dcrypto::NewRecipientPriv(dcrypto::SchemeX25519, lib::secret::Bytes(raw), {});
}
using countingReader = tests::CountingReader;

// One shared error object, so that SameAs can tell whether the adapter handed back this very error
// or a new one.
inline const lib::errors::Error ErrSourceBroken = lib::errors::New("random source broken");

// Fails on the first read with zero bytes delivered, unlike a BytesReader, which fails only by
// running out.
class failingReader final : public lib::io::Reader {
 public:
  lib::io::IoResult Read(lib::io::ByteSpan) override { return {0, ErrSourceBroken}; }
};

// RFC 7748, section 6.1.
const Bytes alicePriv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Bytes alicePub = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Bytes bobPriv = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Bytes bobPub = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// Both directions give this value: Alice's scalar with Bob's public key, and Bob's scalar with
// hers.
const Bytes sharedAB = fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

TEST(X25519, SchemeID) { EXPECT_EQ(NewKEM()->SchemeID(), 7); }

// RFC 7748, section 5.2: scalar multiplication vectors, checked both as the
// sender (scalar from rand) and as the recipient (Decapsulate).
TEST(X25519, ScalarMultiplicationVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The high bit of u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  auto kem = NewKEM();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    lib::io::BytesReader rand(fromHex(c.scalar));
    // The reader holds exactly the 32 scalar bytes, so the secret must equal X25519(scalar, u),
    // the vector's output.
    auto enc = kem->Encapsulate(*rawPub(fromHex(c.u)), rand);
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    EXPECT_EQ(enc->sharedSecret, fromHex(c.out));
    auto dec = kem->Decapsulate(*rawPriv(fromHex(c.scalar)), fromHex(c.u));
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    EXPECT_EQ(*dec, fromHex(c.out));
  }
}

// Runs the iterated test of RFC 7748, section 5.2: each round's result becomes the next scalar and
// the old scalar becomes the next u-coordinate. An error in any round spreads to all later ones,
// so checking rounds 1 and 1000 covers the whole chain.
TEST(X25519, IteratedVectors) {
  auto kem = NewKEM();
  Bytes k(32, 0), u(32, 0);
  // Scalar and u-coordinate both start as the little-endian number 9, the base point's
  // u-coordinate.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto r = kem->Decapsulate(*rawPriv(k), u);
    ASSERT_TRUE(r.has_value());
    // The old scalar must be saved in u before k is overwritten with the result.
    u = k;
    k.assign(r->begin(), r->end());
    if (i == 1) {
      EXPECT_EQ(k, fromHex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, fromHex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// RFC 7748, section 6.1: Alice encapsulates to Bob with her private key as
// the ephemeral scalar; the ciphertext is her public key X25519(a, 9) and
// Bob recovers the shared secret.
TEST(X25519, EncapsulateToRecipientAndDecapsulate) {
  auto kem = NewKEM();
  countingReader rand(alicePriv);
  auto enc = kem->Encapsulate(*rawPub(bobPub), rand);
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  // Exactly one scalar's worth is read, so a caller with a fixed source knows where the next read
  // starts.
  EXPECT_EQ(rand.delivered, 32u);
  EXPECT_EQ(enc->ciphertext, alicePub);
  EXPECT_EQ(enc->sharedSecret, sharedAB);
  auto dec = kem->Decapsulate(*rawPriv(bobPriv), enc->ciphertext);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, sharedAB);
}

TEST(X25519, GenerateKeyPairFromRand) {
  auto kem = NewKEM();
  countingReader rand(alicePriv);
  auto pair = kem->GenerateKeyPair(rand);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(rand.delivered, 32u);
  EXPECT_EQ(pair->pub->Raw(), alicePub);
  // The private record holds the scalar as it was read. Clamping would have changed Alice's first
  // byte from 0x77 to 0x70.
  EXPECT_EQ(pair->priv->Raw(), alicePriv);
  EXPECT_EQ(pair->pub->SchemeID(), 7);
  EXPECT_EQ(pair->priv->SchemeID(), 7);
  // The key ID is computed from the scheme and public bytes, and both halves carry the same one,
  // so a private key can be matched to its public key.
  EXPECT_EQ(pair->pub->KeyID(), dcrypto::KeyIDFor(7, alicePub));
  EXPECT_EQ(pair->priv->KeyID(), pair->pub->KeyID());

  // A fresh pair from the secure source round-trips with fresh secrets.
  auto fresh = kem->GenerateKeyPair(lib::random::Secure());
  ASSERT_TRUE(fresh.has_value());
  auto a = kem->Encapsulate(*fresh->pub, lib::random::Secure());
  auto b = kem->Encapsulate(*fresh->pub, lib::random::Secure());
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two encapsulations to one key must differ, since each draws a new ephemeral scalar.
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->sharedSecret, b->sharedSecret);
  auto dec = kem->Decapsulate(*fresh->priv, a->ciphertext);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, a->sharedSecret);
}

TEST(X25519, WrongLengthKeyFailsBeforeReadingRand) {
  auto kem = NewKEM();
  // Covers empty, one below, one above and double the right length.
  for (std::size_t size : {0, 31, 33, 64}) {
    SCOPED_TRACE(size);
    // The reader has 64 bytes ready, so a count of zero shows that the length check came first,
    // not that the source was empty.
    countingReader rand(Bytes(64, 1));
    auto enc = kem->Encapsulate(*rawPub(Bytes(size, 0x42)), rand);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().Message(),
              "x25519: invalid public key length " + std::to_string(size) + ", want 32");
    EXPECT_EQ(rand.delivered, 0u);
  }
}

// Clamping makes every scalar a multiple of 8, so multiplying a point whose order divides 8 gives
// the all-zero output whatever the scalar. Sender and recipient must both refuse it.
TEST(X25519, LowOrderKeysAreRefused) {
  Bytes one(32, 0);
  one[0] = 1;
  const Bytes cases[] = {
      Bytes(32, 0),
      one,
      // A point of order 8.
      fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
  };
  auto kem = NewKEM();
  for (const Bytes& key : cases) {
    // The first bytes 0x00, 0x01 and 0xe0 differ, which is enough to tell the cases apart in a
    // failure.
    SCOPED_TRACE(key[0]);
    // A fresh reader for each key, holding a valid scalar, leaves the public key as the only
    // reason to fail.
    lib::io::BytesReader rand(alicePriv);
    auto enc = kem->Encapsulate(*rawPub(key), rand);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().Message(), "x25519: shared secret is all zero (low-order public key)");
    auto dec = kem->Decapsulate(*rawPriv(bobPriv), key);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().Message(), "x25519: shared secret is all zero (low-order public key)");
  }
}

TEST(X25519, RandomSourceErrorsPassUnchanged) {
  struct Case {
    const char* name;
    std::size_t available;
    lib::errors::Error want;
  };
  auto kem = NewKEM();
  // A source with nothing to give reports ErrEOF, while one that stops at byte 31 of 32 reports
  // ErrUnexpectedEOF; the adapter must keep the two apart.
  for (const Case& c :
       {Case{"empty", 0, lib::io::ErrEOF}, Case{"short", 31, lib::io::ErrUnexpectedEOF}}) {
    SCOPED_TRACE(c.name);
    lib::io::BytesReader rand(Bytes(c.available, 7));
    auto enc = kem->Encapsulate(*rawPub(bobPub), rand);
    ASSERT_FALSE(enc.has_value());
    EXPECT_TRUE(enc.error().SameAs(c.want)) << enc.error().Message();
    // Encapsulate has used up the first reader, so GenerateKeyPair gets its own with the same
    // number of bytes.
    lib::io::BytesReader rand2(Bytes(c.available, 7));
    auto pair = kem->GenerateKeyPair(rand2);
    ASSERT_FALSE(pair.has_value());
    EXPECT_TRUE(pair.error().SameAs(c.want));
  }
  failingReader broken;
  auto enc = kem->Encapsulate(*rawPub(bobPub), broken);
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(enc.error().SameAs(ErrSourceBroken));
}

TEST(X25519, DecapsulateRefusesWrongLengths) {
  auto kem = NewKEM();
  // The other argument is valid in both calls, so each message can only come from the length under
  // test.
  auto shortPriv = kem->Decapsulate(*rawPriv(Bytes(31, 1)), alicePub);
  ASSERT_FALSE(shortPriv.has_value());
  EXPECT_EQ(shortPriv.error().Message(), "x25519: invalid private key length 31, want 32");
  auto longCt = kem->Decapsulate(*rawPriv(bobPriv), Bytes(33, 1));
  ASSERT_FALSE(longCt.has_value());
  EXPECT_EQ(longCt.error().Message(), "x25519: invalid ciphertext length 33, want 32");
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto::x25519

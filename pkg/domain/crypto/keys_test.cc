/*
 * Pins the key ID rule to fixed digests and checks that a generated pair shares one ID. The
 * expected IDs are literal bytes, so a change to the hash input or the truncation fails here.
 */
#include "pkg/domain/crypto/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pgvaulter::domain::crypto {
namespace {

Bytes fromHex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The cast wraps after 255, so index 256 holds 0 again. Patterns of different lengths still
  // share their leading bytes.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// RFC 7748, section 6.1 (Bob's public key).
const Bytes bobPub = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// First 8 bytes of SHA-256(bobPub) and of SHA-256(00 01 .. 07).
const Bytes bobKeyID = fromHex("f35e5616160a30bf");
const Bytes first8KeyID = fromHex("8a851ff82ee7048a");

TEST(KeyIDFor, FollowsTheSchemeRule) {
  EXPECT_EQ(KeyIDFor(0x0007, bobPub), bobKeyID);
  // pattern(1184) and pattern(8) agree in their first 8 bytes, 00 to 07, so this scheme must give
  // both the same ID.
  EXPECT_EQ(KeyIDFor(0x0006, pattern(1184)), first8KeyID);
  EXPECT_EQ(KeyIDFor(0x0006, pattern(8)), first8KeyID);
  // Shorter ML-KEM bodies hash what is there (loading refuses them anyway).
  EXPECT_EQ(KeyIDFor(0x0006, pattern(5)), KeyIDFor(0x0007, pattern(5)));
  auto pub = NewRecipientPub(0x0007, bobPub);
  EXPECT_EQ(pub->KeyID(), bobKeyID);
  EXPECT_EQ(pub->Raw(), bobPub);
  EXPECT_EQ(pub->SchemeID(), 0x0007);
}

TEST(NewKeyPair, BothHalvesCarryThePublicKeyID) {
  KeyPair pair = NewKeyPair(0x0006, pattern(1184), lib::secret::Bytes{1, 2, 3});
  ASSERT_TRUE(pair.pub && pair.priv);
  EXPECT_EQ(pair.pub->KeyID(), first8KeyID);
  EXPECT_EQ(pair.priv->KeyID(), first8KeyID);
  EXPECT_EQ(pair.priv->Raw(), (Bytes{1, 2, 3}));
  EXPECT_EQ(pair.priv->SchemeID(), 0x0006);
}

}  // namespace
}  // namespace pgvaulter::domain::crypto

// Round trips through the real ML-KEM-768 and X25519 adapters.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/test_fakes.h"
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/random/random.h"

namespace pgvaulter::adapters::crypto::composite {
namespace {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using lib::errors::Is;

// countingRandom passes draws through to the system's source, counting
// them; draw failAt fails instead.
class countingRandom final : public lib::io::Reader {
 public:
  // The count starts at 1, so the default failAt of 0 never fires. A failing draw is counted too
  // and delivers no bytes.
  lib::io::IoResult Read(lib::io::ByteSpan buf) override {
    ++draws;
    if (draws == failAt) return {0, failErr};
    return lib::random::Secure().Read(buf);
  }
  int draws = 0;
  int failAt = 0;
  Error failErr = lib::errors::New("random source failed");
};

// x25519Shared computes X25519(priv, peer) with OpenSSL's own X25519.
Bytes x25519Shared(ConstByteSpan priv, const Bytes& peer) {
  // Goes to OpenSSL directly and not through the x25519 adapter, so that an error in the adapter
  // cannot confirm itself.
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  Bytes out(32);
  std::size_t n = out.size();
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, b) == 1 && EVP_PKEY_derive(ctx, out.data(), &n) == 1;
  // The free functions accept null, so one path cleans up after success and after a failure at any
  // step.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  // An empty result marks the failure; the caller's key recovery then has no usable secret and its
  // check fails.
  if (!ok) out.clear();
  return out;
}

// Registers both real adapters and makes a fresh key pair for each scheme. GoogleTest builds a new
// fixture object per test, so every test starts with its own registry and keys.
class CompositeAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Register returns an error that is false on success. The ids match the scheme bytes checked
    // in the header below.
    ASSERT_FALSE(registry->Register(0x0006, mlkem768::NewKEM));
    ASSERT_FALSE(registry->Register(0x0007, x25519::NewKEM));
    auto pqPair = mlkem768::NewKEM()->GenerateKeyPair(lib::random::Secure());
    ASSERT_TRUE(pqPair.has_value()) << pqPair.error().Message();
    auto clPair = x25519::NewKEM()->GenerateKeyPair(lib::random::Secure());
    ASSERT_TRUE(clPair.has_value()) << clPair.error().Message();
    pq = *pqPair;
    cl = *clPair;
  }

  Bytes encrypt(const Bytes& plaintext, std::vector<RecipientPubPtr> recipients) {
    lib::io::BytesReader in(plaintext);
    lib::io::BytesWriter out;
    countingRandom rand;
    Error err = NewEncryptor(registry)->Encrypt(in, recipients, out, rand);
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that has a
    // result.
    EXPECT_FALSE(err) << err.Message();
    // Two recipients cost exactly four draws in either order. Another count means that the
    // encryptor or an adapter has changed how it uses randomness.
    EXPECT_EQ(rand.draws, 4);
    return out.Data();
  }

  RegistryPtr registry = domain::crypto::NewRegistry();
  domain::crypto::KeyPair pq, cl;
};

TEST_F(CompositeAdaptersTest, RoundTripInEitherRecipientOrder) {
  // 196619 bytes: three times 64 KiB plus 11, so the length is not a multiple of 64 KiB.
  const Bytes plaintext = Pattern(3 * 65536 + 11, 21);
  struct Case {
    const char* name;
    bool x25519First;
  };
  for (const Case& c : {Case{"ML-KEM-768 first", false}, Case{"X25519 first", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<RecipientPubPtr> recipients = {pq.pub, cl.pub};
    if (c.x25519First) std::swap(recipients[0], recipients[1]);
    const Bytes file = encrypt(plaintext, recipients);

    ASSERT_EQ(file.size(), ExpectedSize(plaintext.size()));
    // These 11 bytes are the same in both orders. The order first shows at offset 12, in the low
    // byte of the first recipient's scheme id.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 11), FromHex("4356505100020000000002"));
    EXPECT_EQ(file[12], c.x25519First ? 0x07 : 0x06);

    lib::io::BytesReader in(file);
    auto header = ReadHeader(in);
    ASSERT_TRUE(header.has_value()) << header.error().Message();
    // The header keeps the recipients in the order they were passed, so the index of each depends
    // on the case.
    const auto& x = header->recipients[c.x25519First ? 0 : 1];
    const auto& m = header->recipients[c.x25519First ? 1 : 0];
    EXPECT_EQ(Bytes(x.keyID.begin(), x.keyID.end()), cl.pub->KeyID());
    EXPECT_EQ(Bytes(m.keyID.begin(), m.keyID.end()), pq.pub->KeyID());
    // The fixed sizes of an ML-KEM-768 ciphertext and of an X25519 public key.
    ASSERT_EQ(m.ciphertext.size(), 1088u);
    ASSERT_EQ(x.ciphertext.size(), 32u);

    // The X25519 secret recomputed by OpenSSL, the ML-KEM-768 one by the
    // recipient's decapsulation, through the reference derivation: the
    // header's first recipient enters the first stage.
    const Bytes ssX = x25519Shared(cl.priv->Raw(), x.ciphertext);
    auto ssM = mlkem768::NewKEM()->Decapsulate(*pq.priv, m.ciphertext);
    ASSERT_TRUE(ssM.has_value()) << ssM.error().Message();
    ParsedFile f = Parse(file);
    // The secrets have to be passed in header order, since swapping them derives a different key.
    auto cek = c.x25519First ? RecoverCek(f, ssX, *ssM) : RecoverCek(f, *ssM, ssX);
    EXPECT_TRUE(cek.has_value());

    // The order of the private keys must not matter. With the outer loop this covers all four
    // combinations.
    for (const auto& keys : {std::vector<RecipientPrivPtr>{pq.priv, cl.priv},
                             std::vector<RecipientPrivPtr>{cl.priv, pq.priv}}) {
      lib::io::BytesReader back(file);
      lib::io::BytesWriter plain;
      Error err = Decrypt(back, keys, *registry, plain);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(plain.Data(), plaintext);
    }
  }
}

TEST_F(CompositeAdaptersTest, RefusesWrongKeysAndAlteredCiphertexts) {
  const Bytes file = encrypt(Pattern(1000, 4), {pq.pub, cl.pub});
  auto otherCl = x25519::NewKEM()->GenerateKeyPair(lib::random::Secure());
  ASSERT_TRUE(otherCl.has_value());

  struct Case {
    const char* name;
    // Offset of the byte to alter. The values below hold only for this header layout with the
    // ML-KEM-768 recipient first, and must be worked out again if either changes.
    std::size_t flip;  // 0: none
    std::vector<RecipientPrivPtr> keys;
    Error want;
  };
  const Case cases[] = {
      {"another X25519 key", 0, {pq.priv, otherCl->priv}, ErrKeyMismatch},
      {"ML-KEM-768 ciphertext", 600, {pq.priv, cl.priv}, ErrAuthFailed},
      {"X25519 ciphertext", 1130, {pq.priv, cl.priv}, ErrAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes altered = file;
    // XOR with a nonzero mask changes the byte whatever its value was.
    if (c.flip != 0) altered[c.flip] ^= 0x20;
    lib::io::BytesReader in(altered);
    lib::io::BytesWriter out;
    Error err = Decrypt(in, c.keys, *registry, out);
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    // Plaintext must not be released before the failure is noticed.
    EXPECT_TRUE(out.Data().empty());
  }
}

TEST_F(CompositeAdaptersTest, RandomFailureAtTheX25519ScalarWritesNothing) {
  lib::io::BytesReader in(Pattern(10));
  countingRandom rand;
  // The second of the four draws a whole run takes, so the failure strikes after the work has
  // begun.
  rand.failAt = 2;
  lib::io::BytesWriter out;
  Error err = NewEncryptor(registry)->Encrypt(in, {pq.pub, cl.pub}, out, rand);
  EXPECT_TRUE(err.SameAs(rand.failErr)) << err.Message();
  // The encryptor stops at the first failure and does not try the source again.
  EXPECT_EQ(rand.draws, 2);
  EXPECT_TRUE(out.Data().empty());
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto::composite

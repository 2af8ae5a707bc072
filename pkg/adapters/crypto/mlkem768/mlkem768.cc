/*
 * Adapts the ML-KEM-768 functions of the mlkem library to the KEM interface. A private key may be
 * the 64-byte seed or the expanded 2400-byte key; generation produces the seed form, and
 * decapsulation expands it again on each call. Errors from the library are passed on unchanged in
 * a Result. The adapter has no data members, so its calls share no state through it.
 */
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/domain/crypto/keys.h"
#include "pkg/lib/mlkem/mlkem.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::adapters::crypto::mlkem768 {

namespace dcrypto = domain::crypto;
namespace errors = lib::errors;
namespace mlkem = lib::mlkem;
using lib::io::Bytes;

namespace {

// The same value as 0x0006 in the key files; generated pairs are marked with it.
constexpr dcrypto::SchemeID suiteID = 6;

class kemAdapter final : public dcrypto::KEM {
 public:
  // The key's length alone tells the two forms apart. Any other length becomes
  // ErrInvalidDecapsulationKey, as the cause of a message that gives the size found.
  dcrypto::Result<lib::secret::Bytes> Decapsulate(const dcrypto::RecipientPriv& priv,
                                                  const Bytes& ciphertext) const override {
    const lib::secret::Bytes& raw = priv.Raw();
    lib::secret::Bytes secret(mlkem::SharedSecretSize);
    // A view into secret, so Decaps writes straight into the buffer that is returned.
    std::span<std::uint8_t, mlkem::SharedSecretSize> ss(secret.data(), secret.size());
    errors::Error err;
    if (raw.size() == mlkem::SeedSize) {
      Bytes ek(mlkem::EncapsulationKeySize);
      lib::secret::Array<mlkem::DecapsulationKeySize> dk;
      mlkem::KeyGenFromSeed(std::span<const std::uint8_t, mlkem::SeedSize>(raw.data(), raw.size()),
                            std::span<std::uint8_t, mlkem::EncapsulationKeySize>(ek), dk.span());
      err = mlkem::Decaps(dk.span(), ciphertext, ss);
    } else if (raw.size() == mlkem::DecapsulationKeySize) {
      err = mlkem::Decaps(raw, ciphertext, ss);
    } else {
      err = errors::WithCause(mlkem::ErrInvalidDecapsulationKey.Message() + ": private key is " +
                                  std::to_string(raw.size()) + " bytes, want 64 or 2400",
                              mlkem::ErrInvalidDecapsulationKey);
    }
    if (err) return errors::Unexpected(err);
    return secret;
  }

  // The reader is ignored: Encaps is given no random source, so a caller cannot fix the result by
  // passing its own bytes.
  dcrypto::Result<dcrypto::Encapsulation> Encapsulate(const dcrypto::RecipientPub& pub,
                                                      lib::io::Reader&) const override {
    dcrypto::Encapsulation out;
    // Both buffers need their full size before the fixed-size spans are made, since such a span
    // over a shorter buffer is undefined behaviour.
    out.ciphertext.assign(mlkem::CiphertextSize, 0);
    out.sharedSecret.assign(mlkem::SharedSecretSize, 0);
    if (errors::Error err =
            mlkem::Encaps(pub.Raw(), std::span<std::uint8_t, mlkem::CiphertextSize>(out.ciphertext),
                          std::span<std::uint8_t, mlkem::SharedSecretSize>(
                              out.sharedSecret.data(), out.sharedSecret.size()))) {
      return errors::Unexpected(err);
    }
    return out;
  }

  dcrypto::Result<dcrypto::KeyPair> GenerateKeyPair(lib::io::Reader& rand) const override {
    lib::secret::Bytes seed(mlkem::SeedSize);
    lib::io::IoResult r = lib::io::ReadFull(rand, seed);
    if (r.err) return errors::Unexpected(r.err);
    // A short read without an error must fail too; otherwise the rest of the seed would not come
    // from rand.
    if (r.n != seed.size()) return errors::Unexpected(lib::io::ErrUnexpectedEOF);
    Bytes ek(mlkem::EncapsulationKeySize);
    lib::secret::Array<mlkem::DecapsulationKeySize> dk;
    mlkem::KeyGenFromSeed(std::span<const std::uint8_t, mlkem::SeedSize>(seed.data(), seed.size()),
                          std::span<std::uint8_t, mlkem::EncapsulationKeySize>(ek), dk.span());
    // The seed becomes the private key, and dk, needed only as an output of KeyGenFromSeed, is
    // dropped. ek has to be computed before seed is moved away.
    return dcrypto::NewKeyPair(suiteID, std::move(ek), std::move(seed));
  }

  dcrypto::SchemeID SchemeID() const override { return suiteID; }
};

}  // namespace

std::unique_ptr<dcrypto::KEM> NewKEM() { return std::make_unique<kemAdapter>(); }

}  // namespace pgvaulter::adapters::crypto::mlkem768

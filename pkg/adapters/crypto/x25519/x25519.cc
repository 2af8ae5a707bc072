/*
 * Implements the X25519 KEM on OpenSSL's EVP interface. Each operation checks lengths, wraps raw
 * bytes in EVP_PKEY handles and, for encapsulation and decapsulation, passes both keys to agree,
 * which derives the secret and refuses an all-zero one. Encapsulate makes its ephemeral scalar
 * from rand and sends the matching public key as the ciphertext, so Decapsulate can repeat the
 * same agreement from the other side. The adapter keeps no fields; what calls do share is
 * OpenSSL's per-thread error queue, which the error paths empty.
 */
#include "pkg/adapters/crypto/x25519/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/domain/crypto/keys.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::adapters::crypto::x25519 {

namespace dcrypto = domain::crypto;
namespace errors = lib::errors;
using lib::io::Bytes;

namespace {

constexpr dcrypto::SchemeID suiteID = 7;
constexpr std::size_t keySize = 32;

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using pkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Reports the oldest entry of the thread's OpenSSL error queue, then empties the queue so that
// leftovers cannot be blamed on a later operation. With an empty queue the text stays "unknown
// error".
errors::Error opensslError(const std::string& op) {
  char buf[256] = "unknown error";
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errors::New("x25519: " + op + ": " + buf);
}

errors::Error lengthError(const char* what, std::size_t got) {
  return errors::New(std::string("x25519: invalid ") + what + " length " + std::to_string(got) +
                     ", want 32");
}

// ORs all bytes together without an early exit, so the loop's length does not depend on where a
// secret's first nonzero byte lies. An empty span counts as all zero.
bool allZero(std::span<const std::uint8_t> b) {
  std::uint8_t acc = 0;
  for (std::uint8_t v : b) acc |= v;
  return acc == 0;
}

// Returns null when OpenSSL rejects the input, so callers must test the handle. They check for 32
// bytes beforehand, which gives a clearer message than the library's.
pkeyPtr publicKey(std::span<const std::uint8_t> u) {
  return pkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()),
                 EVP_PKEY_free);
}

pkeyPtr privateKey(std::span<const std::uint8_t> scalar) {
  // The scalar is clamped inside every X25519 computation, as RFC 7748 says.
  return pkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
      EVP_PKEY_free);
}

// agree computes X25519(priv, peer) into out (32 bytes). A low-order peer
// gives the all-zero output, which is refused: it would make the secret
// known to anyone.
errors::Error agree(EVP_PKEY* priv, EVP_PKEY* peer, lib::secret::Bytes& out) {
  // The context is bound to the private key; init must come before the peer is set, and the peer
  // before the derivation.
  pkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return opensslError("derive");
  // Any 32 bytes are a valid u-coordinate; the all-zero check below is the
  // one check that matters, so the peer is not validated further.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1) return opensslError("set peer");
  out.assign(keySize, 0);
  // On input len is the room in out, on return the number of bytes written, which is why it is
  // compared with keySize again.
  std::size_t len = out.size();
  int rc = EVP_PKEY_derive(ctx.get(), out.data(), &len);
  bool lowOrder;
  if (rc == 1 && len == keySize) {
    if (!allZero(out)) return errors::Error();
    lowOrder = true;
  } else {
    // The primitive refuses an all-zero result by failing the derivation.
    unsigned long e = ERR_peek_last_error();
    // Peeking leaves the entry queued, so opensslError below can still report it when the failure
    // is of another kind.
    lowOrder =
        ERR_GET_LIB(e) == ERR_LIB_PROV && ERR_GET_REASON(e) == PROV_R_FAILED_DURING_DERIVATION;
  }
  // Every failure leaves out empty, so no caller can mistake a zero-filled or partial buffer for a
  // secret.
  out.clear();
  if (!lowOrder) return opensslError("derive");
  // The refusal is reported in our own words, so the queued OpenSSL entry is dropped here rather
  // than left for the next failure on this thread.
  ERR_clear_error();
  return errors::New("x25519: shared secret is all zero (low-order public key)");
}

class kemAdapter final : public dcrypto::KEM {
 public:
  dcrypto::Result<lib::secret::Bytes> Decapsulate(const dcrypto::RecipientPriv& priv,
                                                  const Bytes& ciphertext) const override {
    const lib::secret::Bytes& scalar = priv.Raw();
    if (scalar.size() != keySize) {
      return errors::Unexpected(lengthError("private key", scalar.size()));
    }
    if (ciphertext.size() != keySize) {
      return errors::Unexpected(lengthError("ciphertext", ciphertext.size()));
    }
    // The ciphertext is the sender's ephemeral public key, so decapsulation is one agreement
    // between it and the recipient's scalar.
    pkeyPtr self = privateKey(scalar);
    if (!self) return errors::Unexpected(opensslError("private key"));
    pkeyPtr peer = publicKey(ciphertext);
    if (!peer) return errors::Unexpected(opensslError("ciphertext"));
    lib::secret::Bytes secret;
    if (errors::Error err = agree(self.get(), peer.get(), secret)) return errors::Unexpected(err);
    return secret;
  }

  dcrypto::Result<dcrypto::Encapsulation> Encapsulate(const dcrypto::RecipientPub& pub,
                                                      lib::io::Reader& rand) const override {
    const Bytes& raw = pub.Raw();
    if (raw.size() != keySize) return errors::Unexpected(lengthError("public key", raw.size()));
    pkeyPtr peer = publicKey(raw);
    if (!peer) return errors::Unexpected(opensslError("public key"));

    lib::secret::Array<keySize> scalar;
    lib::io::IoResult r = lib::io::ReadFull(rand, scalar.span());
    // Reader errors pass through unwrapped, so callers can still recognise them by identity. The
    // count check below covers a short read that came back without an error.
    if (r.err) return errors::Unexpected(r.err);
    if (r.n != keySize) return errors::Unexpected(lib::io::ErrUnexpectedEOF);
    pkeyPtr eph = privateKey(scalar.span());
    if (!eph) return errors::Unexpected(opensslError("ephemeral key"));

    dcrypto::Encapsulation out;
    out.ciphertext.assign(keySize, 0);
    std::size_t len = out.ciphertext.size();
    // The ciphertext is the public half of the ephemeral scalar; the recipient needs nothing else
    // to reach the same secret.
    if (EVP_PKEY_get_raw_public_key(eph.get(), out.ciphertext.data(), &len) != 1 ||
        len != keySize) {
      return errors::Unexpected(opensslError("ephemeral public key"));
    }
    if (errors::Error err = agree(eph.get(), peer.get(), out.sharedSecret)) {
      return errors::Unexpected(err);
    }
    return out;
  }

  dcrypto::Result<dcrypto::KeyPair> GenerateKeyPair(lib::io::Reader& rand) const override {
    lib::secret::Bytes scalar(keySize);
    lib::io::IoResult r = lib::io::ReadFull(rand, scalar);
    if (r.err) return errors::Unexpected(r.err);
    if (r.n != keySize) return errors::Unexpected(lib::io::ErrUnexpectedEOF);
    pkeyPtr key = privateKey(scalar);
    if (!key) return errors::Unexpected(opensslError("private key"));
    Bytes pubRaw(keySize);
    std::size_t len = pubRaw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pubRaw.data(), &len) != 1 || len != keySize) {
      return errors::Unexpected(opensslError("public key"));
    }
    // The scalar is stored as read from rand, not clamped, because clamping happens inside each
    // computation. It is moved away here, so the public key has to be derived first.
    return dcrypto::NewKeyPair(suiteID, std::move(pubRaw), std::move(scalar));
  }

  dcrypto::SchemeID SchemeID() const override { return suiteID; }
};

}  // namespace

std::unique_ptr<dcrypto::KEM> NewKEM() { return std::make_unique<kemAdapter>(); }

}  // namespace pgvaulter::adapters::crypto::x25519

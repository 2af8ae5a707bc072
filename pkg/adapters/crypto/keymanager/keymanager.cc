/*
 * Turns PEM key files into recipient key records and writes fresh key pairs out as PEM. Loading
 * passes through the same steps for both halves: a bounded read of the file, then a decode that
 * checks the PEM block, the scheme and the label, and last the building of the record. Generation
 * takes its KEM from the registry, while loading works from the label tables alone. For a private
 * key the key ID is computed from the matching public key, so both halves of a pair carry the same
 * ID. Buffers that hold private key text or its decoded body are wiped when their scope ends.
 */
#include "pkg/adapters/crypto/keymanager/keymanager.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/domain/crypto/keys.h"
#include "pkg/lib/cleanup/cleanup.h"
#include "pkg/lib/fs/fs.h"
#include "pkg/lib/mlkem/mlkem.h"
#include "pkg/lib/pem/pem.h"
#include "pkg/lib/secret/secret.h"
#include "pkg/lib/text/quote.h"

namespace pgvaulter::adapters::crypto::keymanager {

namespace dcrypto = domain::crypto;
namespace errors = lib::errors;
namespace mlkem = lib::mlkem;

namespace {

// Length of both the private scalar and the public key, so one constant checks each of them.
constexpr std::size_t x25519KeySize = 32;
// Offset of the encapsulation key inside an ML-KEM-768 decapsulation key
// (dk = dk_pke || ek || H(ek) || z).
constexpr std::size_t mlkemEKOffset = 1152;

// Labels are compared byte for byte on load and written as they stand by Generate, so changing one
// makes existing files unreadable. A scheme needs an entry here and in privPEMTypes, as Generate
// refuses an ID that either table lacks.
const std::map<SchemeID, std::string_view> pubPEMTypes = {
    {dcrypto::SchemeMLKEM768, "ML-KEM-768 PUBLIC KEY"},
    {dcrypto::SchemeX25519, "X25519 PUBLIC KEY"},
};

const std::map<SchemeID, std::string_view> privPEMTypes = {
    {dcrypto::SchemeMLKEM768, "ML-KEM-768 PRIVATE KEY"},
    {dcrypto::SchemeX25519, "X25519 PRIVATE KEY"},
};

// Pads to four lower-case digits, so scheme 7 prints as "0007".
std::string hex4(SchemeID id) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(id));
  return buf;
}

// readKeyFile reads a whole key file: only a regular file up to
// MaxKeyFileSize that nobody but root or the running user can have written
// (a key swapped by another user would send every backup to them). The
// caller wipes the result.
Result<std::string> readKeyFile(const std::string& path) {
  // The size cap is applied by the read itself, so an oversized file is refused before any PEM
  // parsing.
  return lib::fs::ReadSmallRegularFile(path, MaxKeyFileSize, {.trusted = true});
}

// Overwrites the characters in place. Call it while the string still owns the secret: after a
// move, or a growth that reallocates, the old buffer is out of its reach.
void wipeString(std::string& s) {
  lib::secret::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

// decodeKeyFile runs the checks shared by LoadPub and LoadPriv on the file's
// contents: a PEM block, a scheme with a label, and the label itself. It
// returns the block's body.
Result<lib::secret::Bytes> decodeKeyFile(const std::string& contents, SchemeID id,
                                         const std::map<SchemeID, std::string_view>& labels,
                                         std::string_view kind) {
  // The block is looked for before the scheme is checked, so a file without PEM gives
  // ErrInvalidPEM even when id is unsupported too.
  std::optional<lib::pem::Block> block = lib::pem::Decode(contents);
  if (!block) {
    return errors::Unexpected(
        errors::WithCause(ErrInvalidPEM.Message() + ": no valid PEM block found", ErrInvalidPEM));
  }
  // The decoder hands the body over in a plain buffer: it holds a private key
  // until it is wiped here.
  lib::secret::Guard wipeBody(block->body);
  auto it = labels.find(id);
  if (it == labels.end()) {
    return errors::Unexpected(
        errors::New("unsupported scheme 0x" + hex4(id) + " for " + std::string(kind) + " PEM"));
  }
  // The label is the only sign of which scheme and which half the file holds. This check stops a
  // private key file from being loaded as a public key, and the reverse. ErrPEMTypeMismatch is
  // kept as the cause so that callers can match it with Is.
  if (block->label != it->second) {
    return errors::Unexpected(
        errors::WithCause("expected PEM type " + lib::text::Quote(it->second) + ", got " +
                              lib::text::Quote(block->label) + ": " + ErrPEMTypeMismatch.Message(),
                          ErrPEMTypeMismatch));
  }
  // The return value is built before wipeBody is destroyed, so it takes the body's bytes before
  // they are wiped.
  return lib::secret::Bytes(block->body);
}

std::string lastOpenSSLError() {
  // The preset text is what gets reported when the OpenSSL error queue is empty.
  char buf[256] = "unknown error";
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  // ERR_get_error removes just the oldest entry. Clearing the rest keeps them from showing up in a
  // later, unrelated report on this thread.
  ERR_clear_error();
  return buf;
}

// x25519Public computes X25519(scalar, 9), the public key of a private scalar.
Result<Bytes> x25519Public(std::span<const std::uint8_t> scalar) {
  // OpenSSL returns null here if it rejects the scalar, for instance for its length. The null is
  // handled below together with the other failures.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
      EVP_PKEY_free);
  Bytes pub(x25519KeySize);
  // In and out value: the buffer's capacity going in, the number of bytes written coming out.
  std::size_t len = pub.size();
  // The null test must come first, as the call after it uses the key.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 ||
      len != x25519KeySize) {
    return errors::Unexpected(errors::New("x25519: derive public key: " + lastOpenSSLError()));
  }
  return pub;
}

// keyManager is the KeyManager behind NewKeyManager.
struct keyManager final : public dcrypto::KeyManager {
  explicit keyManager(dcrypto::RegistryPtr r) : registry(std::move(r)) {}

  Error Generate(dcrypto::SchemeID id, lib::io::Writer& pubOut, lib::io::Writer& privOut,
                 lib::io::Reader& rand) override {
    // Both labels are looked up before anything else, so an unsupported scheme fails without
    // reading from rand or writing to either output.
    auto pubLabel = pubPEMTypes.find(id);
    auto privLabel = privPEMTypes.find(id);
    if (pubLabel == pubPEMTypes.end() || privLabel == privPEMTypes.end()) {
      return errors::New("unsupported scheme 0x" + hex4(id) + " for key generation");
    }
    // A manager made only for loading may have a null registry, so this is checked here and not at
    // construction.
    if (!registry) return errors::New("generate key pair: key manager has no registry");
    Result<dcrypto::KEMFactory> factory = registry->Lookup(id);
    if (!factory) return factory.error();
    std::unique_ptr<dcrypto::KEM> kem = (*factory)();
    if (!kem) return errors::New("scheme 0x" + hex4(id) + ": factory returned no KEM");
    Result<dcrypto::KeyPair> pair = kem->GenerateKeyPair(rand);
    if (!pair) return pair.error();
    if (!pair->pub || !pair->priv) {
      return errors::New("scheme 0x" + hex4(id) + ": key generation returned no key pair");
    }
    std::string pubPEM = lib::pem::Encode(pubLabel->second, pair->pub->Raw());
    // The public key is written first, so a failure here returns before a private key without its
    // public half reaches privOut. If the private write fails instead, the public key has already
    // been written.
    if (Error err = lib::io::WriteAll(pubOut, lib::io::AsBytes(pubPEM))) {
      return err;
    }
    std::string privPEM = lib::pem::Encode(privLabel->second, pair->priv->Raw());
    // Declared after the encoding, so it covers the finished text and runs on return, once
    // WriteAll is done with it.
    auto wipePEM = lib::cleanup::Cleanup([&] { wipeString(privPEM); });
    return lib::io::WriteAll(privOut, lib::io::AsBytes(privPEM));
  }

  Result<dcrypto::RecipientPrivPtr> LoadPriv(const std::string& path,
                                             dcrypto::SchemeID id) override {
    Result<std::string> contents = readKeyFile(path);
    if (!contents) {
      return errors::Unexpected(errors::Wrap("read private key file", contents.error()));
    }
    // The PEM text is the private key in another form. The wipe also runs when decoding or the key
    // checks fail.
    auto wipeContents = lib::cleanup::Cleanup([&] { wipeString(*contents); });
    Result<lib::secret::Bytes> body = decodeKeyFile(*contents, id, privPEMTypes, "private key");
    if (!body) return errors::Unexpected(body.error());
    return NewRecipientPriv(id, std::move(*body));
  }

  // Apart from the minimum length for ML-KEM, the body is not checked here: an X25519 key of 31
  // bytes loads, and the error comes when it is used.
  Result<dcrypto::RecipientPubPtr> LoadPub(const std::string& path, dcrypto::SchemeID id) override {
    Result<std::string> contents = readKeyFile(path);
    if (!contents) {
      return errors::Unexpected(errors::Wrap("read public key file", contents.error()));
    }
    Result<lib::secret::Bytes> body = decodeKeyFile(*contents, id, pubPEMTypes, "public key");
    if (!body) return errors::Unexpected(body.error());
    // Such a body has no key ID and can never be an encapsulation key.
    if (id == dcrypto::SchemeMLKEM768 && body->size() < 8) {
      return errors::Unexpected(errors::New(
          "ML-KEM-768 public key too short: " + std::to_string(body->size()) + " bytes"));
    }
    return dcrypto::NewRecipientPub(id, Bytes(body->begin(), body->end()));
  }

  const dcrypto::RegistryPtr registry;
};

}  // namespace

std::unique_ptr<dcrypto::KeyManager> NewKeyManager(dcrypto::RegistryPtr registry) {
  return std::make_unique<keyManager>(std::move(registry));
}

// The scheme and the length of raw together select the format. Each accepted branch sets keyID
// from the public key, and raw is moved into the record only afterwards.
Result<dcrypto::RecipientPrivPtr> NewRecipientPriv(SchemeID id, lib::secret::Bytes raw) {
  Bytes keyID;
  if (id == dcrypto::SchemeX25519) {
    if (raw.size() != x25519KeySize) {
      return errors::Unexpected(
          errors::New("X25519 private key must be 32 bytes, got " + std::to_string(raw.size())));
    }
    Result<Bytes> pub = x25519Public(raw);
    if (!pub) return errors::Unexpected(pub.error());
    keyID = dcrypto::KeyIDFor(id, *pub);
  } else if (id == dcrypto::SchemeMLKEM768) {
    if (raw.size() == mlkem::SeedSize) {
      Bytes ek(mlkem::EncapsulationKeySize);
      lib::secret::Array<mlkem::DecapsulationKeySize> dk;
      // Expands the seed just to get ek for the key ID; the record keeps the 64-byte seed. The
      // fixed-size span requires exactly SeedSize bytes, which the length test above ensures.
      mlkem::KeyGenFromSeed(std::span<const std::uint8_t, mlkem::SeedSize>(raw.data(), raw.size()),
                            std::span<std::uint8_t, mlkem::EncapsulationKeySize>(ek), dk.span());
      keyID = dcrypto::KeyIDFor(id, ek);
    } else if (raw.size() == mlkem::DecapsulationKeySize) {
      // Must come before the slice below: the key ID is taken from the ek stored inside raw, so
      // that copy has to pass the check first.
      if (Error err = mlkem::CheckDecapsulationKey(raw)) return errors::Unexpected(err);
      // The slice covers bytes 1152 to 2335 (1152 + 1184 = 2336). The remaining 64 bytes of the
      // 2400 are H(ek) and z.
      keyID =
          dcrypto::KeyIDFor(id, raw.cspan().subspan(mlkemEKOffset, mlkem::EncapsulationKeySize));
    } else {
      return errors::Unexpected(errors::New(
          "ML-KEM-768 private key must be 64 or 2400 bytes, got " + std::to_string(raw.size())));
    }
  } else {
    return errors::Unexpected(errors::New("unsupported scheme 0x" + hex4(id) + " for private key"));
  }
  return dcrypto::NewRecipientPriv(id, std::move(raw), std::move(keyID));
}

}  // namespace pgvaulter::adapters::crypto::keymanager

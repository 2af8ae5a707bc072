// Ports of the hybrid encryption and the scheme registry. A key-encapsulation
// mechanism (KEM) is identified by a 16-bit scheme ID; recipients are seen
// only through RecipientPub / RecipientPriv; an Encryptor turns a byte stream
// into the encrypted backup format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::domain::crypto {

using lib::errors::Error;
using lib::errors::Result;
using lib::io::Bytes;

// SchemeID identifies a KEM: 0x0006 ML-KEM-768, 0x0007 X25519.
using SchemeID = std::uint16_t;

inline constexpr SchemeID SchemeMLKEM768 = 0x0006;
inline constexpr SchemeID SchemeX25519 = 0x0007;

// SchemeKind is what a scheme's recipient stands for in a backup: the
// post-quantum half of the hybrid or the classical half.
enum class SchemeKind { Unknown, PostQuantum, Classical };

// KindOf returns the kind of a known scheme, SchemeKind::Unknown for any
// other ID. A backup needs exactly one recipient of each kind.
constexpr SchemeKind KindOf(SchemeID id) {
  switch (id) {
    case SchemeMLKEM768:
      return SchemeKind::PostQuantum;
    case SchemeX25519:
      return SchemeKind::Classical;
    default:
      return SchemeKind::Unknown;
  }
}

// RecipientPub is a recipient's public key. Immutable; shareable across threads.
class RecipientPub {
 public:
  virtual ~RecipientPub() = default;
  // KeyID returns the key's identifier (8 bytes for loaded keys).
  [[nodiscard]] virtual const Bytes& KeyID() const = 0;
  // Raw returns the raw key bytes (the PEM body).
  [[nodiscard]] virtual const Bytes& Raw() const = 0;
  // SchemeID returns the scheme the key belongs to.
  [[nodiscard]] virtual crypto::SchemeID SchemeID() const = 0;
};

// RecipientPriv is a recipient's private key. Immutable; shareable across
// threads.
class RecipientPriv {
 public:
  virtual ~RecipientPriv() = default;
  // KeyID returns the identifier of the matching public key.
  [[nodiscard]] virtual const Bytes& KeyID() const = 0;
  // Raw returns the private key body (the PEM body), held in a buffer that is
  // wiped when the key is dropped.
  [[nodiscard]] virtual const lib::secret::Bytes& Raw() const = 0;
  // SchemeID returns the scheme the key belongs to.
  [[nodiscard]] virtual crypto::SchemeID SchemeID() const = 0;
};

using RecipientPubPtr = std::shared_ptr<const RecipientPub>;
using RecipientPrivPtr = std::shared_ptr<const RecipientPriv>;

// Encapsulation is the result of KEM::Encapsulate.
struct Encapsulation {
  Bytes ciphertext;
  lib::secret::Bytes sharedSecret;
};

// KeyPair is the result of KEM::GenerateKeyPair.
struct KeyPair {
  RecipientPubPtr pub;
  RecipientPrivPtr priv;
};

// KEM is one scheme's key-encapsulation mechanism. Instances are stateless
// and may be used from any thread.
class KEM {
 public:
  virtual ~KEM() = default;
  // Decapsulate recovers the shared secret carried by ciphertext for priv.
  [[nodiscard]] virtual Result<lib::secret::Bytes> Decapsulate(const RecipientPriv& priv,
                                                               const Bytes& ciphertext) const = 0;
  // Encapsulate creates a fresh shared secret for the holder of pub and the
  // ciphertext that carries it. On error nothing is returned.
  [[nodiscard]] virtual Result<Encapsulation> Encapsulate(const RecipientPub& pub,
                                                          lib::io::Reader& rand) const = 0;
  // GenerateKeyPair makes a new key pair from rand.
  [[nodiscard]] virtual Result<KeyPair> GenerateKeyPair(lib::io::Reader& rand) const = 0;
  // SchemeID returns the scheme this instance implements.
  [[nodiscard]] virtual crypto::SchemeID SchemeID() const = 0;
};

// KEMFactory returns a new KEM instance.
using KEMFactory = std::function<std::unique_ptr<KEM>()>;

// Registry maps scheme IDs to KEM factories. Safe for concurrent use.
class Registry {
 public:
  virtual ~Registry() = default;
  // Lookup returns the factory for id, or "scheme 0x%04x: unknown KEM scheme".
  [[nodiscard]] virtual Result<KEMFactory> Lookup(crypto::SchemeID id) const = 0;
  // Register stores factory under id, or fails with
  // "scheme 0x%04x: duplicate KEM scheme registration" leaving the first entry.
  [[nodiscard]] virtual Error Register(crypto::SchemeID id, KEMFactory factory) = 0;
};

using RegistryPtr = std::shared_ptr<Registry>;

// ErrUnknownScheme: no factory is registered for the scheme.
inline const Error ErrUnknownScheme = lib::errors::New("unknown KEM scheme");
// ErrDuplicateScheme: the scheme already has a factory.
inline const Error ErrDuplicateScheme = lib::errors::New("duplicate KEM scheme registration");

// NewRegistry returns a new, empty registry.
RegistryPtr NewRegistry();

// KeyManager reads and writes key files.
class KeyManager {
 public:
  virtual ~KeyManager() = default;
  // Generate makes a key pair of scheme id from rand and writes the public
  // key PEM to pubOut and the private key PEM to privOut.
  [[nodiscard]] virtual Error Generate(crypto::SchemeID id, lib::io::Writer& pubOut,
                                       lib::io::Writer& privOut, lib::io::Reader& rand) = 0;
  // LoadPriv reads a private key file for scheme id.
  [[nodiscard]] virtual Result<RecipientPrivPtr> LoadPriv(const std::string& path,
                                                          crypto::SchemeID id) = 0;
  // LoadPub reads a public key file for scheme id.
  [[nodiscard]] virtual Result<RecipientPubPtr> LoadPub(const std::string& path,
                                                        crypto::SchemeID id) = 0;
};

// Encryptor turns plaintext into the encrypted backup format for recipients
// (post-quantum first, classical second), writing it to sink. Random bytes
// come from rand. Errors are returned unchanged.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  [[nodiscard]] virtual Error Encrypt(lib::io::Reader& plaintext,
                                      const std::vector<RecipientPubPtr>& recipients,
                                      lib::io::Writer& sink, lib::io::Reader& rand) = 0;
};

}  // namespace pgvaulter::domain::crypto

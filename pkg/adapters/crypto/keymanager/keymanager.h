// Recipient key files: PEM files holding one raw public or private key of a
// KEM scheme, and the key records built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::adapters::crypto::keymanager {

using domain::crypto::SchemeID;
using lib::errors::Error;
using lib::errors::Result;
using lib::io::Bytes;

// ErrInvalidPEM: the key file holds no valid PEM block.
inline const Error ErrInvalidPEM = lib::errors::New("invalid PEM data");
// ErrPEMTypeMismatch: the PEM block's label is not the scheme's label.
inline const Error ErrPEMTypeMismatch = lib::errors::New("PEM type does not match scheme");

// MaxKeyFileSize is the largest key file LoadPub and LoadPriv read (1 MiB).
inline constexpr std::size_t MaxKeyFileSize = std::size_t{1} << 20;

// NewKeyManager returns a KeyManager over registry. LoadPub and LoadPriv do
// not consult the registry; Generate looks the scheme up in it. registry
// may be null for a manager that only loads keys. The manager is stateless
// and may be used from several threads at once.
std::unique_ptr<domain::crypto::KeyManager> NewKeyManager(domain::crypto::RegistryPtr registry);

// KeyIDFor returns the 8-byte key ID of the public key raw of scheme id:
// for ML-KEM-768 (0x0006) the first 8 bytes of SHA-256 over the first 8
// bytes of raw (over all of raw when it is shorter), for every other scheme
// the first 8 bytes of SHA-256 over all of raw. Backup files carry this ID,
// so it must never change.
Bytes KeyIDFor(SchemeID id, std::span<const std::uint8_t> raw);

// NewRecipientPub returns an immutable public key record of scheme id that
// owns raw and carries KeyIDFor(id, raw). It checks nothing about raw; the
// KEM adapter parses the key when it is used.
domain::crypto::RecipientPubPtr NewRecipientPub(SchemeID id, Bytes raw);

// NewRecipientPriv returns an immutable private key record of scheme id that
// owns raw and wipes it when the record is dropped. Its KeyID is the key ID
// of the matching public key, derived from raw. raw is, for X25519 (0x0007),
// the 32-byte scalar; for ML-KEM-768 (0x0006), the 64-byte seed d||z or the
// 2400-byte decapsulation key of FIPS 203 (which must pass the standard's
// checks). Any other length or scheme is refused, and raw is wiped.
Result<domain::crypto::RecipientPrivPtr> NewRecipientPriv(SchemeID id, Bytes raw);

// NewKeyPair returns the records of a freshly generated pair of scheme id:
// NewRecipientPub(id, pub) and NewRecipientPriv(id, priv), or the latter's
// error.
Result<domain::crypto::KeyPair> NewKeyPair(SchemeID id, Bytes pub, Bytes priv);

}  // namespace pgvaulter::adapters::crypto::keymanager

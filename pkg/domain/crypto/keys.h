// Key records built from raw key bytes, and the key ID that backup headers
// carry for a public key. Nothing here reads files or knows a key encoding.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::domain::crypto {

// KeyIDFor returns the 8-byte key ID of the public key raw of scheme id:
// for ML-KEM-768 (0x0006) the first 8 bytes of SHA-256 over the first 8
// bytes of raw (over all of raw when it is shorter), for every other scheme
// the first 8 bytes of SHA-256 over all of raw. Backup files carry this ID,
// so it must never change.
[[nodiscard]] Bytes KeyIDFor(SchemeID id, std::span<const std::uint8_t> raw);

// NewRecipientPub returns an immutable public key record of scheme id that
// owns raw and carries KeyIDFor(id, raw). It checks nothing about raw; the
// KEM adapter parses the key when it is used.
[[nodiscard]] RecipientPubPtr NewRecipientPub(SchemeID id, Bytes raw);

// NewRecipientPriv returns an immutable private key record of scheme id that
// owns raw and carries keyID, the key ID of the matching public key. It
// checks nothing; whoever decodes a private key validates it first.
[[nodiscard]] RecipientPrivPtr NewRecipientPriv(SchemeID id, lib::secret::Bytes raw, Bytes keyID);

// NewKeyPair returns the records of a freshly generated pair of scheme id,
// pub and priv being the two halves: both carry KeyIDFor(id, pub).
[[nodiscard]] KeyPair NewKeyPair(SchemeID id, Bytes pub, lib::secret::Bytes priv);

}  // namespace pgvaulter::domain::crypto

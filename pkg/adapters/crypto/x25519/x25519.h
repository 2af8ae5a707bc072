// X25519 (RFC 7748) used as a key-encapsulation mechanism, scheme 0x0007:
// the ciphertext is an ephemeral public key and the shared secret the raw
// X25519 output between the ephemeral key and the recipient's key.
#pragma once

#include <memory>

#include "pkg/domain/crypto/crypto.h"

namespace pgvaulter::adapters::crypto::x25519 {

// NewKEM returns a new X25519 KEM; it is the KEMFactory for scheme 0x0007.
// The adapter is stateless and may be used from any thread.
//
// Encapsulate reads only pub.Raw(), which must be exactly 32 bytes (any 32
// bytes are a valid u-coordinate); a key of another length fails before
// anything is read from rand. It then reads exactly 32 bytes from rand as
// the ephemeral scalar (a short read or read error is returned unchanged),
// and returns the ephemeral public key X25519(e, 9) as the ciphertext and
// X25519(e, pub) as the shared secret. An all-zero shared secret (a
// low-order recipient key) is refused.
//
// Decapsulate computes X25519(priv.Raw(), ciphertext) for a 32-byte scalar
// and a 32-byte ciphertext, refusing an all-zero result.
//
// GenerateKeyPair reads exactly 32 bytes from rand as the private scalar and
// returns the pair built by domain::crypto::NewKeyPair.
std::unique_ptr<domain::crypto::KEM> NewKEM();

}  // namespace pgvaulter::adapters::crypto::x25519

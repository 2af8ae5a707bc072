// ML-KEM-768 (FIPS 203) as the post-quantum KEM, scheme 0x0006.
#pragma once

#include <memory>

#include "pkg/domain/crypto/crypto.h"

namespace pgvaulter::adapters::crypto::mlkem768 {

// NewKEM returns a new ML-KEM-768 KEM; it is the KEMFactory for scheme
// 0x0006. The adapter is stateless and may be used from any thread.
//
// Encapsulate reads only pub.Raw(), which must be a 1184-byte encapsulation
// key passing the FIPS 203 input checks; the primitive's error is returned
// unchanged otherwise. The encapsulation randomness comes from the system's
// secure random source: rand is never read. It returns a 1088-byte
// ciphertext and a 32-byte shared secret.
//
// Decapsulate accepts a private key whose Raw() is the 64-byte seed d||z or
// the 2400-byte decapsulation key, and a 1088-byte ciphertext.
//
// GenerateKeyPair reads the 64-byte seed d||z from rand (so a fixed source
// gives a fixed pair) and derives the pair from it; the private key record
// holds the seed.
std::unique_ptr<domain::crypto::KEM> NewKEM();

}  // namespace pgvaulter::adapters::crypto::mlkem768

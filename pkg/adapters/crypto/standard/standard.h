// The registry of the schemes this system ships: every program and test that
// encrypts, decrypts or makes keys looks them up in one built here.
#pragma once

#include "pkg/domain/crypto/crypto.h"

namespace pgvaulter::adapters::crypto {

// NewStandardRegistry returns a new registry holding ML-KEM-768 under 0x0006
// and X25519 under 0x0007. Each call builds a registry of its own, so a caller
// may register more schemes in it without touching anyone else's.
domain::crypto::RegistryPtr NewStandardRegistry();

}  // namespace pgvaulter::adapters::crypto

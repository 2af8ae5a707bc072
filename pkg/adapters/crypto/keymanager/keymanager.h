// Recipient key files: PEM files holding one raw public or private key of a
// KEM scheme, and the key records built from them.
#pragma once

#include <cstddef>
#include <memory>

#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/secret/secret.h"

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

// NewRecipientPriv checks the private key body raw of scheme id and returns
// its record (domain::crypto::NewRecipientPriv), whose KeyID is the key ID of
// the matching public key, derived from raw. raw is, for X25519 (0x0007),
// the 32-byte scalar; for ML-KEM-768 (0x0006), the 64-byte seed d||z or the
// 2400-byte decapsulation key of FIPS 203 (which must pass the standard's
// checks). Any other length or scheme is refused.
Result<domain::crypto::RecipientPrivPtr> NewRecipientPriv(SchemeID id, lib::secret::Bytes raw);

}  // namespace pgvaulter::adapters::crypto::keymanager

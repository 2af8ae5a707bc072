#include "pkg/adapters/crypto/standard/standard.h"

#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"

namespace pgvaulter::adapters::crypto {

namespace dc = domain::crypto;

dc::RegistryPtr NewStandardRegistry() {
  dc::RegistryPtr r = dc::NewRegistry();
  // Two distinct IDs on a new registry: neither registration can fail.
  (void)r->Register(dc::SchemeMLKEM768, mlkem768::NewKEM);
  (void)r->Register(dc::SchemeX25519, x25519::NewKEM);
  return r;
}

}  // namespace pgvaulter::adapters::crypto

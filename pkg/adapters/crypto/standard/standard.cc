#include "pkg/adapters/crypto/standard/standard.h"

#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"

namespace pgvaulter::adapters::crypto {

namespace dcrypto = domain::crypto;

dcrypto::RegistryPtr NewStandardRegistry() {
  dcrypto::RegistryPtr r = dcrypto::NewRegistry();
  // Two distinct IDs on a new registry: neither registration can fail.
  (void)r->Register(dcrypto::SchemeMLKEM768, mlkem768::NewKEM);
  (void)r->Register(dcrypto::SchemeX25519, x25519::NewKEM);
  return r;
}

}  // namespace pgvaulter::adapters::crypto

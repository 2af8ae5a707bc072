/*
 * Computes the digest with OpenSSL's one-shot SHA256; a compile-time check ties the array length
 * to the library's.
 */
#include "pkg/lib/sha256/sha256.h"

#include <openssl/sha.h>

namespace pgvaulter::lib::sha256 {

static_assert(DigestSize == SHA256_DIGEST_LENGTH);

std::array<std::uint8_t, DigestSize> Sum(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, DigestSize> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace pgvaulter::lib::sha256

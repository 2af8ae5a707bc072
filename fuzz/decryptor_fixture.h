// Fixed recipients and plaintexts shared by the backup file reader's fuzz
// target and the program that writes its seed files.
//
// The keys come from a fixed byte stream, so the target and the generator
// derive the same pairs. Every plaintext starts with its own length as 8
// big-endian bytes, followed by a position-dependent pattern: whatever a
// reader delivers can then be checked against the one plaintext it claims
// to be part of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/check.h"
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::fuzz {

namespace dcrypto = domain::crypto;
namespace io = lib::io;

// patternReader yields an endless fixed stream that depends on its seed.
class patternReader final : public io::Reader {
 public:
  explicit patternReader(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  io::IoResult Read(io::ByteSpan buf) override {
    for (auto& b : buf) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      b = static_cast<std::uint8_t>(x_ >> 32);
    }
    return {buf.size(), io::Error()};
  }

 private:
  std::uint64_t x_;
};

// fixture holds the registry and the two key pairs (post-quantum first).
struct fixture {
  dcrypto::RegistryPtr registry = adapters::crypto::NewStandardRegistry();
  dcrypto::KeyPair pq, classical;

  fixture() {
    patternReader pqSeed(6), classicalSeed(7);
    auto p = adapters::crypto::mlkem768::NewKEM()->GenerateKeyPair(pqSeed);
    auto c = adapters::crypto::x25519::NewKEM()->GenerateKeyPair(classicalSeed);
    Check(p.has_value() && c.has_value(), "fixed key pairs");
    pq = *p;
    classical = *c;
  }

  std::vector<dcrypto::RecipientPubPtr> recipients() const { return {pq.pub, classical.pub}; }
  std::vector<dcrypto::RecipientPrivPtr> keys() const { return {pq.priv, classical.priv}; }
};

// patternByte is byte i of every plaintext, from offset 8 on.
inline std::uint8_t patternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 131) ^ (i >> 8) ^ (i >> 16) * 7);
}

// plaintext returns the plaintext of length n (at least 8).
inline io::Bytes plaintext(std::uint64_t n) {
  io::Bytes out(static_cast<std::size_t>(n));
  for (int k = 0; k < 8; ++k)
    out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (56 - 8 * k));
  for (std::uint64_t i = 8; i < n; ++i) out[static_cast<std::size_t>(i)] = patternByte(i);
  return out;
}

// claimedLength reads the length a delivered plaintext starts with.
inline std::uint64_t claimedLength(const io::Bytes& out) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < 8 && k < out.size(); ++k) n = (n << 8) | out[k];
  return n;
}

// isPrefixOfPlaintext reports whether out is the start of plaintext(n).
inline bool isPrefixOfPlaintext(const io::Bytes& out, std::uint64_t n) {
  if (out.size() > n || out.size() < 8) return false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (out[k] != static_cast<std::uint8_t>(n >> (56 - 8 * k))) return false;
  }
  for (std::size_t i = 8; i < out.size(); ++i) {
    if (out[i] != patternByte(i)) return false;
  }
  return true;
}

}  // namespace pgvaulter::fuzz

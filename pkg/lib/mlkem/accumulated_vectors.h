// Test helper: the accumulated known-answer run over pseudo-random ML-KEM-768
// inputs. A SHAKE128 stream of the empty string supplies, per test, d, z, m
// and a random ciphertext c'; a second SHAKE128 absorbs
// ek || dk || c || K || K' of every test, where (c, K) come from
// EncapsInternal(ek, m) and K' from Decaps(dk, c'). The result is the first
// 32 bytes of the second stream, in lower-case hex.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pkg/lib/keccak/keccak.h"
#include "pkg/lib/mlkem/mlkem.h"

namespace pgvaulter::lib::mlkem::testing {

inline std::string AccumulatedVectors(int count) {
  keccak::Shake128 source;
  keccak::Shake128 sink;
  std::array<std::uint8_t, 32> d, z, m, ss, ssReject;
  std::array<std::uint8_t, CiphertextSize> ct, ctRandom;
  std::array<std::uint8_t, EncapsulationKeySize> ek;
  std::array<std::uint8_t, DecapsulationKeySize> dk;
  for (int i = 0; i < count; ++i) {
    source.Squeeze(d);
    source.Squeeze(z);
    source.Squeeze(m);
    source.Squeeze(ctRandom);
    KeyGenInternal(d, z, ek, dk);
    if (EncapsInternal(ek, m, ct, ss)) return "encaps failed at test " + std::to_string(i);
    if (Decaps(dk, ctRandom, ssReject)) return "decaps failed at test " + std::to_string(i);
    sink.Absorb(ek);
    sink.Absorb(dk);
    sink.Absorb(ct);
    sink.Absorb(ss);
    sink.Absorb(ssReject);
  }
  std::array<std::uint8_t, 32> out;
  sink.Squeeze(out);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : out) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace pgvaulter::lib::mlkem::testing

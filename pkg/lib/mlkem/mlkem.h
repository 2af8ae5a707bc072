// ML-KEM-768 key encapsulation (FIPS 203, parameter set k = 3, eta1 = eta2 = 2,
// du = 10, dv = 4). Keys and ciphertexts are byte strings in the standard's
// encodings. All functions are stateless and safe to call from any thread;
// intermediate secrets are wiped before they return. Decapsulation compares
// and selects in constant time and rejects a bad ciphertext implicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::lib::mlkem {

inline constexpr std::size_t EncapsulationKeySize = 1184, DecapsulationKeySize = 2400,
                             CiphertextSize = 1088, SharedSecretSize = 32, SeedSize = 64;

// MessageSize is the size of the encapsulation randomness m of EncapsInternal.
inline constexpr std::size_t MessageSize = 32;

// ErrInvalidEncapsulationKey is the cause of every encapsulation key rejection
// (wrong length, coefficient out of range); match it with errors::Is.
inline const errors::Error ErrInvalidEncapsulationKey =
    errors::New("mlkem768: invalid encapsulation key");
// ErrInvalidDecapsulationKey is the cause of every decapsulation key rejection
// (wrong length, bad embedded encapsulation key, hash mismatch).
inline const errors::Error ErrInvalidDecapsulationKey =
    errors::New("mlkem768: invalid decapsulation key");
// ErrInvalidCiphertext is the cause of a ciphertext of the wrong length. A
// ciphertext of the right length is never refused (implicit rejection).
inline const errors::Error ErrInvalidCiphertext = errors::New("mlkem768: invalid ciphertext");

// CheckEncapsulationKey performs the encapsulation key input checks: length
// must be 1184 and every 12-bit coefficient of the first 1152 bytes < 3329.
// Returns nil when ek is a valid key.
[[nodiscard]] errors::Error CheckEncapsulationKey(std::span<const std::uint8_t> ek);

// CheckDecapsulationKey performs the decapsulation key input checks: length
// 2400, the embedded ek passes CheckEncapsulationKey, and H(ek) matches the
// stored hash. Returns nil when dk is a valid key.
[[nodiscard]] errors::Error CheckDecapsulationKey(std::span<const std::uint8_t> dk);

// KeyGenInternal derives the key pair deterministically from the seeds d and
// z (ML-KEM.KeyGen_internal). dk holds secret material; the caller wipes it.
void KeyGenInternal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                    std::span<std::uint8_t, 1184> ek, std::span<std::uint8_t, 2400> dk);

// KeyGenFromSeed is KeyGenInternal with seed = d||z (64 bytes).
void KeyGenFromSeed(std::span<const std::uint8_t, 64> seed, std::span<std::uint8_t, 1184> ek,
                    std::span<std::uint8_t, 2400> dk);

// KeyGen generates a key pair with d and z from the system's secure random
// source and returns the seed d||z too, so the pair can be derived again with
// KeyGenFromSeed. On error (the random source failed) all outputs are zeroed.
[[nodiscard]] errors::Error KeyGen(std::span<std::uint8_t, 64> seedOut,
                                   std::span<std::uint8_t, 1184> ek,
                                   std::span<std::uint8_t, 2400> dk);

// EncapsInternal encapsulates deterministically with the randomness m
// (ML-KEM.Encaps_internal) after checking ek with CheckEncapsulationKey. On
// error ct and ss are zeroed and the check's error is returned.
[[nodiscard]] errors::Error EncapsInternal(std::span<const std::uint8_t> ek,
                                           std::span<const std::uint8_t, 32> m,
                                           std::span<std::uint8_t, 1088> ct,
                                           std::span<std::uint8_t, 32> ss);

// Encaps encapsulates a fresh shared secret to ek, with m from the system's
// secure random source (read only after ek passed its check). On error ct
// and ss are zeroed.
[[nodiscard]] errors::Error Encaps(std::span<const std::uint8_t> ek,
                                   std::span<std::uint8_t, 1088> ct,
                                   std::span<std::uint8_t, 32> ss);

// Decaps recovers the shared secret of ct with dk. It checks dk
// (CheckDecapsulationKey) and the ct length (1088); a ciphertext of the right
// length that was not made for dk yields the implicit rejection secret
// J(z||ct) instead of an error. On error ss is zeroed.
[[nodiscard]] errors::Error Decaps(std::span<const std::uint8_t> dk,
                                   std::span<const std::uint8_t> ct,
                                   std::span<std::uint8_t, 32> ss);

}  // namespace pgvaulter::lib::mlkem

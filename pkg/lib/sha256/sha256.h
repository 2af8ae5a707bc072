// SHA-256 (FIPS 180-4) of a byte string in one call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pgvaulter::lib::sha256 {

// DigestSize is the length of a SHA-256 digest in bytes.
inline constexpr std::size_t DigestSize = 32;

// Sum returns the SHA-256 digest of data. It cannot fail and may be called
// from any thread.
std::array<std::uint8_t, DigestSize> Sum(std::span<const std::uint8_t> data);

}  // namespace pgvaulter::lib::sha256

// The Keccak-f[1600] permutation and the sponge constructions built on it:
// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pgvaulter::lib::keccak {

// StateLanes is the number of 64-bit lanes in the Keccak-f[1600] state.
inline constexpr std::size_t StateLanes = 25;

// Permute applies the 24-round Keccak-f[1600] permutation to state in place.
// Lane i holds the bytes 8i..8i+7 of the state, little-endian.
void Permute(std::array<std::uint64_t, StateLanes>& state);

// Sponge is an incremental Keccak sponge with a fixed rate and domain
// separation suffix. Absorb may be called any number of times, then Squeeze
// any number of times; the output of several Squeeze calls concatenated is
// the same as one Squeeze of the total length. Calling Absorb after the first
// Squeeze is a programming error and aborts the process. The state is wiped
// on destruction and by Reset. A Sponge is not safe for concurrent use.
class Sponge {
 public:
  // Sponge starts an empty sponge. rateBytes must be a multiple of 8 in
  // (0, 200); suffix holds the domain bits followed by the first padding
  // bit (0x06 for SHA3, 0x1f for SHAKE).
  Sponge(std::size_t rateBytes, std::uint8_t suffix);
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;
  ~Sponge();

  // Absorb feeds data into the sponge.
  void Absorb(std::span<const std::uint8_t> data);
  // Squeeze pads the input on the first call, then writes out.size() further
  // bytes of output.
  void Squeeze(std::span<std::uint8_t> out);
  // Reset returns the sponge to its empty state with the same parameters.
  void Reset();
  // RateBytes returns the number of bytes absorbed or squeezed per block.
  [[nodiscard]] std::size_t RateBytes() const { return rate_; }

 private:
  void finishAbsorb();

  std::array<std::uint64_t, StateLanes> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // byte offset within the current block
  std::uint8_t suffix_;
  bool squeezing_ = false;
};

// Shake128 is the SHAKE128 extendable-output function (rate 168 bytes).
class Shake128 : public Sponge {
 public:
  // RateBytes128 is SHAKE128's block size in bytes.
  static constexpr std::size_t RateBytes128 = 168;
  Shake128() : Sponge(RateBytes128, 0x1f) {}
};

// Shake256 is the SHAKE256 extendable-output function (rate 136 bytes).
class Shake256 : public Sponge {
 public:
  // RateBytes256 is SHAKE256's block size in bytes.
  static constexpr std::size_t RateBytes256 = 136;
  Shake256() : Sponge(RateBytes256, 0x1f) {}
};

// Sha3Hasher256 computes SHA3-256 over input given in several parts; the
// digest is the first 32 bytes squeezed.
class Sha3Hasher256 : public Sponge {
 public:
  Sha3Hasher256() : Sponge(136, 0x06) {}
};

// Sha3Hasher512 computes SHA3-512 over input given in several parts; the
// digest is the first 64 bytes squeezed.
class Sha3Hasher512 : public Sponge {
 public:
  Sha3Hasher512() : Sponge(72, 0x06) {}
};

// Sha3_256 writes the SHA3-256 digest of data to out.
void Sha3_256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out);

// Sha3_512 writes the SHA3-512 digest of data to out.
void Sha3_512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> out);

// Shake128Sum writes out.size() bytes of SHAKE128(data) to out.
void Shake128Sum(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// Shake256Sum writes out.size() bytes of SHAKE256(data) to out.
void Shake256Sum(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

}  // namespace pgvaulter::lib::keccak

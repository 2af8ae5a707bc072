#include "pkg/lib/keccak/keccak.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "pkg/lib/secret/secret.h"

namespace pgvaulter::lib::keccak {
namespace {

constexpr int rounds = 24;

// Round constants from the degree-8 LFSR rc(t) of the standard: bit 2^j - 1
// of constant i is rc(j + 7i).
constexpr std::array<std::uint64_t, rounds> makeRoundConstants() {
  std::array<std::uint64_t, rounds> rc{};
  std::uint8_t lfsr = 1;  // x^0 term first; the polynomial is x^8+x^6+x^5+x^4+1
  for (int i = 0; i < rounds; ++i) {
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) rc[i] |= std::uint64_t{1} << ((1 << j) - 1);
      const bool high = (lfsr & 0x80) != 0;
      lfsr = static_cast<std::uint8_t>(lfsr << 1);
      if (high) lfsr ^= 0x71;
    }
  }
  return rc;
}

struct rhoPi {
  std::array<int, StateLanes> rotation{};  // rho offset of source lane x+5y
  std::array<int, StateLanes> target{};    // where pi moves source lane x+5y
};

constexpr rhoPi makeRhoPi() {
  rhoPi t{};
  int x = 1, y = 0;
  for (int step = 0; step < 24; ++step) {
    t.rotation[x + 5 * y] = ((step + 1) * (step + 2) / 2) % 64;
    const int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  for (int sx = 0; sx < 5; ++sx) {
    for (int sy = 0; sy < 5; ++sy) t.target[sx + 5 * sy] = sy + 5 * ((2 * sx + 3 * sy) % 5);
  }
  return t;
}

constexpr auto roundConstants = makeRoundConstants();
constexpr auto rhoPiTable = makeRhoPi();

static_assert(roundConstants[0] == 0x0000000000000001ULL);
static_assert(roundConstants[23] == 0x8000000080008008ULL);

inline std::uint64_t loadLane(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void storeLane(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

void Permute(std::array<std::uint64_t, StateLanes>& state) {
  // Working on a local copy with every loop unrolled turns all lane indexes
  // into constants, so the compiler can keep the state in registers.
  std::uint64_t a[StateLanes], b[StateLanes], c[5];
#pragma GCC unroll 25
  for (std::size_t i = 0; i < StateLanes; ++i) a[i] = state[i];
  for (int r = 0; r < rounds; ++r) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
#pragma GCC unroll 25
    for (std::size_t i = 0; i < StateLanes; ++i) {
      b[rhoPiTable.target[i]] = std::rotl(a[i], rhoPiTable.rotation[i]);
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
      }
    }
    a[0] ^= roundConstants[r];
  }
#pragma GCC unroll 25
  for (std::size_t i = 0; i < StateLanes; ++i) state[i] = a[i];
  // The copies may hold absorbed secrets.
  secret::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(a), sizeof a));
  secret::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(b), sizeof b));
}

Sponge::Sponge(std::size_t rateBytes, std::uint8_t suffix) : rate_(rateBytes), suffix_(suffix) {
  if (rateBytes == 0 || rateBytes >= StateLanes * 8 || rateBytes % 8 != 0) std::abort();
}

Sponge::~Sponge() { Reset(); }

void Sponge::Reset() {
  secret::Wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(state_.data()), sizeof(state_)));
  pos_ = 0;
  squeezing_ = false;
}

void Sponge::Absorb(std::span<const std::uint8_t> data) {
  // Input after output has no meaning for a sponge: fail loudly, never hash wrongly.
  if (squeezing_) std::abort();
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Bytes up to the next lane boundary, then whole lanes, then the tail.
  while (n > 0 && pos_ % 8 != 0) {
    state_[pos_ / 8] ^= std::uint64_t{*p++} << (8 * (pos_ % 8));
    --n;
    if (++pos_ == rate_) {
      Permute(state_);
      pos_ = 0;
    }
  }
  while (n >= 8) {
    state_[pos_ / 8] ^= loadLane(p);
    p += 8;
    n -= 8;
    pos_ += 8;
    if (pos_ == rate_) {
      Permute(state_);
      pos_ = 0;
    }
  }
  while (n > 0) {
    state_[pos_ / 8] ^= std::uint64_t{*p++} << (8 * (pos_ % 8));
    --n;
    ++pos_;  // fewer than 8 bytes remain, so the block cannot fill here
  }
}

void Sponge::finishAbsorb() {
  state_[pos_ / 8] ^= std::uint64_t{suffix_} << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  Permute(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::Squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finishAbsorb();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      Permute(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && n >= 8) {
      storeLane(p, state_[pos_ / 8]);
      p += 8;
      n -= 8;
      pos_ += 8;
    } else {
      *p++ = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
      --n;
      ++pos_;
    }
  }
}

void Sha3_256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out) {
  Sha3Hasher256 h;
  h.Absorb(data);
  h.Squeeze(out);
}

void Sha3_512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> out) {
  Sha3Hasher512 h;
  h.Absorb(data);
  h.Squeeze(out);
}

void Shake128Sum(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Shake128 h;
  h.Absorb(data);
  h.Squeeze(out);
}

void Shake256Sum(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Shake256 h;
  h.Absorb(data);
  h.Squeeze(out);
}

}  // namespace pgvaulter::lib::keccak

/*
 * Derives ML-KEM-768 key pairs, ciphertexts and 32-byte shared secrets. The unnamed namespace
 * builds upward from arithmetic mod q through the NTT, byte encodings and samplers to a plain
 * public-key scheme: pkeKeyGen, pkeEncrypt and pkeDecrypt. The exported functions add the hashing,
 * key layout and input checks around it. Those checks must come first, because the inner functions
 * take raw pointers and read at fixed offsets with no length of their own. Decaps runs the scheme
 * both ways: it decrypts, encrypts the result again and compares. The only shared data is
 * constant, with the twiddle tables computed at compile time.
 */
#include "pkg/lib/mlkem/mlkem.h"

#include <array>
#include <cstring>
#include <string>

#include "pkg/lib/keccak/keccak.h"
#include "pkg/lib/random/random.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::lib::mlkem {
namespace {

constexpr std::size_t n = 256;
constexpr std::size_t k = 3;
constexpr std::uint32_t q = 3329;
constexpr std::size_t du = 10;
constexpr std::size_t dv = 4;

constexpr std::size_t polyBytes = 384;                 // one polynomial, 12 bits a coefficient
constexpr std::size_t vecBytes = k * polyBytes;        // 1152
constexpr std::size_t uBytes = k * n * du / 8;         // 960
constexpr std::size_t vBytes = n * dv / 8;             // 128
constexpr std::size_t prfBytes = std::size_t{64} * 2;  // PRF output for eta = 2
// A decapsulation key is laid out as s-hat (1152 bytes), the whole encapsulation key (1184), its
// hash (32) and z (32), which adds up to 2400.
constexpr std::size_t dkHashOffset = vecBytes + EncapsulationKeySize;  // 2336
constexpr std::size_t dkZOffset = dkHashOffset + 32;                   // 2368

// Ties the sizes published in the header to the layout computed here, so changing one without the
// other fails to compile.
static_assert(EncapsulationKeySize == vecBytes + 32);
static_assert(DecapsulationKeySize == dkZOffset + 32);
static_assert(CiphertextSize == uBytes + vBytes);

// Coefficients are kept fully reduced in [0, q).
using Poly = std::array<std::uint16_t, n>;
using PolyVec = std::array<Poly, k>;
using Matrix = std::array<PolyVec, k>;

// Overwrites the object's own bytes, so it suits flat arrays such as Poly and PolyVec; on a type
// that owns heap memory it would clear only the handle.
template <typename T>
void wipe(T& v) {
  secret::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
}

// Arithmetic modulo q without data-dependent branches: secret coefficients
// pass through every helper below.

// csubq maps x in [0, 2q) to x mod q.
inline std::uint16_t csubq(std::uint32_t x) {
  // For x below q the subtraction wraps and sets the top bit, which becomes the mask that adds q
  // back. That reading of the top bit, and a result below q, both depend on x being under 2q.
  const std::uint32_t t = x - q;
  const std::uint32_t mask = 0u - (t >> 31);  // all ones when x < q
  return static_cast<std::uint16_t>(t + (mask & q));
}

// barrettM = floor(2^32 / q); for any 32-bit x the estimated quotient is at
// most one below the true one, so one conditional subtraction finishes.
constexpr std::uint64_t barrettM = (std::uint64_t{1} << 32) / q;

inline std::uint16_t reduce(std::uint32_t x) {
  // The product is formed in 64 bits because barrettM is 64-bit. Example: for x = 3329 it is
  // 4294965943, just short of 2^32, so est is 0, the remainder is 3329 and csubq brings it to 0.
  const auto est = static_cast<std::uint32_t>((x * barrettM) >> 32);
  return csubq(x - est * q);
}

// divq returns floor(x / q) exactly for any 32-bit x.
inline std::uint32_t divq(std::uint32_t x) {
  auto est = static_cast<std::uint32_t>((x * barrettM) >> 32);
  const std::uint32_t r = x - est * q;  // in [0, 2q)
  // The top bit of r - q is set when r < q, and the xor flips it into the missing increment. For x
  // = 3329, est starts at 0 and r = q, so the result is 1.
  est += 1u ^ ((r - q) >> 31);          // one more when r >= q
  return est;
}

// With both factors below q the product is at most 3328 * 3328 = 11075584, well inside 32 bits.
inline std::uint16_t mulq(std::uint32_t a, std::uint32_t b) { return reduce(a * b); }
inline std::uint16_t addq(std::uint32_t a, std::uint32_t b) { return csubq(a + b); }
// q is added before b is subtracted so the value cannot go negative: subq(2, 5) is csubq(3326) =
// 3326. Both operands must already be reduced.
inline std::uint16_t subq(std::uint32_t a, std::uint32_t b) { return csubq(a + q - b); }

// Powers of the primitive 256th root of unity 17: zetas[i] = 17^BitRev7(i)
// for the NTT layers, gammas[i] = 17^(2 BitRev7(i) + 1) for the base case
// products.
constexpr std::uint32_t powq(std::uint32_t base, std::uint32_t e) {
  std::uint64_t r = 1, b = base;
  for (; e > 0; e >>= 1) {
    // Square and multiply. The 64-bit intermediates keep the products from overflowing. This one
    // branches on the exponent, which is acceptable because it is used only for compile-time
    // constants.
    if (e & 1) r = r * b % q;
    b = b * b % q;
  }
  return static_cast<std::uint32_t>(r);
}

// Reverses the low seven bits, for example 1 becomes 64 and 3 becomes 96, so zetas[1] is 17^64 =
// 1729, as the assertion below confirms.
constexpr std::uint32_t bitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

struct twiddles {
  std::array<std::uint16_t, 128> zetas{};
  std::array<std::uint16_t, 128> gammas{};
};

constexpr twiddles makeTwiddles() {
  twiddles t{};
  for (std::uint32_t i = 0; i < 128; ++i) {
    t.zetas[i] = static_cast<std::uint16_t>(powq(17, bitRev7(i)));
    t.gammas[i] = static_cast<std::uint16_t>(powq(17, 2 * bitRev7(i) + 1));
  }
  return t;
}

constexpr twiddles tw = makeTwiddles();
constexpr std::uint16_t invN = 3303;  // 128^-1 mod q

static_assert(tw.zetas[1] == 1729);
// q is prime, so 128^(q-2) is the inverse of 128 by Fermat's little theorem.
static_assert(powq(128, q - 2) == invN);

void ntt(Poly& f) {
  std::size_t i = 1;
  // The layers stop at len 2, not 1, because q has no 512th root of unity. The result is 128 pairs
  // of coefficients, each a polynomial of degree one, which is why products need dotNtt and not a
  // plain pointwise multiply. The layers use 1 + 2 + ... + 64 = 127 twiddles, indices 1 to 127.
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::uint32_t zeta = tw.zetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = mulq(zeta, f[j + len]);
        // The upper half is written first, since both results need the old f[j].
        f[j + len] = subq(f[j], t);
        f[j] = addq(f[j], t);
      }
    }
  }
}

void invNtt(Poly& f) {
  // Undoes the layers of ntt in reverse, so the twiddles are read backwards from 127. The swapped
  // order in the subtraction below, f[j + len] - t, supplies the minus sign that lets the same
  // table serve as the inverse.
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::uint32_t zeta = tw.zetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = addq(t, f[j + len]);
        f[j + len] = mulq(zeta, subq(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubles the values, so the factor 2^7 = 128 is divided out once at
  // the end.
  for (auto& c : f) c = mulq(c, invN);
}

// dotNtt returns the sum over j of a[j] * b[j] in the NTT domain. Sums of
// up to six products below q^2 stay under 2^32, so reduction happens once
// per output coefficient.
void dotNtt(const PolyVec& a, const PolyVec& b, Poly& out) {
  for (std::size_t i = 0; i < n / 2; ++i) {
    std::uint32_t c0 = 0, c1 = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint32_t a0 = a[j][2 * i], a1 = a[j][2 * i + 1];
      const std::uint32_t b0 = b[j][2 * i], b1 = b[j][2 * i + 1];
      // Pair i is multiplied modulo X^2 - gammas[i], so a1 * b1 wraps into the constant term times
      // gammas[i]. The inner mulq is needed because a product of three factors would not fit in 32
      // bits.
      c0 += a0 * b0 + std::uint32_t{mulq(a1, b1)} * tw.gammas[i];
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = reduce(c0);
    out[2 * i + 1] = reduce(c1);
  }
}

void addPoly(Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < n; ++i) a[i] = addq(a[i], b[i]);
}

// Encodings.

void encode12(const Poly& f, std::uint8_t* out) {
  // Two coefficients share three bytes, low bits first: 0x123 and 0x456 become 0x23, 0x61, 0x45.
  // The input must be reduced, as bits above the twelfth would spill into the neighbour.
  for (std::size_t i = 0; i < n / 2; ++i) {
    const std::uint32_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// decode12 reads 12-bit values; for well-formed keys they are below q, and
// any other value is reduced mod q without a branch (secret keys take this
// path).
void decode12(const std::uint8_t* in, Poly& f) {
  for (std::size_t i = 0; i < n / 2; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    // A 12-bit value is at most 4095, below 2q = 6658, so one conditional subtraction is enough.
    f[2 * i] = csubq(b0 | ((b1 & 0x0f) << 8));
    f[2 * i + 1] = csubq((b1 >> 4) | (b2 << 4));
  }
}

inline std::uint32_t compress(std::uint32_t x, std::size_t d) {
  // round(2^d x / q) = floor((2^d x + (q - 1) / 2) / q) for odd q.
  return divq((x << d) + (q - 1) / 2) & ((1u << d) - 1);
}

inline std::uint16_t decompress(std::uint32_t y, std::size_t d) {
  // Adding half of 2^d before the shift rounds to nearest. The result stays below q: the largest
  // input for d = 10, 1023, gives 3326.
  return static_cast<std::uint16_t>((y * q + (1u << (d - 1))) >> d);
}

// encodeCompressed packs Compress_d of every coefficient, d bits each,
// least significant bit first.
void encodeCompressed(const Poly& f, std::size_t d, std::uint8_t* out) {
  std::uint64_t acc = 0;
  std::size_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // At most 7 bits are left over from the previous round, so acc holds no more than 17 bits
    // here. As 256 * d is a multiple of 8, nothing remains after the last coefficient.
    acc |= std::uint64_t{compress(f[i], d)} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void decodeDecompressed(const std::uint8_t* in, std::size_t d, Poly& f) {
  std::uint64_t acc = 0;
  std::size_t bits = 0;
  const std::uint32_t mask = (1u << d) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Reads bytes only when fewer than d bits are buffered, so the loop consumes exactly 32 * d
    // bytes: 320 for d = 10 and 128 for d = 4.
    while (bits < d) {
      acc |= std::uint64_t{*in++} << bits;
      bits += 8;
    }
    f[i] = decompress(static_cast<std::uint32_t>(acc) & mask, d);
    acc >>= d;
    bits -= d;
  }
}

// messageToPoly is Decompress_1(ByteDecode_1(m)): bit 1 becomes (q + 1) / 2.
void messageToPoly(const std::uint8_t* m, Poly& f) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    // The bit is widened to a full mask instead of tested, since the message is secret. A set bit
    // becomes 1665, about half of q and so as far from 0 as possible, which leaves room for noise
    // on either side.
    f[i] = static_cast<std::uint16_t>((0u - bit) & ((q + 1) / 2));
  }
}

// Sampling.

// sampleNtt fills f from SHAKE128(rho || a || b) by rejection sampling; the
// input is public, so the loop may branch on it.
void sampleNtt(std::span<const std::uint8_t, 32> rho, std::uint8_t a, std::uint8_t b, Poly& f) {
  keccak::Shake128 xof;
  xof.Absorb(rho);
  const std::uint8_t idx[2] = {a, b};
  xof.Absorb(idx);
  std::array<std::uint8_t, keccak::Shake128::RateBytes128> buf;
  std::size_t count = 0;
  // Three bytes give two 12-bit candidates, and those of q or more are dropped, not reduced, to
  // keep the values uniform. The number of candidates needed varies, so another block is squeezed
  // until 256 have been accepted.
  while (count < n) {
    xof.Squeeze(buf);
    for (std::size_t p = 0; p + 3 <= buf.size() && count < n; p += 3) {
      const std::uint32_t d1 = buf[p] | ((std::uint32_t{buf[p + 1]} & 0x0f) << 8);
      const std::uint32_t d2 = (buf[p + 1] >> 4) | (std::uint32_t{buf[p + 2]} << 4);
      if (d1 < q) f[count++] = static_cast<std::uint16_t>(d1);
      // The count is checked again because d1 may just have filled the last slot.
      if (d2 < q && count < n) f[count++] = static_cast<std::uint16_t>(d2);
    }
  }
}

// expandMatrix computes A-hat, or its transpose, from rho: entry (i, j) of
// A-hat is SampleNTT(rho || j || i).
void expandMatrix(std::span<const std::uint8_t, 32> rho, bool transposed, Matrix& a) {
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const auto ii = static_cast<std::uint8_t>(i), jj = static_cast<std::uint8_t>(j);
      // Swapping the two index bytes gives the transpose directly, so encryption does not have to
      // build A-hat and then reorder it.
      if (transposed) {
        sampleNtt(rho, ii, jj, a[i][j]);
      } else {
        sampleNtt(rho, jj, ii, a[i][j]);
      }
    }
  }
}

// sampleCbd2 is SamplePolyCBD_2(PRF_2(seed, nonce)); seed is secret, so the
// bit counting uses masks only.
void sampleCbd2(std::span<const std::uint8_t, 32> seed, std::uint8_t nonce, Poly& f) {
  std::array<std::uint8_t, prfBytes> buf;
  keccak::Shake256 prf;
  prf.Absorb(seed);
  prf.Absorb(std::span<const std::uint8_t>(&nonce, 1));
  prf.Squeeze(buf);
  for (std::size_t w = 0; w < prfBytes / 4; ++w) {
    const std::uint32_t t = std::uint32_t{buf[4 * w]} | (std::uint32_t{buf[4 * w + 1]} << 8) |
                            (std::uint32_t{buf[4 * w + 2]} << 16) |
                            (std::uint32_t{buf[4 * w + 3]} << 24);
    // Each 4-bit group of s holds x (low two bits) and y (high two bits).
    const std::uint32_t s = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const std::uint32_t x = (s >> (4 * j)) & 3, y = (s >> (4 * j + 2)) & 3;
      // Adding q first keeps the difference positive; the sum lies between q - 2 and q + 2, within
      // what csubq accepts.
      f[8 * w + j] = csubq(x + q - y);
    }
  }
  wipe(buf);
}

// K-PKE.

// pkeKeyGen writes ek (1184 bytes) and the secret vector s-hat (1152 bytes).
void pkeKeyGen(std::span<const std::uint8_t, 32> d, std::uint8_t* ek, std::uint8_t* dkPke) {
  std::array<std::uint8_t, 64> rhoSigma;
  {
    keccak::Sha3Hasher512 g;
    g.Absorb(d);
    // The parameter k is hashed after d, so the same seed used with another k would give unrelated
    // keys.
    const std::uint8_t kByte = k;
    g.Absorb(std::span<const std::uint8_t>(&kByte, 1));
    g.Squeeze(rhoSigma);
  }
  const std::span<const std::uint8_t, 32> rho(rhoSigma.data(), 32);
  const std::span<const std::uint8_t, 32> sigma(rhoSigma.data() + 32, 32);

  Matrix a;
  expandMatrix(rho, false, a);
  PolyVec s, e;
  // One counter runs through s and e, giving nonces 0 to 5. Each polynomial needs its own nonce,
  // because a repeated one under the same sigma would yield the same noise twice.
  std::uint8_t nonce = 0;
  for (auto& p : s) sampleCbd2(sigma, nonce++, p);
  for (auto& p : e) sampleCbd2(sigma, nonce++, p);
  for (std::size_t i = 0; i < k; ++i) {
    ntt(s[i]);
    ntt(e[i]);
  }
  for (std::size_t i = 0; i < k; ++i) {
    Poly t;
    // Row i of t-hat = A-hat * s-hat + e-hat. Everything stays in the NTT domain, and both vectors
    // are stored that way, so later operations can use them without another transform.
    dotNtt(a[i], s, t);
    addPoly(t, e[i]);
    encode12(t, ek + i * polyBytes);
    encode12(s[i], dkPke + i * polyBytes);
  }
  std::memcpy(ek + vecBytes, rho.data(), 32);
  wipe(s);
  wipe(e);
  wipe(rhoSigma);
}

// pkeEncrypt encrypts the message m with randomness r under ek, which has
// passed the modulus check.
void pkeEncrypt(const std::uint8_t* ek, std::span<const std::uint8_t, 32> m,
                std::span<const std::uint8_t, 32> r, std::uint8_t* ct) {
  // The public vector is stored in NTT form, so it is decoded without calling ntt.
  PolyVec tHat;
  for (std::size_t i = 0; i < k; ++i) decode12(ek + i * polyBytes, tHat[i]);
  const std::span<const std::uint8_t, 32> rho(ek + vecBytes, 32);
  Matrix at;
  expandMatrix(rho, true, at);

  PolyVec y, e1;
  Poly e2;
  // All randomness comes from r through nonces 0 to 6, which makes encryption deterministic.
  // Decaps depends on this: the same m and r must reproduce the same ciphertext bytes.
  std::uint8_t nonce = 0;
  for (auto& p : y) sampleCbd2(r, nonce++, p);
  for (auto& p : e1) sampleCbd2(r, nonce++, p);
  sampleCbd2(r, nonce, e2);
  for (auto& p : y) ntt(p);

  Poly acc;
  for (std::size_t i = 0; i < k; ++i) {
    // Forms u = A^T * y + e1. The noise e1 was never transformed, so it can be added only after
    // invNtt.
    dotNtt(at[i], y, acc);
    invNtt(acc);
    addPoly(acc, e1[i]);
    encodeCompressed(acc, du, ct + i * (n * du / 8));
  }
  Poly mu;
  messageToPoly(m.data(), mu);
  // Forms v = t * y + e2 + mu. The holder of s can cancel the large part of t * y, leaving mu plus
  // small noise.
  dotNtt(tHat, y, acc);
  invNtt(acc);
  addPoly(acc, e2);
  addPoly(acc, mu);
  encodeCompressed(acc, dv, ct + uBytes);

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(mu);
  wipe(acc);
}

// pkeDecrypt recovers the message of ct with the secret vector encoding.
void pkeDecrypt(const std::uint8_t* dkPke, const std::uint8_t* ct, std::span<std::uint8_t, 32> m) {
  PolyVec u, sHat;
  for (std::size_t i = 0; i < k; ++i) {
    decodeDecompressed(ct + i * (n * du / 8), du, u[i]);
    // The ciphertext carries u in the ordinary domain, so it is transformed here, whereas s-hat
    // was stored already transformed.
    ntt(u[i]);
    decode12(dkPke + i * polyBytes, sHat[i]);
  }
  Poly v, w;
  decodeDecompressed(ct + uBytes, dv, v);
  dotNtt(sHat, u, w);
  invNtt(w);
  // v - s * u leaves the message polynomial plus noise: values near 0 stand for bit 0 and values
  // near 1665 for bit 1.
  for (std::size_t i = 0; i < n; ++i) w[i] = subq(v[i], w[i]);
  // The bits are merged in with OR, so the buffer must start at zero.
  std::memset(m.data(), 0, m.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Rounding to one bit maps 833 through 2496 to 1 and the rest to 0, so noise of up to about a
    // quarter of q does no harm.
    m[i / 8] |= static_cast<std::uint8_t>(compress(w[i], 1) << (i % 8));
  }
  wipe(sHat);
  wipe(w);
}

// Constant-time helpers for decapsulation. The empty asm keeps the compiler
// from turning the mask back into a branch.

inline std::uint8_t notEqualMask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t diff = 0;
  // Every byte is visited whatever was found before, so the time does not show where the first
  // difference lies. The loop runs over a.size(), so b must be at least that long.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // diff is at most 255, so negating a nonzero value sets the top bit and negating 0 does not.
  // Example: diff = 1 gives 0xffffffff, hence a mask of 0xff.
  std::uint32_t mask = 0u - ((0u - diff) >> 31);  // all ones when diff != 0
  __asm__("" : "+r"(mask));
  return static_cast<std::uint8_t>(mask);
}

inline void selectBytes(std::uint8_t mask, std::span<std::uint8_t> dst,
                        std::span<const std::uint8_t> src) {
  for (std::size_t i = 0; i < dst.size(); ++i) {
    // A mask of 0xff cancels dst and leaves src, while 0 keeps dst. Both inputs are read either
    // way, and any other mask value would mix them.
    dst[i] = static_cast<std::uint8_t>(dst[i] ^ (mask & (dst[i] ^ src[i])));
  }
}

void hashEk(const std::uint8_t* ek, std::span<std::uint8_t, 32> out) {
  keccak::Sha3_256(std::span<const std::uint8_t>(ek, EncapsulationKeySize), out);
}

errors::Error invalidEk(std::string message) {
  return errors::WithCause(std::move(message), ErrInvalidEncapsulationKey);
}

errors::Error invalidDk(std::string message) {
  return errors::WithCause(std::move(message), ErrInvalidDecapsulationKey);
}

// May return at the first bad value, unlike decode12, because it is applied only to encapsulation
// keys, which are public.
bool coefficientsInRange(const std::uint8_t* in) {
  for (std::size_t i = 0; i < vecBytes / 3; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    if ((b0 | ((b1 & 0x0f) << 8)) >= q || ((b1 >> 4) | (b2 << 4)) >= q) return false;
  }
  return true;
}

}  // namespace

errors::Error CheckEncapsulationKey(std::span<const std::uint8_t> ek) {
  if (ek.size() != EncapsulationKeySize) {
    return invalidEk("mlkem768: invalid encapsulation key length " + std::to_string(ek.size()) +
                     ", want " + std::to_string(EncapsulationKeySize));
  }
  if (!coefficientsInRange(ek.data())) {
    return invalidEk("mlkem768: encapsulation key coefficient out of range");
  }
  return errors::Error();
}

errors::Error CheckDecapsulationKey(std::span<const std::uint8_t> dk) {
  if (dk.size() != DecapsulationKeySize) {
    return invalidDk("mlkem768: invalid decapsulation key length");
  }
  // The embedded encapsulation key is checked as well because Decaps encrypts under it, and
  // pkeEncrypt expects a key whose coefficients are in range.
  const std::uint8_t* ek = dk.data() + vecBytes;
  if (!coefficientsInRange(ek)) {
    return invalidDk(
        "mlkem768: decapsulation key holds an encapsulation key coefficient out of range");
  }
  std::array<std::uint8_t, 32> h;
  hashEk(ek, h);
  if (std::memcmp(h.data(), dk.data() + dkHashOffset, h.size()) != 0) {
    return invalidDk("mlkem768: decapsulation key hash check failed");
  }
  return errors::Error();
}

void KeyGenInternal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                    std::span<std::uint8_t, 1184> ek, std::span<std::uint8_t, 2400> dk) {
  // Must run first: the copy and the hash below both read the finished ek.
  pkeKeyGen(d, ek.data(), dk.data());
  std::memcpy(dk.data() + vecBytes, ek.data(), EncapsulationKeySize);
  hashEk(ek.data(), std::span<std::uint8_t, 32>(dk.data() + dkHashOffset, 32));
  std::memcpy(dk.data() + dkZOffset, z.data(), z.size());
}

void KeyGenFromSeed(std::span<const std::uint8_t, 64> seed, std::span<std::uint8_t, 1184> ek,
                    std::span<std::uint8_t, 2400> dk) {
  // The first half of the seed is d, which determines the key pair, and the second half is z,
  // which is only stored in dk for implicit rejection.
  KeyGenInternal(seed.first<32>(), seed.last<32>(), ek, dk);
}

errors::Error KeyGen(std::span<std::uint8_t, 64> seedOut, std::span<std::uint8_t, 1184> ek,
                     std::span<std::uint8_t, 2400> dk) {
  if (errors::Error err = random::Fill(seedOut)) {
    // A failed fill may have left part of the seed written, so the outputs are cleared and a
    // caller that ignores the error does not end up with a usable-looking key.
    secret::Wipe(seedOut);
    secret::Wipe(ek);
    secret::Wipe(dk);
    return errors::Wrap("mlkem768", err);
  }
  KeyGenFromSeed(seedOut, ek, dk);
  return errors::Error();
}

errors::Error EncapsInternal(std::span<const std::uint8_t> ek, std::span<const std::uint8_t, 32> m,
                             std::span<std::uint8_t, 1088> ct, std::span<std::uint8_t, 32> ss) {
  if (errors::Error err = CheckEncapsulationKey(ek)) {
    secret::Wipe(ct);
    secret::Wipe(ss);
    return err;
  }
  std::array<std::uint8_t, 64> kr;
  {
    std::array<std::uint8_t, 32> h;
    hashEk(ek.data(), h);
    keccak::Sha3Hasher512 g;
    g.Absorb(m);
    // Hashing H(ek) together with m binds the shared secret to this key, so the same m under two
    // keys gives different secrets.
    g.Absorb(h);
    g.Squeeze(kr);
  }
  // The first 32 bytes of kr are the shared secret and the last 32 the encryption randomness.
  // Decaps splits its own kr the same way, and the two must agree.
  pkeEncrypt(ek.data(), m, std::span<const std::uint8_t, 32>(kr.data() + 32, 32), ct.data());
  std::memcpy(ss.data(), kr.data(), 32);
  wipe(kr);
  return errors::Error();
}

errors::Error Encaps(std::span<const std::uint8_t> ek, std::span<std::uint8_t, 1088> ct,
                     std::span<std::uint8_t, 32> ss) {
  // Checked here as well as in EncapsInternal so that a bad key is refused before any randomness
  // is drawn.
  if (errors::Error err = CheckEncapsulationKey(ek)) {
    secret::Wipe(ct);
    secret::Wipe(ss);
    return err;
  }
  secret::Array<MessageSize> m;
  if (errors::Error err = random::Fill(m.span())) {
    secret::Wipe(ct);
    secret::Wipe(ss);
    return errors::Wrap("mlkem768", err);
  }
  return EncapsInternal(ek, m.span(), ct, ss);
}

errors::Error Decaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct,
                     std::span<std::uint8_t, 32> ss) {
  if (errors::Error err = CheckDecapsulationKey(dk)) {
    secret::Wipe(ss);
    return err;
  }
  // pkeDecrypt reads a fixed 1088 bytes, so the length has to be settled before it is called. The
  // length is public, so returning early on it reveals nothing secret.
  if (ct.size() != CiphertextSize) {
    secret::Wipe(ss);
    return errors::WithCause("mlkem768: invalid ciphertext length", ErrInvalidCiphertext);
  }
  const std::uint8_t* dkPke = dk.data();
  const std::uint8_t* ek = dk.data() + vecBytes;
  const std::uint8_t* h = dk.data() + dkHashOffset;
  const std::uint8_t* z = dk.data() + dkZOffset;

  std::array<std::uint8_t, 32> m;
  pkeDecrypt(dkPke, ct.data(), m);

  std::array<std::uint8_t, 64> kr;
  {
    keccak::Sha3Hasher512 g;
    g.Absorb(m);
    // Uses the hash stored in dk instead of computing it again; CheckDecapsulationKey has just
    // confirmed that it matches the embedded key.
    g.Absorb(std::span<const std::uint8_t>(h, 32));
    g.Squeeze(kr);
  }
  // The rejection secret is computed for every ciphertext, not only bad ones, so the amount of
  // work does not tell them apart. It depends on z and ct, so the same bad ciphertext gives the
  // same secret each time.
  std::array<std::uint8_t, SharedSecretSize> kBar;
  {
    keccak::Shake256 j;
    j.Absorb(std::span<const std::uint8_t>(z, 32));
    j.Absorb(ct);
    j.Squeeze(kBar);
  }
  std::array<std::uint8_t, CiphertextSize> ctAgain;
  // A ciphertext made honestly for this key comes out identical when m is encrypted again with the
  // randomness derived from it; a tampered one differs.
  pkeEncrypt(ek, m, std::span<const std::uint8_t, 32>(kr.data() + 32, 32), ctAgain.data());

  std::memcpy(ss.data(), kr.data(), 32);
  // ss already holds the candidate secret and is overwritten with kBar only under a nonzero mask.
  // The mismatch is not reported: the function still returns no error, and the two sides simply
  // end up with different secrets.
  selectBytes(notEqualMask(ct, ctAgain), ss, kBar);

  wipe(m);
  wipe(kr);
  wipe(kBar);
  // On a mismatch ctAgain shows what the decrypted message would encrypt to, so it is wiped along
  // with the secrets even though it has the form of a ciphertext.
  wipe(ctAgain);
  return errors::Error();
}

}  // namespace pgvaulter::lib::mlkem

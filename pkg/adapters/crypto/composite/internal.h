// Building blocks of the composite module shared by its encrypting and
// decrypting sides (and its tests): HKDF-SHA-256, the KEK derivation, the
// payload nonce counter and an AES-256-GCM context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/lib/io/io.h"

// Keeps OpenSSL's headers out of the module's users.
struct evp_cipher_ctx_st;

namespace pgvaulter::adapters::crypto::composite {

using lib::io::ByteSpan;
using lib::io::ConstByteSpan;

// hkdfExtract computes HKDF-Extract with SHA-256 (RFC 5869). An empty salt is
// the absent salt, which stands for 32 zero bytes.
[[nodiscard]] Error hkdfExtract(ConstByteSpan salt, ConstByteSpan ikm,
                                std::span<std::uint8_t, kekLen> prk);

// hkdfExpand computes HKDF-Expand with SHA-256 (RFC 5869), filling okm (at
// most 255 * 32 bytes).
[[nodiscard]] Error hkdfExpand(ConstByteSpan prk, std::string_view info, ByteSpan okm);

// deriveCompositeKEK derives the KEK from the two shared secrets: a first
// extract-and-expand over ssPq gives kek1, a second one over kek1 || ssClassical
// gives the KEK. Every intermediate is wiped.
[[nodiscard]] Error deriveCompositeKEK(ConstByteSpan ssPq, ConstByteSpan ssClassical,
                                       std::span<std::uint8_t, kekLen> kek);

// incrementCounter steps the big-endian counter in bytes 4..11 of a payload
// nonce by one. At 2^64 - 1 it returns ErrNonceCounterWrapped and leaves the
// nonce unchanged; bytes 0..3 never change.
[[nodiscard]] Error incrementCounter(std::span<std::uint8_t, firstPayloadNonceLen> nonce);

// payloadNonce returns the nonce of record `index`: the counter of first
// advanced by index (the caller makes sure it does not pass 2^64 - 1).
std::array<std::uint8_t, firstPayloadNonceLen> payloadNonce(
    std::span<const std::uint8_t, firstPayloadNonceLen> first, std::uint64_t index);

// nonceCounter reads the counter of a payload nonce.
std::uint64_t nonceCounter(std::span<const std::uint8_t, firstPayloadNonceLen> nonce);

// gcmBackend names an implementation of AES-256-GCM: OpenSSL's, or the
// VAES and VPCLMULQDQ code of the IPsec multi-buffer library on processors
// that have those instructions (about twice as fast there). Both give the
// same bytes; the format does not depend on the choice.
enum class gcmBackend { openssl, vaes };

// gcmBackendAvailable reports whether b can run in this build on this
// processor. openssl always can.
bool gcmBackendAvailable(gcmBackend b);

// selectGcmBackend makes ciphers initialised from now on use b, or openssl
// when b is not available, and returns the backend in effect. The default
// is vaes where available. Meant for tests and benchmarks that compare the
// two; safe to call from any thread.
gcmBackend selectGcmBackend(gcmBackend b);

// gcmCipher is one AES-256-GCM context, keyed once; each seal or open only
// sets a new nonce, so the key schedule is computed once per stream. Not for
// concurrent use. The backend is chosen when init runs.
class gcmCipher {
 public:
  enum class direction { seal, open };

  gcmCipher() = default;
  gcmCipher(const gcmCipher&) = delete;
  gcmCipher& operator=(const gcmCipher&) = delete;
  ~gcmCipher();

  // init keys the context for one direction. The context keeps its own copy
  // of the key schedule and cleanses it when destroyed.
  [[nodiscard]] Error init(std::span<const std::uint8_t, kekLen> key, direction dir);

  // seal encrypts in under nonce with aad and writes in.size() + 16 bytes
  // (ciphertext, then tag) to out. out may be in.data() (in place).
  [[nodiscard]] Error seal(std::span<const std::uint8_t, 12> nonce, ConstByteSpan aad,
                           ConstByteSpan in, std::uint8_t* out);

  // begin starts a message in pieces under nonce, without additional data,
  // in the direction init chose; the update and finish calls of that
  // direction follow.
  [[nodiscard]] Error begin(std::span<const std::uint8_t, 12> nonce);

  // sealUpdate and sealFinish seal one message in pieces after begin, giving
  // the same bytes as one seal without additional data: each sealUpdate
  // encrypts in to out (in.size() bytes; the pieces' outputs are
  // consecutive), sealFinish writes the 16-byte tag. in and out may be the
  // same bytes or not overlap at all.
  [[nodiscard]] Error sealUpdate(ConstByteSpan in, std::uint8_t* out);
  [[nodiscard]] Error sealFinish(std::uint8_t* tag);

  // openUpdate and openFinish open one message in pieces after begin, the
  // counterpart of the seal calls above: openUpdate decrypts in to out,
  // openFinish checks the tag and gives ErrAuthFailed when it does not
  // verify (everything openUpdate wrote must then be discarded).
  [[nodiscard]] Error openUpdate(ConstByteSpan in, std::uint8_t* out);
  [[nodiscard]] Error openFinish(std::span<const std::uint8_t, gcmTagLen> tag);

  // open checks and decrypts sealed (ciphertext, then tag; at least 16 bytes)
  // and writes sealed.size() - 16 bytes to out, which may be sealed.data().
  // A tag that does not verify gives ErrAuthFailed; out then holds bytes that
  // must not be used.
  [[nodiscard]] Error open(std::span<const std::uint8_t, 12> nonce, ConstByteSpan aad,
                           ConstByteSpan sealed, std::uint8_t* out);

 private:
  struct vaesState;
  evp_cipher_ctx_st* ctx_ = nullptr;
  vaesState* vaes_ = nullptr;  // set when init chose the vaes backend
};

// versionAAD is the additional data of the CEK wrap: the version field.
inline constexpr std::array<std::uint8_t, 2> versionAAD = {
    static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version & 0xff)};

}  // namespace pgvaulter::adapters::crypto::composite

/*
 * Implements the key derivation, nonce arithmetic and AES-256-GCM context of the composite module.
 * Both HKDF steps go through one OpenSSL wrapper, and the KEK comes from chaining extract and
 * expand twice. The nonce functions share one big-endian reader and one writer, so stepping by one
 * and jumping to a record index agree. A process-wide atomic holds the preferred GCM backend; init
 * consults it, and later calls on the cipher branch on whether vaes_ is set. A cipher must be
 * keyed by init first, then used either through one-shot seal or open, or through begin, updates
 * and a finish.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <limits>
#include <string>

#if PGV_HAVE_IPSEC_MB
#include <cpuid.h>
#include <intel-ipsec-mb.h>
#endif

#include "pkg/adapters/crypto/composite/internal.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::adapters::crypto::composite {

// The labels feed HKDF, so a changed byte gives a different KEK. These checks tie each label to
// moduleID at build time. The prefix test comes first: if it fails, && never reaches
// substr(moduleID.size()), which would throw on a shorter label.
static_assert(infoPq.substr(0, moduleID.size()) == moduleID &&
              infoPq.substr(moduleID.size()) == "/v2/kek/pq");
static_assert(infoComposite.substr(0, moduleID.size()) == moduleID &&
              infoComposite.substr(moduleID.size()) == "/v2/kek/composite");

namespace {

// opensslError names the failed call and the library's own reason, and clears
// the thread's error queue so later calls do not see stale entries.
Error opensslError(std::string_view what) {
  std::string msg = "composite: ";
  msg += what;
  // ERR_get_error takes the oldest queued entry, usually closest to the root cause. Zero means the
  // queue is empty, and the message then names just the call.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    msg += ": ";
    msg += buf.data();
  }
  ERR_clear_error();
  return lib::errors::New(std::move(msg));
}

// hkdf runs OpenSSL's HKDF in one of its single-step modes.
Error hkdf(int mode, ConstByteSpan key, ConstByteSpan salt, std::string_view info, ByteSpan out) {
  // The context holds its own reference to the fetched algorithm, so kdf can be released right
  // after EVP_KDF_CTX_new, whether or not that succeeded.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return opensslError("fetch HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return opensslError("new HKDF context");

  char digest[] = "SHA256";
  // Four parameters plus the end marker fill the five slots. The entries point at digest, mode and
  // the caller's buffers instead of copying them, so all of these must stay alive until
  // EVP_KDF_derive returns.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t p = 0;
  // Length 0 makes OpenSSL measure the string itself.
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[p++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[p++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  // Extract reads a salt and expand reads an info label; passing just the one that applies means
  // the other argument is ignored in each mode.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[p++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  } else {
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  }
  params[p] = OSSL_PARAM_construct_end();

  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);  // cleanses the key material it copied
  if (ok != 1) return opensslError("HKDF");
  return Error();
}

}  // namespace

Error hkdfExtract(ConstByteSpan salt, ConstByteSpan ikm, std::span<std::uint8_t, kekLen> prk) {
  // An absent salt is HashLen zero bytes; spelling it out keeps the result
  // independent of how the library treats an empty salt.
  static constexpr std::array<std::uint8_t, kekLen> zeroSalt{};
  // zeroSalt is static, so the span still points at live storage during the call below. The
  // 32-byte prk span matches the SHA-256 output size that extract-only mode requires.
  if (salt.empty()) salt = zeroSalt;
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
}

Error hkdfExpand(ConstByteSpan prk, std::string_view info, ByteSpan okm) {
  // A longer okm than HKDF permits makes the derive call fail, which comes back as an error.
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, okm);
}

Error deriveCompositeKEK(ConstByteSpan ssPq, ConstByteSpan ssClassical,
                         std::span<std::uint8_t, kekLen> kek) {
  lib::secret::Array<kekLen> prk1;
  if (Error err = hkdfExtract({}, ssPq, prk1.span())) return err;

  // ikmComposite = kek1 || ssClassical; kek1 is expanded straight into it.
  lib::secret::Bytes ikmComposite(kekLen + ssClassical.size());
  // The buffer has its full size from the start, so kek1 lands in bytes 0..31 and needs no buffer
  // of its own. With a 32-byte ssClassical the buffer is 64 bytes, and the copy below fills bytes
  // 32..63.
  if (Error err = hkdfExpand(prk1.bytes, infoPq, ByteSpan(ikmComposite.data(), kekLen))) {
    return err;
  }
  std::copy(ssClassical.begin(), ssClassical.end(), ikmComposite.begin() + kekLen);

  lib::secret::Array<kekLen> prk2;
  if (Error err = hkdfExtract({}, ikmComposite, prk2.span())) return err;
  // The second label differs from the first, which keeps the two expansions separate even if their
  // inputs were equal.
  return hkdfExpand(prk2.bytes, infoComposite, kek);
}

std::uint64_t nonceCounter(std::span<const std::uint8_t, firstPayloadNonceLen> nonce) {
  std::uint64_t c = 0;
  // Each step shifts the earlier bytes up and adds the next one at the bottom: bytes 4..11 ending
  // in 01 02, with zeros before, give 258.
  for (std::size_t i = 4; i < firstPayloadNonceLen; ++i) c = (c << 8) | nonce[i];
  return c;
}

namespace {
void putCounter(std::span<std::uint8_t, firstPayloadNonceLen> nonce, std::uint64_t c) {
  // The test compares before it decrements, so i runs from 11 down to 4 and the prefix in bytes
  // 0..3 is left alone. For c = 258, byte 11 gets 2, byte 10 gets 1 and the rest get 0.
  for (std::size_t i = firstPayloadNonceLen; i-- > 4;) {
    nonce[i] = static_cast<std::uint8_t>(c);
    c >>= 8;
  }
}
}  // namespace

Error incrementCounter(std::span<std::uint8_t, firstPayloadNonceLen> nonce) {
  std::uint64_t c = nonceCounter(nonce);
  // Tested before anything is written. Adding one here would wrap to 0 and could bring back a
  // nonce already used under the same key, which breaks GCM.
  if (c == std::numeric_limits<std::uint64_t>::max()) return ErrNonceCounterWrapped;
  putCounter(nonce, c + 1);
  return Error();
}

std::array<std::uint8_t, firstPayloadNonceLen> payloadNonce(
    std::span<const std::uint8_t, firstPayloadNonceLen> first, std::uint64_t index) {
  std::array<std::uint8_t, firstPayloadNonceLen> nonce{};
  std::copy(first.begin(), first.end(), nonce.begin());
  // The copy above supplies the prefix; this overwrites the counter. A first counter of 5 with
  // index 3 gives 8, the same as three incrementCounter calls, and index 0 gives first itself. The
  // addition is unsigned and wraps silently, hence the caller's duty to bound index.
  putCounter(nonce, nonceCounter(first) + index);
  return nonce;
}

namespace {

#if PGV_HAVE_IPSEC_MB
// The library's VAES AES-256-GCM functions, called directly. Its dispatch
// table (IMB_MGR) would pick the same code, but setting it up touches some
// 3.5 MB of the library for every algorithm it has; these few functions
// touch only their own pages.
extern "C" {
// Expands the key into keyData, which the functions below only read.
void aes_gcm_pre_256_vaes_avx512(const void* key, gcm_key_data* keyData);
// Starts a message: ctx is set up from the nonce and the additional data, so it must run before
// any update or finalize.
void aes_gcm_init_256_vaes_avx512(const gcm_key_data* keyData, gcm_context_data* ctx,
                                  const std::uint8_t* iv, const std::uint8_t* aad,
                                  std::uint64_t aadLen);
void aes_gcm_enc_256_update_vaes_avx512(const gcm_key_data* keyData, gcm_context_data* ctx,
                                        std::uint8_t* out, const std::uint8_t* in,
                                        std::uint64_t len);
void aes_gcm_dec_256_update_vaes_avx512(const gcm_key_data* keyData, gcm_context_data* ctx,
                                        std::uint8_t* out, const std::uint8_t* in,
                                        std::uint64_t len);
void aes_gcm_enc_256_finalize_vaes_avx512(const gcm_key_data* keyData, gcm_context_data* ctx,
                                          std::uint8_t* tag, std::uint64_t tagLen);
// Writes the computed tag and compares nothing; openFinish and open do the comparison.
void aes_gcm_dec_256_finalize_vaes_avx512(const gcm_key_data* keyData, gcm_context_data* ctx,
                                          std::uint8_t* tag, std::uint64_t tagLen);
}

// vaesUsable reports whether the processor can run that code and the
// kernel saves the AVX-512 registers; elsewhere OpenSSL's AES-NI code is as
// fast as the library's.
bool vaesUsable() {
  // The static runs the probe once, on first use, and C++ makes that initialisation thread-safe.
  static const bool usable = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // xgetbv raises an invalid-opcode fault unless OSXSAVE is set, so this test has to come first.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return false;  // OSXSAVE
    // Register 0 is XCR0, the state the kernel has enabled. The mask needs bits 1, 2, 5, 6 and 7:
    // a kernel with AVX but no AVX-512 may report 0x07, which leaves 0x06 and fails.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // SSE, AVX, opmask and both halves of the ZMM state.
    if ((lo & 0xe6u) != 0xe6u) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    // EBX bits 16, 30 and 31 are AVX512F, AVX512BW and AVX512VL.
    const bool avx512 = (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0;
    return avx512 && (c & (1u << 9)) != 0 && (c & (1u << 10)) != 0;  // VAES, VPCLMULQDQ
  }();
  return usable;
}
#else
bool vaesUsable() { return false; }
#endif

std::atomic<gcmBackend>& preferredBackend() {
  // Only a preference: init also asks vaesUsable, so this default is harmless on processors
  // without the instructions. A function-local static avoids depending on initialisation order
  // across translation units.
  static std::atomic<gcmBackend> b{gcmBackend::vaes};
  return b;
}

}  // namespace

bool gcmBackendAvailable(gcmBackend b) { return b == gcmBackend::openssl || vaesUsable(); }

gcmBackend selectGcmBackend(gcmBackend b) {
  // The fallback is stored as well as returned, so asking for vaes where it cannot run leaves
  // openssl in effect.
  if (!gcmBackendAvailable(b)) b = gcmBackend::openssl;
  preferredBackend().store(b);
  return b;
}

#if PGV_HAVE_IPSEC_MB
struct gcmCipher::vaesState {
  // 64 bytes is the width of a ZMM register. key is filled by init, while ctx is restarted for
  // each message.
  alignas(64) gcm_key_data key;
  alignas(64) gcm_context_data ctx;
};
#else
// The destructor applies sizeof and delete to this type, so it needs a complete definition even
// without the library.
struct gcmCipher::vaesState {};
#endif

gcmCipher::~gcmCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  if (vaes_ != nullptr) {
    // Must precede delete, or the key schedule would stay in freed heap memory. OPENSSL_cleanse is
    // used because a compiler may drop a plain memset on memory about to be freed.
    OPENSSL_cleanse(vaes_, sizeof(*vaes_));
    delete vaes_;
  }
}

Error gcmCipher::init(std::span<const std::uint8_t, kekLen> key, direction dir) {
#if PGV_HAVE_IPSEC_MB
  if (preferredBackend().load() == gcmBackend::vaes && vaesUsable()) {
    if (vaes_ == nullptr) vaes_ = new vaesState();
    // dir plays no part here: GCM uses the same key schedule both ways, and the enc or dec
    // functions called later settle the direction.
    aes_gcm_pre_256_vaes_avx512(key.data(), &vaes_->key);
    return Error();
  }
#endif
  if (ctx_ == nullptr) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return opensslError("new cipher context");
  }
  int enc = dir == direction::seal ? 1 : 0;
  // The nonce is left null; seal, open and begin supply one per message.
  if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, enc) != 1) {
    return opensslError("AES-256-GCM set-up");
  }
  return Error();
}

Error gcmCipher::seal(std::span<const std::uint8_t, 12> nonce, ConstByteSpan aad, ConstByteSpan in,
                      std::uint8_t* out) {
#if PGV_HAVE_IPSEC_MB
  if (vaes_ != nullptr) {
    aes_gcm_init_256_vaes_avx512(&vaes_->key, &vaes_->ctx, nonce.data(), aad.data(), aad.size());
    // Empty input skips the update but still gets a tag, which then covers just the additional
    // data. For 100 bytes of input the ciphertext fills out[0..99] and the tag out[100..115].
    if (!in.empty()) {
      aes_gcm_enc_256_update_vaes_avx512(&vaes_->key, &vaes_->ctx, out, in.data(), in.size());
    }
    aes_gcm_enc_256_finalize_vaes_avx512(&vaes_->key, &vaes_->ctx, out + in.size(), gcmTagLen);
    return Error();
  }
#endif
  int len = 0;
  // Null cipher and key keep those set by init; only the nonce is replaced.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return opensslError("AES-256-GCM nonce");
  }
  // A null output pointer marks the bytes as additional data, which GCM requires before any
  // plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return opensslError("AES-256-GCM aad");
  }
  int done = 0;
  if (!in.empty()) {
    if (EVP_EncryptUpdate(ctx_, out, &done, in.data(), static_cast<int>(in.size())) != 1) {
      return opensslError("AES-256-GCM seal");
    }
  }
  // GCM buffers no partial block, so this adds no ciphertext. It completes the tag, and must
  // therefore run before the tag is fetched.
  if (EVP_EncryptFinal_ex(ctx_, out + done, &len) != 1) return opensslError("AES-256-GCM seal");
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, gcmTagLen, out + in.size()) != 1) {
    return opensslError("AES-256-GCM tag");
  }
  return Error();
}

Error gcmCipher::begin(std::span<const std::uint8_t, 12> nonce) {
#if PGV_HAVE_IPSEC_MB
  if (vaes_ != nullptr) {
    aes_gcm_init_256_vaes_avx512(&vaes_->key, &vaes_->ctx, nonce.data(), nullptr, 0);
    return Error();
  }
#endif
  // -1 keeps the direction init chose.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) {
    return opensslError("AES-256-GCM nonce");
  }
  return Error();
}

Error gcmCipher::sealUpdate(ConstByteSpan in, std::uint8_t* out) {
  if (in.empty()) return Error();
#if PGV_HAVE_IPSEC_MB
  if (vaes_ != nullptr) {
    aes_gcm_enc_256_update_vaes_avx512(&vaes_->key, &vaes_->ctx, out, in.data(), in.size());
    return Error();
  }
#endif
  int done = 0;
  // GCM yields exactly as many bytes as it takes in, whatever the piece length. The size check
  // enforces this, since callers lay the pieces end to end.
  if (EVP_EncryptUpdate(ctx_, out, &done, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(done) != in.size()) {
    return opensslError("AES-256-GCM seal");
  }
  return Error();
}

Error gcmCipher::sealFinish(std::uint8_t* tag) {
#if PGV_HAVE_IPSEC_MB
  if (vaes_ != nullptr) {
    aes_gcm_enc_256_finalize_vaes_avx512(&vaes_->key, &vaes_->ctx, tag, gcmTagLen);
    return Error();
  }
#endif
  int len = 0;
  // Scratch space for a final call that writes nothing in GCM; it gives OpenSSL a valid output
  // pointer.
  std::uint8_t none[16];
  if (EVP_EncryptFinal_ex(ctx_, none, &len) != 1) return opensslError("AES-256-GCM seal");
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, gcmTagLen, tag) != 1) {
    return opensslError("AES-256-GCM tag");
  }
  return Error();
}

Error gcmCipher::openUpdate(ConstByteSpan in, std::uint8_t* out) {
  if (in.empty()) return Error();
#if PGV_HAVE_IPSEC_MB
  if (vaes_ != nullptr) {
    aes_gcm_dec_256_update_vaes_avx512(&vaes_->key, &vaes_->ctx, out, in.data(), in.size());
    return Error();
  }
#endif
  int done = 0;
  // A failure here is a library error, not ErrAuthFailed: nothing is authenticated until
  // openFinish.
  if (EVP_DecryptUpdate(ctx_, out, &done, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(done) != in.size()) {
    return opensslError("AES-256-GCM open");
  }
  return Error();
}

Error gcmCipher::openFinish(std::span<const std::uint8_t, gcmTagLen> tag) {
#if PGV_HAVE_IPSEC_MB
  if (vaes_ != nullptr) {
    std::array<std::uint8_t, gcmTagLen> want{};
    aes_gcm_dec_256_finalize_vaes_avx512(&vaes_->key, &vaes_->ctx, want.data(), gcmTagLen);
    // CRYPTO_memcmp takes the same time wherever the tags differ, so timing does not reveal how
    // many bytes matched.
    return CRYPTO_memcmp(want.data(), tag.data(), gcmTagLen) == 0 ? Error() : ErrAuthFailed;
  }
#endif
  // OpenSSL compares against this tag inside the final call, so it has to be set beforehand.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, gcmTagLen,
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return opensslError("AES-256-GCM tag");
  }
  int len = 0;
  std::uint8_t none[16];
  if (EVP_DecryptFinal_ex(ctx_, none, &len) != 1) {
    // A mismatch is an expected outcome; clearing the queue keeps it out of a later opensslError
    // message.
    ERR_clear_error();
    return ErrAuthFailed;
  }
  return Error();
}

Error gcmCipher::open(std::span<const std::uint8_t, 12> nonce, ConstByteSpan aad,
                      ConstByteSpan sealed, std::uint8_t* out) {
  // Without this test the subtraction would wrap to a huge length. An input of 116 bytes gives n =
  // 100, and one of exactly 16 gives n = 0, where only the tag is checked.
  if (sealed.size() < gcmTagLen) return ErrAuthFailed;
  std::size_t n = sealed.size() - gcmTagLen;
#if PGV_HAVE_IPSEC_MB
  if (vaes_ != nullptr) {
    aes_gcm_init_256_vaes_avx512(&vaes_->key, &vaes_->ctx, nonce.data(), aad.data(), aad.size());
    if (n > 0) aes_gcm_dec_256_update_vaes_avx512(&vaes_->key, &vaes_->ctx, out, sealed.data(), n);
    std::array<std::uint8_t, gcmTagLen> want{};
    aes_gcm_dec_256_finalize_vaes_avx512(&vaes_->key, &vaes_->ctx, want.data(), gcmTagLen);
    // An in-place open leaves the tag after the ciphertext untouched.
    return CRYPTO_memcmp(want.data(), sealed.data() + n, gcmTagLen) == 0 ? Error() : ErrAuthFailed;
  }
#endif
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return opensslError("AES-256-GCM nonce");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return opensslError("AES-256-GCM aad");
  }
  int done = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx_, out, &done, sealed.data(), static_cast<int>(n)) != 1) {
    return opensslError("AES-256-GCM open");
  }
  // The tag sits after the ciphertext; an in-place open leaves it untouched.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, gcmTagLen,
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1) {
    return opensslError("AES-256-GCM tag");
  }
  // Decrypted bytes are already in out by now; this call alone decides whether they may be used.
  if (EVP_DecryptFinal_ex(ctx_, out + done, &len) != 1) {
    ERR_clear_error();
    return ErrAuthFailed;
  }
  return Error();
}

}  // namespace pgvaulter::adapters::crypto::composite

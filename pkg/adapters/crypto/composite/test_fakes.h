// Test doubles and independent reference code for the composite module's
// tests: fake keys and KEMs, scripted random sources, failing streams, and an
// HKDF / AES-GCM reference built straight on OpenSSL's one-shot calls.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::adapters::crypto::composite::fakes {

using domain::crypto::Encapsulation;
using domain::crypto::KEM;
using domain::crypto::KeyPair;
using domain::crypto::RecipientPriv;
using domain::crypto::RecipientPub;
using lib::io::ByteSpan;
using lib::io::ConstByteSpan;
using lib::io::IoResult;

inline Bytes Sha256(ConstByteSpan a, ConstByteSpan b = {}) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

inline Bytes Concat(ConstByteSpan a, ConstByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Pattern returns n bytes that differ from position to position.
inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// FakePub and FakePriv are the two halves of a fake key: the fake KEMs below
// derive the shared secret from Raw, so a private key "matches" a public key
// when their Raw bytes are equal.
class FakePub final : public RecipientPub {
 public:
  FakePub(domain::crypto::SchemeID scheme, Bytes keyID, Bytes raw)
      : scheme_(scheme), keyID_(std::move(keyID)), raw_(std::move(raw)) {}
  const Bytes& KeyID() const override { return keyID_; }
  const Bytes& Raw() const override { return raw_; }
  domain::crypto::SchemeID SchemeID() const override { return scheme_; }

 private:
  domain::crypto::SchemeID scheme_;
  Bytes keyID_;
  Bytes raw_;
};

class FakePriv final : public RecipientPriv {
 public:
  FakePriv(domain::crypto::SchemeID scheme, Bytes keyID, ConstByteSpan raw)
      : scheme_(scheme), keyID_(std::move(keyID)), raw_(raw) {}
  // FakePriv(pub) is the private half matching pub.
  explicit FakePriv(const FakePub& pub) : FakePriv(pub.SchemeID(), pub.KeyID(), pub.Raw()) {}
  const Bytes& KeyID() const override { return keyID_; }
  const lib::secret::Bytes& Raw() const override { return raw_; }
  domain::crypto::SchemeID SchemeID() const override { return scheme_; }

 private:
  domain::crypto::SchemeID scheme_;
  Bytes keyID_;
  lib::secret::Bytes raw_;
};

// FakeKEM carries a 32-byte value e in the first bytes of its ciphertext
// (padded to ctLen); the shared secret is SHA-256(Raw || e). With drawsRand
// e is read from rand (as the X25519 adapter reads its scalar); otherwise it
// is fixed by the key (as ML-KEM-768 uses randomness of its own).
class FakeKEM final : public KEM {
 public:
  FakeKEM(domain::crypto::SchemeID scheme, std::size_t ctLen, bool drawsRand, Error fail = Error())
      : scheme_(scheme), ctLen_(ctLen), drawsRand_(drawsRand), fail_(std::move(fail)) {}

  static Bytes Secret(ConstByteSpan raw, ConstByteSpan e) { return Sha256(raw, e); }

  Result<lib::secret::Bytes> Decapsulate(const RecipientPriv& priv,
                                         const Bytes& ct) const override {
    if (ct.size() != ctLen_) return lib::errors::Unexpected(lib::errors::New("fake: bad ct"));
    return lib::secret::Bytes(Secret(priv.Raw(), ConstByteSpan(ct.data(), 32)));
  }
  Result<Encapsulation> Encapsulate(const RecipientPub& pub, lib::io::Reader& rand) const override {
    if (fail_) return lib::errors::Unexpected(fail_);
    Bytes e(32);
    if (drawsRand_) {
      if (Error err = lib::io::ReadFull(rand, e).err) return lib::errors::Unexpected(err);
    } else {
      e = Sha256(lib::io::AsBytes("e"), pub.Raw());
    }
    Encapsulation enc;
    enc.ciphertext = e;
    enc.ciphertext.resize(ctLen_, 0xc7);
    enc.sharedSecret = lib::secret::Bytes(Secret(pub.Raw(), e));
    return enc;
  }
  Result<KeyPair> GenerateKeyPair(lib::io::Reader&) const override {
    return lib::errors::Unexpected(lib::errors::New("fake: no key generation"));
  }
  domain::crypto::SchemeID SchemeID() const override { return scheme_; }

 private:
  domain::crypto::SchemeID scheme_;
  std::size_t ctLen_;
  bool drawsRand_;
  Error fail_;
};

// ScriptedRandom serves each Read (a "draw") in full with pattern bytes, or
// with the bytes scripted for that draw; draw failAt (1-based) fails with
// failErr, delivering nothing.
class ScriptedRandom final : public lib::io::Reader {
 public:
  IoResult Read(ByteSpan buf) override {
    ++draws;
    if (draws == failAt) return {0, failErr};
    if (auto it = script.find(draws); it != script.end()) {
      std::size_t n = std::min(buf.size(), it->second.size());
      std::copy_n(it->second.begin(), n, buf.begin());
      return {n, n < buf.size() ? lib::io::ErrEOF : Error()};
    }
    Bytes fill = Pattern(buf.size(), 1000 + draws);
    std::copy(fill.begin(), fill.end(), buf.begin());
    return {buf.size(), Error()};
  }

  int draws = 0;
  int failAt = 0;
  Error failErr = lib::errors::New("random source failed");
  std::map<int, Bytes> script;
};

// ChunkedReader delivers data in reads of at most chunk bytes. With failErr
// set, the stream fails once data is exhausted instead of ending; with
// errWithData the last bytes come together with that error.
class ChunkedReader final : public lib::io::Reader {
 public:
  ChunkedReader(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  IoResult Read(ByteSpan buf) override {
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    bool last = pos_ == data_.size();
    if (n == 0 || (last && errWithData)) return {n, failErr ? failErr : lib::io::ErrEOF};
    return {n, Error()};
  }

  Error failErr;
  bool errWithData = false;

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// FailingWriter records what it accepts; write number failAt (1-based)
// accepts only its first acceptOnFail bytes and fails with failErr.
class FailingWriter final : public lib::io::Writer {
 public:
  IoResult Write(ConstByteSpan buf) override {
    ++writes;
    if (writes == failAt) {
      std::size_t n = std::min(acceptOnFail, buf.size());
      data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      return {n, failErr};
    }
    data.insert(data.end(), buf.begin(), buf.end());
    return {buf.size(), Error()};
  }

  int writes = 0;
  int failAt = 0;
  std::size_t acceptOnFail = 0;
  Error failErr = lib::errors::New("sink failed");
  Bytes data;
};

// Reference HKDF-SHA-256 from one-shot HMAC calls (RFC 5869, section 2).
inline Bytes RefHmac(ConstByteSpan key, ConstByteSpan msg) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &n);
  return out;
}

inline Bytes RefHkdf(ConstByteSpan salt, ConstByteSpan ikm, std::string_view info,
                     std::size_t len) {
  Bytes zeros(32, 0);
  Bytes prk = RefHmac(salt.empty() ? ConstByteSpan(zeros) : salt, ikm);
  Bytes okm, t;
  for (std::uint8_t i = 1; okm.size() < len; ++i) {
    Bytes msg = Concat(t, lib::io::AsBytes(info));
    msg.push_back(i);
    t = RefHmac(prk, msg);
    okm.insert(okm.end(), t.begin(), t.end());
  }
  okm.resize(len);
  return okm;
}

inline Bytes RefKek(ConstByteSpan ssFirst, ConstByteSpan ssSecond) {
  Bytes kek1 = RefHkdf({}, ssFirst, "pgvaulter/composite/v2/kek/pq", 32);
  return RefHkdf({}, Concat(kek1, ssSecond), "pgvaulter/composite/v2/kek/composite", 32);
}

// RefGcm seals (encrypt) or opens (decrypt) with AES-256-GCM in one go;
// open returns nothing when the tag does not verify.
inline std::optional<Bytes> RefGcm(bool encrypt, ConstByteSpan key, ConstByteSpan nonce,
                                   ConstByteSpan aad, ConstByteSpan in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::size_t n = encrypt ? in.size() : in.size() - 16;
  Bytes out(n + (encrypt ? 16 : 0));
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                              encrypt ? 1 : 0) == 1;
  if (!aad.empty())
    ok = ok && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(n)) == 1;
  if (!encrypt) {
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                   const_cast<std::uint8_t*>(in.data() + n)) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1;
  if (encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

inline constexpr std::array<std::uint8_t, 2> kVersionAad = {0x00, 0x02};

// ParsedRecord and ParsedFile are an independent reading of a file's layout
// for two recipients.
struct ParsedRecord {
  std::size_t offset = 0;
  std::uint32_t sealedLen = 0;
  std::uint8_t flag = 0;
  Bytes sealed;
};

struct ParsedFile {
  std::vector<Bytes> ciphertexts;
  Bytes wrapNonce, wrappedCek, firstPayloadNonce;
  std::size_t headerSize = 0;
  std::vector<ParsedRecord> records;  // stops at the end or at a cut record
};

inline std::uint32_t BE32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

inline ParsedFile Parse(const Bytes& f) {
  ParsedFile p;
  std::size_t at = 11;
  for (int i = 0; i < 2; ++i) {
    std::uint32_t len = BE32(f, at + 10);
    p.ciphertexts.emplace_back(f.begin() + at + 14, f.begin() + at + 14 + len);
    at += 14 + len;
  }
  p.wrapNonce.assign(f.begin() + at, f.begin() + at + 12);
  p.wrappedCek.assign(f.begin() + at + 12, f.begin() + at + 60);
  p.firstPayloadNonce.assign(f.begin() + at + 60, f.begin() + at + 72);
  at += 72;
  p.headerSize = at;
  while (at + 5 <= f.size()) {
    ParsedRecord r;
    r.offset = at;
    r.sealedLen = BE32(f, at);
    r.flag = f[at + 4];
    if (at + 5 + r.sealedLen > f.size()) break;
    r.sealed.assign(f.begin() + at + 5, f.begin() + at + 5 + r.sealedLen);
    at += 5 + r.sealedLen;
    p.records.push_back(std::move(r));
  }
  return p;
}

// NonceAt is the payload nonce with the counter of first advanced by k.
inline Bytes NonceAt(const Bytes& first, std::uint64_t k) {
  Bytes n = first;
  std::uint64_t c = 0;
  for (int i = 4; i < 12; ++i) c = (c << 8) | n[i];
  c += k;
  for (int i = 11; i >= 4; --i) {
    n[i] = static_cast<std::uint8_t>(c);
    c >>= 8;
  }
  return n;
}

// World is a registry with fake ML-KEM-768 (0x0006, 1088-byte ciphertexts,
// no draws from rand) and X25519 (0x0007, 32-byte ciphertexts, one 32-byte
// draw) KEMs, and one key pair of each: pq and cl are the public halves,
// pqPriv and clPriv the private ones.
struct World {
  RegistryPtr registry = domain::crypto::NewRegistry();
  std::shared_ptr<FakePub> pq =
      std::make_shared<FakePub>(0x0006, FromHex("0102030405060708"), Pattern(1184, 6));
  std::shared_ptr<FakePub> cl =
      std::make_shared<FakePub>(0x0007, FromHex("1112131415161718"), Pattern(32, 7));
  std::shared_ptr<FakePriv> pqPriv = std::make_shared<FakePriv>(*pq);
  std::shared_ptr<FakePriv> clPriv = std::make_shared<FakePriv>(*cl);

  World() {
    if (registry->Register(0x0006, [] { return std::make_unique<FakeKEM>(0x0006, 1088, false); })) {
      std::abort();
    }
    if (registry->Register(0x0007, [] { return std::make_unique<FakeKEM>(0x0007, 32, true); })) {
      std::abort();
    }
  }

  std::vector<RecipientPubPtr> recipients() const { return {pq, cl}; }
  std::vector<RecipientPrivPtr> keys() const { return {pqPriv, clPriv}; }

  // Secret is the shared secret the fake KEMs give key for ciphertext ct.
  static Bytes Secret(const FakePub& key, const Bytes& ct) {
    return FakeKEM::Secret(key.Raw(), ConstByteSpan(ct.data(), 32));
  }
};

inline std::size_t ExpectedSize(std::size_t p) { return 1231 + p + 21 * ((p + 65535) / 65536 + 1); }

// RecoverCek opens the wrapped CEK with the reference derivation, ssFirst
// being the secret of the header's first recipient.
inline std::optional<Bytes> RecoverCek(const ParsedFile& f, ConstByteSpan ssFirst,
                                       ConstByteSpan ssSecond, ConstByteSpan aad = kVersionAad) {
  return RefGcm(false, RefKek(ssFirst, ssSecond), f.wrapNonce, aad, f.wrappedCek);
}

// RecoverCek for a file written for World's recipients in World's order.
inline std::optional<Bytes> RecoverCek(const World& w, const ParsedFile& f) {
  return RecoverCek(f, World::Secret(*w.pq, f.ciphertexts[0]),
                    World::Secret(*w.cl, f.ciphertexts[1]));
}

}  // namespace pgvaulter::adapters::crypto::composite::fakes

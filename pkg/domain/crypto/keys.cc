/*
 * Builds the immutable key records and derives the ID they carry. NewKeyPair goes through
 * NewRecipientPub, which hashes the public bytes with KeyIDFor, and then hands the resulting ID to
 * the private record, so both halves agree without hashing twice. The records hold only const
 * members and are shared by pointer.
 */
#include "pkg/domain/crypto/keys.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "pkg/lib/sha256/sha256.h"

namespace pgvaulter::domain::crypto {

namespace {

// Key IDs are this long in headers and key records.
constexpr std::size_t keyIDSize = 8;

class recipientPub final : public RecipientPub {
 public:
  recipientPub(crypto::SchemeID id, Bytes raw, Bytes keyID)
      : scheme_(id), raw_(std::move(raw)), keyID_(std::move(keyID)) {}
  const Bytes& KeyID() const override { return keyID_; }
  const Bytes& Raw() const override { return raw_; }
  crypto::SchemeID SchemeID() const override { return scheme_; }

 private:
  const crypto::SchemeID scheme_;
  const Bytes raw_;
  const Bytes keyID_;
};

class recipientPriv final : public RecipientPriv {
 public:
  recipientPriv(crypto::SchemeID id, lib::secret::Bytes raw, Bytes keyID)
      : scheme_(id), raw_(std::move(raw)), keyID_(std::move(keyID)) {}
  const Bytes& KeyID() const override { return keyID_; }
  const lib::secret::Bytes& Raw() const override { return raw_; }
  crypto::SchemeID SchemeID() const override { return scheme_; }

 private:
  const crypto::SchemeID scheme_;
  const lib::secret::Bytes raw_;
  const Bytes keyID_;
};

}  // namespace

Bytes KeyIDFor(SchemeID id, std::span<const std::uint8_t> raw) {
  // The min keeps first() within the span, which it requires: a 5-byte raw is hashed over its 5
  // bytes, a 1184-byte one over its first 8.
  std::span<const std::uint8_t> input =
      id == SchemeMLKEM768 ? raw.first(std::min(keyIDSize, raw.size())) : raw;
  auto digest = lib::sha256::Sum(input);
  return Bytes(digest.begin(), digest.begin() + keyIDSize);
}

RecipientPubPtr NewRecipientPub(SchemeID id, Bytes raw) {
  // The ID has to be computed before raw is moved into the record on the next line.
  Bytes keyID = KeyIDFor(id, raw);
  return std::make_shared<recipientPub>(id, std::move(raw), std::move(keyID));
}

RecipientPrivPtr NewRecipientPriv(SchemeID id, lib::secret::Bytes raw, Bytes keyID) {
  return std::make_shared<recipientPriv>(id, std::move(raw), std::move(keyID));
}

KeyPair NewKeyPair(SchemeID id, Bytes pub, lib::secret::Bytes priv) {
  RecipientPubPtr p = NewRecipientPub(id, std::move(pub));
  // pub has been moved from by now, so the ID is read back from the finished public record.
  return KeyPair{p, NewRecipientPriv(id, std::move(priv), p->KeyID())};
}

}  // namespace pgvaulter::domain::crypto

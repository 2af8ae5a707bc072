/*
 * Reads encrypted backup files: it parses the header, recovers the content key and turns the
 * records back into plaintext, or only walks their layout without keys. ReadHeader yields a Header
 * whose size and first nonce seed a recordWalker, and both Decrypt and Inspect step that walker
 * through the records until the final one. Decrypt first passes the header to openCek, then sends
 * each opened record through an optional zstd decoder into a deliveryWriter, which counts and
 * hashes what reaches the output. The walker and the code that reads sealed bytes share one input
 * position, so each record's bytes must be consumed in full before the next call to next(). Layout
 * faults carry a file offset, and record faults the record index as well.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/internal.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::adapters::crypto::composite {

namespace {

using domain::crypto::RecipientPriv;
using lib::io::Reader;
using lib::io::Writer;

// A full record seals 65536 plaintext bytes plus a 16-byte tag, so 65552 bytes. Decrypt and
// Inspect size their single buffer by this, which is why next() must reject longer records before
// anything is read into it.
constexpr std::size_t maxSealedLen = chunkSize + gcmTagLen;
// A data record carries at least one plaintext byte, so 17 sealed bytes. A sealed length of 16,
// the tag alone, is reserved for the final record.
constexpr std::size_t minSealedLen = 1 + gcmTagLen;

// refuse builds "<kind message>: <detail>" with kind as the cause.
Error refuse(const Error& kind, const std::string& detail) {
  // The kind stays in the cause chain so that callers can test for it with Is, while the text
  // gains the place. Bad magic, for example, reads "composite: malformed header: bad magic at
  // offset 0".
  return lib::errors::WithCause(kind.Message() + ": " + detail, kind);
}

std::string hex(lib::io::ConstByteSpan b) {
  std::string s;
  s.reserve(b.size() * 2);
  // The width of two keeps leading zeros, so bytes 0x0a 0xff print as "0aff" and key IDs line up
  // digit by digit.
  for (std::uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::uint32_t getU32(const std::uint8_t* p) {
  // Each byte is widened to an unsigned 32-bit value before the shift; a plain uint8_t would
  // promote to signed int, where a high byte of 0x80 or more does not fit after shifting by 24.
  // Bytes 00 01 00 10 give 65552.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint16_t getU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// expectedCiphertextLen is the ciphertext length of the schemes this module
// knows, or 0 for others.
std::uint32_t expectedCiphertextLen(SchemeID id) {
  switch (id) {
    case domain::crypto::SchemeMLKEM768:
      return 1088;
    case domain::crypto::SchemeX25519:
      return 32;
    default:
      // Zero means that no fixed length is known, not that the ciphertext must be empty.
      // ReadHeader then applies only the general limit, and openCek leaves it to the registry
      // whether the scheme can be used.
      return 0;
  }
}

// headerReader reads header fields in order and keeps the file offset.
class headerReader {
 public:
  explicit headerReader(Reader& in) : in_(in) {}

  Error read(lib::io::ByteSpan buf) {
    lib::io::IoResult r = lib::io::ReadFull(in_, buf);
    // The count is added even when the read fails, so the truncation message names where the file
    // really ends. With a 20-byte file the first 11 bytes succeed, the next read gets 9 of 14, and
    // the message says offset 20.
    offset_ += r.n;
    // Only the bytes that arrived are kept, in file order, because ReadHeader later uses this copy
    // as additional data for the CEK wrap and it must match the file byte for byte.
    raw_.insert(raw_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (!r.err) return Error();
    if (lib::errors::Is(r.err, lib::io::ErrEOF) ||
        lib::errors::Is(r.err, lib::io::ErrUnexpectedEOF)) {
      return refuse(ErrTruncated, fmt::format("header ends at offset {}", offset_));
    }
    return r.err;
  }

  std::uint64_t offset() const { return offset_; }
  // raw is every byte read so far.
  const Bytes& raw() const { return raw_; }

 private:
  Reader& in_;
  std::uint64_t offset_ = 0;
  Bytes raw_;
};

// recordHeader is a record's length and flag fields, with its position.
struct recordHeader {
  std::uint32_t sealedLen = 0;
  bool final = false;
  // Also the distance of this record's nonce from the first payload nonce, since Decrypt passes it
  // to payloadNonce.
  std::uint64_t index = 0;   // records before it
  std::uint64_t offset = 0;  // file offset of its length field
};

// recordWalker reads record headers and applies every layout rule that needs
// no key. The caller reads each record's sealed bytes before the next call.
class recordWalker {
 public:
  // Takes only the size and the starting counter from the header and keeps no reference to it. The
  // input must already stand at the first record, where ReadHeader leaves it.
  recordWalker(Reader& in, const Header& header)
      : in_(in), offset_(header.size), firstCounter_(nonceCounter(header.firstPayloadNonce)) {}

  // Returns one record header after checking flag, length, position and counter in that order. On
  // success the walker has already moved its own offset past the sealed bytes, although the caller
  // has yet to read them. It does not stop by itself after a final record; the caller must then
  // call end().
  Result<recordHeader> next() {
    recordHeader rec;
    rec.index = index_;
    rec.offset = offset_;
    std::array<std::uint8_t, recordHeaderLen> fields{};
    lib::io::IoResult r = lib::io::ReadFull(in_, fields);
    if (r.err) {
      // ErrEOF here means the file stopped exactly between two records, so what is missing is the
      // final record. A partial header arrives as ErrUnexpectedEOF and gets its own message below.
      if (lib::errors::Is(r.err, lib::io::ErrEOF)) {
        return lib::errors::Unexpected(refuse(
            ErrTruncated,
            fmt::format("record {} at offset {}: final record missing", rec.index, rec.offset)));
      }
      if (lib::errors::Is(r.err, lib::io::ErrUnexpectedEOF)) {
        return lib::errors::Unexpected(refuse(
            ErrTruncated, fmt::format("record {} at offset {}: file ends inside the record header",
                                      rec.index, rec.offset)));
      }
      return lib::errors::Unexpected(r.err);
    }
    rec.sealedLen = getU32(fields.data());
    std::uint8_t flag = fields[4];
    if (flag != 0 && flag != flagFinal) {
      return lib::errors::Unexpected(refuse(
          ErrMalformedRecord,
          fmt::format("record {} at offset {}: flag byte 0x{:02x}", rec.index, rec.offset, flag)));
    }
    rec.final = flag == flagFinal;
    if (rec.final) {
      // The final record has empty plaintext, so its sealed form is just the tag.
      if (rec.sealedLen != gcmTagLen) {
        return lib::errors::Unexpected(refuse(
            ErrMalformedRecord, fmt::format("record {} at offset {}: final record sealed length "
                                            "{} (a final record is {} bytes)",
                                            rec.index, rec.offset, rec.sealedLen, gcmTagLen)));
      }
    } else {
      if (rec.sealedLen < minSealedLen || rec.sealedLen > maxSealedLen) {
        return lib::errors::Unexpected(
            refuse(ErrMalformedRecord,
                   fmt::format("record {} at offset {}: sealed length {} outside {}..{}", rec.index,
                               rec.offset, rec.sealedLen, minSealedLen, maxSealedLen)));
      }
      // A short data record is only acceptable directly before the final record, which the walker
      // learns one record later. The message therefore names the earlier short record, not the one
      // just read.
      if (shortSeen_) {
        return lib::errors::Unexpected(refuse(
            ErrMalformedRecord,
            fmt::format("record {} at offset {}: data record of {} bytes is not the last one",
                        shortIndex_, shortOffset_, shortLen_)));
      }
      // A data record at the last counter value leaves no nonce for the
      // final record, so nothing complete can follow it.
      if (firstCounter_ + index_ == std::numeric_limits<std::uint64_t>::max()) {
        return lib::errors::Unexpected(refuse(
            ErrNonceCounterWrapped,
            fmt::format("record {} at offset {}: data record at the last nonce counter value",
                        rec.index, rec.offset)));
      }
      // Remembers the short record for the check above. A sealed length of 116 is stored as 100
      // data bytes, the figure the message reports.
      if (rec.sealedLen < maxSealedLen) {
        shortSeen_ = true;
        shortIndex_ = rec.index;
        shortOffset_ = rec.offset;
        shortLen_ = rec.sealedLen - gcmTagLen;
      }
      // Only data records advance the index, so the final record's index equals the number of data
      // records before it and its nonce follows directly on the last data record's.
      ++index_;
    }
    // A full record at offset 1231 puts the next one at 1231 + 5 + 65552 = 66788. After the final
    // record this is the offset where the file should end, which end() reports for trailing data.
    offset_ += recordHeaderLen + rec.sealedLen;
    return rec;
  }

  // end checks that the input ends right after the final record.
  Error end() {
    // One byte is enough to tell whether anything follows. Only a clean ErrEOF counts as success;
    // another read error is returned unchanged, since it leaves open whether the file ended.
    std::array<std::uint8_t, 1> probe{};
    lib::io::IoResult r = lib::io::ReadFull(in_, probe);
    if (r.n > 0) return refuse(ErrTrailingData, fmt::format("offset {}", offset_));
    if (lib::errors::Is(r.err, lib::io::ErrEOF)) return Error();
    return r.err;
  }

 private:
  Reader& in_;
  // File offset of the next record header, kept by arithmetic from the lengths rather than asked
  // of the input.
  std::uint64_t offset_;
  std::uint64_t firstCounter_;
  std::uint64_t index_ = 0;
  // Once set, the only record next() still accepts is a final one.
  bool shortSeen_ = false;
  std::uint64_t shortIndex_ = 0;
  std::uint64_t shortOffset_ = 0;
  std::uint64_t shortLen_ = 0;
};

// readSealed reads a record's sealed bytes, turning an early end into
// ErrTruncated.
Error readSealed(Reader& in, const recordHeader& rec, lib::io::ByteSpan buf) {
  // A file may end before the first sealed byte or part way through them; both cases mean the same
  // here, and r.n tells how many bytes were present.
  lib::io::IoResult r = lib::io::ReadFull(in, buf);
  if (!r.err) return Error();
  if (lib::errors::Is(r.err, lib::io::ErrEOF) ||
      lib::errors::Is(r.err, lib::io::ErrUnexpectedEOF)) {
    return refuse(ErrTruncated, fmt::format("record {} at offset {}: file ends after {} of {} "
                                            "sealed bytes",
                                            rec.index, rec.offset, r.n, buf.size()));
  }
  return r.err;
}

// openLent opens a record whose sealed bytes in lends, decrypting them
// straight from the lent memory into out, so the input is never copied
// into a record buffer first. Only the 16-byte tag, which may be split
// between two loans, is gathered. Errors are those of readSealed, and
// ErrAuthFailed when the tag does not verify.
Error openLent(lib::io::Lender& in, const recordHeader& rec, gcmCipher& cipher,
               std::span<const std::uint8_t, firstPayloadNonceLen> nonce, std::uint8_t* out) {
  // Each record starts the cipher afresh with its own nonce. The plaintext lands in out before the
  // tag is checked, so the caller must not use out until this function returns nil.
  if (Error err = cipher.begin(nonce)) return err;
  const std::size_t ctLen = rec.sealedLen - gcmTagLen;
  std::array<std::uint8_t, gcmTagLen> tag{};
  std::size_t got = 0;
  while (got < rec.sealedLen) {
    lib::io::Loan loan = in.Borrow(rec.sealedLen - got);
    const std::size_t n = loan.bytes.size();
    // Splits the loan into ciphertext and tag bytes. For a sealed length of 116, ctLen is 100: a
    // first loan of 110 bytes gives 100 ciphertext bytes and puts 10 tag bytes at tag[0]; a second
    // loan of 6 gives no ciphertext and continues at tag[10].
    const std::size_t ct = got < ctLen ? std::min(n, ctLen - got) : 0;
    Error err = cipher.openUpdate(loan.bytes.first(ct), out + got);
    std::copy(loan.bytes.begin() + static_cast<std::ptrdiff_t>(ct), loan.bytes.end(),
              tag.begin() + static_cast<std::ptrdiff_t>(got + ct - ctLen));
    // The loan is given back only after its bytes have been decrypted and its tag part copied,
    // because both steps read the lent memory directly.
    in.Consume(n);
    if (err) return err;
    got += n;
    // An error that comes together with the last bytes needed is not acted on, as the record is
    // complete by then. Only an error that leaves the record short ends the loop.
    if (loan.err && got < rec.sealedLen) {
      if (lib::errors::Is(loan.err, lib::io::ErrEOF)) {
        return refuse(ErrTruncated, fmt::format("record {} at offset {}: file ends after {} of {} "
                                                "sealed bytes",
                                                rec.index, rec.offset, got, rec.sealedLen));
      }
      return loan.err;
    }
  }
  return cipher.openFinish(tag);
}

// findKey picks the key for a recipient: the first of its scheme with the
// same key ID, or failing that the first of its scheme.
const RecipientPriv* findKey(const std::vector<RecipientPrivPtr>& keys,
                             const RecipientEntry& recipient) {
  // The fallback lets openCek tell two situations apart: a key of the right scheme with another ID
  // becomes ErrKeyMismatch, while null means no key of that scheme and becomes ErrMissingKey. Null
  // entries in keys are skipped.
  const RecipientPriv* sameScheme = nullptr;
  for (const auto& key : keys) {
    if (!key || key->SchemeID() != recipient.schemeID) continue;
    const Bytes& id = key->KeyID();
    if (id.size() == keyIDLen && std::equal(id.begin(), id.end(), recipient.keyID.begin())) {
      return key.get();
    }
    if (sameScheme == nullptr) sameScheme = key.get();
  }
  return sameScheme;
}

// sha256 accumulates the plaintext digest for DecryptStats.
class sha256 {
 public:
  sha256() = default;
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  ~sha256() { EVP_MD_CTX_free(ctx_); }

  bool start() {
    ctx_ = EVP_MD_CTX_new();
    return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  bool update(lib::io::ConstByteSpan b) { return EVP_DigestUpdate(ctx_, b.data(), b.size()) == 1; }
  bool finish(std::array<std::uint8_t, 32>& out) {
    unsigned int n = 0;
    return EVP_DigestFinal_ex(ctx_, out.data(), &n) == 1 && n == out.size();
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// deliveryWriter is the last step before out: it counts the plaintext in
// stats and, when asked, hashes it.
class deliveryWriter final : public lib::io::Writer {
 public:
  // Whether to hash is settled here, so changing hashPlaintext later has no effect. Hashing
  // implies that stats is not null, which finish() relies on when it stores the digest.
  deliveryWriter(Writer& out, DecryptStats* stats)
      : out_(out), stats_(stats), hashing_(stats != nullptr && stats->hashPlaintext) {}

  Error start() {
    if (hashing_ && !digest_.start()) return lib::errors::New("composite: SHA-256 set-up failed");
    return Error();
  }

  lib::io::IoResult Write(lib::io::ConstByteSpan buf) override {
    // The output comes first: bytes are hashed and counted only after out has taken the whole
    // buffer, so a failed write adds nothing to plaintextBytes.
    if (Error err = lib::io::WriteAll(out_, buf)) return {0, err};
    if (hashing_ && !digest_.update(buf)) return {0, lib::errors::New("composite: SHA-256 failed")};
    if (stats_ != nullptr) stats_->plaintextBytes += buf.size();
    return {buf.size(), Error()};
  }

  Error finish() {
    if (hashing_ && !digest_.finish(stats_->plaintextSHA256)) {
      return lib::errors::New("composite: SHA-256 failed");
    }
    return Error();
  }

 private:
  Writer& out_;
  DecryptStats* stats_;
  bool hashing_;
  sha256 digest_;
};

// namedDecodeError places a fault of the decompressed stream at the record
// whose bytes showed it; other errors (the output's) come back unchanged.
Error namedDecodeError(const Error& err, const recordHeader& rec) {
  // Writing to the decoder can fail because the stream is bad or because the output behind it
  // failed. Only the first kind belongs to a record, so only that kind gets its index and offset.
  if (!lib::errors::Is(err, lib::zstd::ErrMalformed) &&
      !lib::errors::Is(err, lib::zstd::ErrIncomplete)) {
    return err;
  }
  return lib::errors::Wrap(fmt::format("composite: record {} at offset {}", rec.index, rec.offset),
                           err);
}

// openCek decapsulates every recipient's shared secret and opens the
// wrapped CEK with the KEK derived from them.
Error openCek(const Header& header, const std::vector<RecipientPrivPtr>& keys,
              const Registry& registry, lib::secret::Array<kekLen>& cek) {
  // Every scheme must be known and every recipient matched to a key with its
  // key ID before any KEM runs: a wrong key file is then reported as such
  // rather than as a wrapped CEK that does not open.
  std::array<domain::crypto::KEMFactory, maxRecipients> factories;
  // Indexing recipients up to maxRecipients relies on ReadHeader, which accepts no other count.
  for (std::size_t i = 0; i < maxRecipients; ++i) {
    const RecipientEntry& rcpt = header.recipients[i];
    auto factory = registry.Lookup(rcpt.schemeID);
    if (!factory) {
      return lib::errors::Wrap(fmt::format("composite: recipient {} at offset {}", i, rcpt.offset),
                               factory.error());
    }
    factories[i] = std::move(*factory);
  }
  std::array<const RecipientPriv*, maxRecipients> matched{};
  for (std::size_t i = 0; i < maxRecipients; ++i) {
    const RecipientEntry& rcpt = header.recipients[i];
    const RecipientPriv* key = findKey(keys, rcpt);
    if (key == nullptr) {
      return refuse(ErrMissingKey, fmt::format("recipient {} (scheme 0x{:04x}) at offset {}", i,
                                               rcpt.schemeID, rcpt.offset));
    }
    const Bytes& id = key->KeyID();
    // findKey may have returned a key that matches by scheme alone, so the ID is compared again
    // here.
    if (id.size() != keyIDLen || !std::equal(id.begin(), id.end(), rcpt.keyID.begin())) {
      return refuse(ErrKeyMismatch,
                    fmt::format("recipient {} (scheme 0x{:04x}) at offset {}: file has key ID "
                                "{}, key has {}",
                                i, rcpt.schemeID, rcpt.offset, hex(rcpt.keyID), hex(id)));
    }
    matched[i] = key;
  }

  std::array<lib::secret::Bytes, maxRecipients> secrets;
  for (std::size_t i = 0; i < maxRecipients; ++i) {
    const RecipientEntry& rcpt = header.recipients[i];
    // KEMs run only in this second pass, once every recipient has both a factory and a key. The
    // secrets keep the header's order, which the derivation below depends on.
    auto kem = factories[i]();
    auto ss = kem->Decapsulate(*matched[i], rcpt.ciphertext);
    if (!ss) {
      return lib::errors::Wrap(fmt::format("composite: recipient {} (scheme 0x{:04x}) at offset "
                                           "{}: decapsulate",
                                           i, rcpt.schemeID, rcpt.offset),
                               ss.error());
    }
    secrets[i] = std::move(*ss);
  }

  // The header's first recipient enters the first stage, whatever its scheme.
  lib::secret::Array<kekLen> kek;
  if (Error err = deriveCompositeKEK(secrets[0], secrets[1], kek.span())) return err;
  gcmCipher unwrap;
  if (Error err = unwrap.init(kek.span(), gcmCipher::direction::open)) return err;
  // Chooses the additional data the wrap was made with. A header with flags set, such as a zstd
  // file's, is bound whole from offset 0 through the wrap nonce, while the plain format binds only
  // the version. Clearing flagZstd in a file would thus select the other data, and the wrapped CEK
  // would not open.
  const lib::io::ConstByteSpan aad = header.flags != flags
                                         ? lib::io::ConstByteSpan(header.authenticated)
                                         : lib::io::ConstByteSpan(versionAAD);
  Error err = unwrap.open(header.wrapNonce, aad, header.wrappedCek, cek.data());
  // With a 1088-byte and a 32-byte ciphertext the header is 1231 bytes long, so the offset
  // reported is 1231 - 48 - 12 = 1171.
  if (lib::errors::Is(err, ErrAuthFailed)) {
    // The wrapped CEK sits 60 bytes before the end of the header.
    return refuse(ErrAuthFailed,
                  fmt::format("wrapped CEK at offset {} does not open (wrong keys or altered "
                              "header)",
                              header.size - wrappedCekLen - firstPayloadNonceLen));
  }
  return err;
}

}  // namespace

Result<Header> ReadHeader(Reader& in) {
  headerReader hr(in);
  Header h;

  // The fixed part is 4 bytes of magic, 2 of version, 4 of flags and 1 of recipient count. It is
  // checked field by field before any variable-length part is read.
  std::array<std::uint8_t, 11> fixed{};
  if (Error err = hr.read(fixed)) return lib::errors::Unexpected(err);
  if (!std::equal(magic.begin(), magic.end(), fixed.begin())) {
    return lib::errors::Unexpected(refuse(ErrMalformedHeader, "bad magic at offset 0"));
  }
  if (std::uint16_t v = getU16(&fixed[4]); v != version) {
    return lib::errors::Unexpected(
        refuse(ErrMalformedHeader, fmt::format("version {} at offset 4 (want {})", v, version)));
  }
  h.flags = getU32(&fixed[6]);
  // Unknown bits are refused rather than ignored, since a flag may change how the records must be
  // read, as flagZstd does.
  if (std::uint32_t unknown = h.flags & ~knownFlags; unknown != 0) {
    return lib::errors::Unexpected(
        refuse(ErrMalformedHeader,
               fmt::format("flags 0x{:08x} at offset 6: unknown bits 0x{:08x}", h.flags, unknown)));
  }
  if (fixed[10] != maxRecipients) {
    return lib::errors::Unexpected(
        refuse(ErrMalformedHeader,
               fmt::format("recipient count {} at offset 10 (want {})", fixed[10], maxRecipients)));
  }

  for (std::size_t i = 0; i < maxRecipients; ++i) {
    RecipientEntry rcpt;
    rcpt.offset = hr.offset();
    // Scheme ID, key ID and ciphertext length are read together, 2 + 8 + 4 = 14 bytes. The first
    // entry starts at offset 11, so its length field is at 21; after a 1088-byte ciphertext the
    // second entry starts at 1113.
    std::array<std::uint8_t, 2 + keyIDLen + 4> fields{};
    if (Error err = hr.read(fields)) return lib::errors::Unexpected(err);
    rcpt.schemeID = getU16(fields.data());
    std::copy_n(fields.begin() + 2, keyIDLen, rcpt.keyID.begin());
    for (const RecipientEntry& earlier : h.recipients) {
      if (earlier.schemeID == rcpt.schemeID) {
        return lib::errors::Unexpected(
            refuse(ErrMalformedHeader, fmt::format("recipient {}: scheme 0x{:04x} at offset {} "
                                                   "is listed twice",
                                                   i, rcpt.schemeID, rcpt.offset)));
      }
    }
    std::uint32_t ctLen = getU32(fields.data() + 2 + keyIDLen);
    std::uint64_t ctLenOffset = rcpt.offset + 2 + keyIDLen;
    std::uint32_t want = expectedCiphertextLen(rcpt.schemeID);
    // This must come before the resize below, because the length is taken from the file and would
    // otherwise decide how much memory is allocated.
    if ((want != 0 && ctLen != want) || ctLen > maxCiphertextLen) {
      return lib::errors::Unexpected(
          refuse(ErrMalformedHeader,
                 want != 0 ? fmt::format("recipient {} (scheme 0x{:04x}): ciphertext length {} at "
                                         "offset {} (want {})",
                                         i, rcpt.schemeID, ctLen, ctLenOffset, want)
                           : fmt::format("recipient {} (scheme 0x{:04x}): ciphertext length {} at "
                                         "offset {} (limit {})",
                                         i, rcpt.schemeID, ctLen, ctLenOffset, maxCiphertextLen)));
    }
    rcpt.ciphertext.resize(ctLen);
    if (Error err = hr.read(rcpt.ciphertext)) return lib::errors::Unexpected(err);
    h.recipients.push_back(std::move(rcpt));
  }

  if (Error err = hr.read(h.wrapNonce)) return lib::errors::Unexpected(err);
  // The copy has to be taken exactly here: the wrap nonce is the last authenticated field, and the
  // reader goes on collecting the wrapped CEK and payload nonce after it.
  h.authenticated = hr.raw();
  if (Error err = hr.read(h.wrappedCek)) return lib::errors::Unexpected(err);
  if (Error err = hr.read(h.firstPayloadNonce)) return lib::errors::Unexpected(err);
  h.size = hr.offset();
  return h;
}

Error Decrypt(Reader& in, const std::vector<RecipientPrivPtr>& keys, const Registry& registry,
              Writer& out, DecryptStats* stats) {
  auto header = ReadHeader(in);
  if (!header) return header.error();

  lib::secret::Array<kekLen> cek;
  if (Error err = openCek(*header, keys, registry, cek)) return err;
  gcmCipher payload;
  if (Error err = payload.init(cek.span(), gcmCipher::direction::open)) return err;

  deliveryWriter delivered(out, stats);
  if (Error err = delivered.start()) return err;
  // Declared after delivered so that it is destroyed first, as it writes into delivered.
  std::unique_ptr<lib::zstd::DecompressWriter> decoder;
  if (header->flags & flagZstd) {
    auto d = lib::zstd::DecompressWriter::New(delivered);
    if (!d) return d.error();
    decoder = std::move(*d);
    if (stats != nullptr) stats->compressed = true;
  }
  // Both routes end in delivered, so plaintextBytes counts what the output received, while
  // recordBytes below counts what the records carried. For a zstd file the two differ.
  lib::io::Writer& dst = decoder ? static_cast<lib::io::Writer&>(*decoder) : delivered;

  // An input that lends its bytes (a read-ahead buffer, memory) is opened
  // from where it lies; any other is read into the record and opened there.
  auto* lender = dynamic_cast<lib::io::Lender*>(&in);
  recordWalker walker(in, *header);
  Bytes record(maxSealedLen);
  for (;;) {
    auto rec = walker.next();
    if (!rec) return rec.error();
    const auto nonce = payloadNonce(header->firstPayloadNonce, rec->index);
    Error err;
    if (lender != nullptr) {
      err = openLent(*lender, *rec, payload, nonce, record.data());
    } else {
      lib::io::ByteSpan sealed(record.data(), rec->sealedLen);
      if (Error rerr = readSealed(in, *rec, sealed)) return rerr;
      // Opens in place: the plaintext overwrites the sealed bytes in the same buffer and is 16
      // bytes shorter.
      err = payload.open(nonce, {}, sealed, record.data());
    }
    // The cipher knows nothing of positions, so its failure is rebuilt with the record's index and
    // offset. This check stands before any use of the buffer, which may hold unverified plaintext.
    if (lib::errors::Is(err, ErrAuthFailed)) {
      return refuse(ErrAuthFailed, fmt::format("record {} at offset {}", rec->index, rec->offset));
    }
    if (err) return err;

    if (rec->final) {
      if (decoder) {
        // Only at the authenticated end of the records can a zstd frame that stops early be told
        // from one still in progress. The fault is placed at the final record: with three data
        // records it names record 3.
        if (Error zerr = decoder->Finish()) return namedDecodeError(zerr, *rec);
      }
      break;
    }

    lib::io::ConstByteSpan plain(record.data(), rec->sealedLen - gcmTagLen);
    if (Error werr = lib::io::WriteAll(dst, plain)) return namedDecodeError(werr, *rec);
    if (stats != nullptr) {
      ++stats->records;
      stats->recordBytes += plain.size();
    }
  }

  // Trailing data is looked for before the digest is stored, so plaintextSHA256 is filled only
  // when the whole file was accepted. By this point all plaintext has already gone to out.
  if (Error err = walker.end()) return err;
  return delivered.finish();
}

Result<Inspection> Inspect(Reader& in) {
  auto header = ReadHeader(in);
  if (!header) return lib::errors::Unexpected(header.error());

  Inspection ins;
  ins.header = std::move(*header);
  recordWalker walker(in, ins.header);
  Bytes scratch(maxSealedLen);
  for (;;) {
    auto rec = walker.next();
    if (!rec) {
      ins.problem = rec.error();
      break;
    }
    // The sealed bytes are read and discarded rather than skipped by length, so a file that ends
    // inside a record is noticed. The record is counted only after this succeeds.
    if (Error err = readSealed(in, *rec, lib::io::ByteSpan(scratch.data(), rec->sealedLen))) {
      ins.problem = err;
      break;
    }
    if (rec->final) {
      ins.finalRecord = true;
      // Nil if the file ends here. The final record still counts as found when other bytes follow
      // it.
      ins.problem = walker.end();
      break;
    }
    ++ins.dataRecords;
    ins.plaintextBytes += rec->sealedLen - gcmTagLen;
  }
  // A read failure is not a property of the file.
  if (ins.problem && !lib::errors::Is(ins.problem, ErrTruncated) &&
      !lib::errors::Is(ins.problem, ErrTrailingData) &&
      !lib::errors::Is(ins.problem, ErrMalformedRecord) &&
      !lib::errors::Is(ins.problem, ErrNonceCounterWrapped)) {
    return lib::errors::Unexpected(ins.problem);
  }
  return ins;
}

}  // namespace pgvaulter::adapters::crypto::composite

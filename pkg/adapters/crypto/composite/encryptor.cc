#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/internal.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::adapters::crypto::composite {

namespace {

using domain::crypto::KEM;
using domain::crypto::RecipientPub;
using lib::io::Reader;
using lib::io::Writer;

void putU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void putU32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::array<std::uint8_t, 4> u32Bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// headerPrefix assembles the header from the magic through the wrap nonce:
// the part that a file with flags set authenticates as the CEK wrap's
// additional data. The wrapped CEK and the first payload nonce follow it.
Result<Bytes> headerPrefix(std::uint32_t headerFlags, const RecipientPub& first,
                           const RecipientPub& second, const Bytes& pqCt, const Bytes& classicalCt,
                           std::span<const std::uint8_t, wrapNonceLen> wrapNonce) {
  const std::pair<const RecipientPub*, const Bytes*> entries[] = {{&first, &pqCt},
                                                                  {&second, &classicalCt}};
  std::size_t size = magic.size() + 2 + 4 + 1;
  for (const auto& [pub, ct] : entries) {
    if (pub->KeyID().size() != keyIDLen) return lib::errors::Unexpected(ErrMalformedHeader);
    if (ct->size() > std::numeric_limits<std::uint32_t>::max()) {
      return lib::errors::Unexpected(ErrMalformedHeader);
    }
    size += 2 + keyIDLen + 4 + ct->size();
  }
  size += wrapNonceLen + wrappedCekLen + firstPayloadNonceLen;

  Bytes header;
  header.reserve(size);
  header.insert(header.end(), magic.begin(), magic.end());
  putU16(header, version);
  putU32(header, headerFlags);
  header.push_back(static_cast<std::uint8_t>(maxRecipients));
  for (const auto& [pub, ct] : entries) {
    putU16(header, pub->SchemeID());
    header.insert(header.end(), pub->KeyID().begin(), pub->KeyID().end());
    putU32(header, static_cast<std::uint32_t>(ct->size()));
    header.insert(header.end(), ct->begin(), ct->end());
  }
  header.insert(header.end(), wrapNonce.begin(), wrapNonce.end());
  return header;
}

// writeHeader completes the header and hands it to sink in one write, so a
// sink sees either nothing or a header prefix it accepted.
Error writeHeader(Writer& sink, Bytes header,
                  std::span<const std::uint8_t, wrappedCekLen> wrappedCek,
                  std::span<const std::uint8_t, firstPayloadNonceLen> firstPayloadNonce) {
  header.insert(header.end(), wrappedCek.begin(), wrappedCek.end());
  header.insert(header.end(), firstPayloadNonce.begin(), firstPayloadNonce.end());
  return lib::io::WriteAll(sink, header);
}

// writeRecord writes one record as three writes: sealed length, flag, sealed
// bytes.
Error writeRecord(Writer& sink, std::uint8_t flag, lib::io::ConstByteSpan sealed) {
  const auto length = u32Bytes(static_cast<std::uint32_t>(sealed.size()));
  if (Error err = lib::io::WriteAll(sink, length)) return err;
  if (Error err = lib::io::WriteAll(sink, lib::io::ConstByteSpan(&flag, 1))) return err;
  return lib::io::WriteAll(sink, sealed);
}

// recordHeaderAt writes a record's length and flag fields at p.
void recordHeaderAt(std::uint8_t* p, std::uint32_t sealedLen, std::uint8_t flag) {
  const auto length = u32Bytes(sealedLen);
  std::copy(length.begin(), length.end(), p);
  p[4] = flag;
}

// fillResult is what filling one record's plaintext ended with.
struct fillResult {
  std::size_t n = 0;  // plaintext bytes, sealed or in place
  bool ended = false;
  Error readErr;

  // stop notes the error that ended the filling: the plaintext's end or a
  // read error.
  void stop(Error err) {
    if (lib::errors::Is(err, lib::io::ErrEOF)) {
      ended = true;
    } else {
      readErr = std::move(err);
    }
  }
};

// sealLent seals up to chunkSize bytes lent by plaintext straight into out,
// piece by piece, so no plaintext byte is copied; the record is complete
// once the tag is added. Bytes of a failing borrow count as read.
Result<fillResult> sealLent(lib::io::Lender& plaintext, gcmCipher& cipher,
                            std::span<const std::uint8_t, firstPayloadNonceLen> nonce,
                            std::uint8_t* out) {
  fillResult f;
  if (Error err = cipher.begin(nonce)) return lib::errors::Unexpected(err);
  while (f.n < chunkSize) {
    lib::io::Loan loan = plaintext.Borrow(chunkSize - f.n);
    Error err = cipher.sealUpdate(loan.bytes, out + f.n);
    plaintext.Consume(loan.bytes.size());
    if (err) return lib::errors::Unexpected(err);
    f.n += loan.bytes.size();
    if (loan.err) {
      f.stop(std::move(loan.err));
      break;
    }
  }
  return f;
}

// readInto reads up to chunkSize bytes of plaintext into buf, for sealing in
// place.
fillResult readInto(Reader& plaintext, std::uint8_t* buf) {
  fillResult f;
  while (f.n < chunkSize) {
    lib::io::IoResult r = plaintext.Read(lib::io::ByteSpan(buf + f.n, chunkSize - f.n));
    f.n += r.n;
    if (r.err) {
      f.stop(std::move(r.err));
      break;
    }
  }
  return f;
}

// encryptChunks seals plaintext into data records of chunkSize bytes (the
// last one shorter) and ends the stream with the final record.
//
// Each record is built in one buffer: the output's own room when sink is a
// Reserver (the stream's ring), else a buffer of this call, written as
// length, flag and sealed bytes. The plaintext is sealed from memory the
// input lends when it is a Lender (the pipe from the dumper), else read
// into the record and sealed in place. Either way the record's bytes are
// produced once and copied nowhere before the output takes them.
Error encryptChunks(Reader& plaintext, Writer& sink, gcmCipher& cipher,
                    std::span<const std::uint8_t, firstPayloadNonceLen> firstPayloadNonce) {
  std::array<std::uint8_t, firstPayloadNonceLen> chunkNonce{};
  std::copy(firstPayloadNonce.begin(), firstPayloadNonce.end(), chunkNonce.begin());
  constexpr std::size_t recordMax = recordHeaderLen + chunkSize + gcmTagLen;

  auto* lender = dynamic_cast<lib::io::Lender*>(&plaintext);
  auto* reserver = dynamic_cast<lib::io::Reserver*>(&sink);
  if (reserver != nullptr && reserver->MaxReserve() < recordMax) reserver = nullptr;
  Bytes own;
  if (reserver == nullptr) own.resize(recordMax);

  for (;;) {
    std::uint8_t* record = own.data();
    if (reserver != nullptr) {
      auto room = reserver->Reserve(recordMax);
      if (!room) return room.error();
      record = room->data();
    }
    std::uint8_t* body = record + recordHeaderLen;

    fillResult f;
    if (lender != nullptr) {
      auto lent = sealLent(*lender, cipher, chunkNonce, body);
      if (!lent) return lent.error();
      f = std::move(*lent);
    } else {
      f = readInto(plaintext, body);
    }

    if (f.n > 0) {
      Error err = lender != nullptr
                      ? cipher.sealFinish(body + f.n)
                      : cipher.seal(chunkNonce, {}, lib::io::ConstByteSpan(body, f.n), body);
      if (err) return err;
      const auto sealedLen = static_cast<std::uint32_t>(f.n + gcmTagLen);
      if (reserver != nullptr) {
        recordHeaderAt(record, sealedLen, 0);
        err = reserver->Publish(recordHeaderLen + sealedLen);
      } else {
        err = writeRecord(sink, 0, lib::io::ConstByteSpan(body, sealedLen));
      }
      if (err) return err;
      if (Error cerr = incrementCounter(chunkNonce)) return cerr;
    } else if (reserver != nullptr) {
      if (Error err = reserver->Publish(0)) return err;
    }
    if (f.ended) break;
    // The bytes of a failing read were sealed and written above; the file
    // stays without final record so that it cannot pass for complete.
    if (f.readErr) return f.readErr;
  }

  std::array<std::uint8_t, recordHeaderLen + gcmTagLen> last{};
  recordHeaderAt(last.data(), gcmTagLen, flagFinal);
  if (Error err = cipher.seal(chunkNonce, {}, {}, last.data() + recordHeaderLen)) return err;
  if (reserver != nullptr) return lib::io::WriteAll(sink, last);
  return writeRecord(sink, flagFinal,
                     lib::io::ConstByteSpan(last.data() + recordHeaderLen, gcmTagLen));
}

class encryptor final : public domain::crypto::Encryptor {
 public:
  encryptor(RegistryPtr registry, EncryptOptions opts)
      : registry_(std::move(registry)), opts_(opts) {}

  Error Encrypt(Reader& plaintext, const std::vector<RecipientPubPtr>& recipients, Writer& sink,
                Reader& rand) override {
    if (recipients.size() != maxRecipients) return ErrMalformedHeader;
    if (!recipients[0] || !recipients[1]) return ErrMalformedHeader;
    const RecipientPub& first = *recipients[0];
    const RecipientPub& second = *recipients[1];

    lib::secret::Array<kekLen> cek;
    if (Error err = lib::io::ReadFull(rand, cek.span()).err) return err;

    auto firstFactory = registry_->Lookup(first.SchemeID());
    if (!firstFactory) return firstFactory.error();
    auto secondFactory = registry_->Lookup(second.SchemeID());
    if (!secondFactory) return secondFactory.error();
    std::unique_ptr<KEM> firstKem = (*firstFactory)();
    std::unique_ptr<KEM> secondKem = (*secondFactory)();

    auto pq = firstKem->Encapsulate(first, rand);
    if (!pq) return pq.error();
    auto classical = secondKem->Encapsulate(second, rand);
    if (!classical) return classical.error();

    lib::secret::Array<kekLen> kekFinal;
    if (Error err =
            deriveCompositeKEK(pq->sharedSecret, classical->sharedSecret, kekFinal.span())) {
      return err;
    }

    std::array<std::uint8_t, wrapNonceLen> wrapNonce{};
    if (Error err = lib::io::ReadFull(rand, wrapNonce).err) return err;

    std::array<std::uint8_t, firstPayloadNonceLen> firstPayloadNonce{};
    if (Error err = lib::io::ReadFull(rand, firstPayloadNonce).err) return err;

    const std::uint32_t headerFlags = opts_.zstd ? flagZstd : flags;
    auto prefix =
        headerPrefix(headerFlags, first, second, pq->ciphertext, classical->ciphertext, wrapNonce);
    if (!prefix) return prefix.error();

    // A file that uses an extension authenticates its whole header, so that
    // clearing a flag (or changing any other field) fails the wrap tag; a
    // file without one keeps the version-only additional data every earlier
    // file has.
    std::array<std::uint8_t, wrappedCekLen> wrappedCek{};
    {
      gcmCipher wrap;
      if (Error err = wrap.init(kekFinal.span(), gcmCipher::direction::seal)) return err;
      const lib::io::ConstByteSpan aad = headerFlags != flags ? lib::io::ConstByteSpan(*prefix)
                                                              : lib::io::ConstByteSpan(versionAAD);
      if (Error err = wrap.seal(wrapNonce, aad, cek.bytes, wrappedCek.data())) return err;
    }

    // The payload cipher is set up before anything is written, so that no
    // failure short of the output itself leaves a partial file behind.
    gcmCipher payload;
    if (Error err = payload.init(cek.span(), gcmCipher::direction::seal)) return err;

    // The compressor is set up before anything is written too; it reads the
    // plaintext only once the records start.
    std::unique_ptr<lib::zstd::CompressReader> compressed;
    if (opts_.zstd) {
      auto z = lib::zstd::CompressReader::New(plaintext, opts_.zstdOptions);
      if (!z) return z.error();
      compressed = std::move(*z);
    }

    if (Error err = writeHeader(sink, std::move(*prefix), wrappedCek, firstPayloadNonce)) {
      return err;
    }
    return encryptChunks(compressed ? *compressed : plaintext, sink, payload, firstPayloadNonce);
  }

 private:
  RegistryPtr registry_;
  EncryptOptions opts_;
};

}  // namespace

std::unique_ptr<domain::crypto::Encryptor> NewEncryptor(RegistryPtr registry, EncryptOptions opts) {
  return std::make_unique<encryptor>(std::move(registry), opts);
}

}  // namespace pgvaulter::adapters::crypto::composite

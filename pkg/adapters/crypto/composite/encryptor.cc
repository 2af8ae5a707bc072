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

// encryptChunks seals plaintext into data records of chunkSize bytes (the
// last one shorter) and ends the stream with the final record. One buffer
// serves every record: the plaintext is read into it and sealed in place,
// the tag landing right after it.
Error encryptChunks(Reader& plaintext, Writer& sink, gcmCipher& cipher,
                    std::span<const std::uint8_t, firstPayloadNonceLen> firstPayloadNonce) {
  std::array<std::uint8_t, firstPayloadNonceLen> chunkNonce{};
  std::copy(firstPayloadNonce.begin(), firstPayloadNonce.end(), chunkNonce.begin());
  Bytes record(chunkSize + gcmTagLen);

  for (;;) {
    std::size_t n = 0;
    bool ended = false;
    Error readErr;
    while (n < chunkSize) {
      lib::io::IoResult r = plaintext.Read(lib::io::ByteSpan(record.data() + n, chunkSize - n));
      n += r.n;
      if (r.err) {
        if (lib::errors::Is(r.err, lib::io::ErrEOF)) {
          ended = true;
        } else {
          readErr = r.err;
        }
        break;
      }
    }

    if (n > 0) {
      if (Error err = cipher.seal(chunkNonce, {}, lib::io::ConstByteSpan(record.data(), n),
                                  record.data())) {
        return err;
      }
      if (Error err = writeRecord(sink, 0, lib::io::ConstByteSpan(record.data(), n + gcmTagLen))) {
        return err;
      }
      if (Error err = incrementCounter(chunkNonce)) return err;
    }
    if (ended) break;
    // The bytes of a failing read were sealed and written above; the file
    // stays without final record so that it cannot pass for complete.
    if (readErr) return readErr;
  }

  std::array<std::uint8_t, gcmTagLen> tag{};
  if (Error err = cipher.seal(chunkNonce, {}, {}, tag.data())) return err;
  return writeRecord(sink, flagFinal, tag);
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
    lib::secret::Guard ssPqGuard(pq->sharedSecret);
    auto classical = secondKem->Encapsulate(second, rand);
    if (!classical) return classical.error();
    lib::secret::Guard ssClassicalGuard(classical->sharedSecret);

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

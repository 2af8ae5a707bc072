// Composite envelope encryption to a post-quantum and a classical recipient,
// and the encrypted backup format it writes.
//
// A file is a header followed by records. The header carries, per recipient,
// its scheme ID, its 8-byte key ID and its KEM ciphertext, then the content key
// (CEK) sealed with AES-256-GCM under a key-encryption key (KEK) derived with
// HKDF-SHA-256 from both recipients' shared secrets, then the first payload
// nonce. The records carry the plaintext in AES-256-GCM records of at most
// 64 KiB under the CEK; the last record is an empty final record. All integers
// are unsigned big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/adapters/crypto/composite/format.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/zstd/zstd.h"

namespace pgvaulter::adapters::crypto::composite {

using domain::crypto::RecipientPrivPtr;
using domain::crypto::RecipientPubPtr;
using domain::crypto::Registry;
using domain::crypto::RegistryPtr;
using domain::crypto::SchemeID;
using lib::errors::Error;
using lib::errors::Result;
using lib::io::Bytes;

// ErrMalformedHeader: wrong recipient count or key ID length when writing; a
// header that breaks the layout when reading.
inline const Error ErrMalformedHeader = lib::errors::New("composite: malformed header");
// ErrNonceCounterWrapped: the payload nonce counter reached 2^64 - 1 after a
// data record, so no further record can be sealed.
inline const Error ErrNonceCounterWrapped = lib::errors::New("composite: nonce counter wrapped");

// Errors of the reading side. Each refusal is an error whose message names
// the record index and the file offset and whose cause chain holds one of
// these (check with lib::errors::Is).
//
// ErrTruncated: the file ends inside the header or a record, or before the
// final record.
inline const Error ErrTruncated = lib::errors::New("composite: truncated file");
// ErrTrailingData: bytes follow the final record.
inline const Error ErrTrailingData = lib::errors::New("composite: data after the final record");
// ErrMalformedRecord: a record breaks the layout (flag byte, sealed length, a
// short data record that is not the last one).
inline const Error ErrMalformedRecord = lib::errors::New("composite: malformed record");
// ErrAuthFailed: the wrapped CEK or a record does not open (wrong keys, or the
// file was altered).
inline const Error ErrAuthFailed = lib::errors::New("composite: authentication failed");
// ErrKeyMismatch: a private key's ID differs from the recipient's key ID.
inline const Error ErrKeyMismatch = lib::errors::New("composite: key ID mismatch");
// ErrMissingKey: no private key was given for a recipient's scheme.
inline const Error ErrMissingKey = lib::errors::New("composite: no private key for recipient");

// EncryptOptions chooses how the plaintext is encoded inside the records.
struct EncryptOptions {
  bool zstd = false;                      // compress with zstd (flagZstd)
  lib::zstd::EncoderOptions zstdOptions;  // level and worker threads
};

// NewEncryptor returns an Encryptor that looks the recipients' KEMs up in
// registry, which must hold factories for every scheme Encrypt will see. The
// encryptor keeps nothing between calls and may serve concurrent calls.
//
// Encrypt takes exactly two recipients: the first is the post-quantum one and
// the second the classical one, purely by position. It reads plaintext to its
// end and writes one complete file to sink; the error it returns is the one it
// met, unchanged. Nothing is written before every key and nonce exists; after
// a failure past that point the sink holds an incomplete file without final
// record, which the caller discards.
//
// With opts.zstd set, the plaintext is compressed with zstd on its way into
// the records and the header carries flagZstd; the header is then
// authenticated whole by the CEK wrap (every byte from offset 0 through the
// wrap nonce is its additional data), so that no header field, the flags
// included, can be altered unnoticed. Without it the file is the plain
// format with flags 0. Options out of range make every Encrypt fail before
// anything is written.
std::unique_ptr<domain::crypto::Encryptor> NewEncryptor(RegistryPtr registry,
                                                        EncryptOptions opts = {});

// RecipientEntry is one recipient as a header lists it.
struct RecipientEntry {
  SchemeID schemeID = 0;
  std::array<std::uint8_t, keyIDLen> keyID{};
  Bytes ciphertext;
  std::uint64_t offset = 0;  // file offset of the scheme ID field
};

// Header is a parsed file header.
struct Header {
  std::uint32_t flags = 0;                 // only knownFlags bits
  std::vector<RecipientEntry> recipients;  // in file order
  std::array<std::uint8_t, wrapNonceLen> wrapNonce{};
  std::array<std::uint8_t, wrappedCekLen> wrappedCek{};
  std::array<std::uint8_t, firstPayloadNonceLen> firstPayloadNonce{};
  std::uint64_t size = 0;  // header length; the first record starts here
  Bytes authenticated;     // bytes 0 through the wrap nonce, as read
};

// ReadHeader reads and checks one header from in and leaves in positioned at
// the first record. It refuses (ErrMalformedHeader) a wrong magic, version
// or recipient count, a flags bit outside knownFlags, a scheme listed twice, a ciphertext length
// above maxCiphertextLen or other than the scheme's own (1088 for ML-KEM-768, 32 for X25519); a
// header cut short is ErrTruncated; other read errors come back unchanged. Unknown schemes are
// accepted here (Decrypt refuses them).
[[nodiscard]] Result<Header> ReadHeader(lib::io::Reader& in);

// DecryptStats reports what Decrypt delivered. Set hashPlaintext before the
// call to have the SHA-256 of the plaintext computed on the way.
struct DecryptStats {
  bool hashPlaintext = false;
  bool compressed = false;           // the file carries flagZstd
  std::uint64_t records = 0;         // data records opened
  std::uint64_t recordBytes = 0;     // bytes they carried (compressed if so)
  std::uint64_t plaintextBytes = 0;  // bytes written to out
  std::array<std::uint8_t, 32>
      plaintextSHA256{};  // of out's bytes; set on success if hashPlaintext
};

// Decrypt reads one file from in and writes its plaintext to out.
//
// Each recipient of the header is matched to the first key in keys with the
// same scheme ID (and, among several, the one with the same key ID), so the
// order of keys does not matter. Key IDs are compared before any KEM runs. The
// KEMs come from registry. A record's plaintext reaches out only after its tag
// verified; the function returns nil only after the final record verified and
// the input ended right after it. On failure out holds the plaintext of the
// records before the faulty one. A file with flagZstd is decompressed on the
// way: only authenticated record bytes reach the decoder, whose window is
// bounded (lib::zstd::MaxWindowLog), and a stream that does not decode, or
// ends inside a frame, is refused with an error that names the record and
// holds lib::zstd::ErrMalformed or ErrIncomplete. stats may be null; its counters are updated
// as records are written. Memory use is one record buffer, whatever the
// length of the stream.
[[nodiscard]] Error Decrypt(lib::io::Reader& in, const std::vector<RecipientPrivPtr>& keys,
                            const Registry& registry, lib::io::Writer& out,
                            DecryptStats* stats = nullptr);

// Inspection describes a file without opening it.
struct Inspection {
  Header header;
  std::uint64_t dataRecords = 0;     // data records before the first fault
  std::uint64_t plaintextBytes = 0;  // bytes they carry (the zstd stream if flagZstd)
  bool finalRecord = false;          // a complete final record was found
  Error problem;                     // the first layout fault after the header (the same refusal
                                     // Decrypt would give, short of authentication); nil if none
};

// Inspect reads a file's header and walks its records by their lengths,
// without keys and without decrypting. A header fault or a read error is
// returned as the error; a fault in the records is reported in
// Inspection::problem. Memory use is constant.
[[nodiscard]] Result<Inspection> Inspect(lib::io::Reader& in);

}  // namespace pgvaulter::adapters::crypto::composite

// The constants of the encrypted backup format: the header's fields, the
// record layout and the HKDF info strings. Each is part of the format, so
// changing one makes existing files unreadable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pgvaulter::adapters::crypto::composite {

// magic is the first four bytes of every file, "CVPQ".
inline constexpr std::array<std::uint8_t, 4> magic = {'C', 'V', 'P', 'Q'};
// version is the format version (16-bit field; also the CEK wrap's AAD).
inline constexpr std::uint16_t version = 2;
// flags is the value of the header's 32-bit flags field in a file that uses
// no extension. Such a file's CEK wrap authenticates the version field alone.
inline constexpr std::uint32_t flags = 0;
// flagZstd (flags bit 0) says that the plaintext the records carry is a zstd
// stream, to be decompressed after authentication.
inline constexpr std::uint32_t flagZstd = 0x00000001;
// knownFlags holds every flags bit this module reads; a header with any
// other bit set is refused, never misread.
inline constexpr std::uint32_t knownFlags = flagZstd;
// maxRecipients is the number of recipients, required and written.
inline constexpr std::size_t maxRecipients = 2;
// chunkSize is the number of plaintext bytes in a full data record.
inline constexpr std::size_t chunkSize = 65536;
// gcmTagLen is the AES-GCM tag length.
inline constexpr std::size_t gcmTagLen = 16;
// wrapNonceLen is the length of the nonce of the CEK wrap.
inline constexpr std::size_t wrapNonceLen = 12;
// wrappedCekLen is the length of the sealed CEK (32-byte CEK plus tag).
inline constexpr std::size_t wrappedCekLen = 48;
// firstPayloadNonceLen is the length of the first record's nonce.
inline constexpr std::size_t firstPayloadNonceLen = 12;
// kekLen is the length of the KEK, of the CEK and of each HKDF output.
inline constexpr std::size_t kekLen = 32;
// flagFinal is the flag byte of the final record; data records carry 0.
inline constexpr std::uint8_t flagFinal = 1;

// moduleID begins both HKDF info strings. It is part of the file format:
// changing it makes every existing file unreadable.
inline constexpr std::string_view moduleID = "pgvaulter/composite";
// infoPq and infoComposite are the HKDF info strings of the two KEK stages.
inline constexpr std::string_view infoPq = "pgvaulter/composite/v2/kek/pq";
inline constexpr std::string_view infoComposite = "pgvaulter/composite/v2/kek/composite";

// keyIDLen is the length of a recipient key ID in the header.
inline constexpr std::size_t keyIDLen = 8;
// maxCiphertextLen bounds a KEM ciphertext length read from a header.
inline constexpr std::uint32_t maxCiphertextLen = 4096;
// recordHeaderLen is the length of a record's sealed-length and flag fields.
inline constexpr std::size_t recordHeaderLen = 5;

}  // namespace pgvaulter::adapters::crypto::composite

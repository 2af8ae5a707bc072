/*
 * Tests Decrypt, ReadHeader and Inspect against composite files whose byte layout is known
 * exactly. Most tests start from a valid file made by the real encryptor, change chosen bytes or
 * swap its records for crafted ones, then check the error, its message and the plaintext released
 * before the refusal. Because the mutations address fields by fixed offset, the recipient order,
 * the ciphertext sizes and the plaintext length must stay in step with the constants below.
 * Header-only tests build their bytes by hand, since ReadHeader and Inspect take no keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/test_fakes.h"
#include "pkg/domain/crypto/crypto.h"

namespace pgvaulter::adapters::crypto::composite {
namespace {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using lib::errors::Is;

// A file of two data records (65536 and 100 bytes) and the final record:
//   header            0 .. 1231
//   record 0       1231 (flag 1235, sealed 1236 .. 66788)
//   record 1      66788 (flag 66792, sealed 66793 .. 66909)
//   final record  66909 (flag 66913, tag 66914 .. 66930)
constexpr std::size_t kPlainSize = 65636;
// A record is a 4-byte sealed length, a flag byte, the ciphertext and a 16-byte tag. So record 1
// starts at 1231 + 5 + 65536 + 16 = 66788, the final record at 66788 + 5 + 100 + 16 = 66909, and
// the file ends at 66909 + 5 + 16 = 66930.
constexpr std::size_t kRecord1 = 66788;
constexpr std::size_t kFinal = 66909;
constexpr std::size_t kFileSize = 66930;

Bytes EncryptFile(const World& w, const Bytes& plaintext, ScriptedRandom rand = {}) {
  lib::io::BytesReader in(plaintext);
  lib::io::BytesWriter out;
  Error err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
  // EXPECT rather than ASSERT: gtest's fatal assertions work only in functions that return void.
  EXPECT_FALSE(err) << err.Message();
  return out.Data();
}

// Overwrites four existing bytes, big-endian, so b must already hold at + 4 bytes. For example,
// 65551 (0x0001000f) is stored as 00 01 00 0f.
void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// pieceLender lends its data in views of at most piece bytes, then ends.
class pieceLender final : public lib::io::Reader, public lib::io::Lender {
 public:
  pieceLender(Bytes data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  lib::io::Loan Borrow(std::size_t max) override {
    // Subtraction is unsigned, so pos_ must never pass data_.size(). A max of 0 also gives n == 0
    // and reads as the end, so callers ask for at least one byte.
    const std::size_t n = std::min({max, piece_, data_.size() - pos_});
    if (n == 0) return {{}, lib::io::ErrEOF};
    // The view points into data_ and pos_ does not move here: borrowing again without Consume
    // lends the same bytes.
    return {ConstByteSpan(data_.data() + pos_, n), Error()};
  }
  void Consume(std::size_t n) override { pos_ += n; }
  // Built on Borrow and Consume so that both ways of reading share one position; a Read returns at
  // most piece_ bytes even when buf is larger.
  IoResult Read(ByteSpan buf) override {
    lib::io::Loan l = Borrow(buf.size());
    std::copy(l.bytes.begin(), l.bytes.end(), buf.begin());
    Consume(l.bytes.size());
    return {l.bytes.size(), l.err};
  }

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Applies one mutation per case to a valid file and checks three things: which error comes back,
// that its message gives an offset, and that the writer received exactly the plaintext of the
// records accepted before the fault.
TEST(CompositeDecryptTest, RefusesAlteredFiles) {
  World w;
  const Bytes plaintext = Pattern(kPlainSize, 77);
  const Bytes good = EncryptFile(w, plaintext);
  // Fatal on purpose: with another size, the offsets in the table would hit other fields and the
  // cases would test something else.
  ASSERT_EQ(good.size(), kFileSize);

  using Mutation = std::function<void(Bytes&)>;
  // XOR with 1 changes the byte whatever it held, which suits random or encrypted bytes; set is
  // for fields where the exact new value decides the error.
  auto flip = [](std::size_t at) -> Mutation { return [at](Bytes& b) { b[at] ^= 0x01; }; };
  auto set = [](std::size_t at, std::uint8_t v) -> Mutation {
    return [at, v](Bytes& b) { b[at] = v; };
  };
  auto setLen = [](std::size_t at, std::uint32_t v) -> Mutation {
    return [at, v](Bytes& b) { PutU32(b, at, v); };
  };
  auto cut = [](std::size_t n) -> Mutation { return [n](Bytes& b) { b.resize(n); }; };

  struct Case {
    const char* name;
    Mutation mutate;
    Error want;
    std::size_t wantOut;  // plaintext bytes that may reach the writer
  };
  // Header offsets: magic 0, version 4, flags 6, count 10, then the first recipient's scheme 11,
  // key ID 13, length 21 and ciphertext 25. The second recipient starts at 25 + 1088 = 1113 with
  // its ciphertext at 1127, followed by wrap nonce 1159, wrapped CEK 1171 and payload nonce 1219.
  // Setting byte 24 to 0x41 turns 1088 (0x0440) into 1089. A sealed length of 65551 is still in
  // range, so only the tag catches it, while 65553 exceeds 65536 + 16 and is malformed.
  const Case cases[] = {
      {"magic", flip(0), ErrMalformedHeader, 0},
      {"version", set(5, 3), ErrMalformedHeader, 0},
      {"flags: unknown bit", set(9, 2), ErrMalformedHeader, 0},
      {"flags: zstd bit on a plain file", set(9, 1), ErrAuthFailed, 0},
      {"recipient count", set(10, 3), ErrMalformedHeader, 0},
      {"scheme listed twice", set(12, 0x07), ErrMalformedHeader, 0},
      {"unknown scheme", set(12, 0x09), domain::crypto::ErrUnknownScheme, 0},
      {"key ID", flip(13), ErrKeyMismatch, 0},
      {"ciphertext length", set(24, 0x41), ErrMalformedHeader, 0},
      {"first ciphertext", flip(25), ErrAuthFailed, 0},
      {"second ciphertext", flip(1130), ErrAuthFailed, 0},
      {"wrap nonce", flip(1159), ErrAuthFailed, 0},
      {"wrapped CEK", flip(1171), ErrAuthFailed, 0},
      {"wrapped CEK tag", flip(1218), ErrAuthFailed, 0},
      {"first payload nonce prefix", flip(1219), ErrAuthFailed, 0},
      {"first payload nonce counter", flip(1230), ErrAuthFailed, 0},
      {"sealed length one short", setLen(1231, 65551), ErrAuthFailed, 0},
      {"sealed length above a full record", setLen(1231, 65553), ErrMalformedRecord, 0},
      {"sealed length of an empty data record", setLen(1231, 16), ErrMalformedRecord, 0},
      {"flag byte 2", set(1235, 2), ErrMalformedRecord, 0},
      {"data record flagged final", set(1235, 1), ErrMalformedRecord, 0},
      {"first ciphertext byte of a record", flip(1236), ErrAuthFailed, 0},
      {"tag of a record", flip(kRecord1 - 1), ErrAuthFailed, 0},
      {"second record", flip(kRecord1 + 40), ErrAuthFailed, 65536},
      {"short record flagged final", set(kRecord1 + 4, 1), ErrMalformedRecord, 65536},
      {"final record length", setLen(kFinal, 17), ErrMalformedRecord, kPlainSize},
      {"final record as a data record", set(kFinal + 4, 0), ErrMalformedRecord, kPlainSize},
      {"final record tag", flip(kFileSize - 1), ErrAuthFailed, kPlainSize},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, ErrTrailingData, kPlainSize},
      {"empty file", cut(0), ErrTruncated, 0},
      {"cut in the header", cut(600), ErrTruncated, 0},
      {"cut after the header", cut(1231), ErrTruncated, 0},
      {"cut in a record header", cut(1233), ErrTruncated, 0},
      {"cut in sealed bytes", cut(40000), ErrTruncated, 0},
      {"cut before the final record", cut(kFinal), ErrTruncated, kPlainSize},
      {"cut in the final record", cut(kFileSize - 3), ErrTruncated, kPlainSize},
      {"cut after a full record, flagged final",
       [](Bytes& b) {
         // Leaves the header and record 0 only, so the file ends on a record boundary. Flagging
         // that record as final must not make it pass as complete: its sealed length is 65552, not
         // the 16 of a bare tag.
         b.resize(kRecord1);
         b[1235] = 1;
       },
       ErrMalformedRecord, 0},
  };
  // Each file is read three ways: lent whole, lent in 7-byte views (tags
  // split between loans), and read in 4096-byte pieces into the record.
  // All three must refuse alike, with the same message.
  for (const Case& c : cases) {
    // A fresh copy for each case, so mutations do not add up.
    Bytes file = good;
    c.mutate(file);
    std::string first;
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(std::string(c.name) + (mode == 0   ? ", lent"
                                          : mode == 1 ? ", lent in pieces"
                                                      : ", read"));
      lib::io::BytesReader whole(file);
      // With 7-byte views a 16-byte tag always spans at least three loans.
      pieceLender pieces(file, 7);
      ChunkedReader chunked(file, 4096);
      // The casts give the three branches a common type; pointers to different classes would not
      // convert to one another.
      lib::io::Reader* in = mode == 0   ? static_cast<lib::io::Reader*>(&whole)
                            : mode == 1 ? static_cast<lib::io::Reader*>(&pieces)
                                        : static_cast<lib::io::Reader*>(&chunked);
      lib::io::BytesWriter out;
      DecryptStats stats;
      Error err = Decrypt(*in, w.keys(), *w.registry, out, &stats);
      ASSERT_TRUE(Is(err, c.want)) << err.Message();
      EXPECT_NE(err.Message().find("offset "), std::string::npos) << err.Message();
      // The lent-whole message is the reference that the other two modes must repeat word for
      // word.
      if (mode == 0) first = err.Message();
      EXPECT_EQ(err.Message(), first);
      // Only authenticated records, in order, ever reach the writer.
      EXPECT_EQ(out.Data(), Bytes(plaintext.begin(), plaintext.begin() + c.wantOut));
      // The count must be right after a refusal too, not just after success.
      EXPECT_EQ(stats.plaintextBytes, c.wantOut);
    }
  }
}

// Pins the full message text. The offset reported is where the record or field starts, not where
// the altered byte lies: changing byte 66838 is reported at 66788, and version byte 5 at offset 4.
TEST(CompositeDecryptTest, RefusalsNameRecordAndOffset) {
  World w;
  const Bytes good = EncryptFile(w, Pattern(kPlainSize, 77));
  struct Case {
    const char* name;
    std::size_t at;
    // XORed into the byte, so the result depends on the old value: flag 0 becomes 0x07, and
    // version 2 ^ 3 becomes 1.
    std::uint8_t mask;
    const char* want;
  };
  const Case cases[] = {
      {"record 1", kRecord1 + 50, 0xee,
       "composite: authentication failed: record 1 at offset 66788"},
      {"flag", kRecord1 + 4, 7,
       "composite: malformed record: record 1 at offset 66788: flag byte 0x07"},
      {"version", 5, 3, "composite: malformed header: version 1 at offset 4 (want 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = good;
    file[c.at] ^= c.mask;
    lib::io::BytesReader in(file);
    lib::io::DiscardWriter out;
    EXPECT_EQ(Decrypt(in, w.keys(), *w.registry, out).Message(), c.want);
  }
}

// Craft writes a file whose records are sealed here, under the CEK of a real
// header, so that layouts the encryptor never produces can be tried.
Bytes Craft(const World& w, const std::vector<std::pair<std::uint8_t, Bytes>>& records) {
  // Empty plaintext yields just a header and a final record; the resize below drops that record
  // and keeps the header.
  Bytes file = EncryptFile(w, {});
  ParsedFile f = Parse(file);
  auto cek = RecoverCek(w, f);
  EXPECT_TRUE(cek.has_value());
  file.resize(f.headerSize);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Record i is sealed with the first payload nonce advanced by i, as the encryptor does by
    // counting up after each data record. With any other nonce the tags would fail and hide the
    // sequence error under test.
    Bytes sealed = *RefGcm(true, *cek, NonceAt(f.firstPayloadNonce, i), {}, records[i].second);
    // Room for the length and flag. The flag is the last of the five bytes, so back() reaches it
    // until the sealed bytes are appended; a 100-byte plaintext gives length 116.
    file.resize(file.size() + 5);
    PutU32(file, file.size() - 5, static_cast<std::uint32_t>(sealed.size()));
    file.back() = records[i].first;
    file.insert(file.end(), sealed.begin(), sealed.end());
  }
  return file;
}

// Every record here carries a valid tag, so a refusal can come only from the order, size or flag
// of the records.
TEST(CompositeDecryptTest, EnforcesRecordSequence) {
  World w;
  const Bytes full = Pattern(65536, 1);
  const Bytes part = Pattern(100, 2);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, Bytes>> records;
    Error want;  // nil: the file opens
    const char* wantMessage;
  };
  // Only the last data record may be shorter than 65536 bytes. A short one is found out when
  // another data record follows, yet the message names the short record, 0, rather than its
  // successor. Anything after the first final record counts as trailing data, even a well-sealed
  // second one.
  const Case cases[] = {
      {"full then short", {{0, full}, {0, part}, {1, {}}}, Error(), nullptr},
      {"short then short",
       {{0, part}, {0, part}, {1, {}}},
       ErrMalformedRecord,
       "composite: malformed record: record 0 at offset 1231: data record of 100 bytes is not "
       "the last one"},
      {"short then full", {{0, part}, {0, full}, {1, {}}}, ErrMalformedRecord, nullptr},
      {"two final records", {{0, part}, {1, {}}, {1, {}}}, ErrTrailingData, nullptr},
      {"final record with plaintext", {{0, part}, {1, part}}, ErrMalformedRecord, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::io::BytesReader in(Craft(w, c.records));
    lib::io::BytesWriter out;
    Error err = Decrypt(in, w.keys(), *w.registry, out);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    if (c.wantMessage != nullptr) {
      EXPECT_EQ(err.Message(), c.wantMessage);
    }
  }
}

// Keys are chosen by scheme and key ID, so their order and additional keys do not matter. Each
// refusal must come before any plaintext is written.
TEST(CompositeDecryptTest, MatchesKeysByScheme) {
  World w;
  const Bytes plaintext = Pattern(1000, 5);
  const Bytes file = EncryptFile(w, plaintext);
  // The right raw key under a wrong ID, so a refusal is due to the ID alone.
  auto otherID = std::make_shared<FakePriv>(0x0007, FromHex("2122232425262728"), w.cl->Raw());
  // The reverse: the ID matches, so the mistake shows only when the wrapped CEK fails to open.
  auto otherRaw = std::make_shared<FakePriv>(0x0007, w.cl->KeyID(), Pattern(32, 99));
  // Knows scheme 0x0006 alone, so the lookup for the second recipient fails although both keys are
  // supplied.
  auto onlyPq = domain::crypto::NewRegistry();
  ASSERT_FALSE(
      onlyPq->Register(0x0006, [] { return std::make_unique<FakeKEM>(0x0006, 1088, false); }));

  struct Case {
    const char* name;
    std::vector<RecipientPrivPtr> keys;
    RegistryPtr registry;
    Error want;
    const char* wantMessage;
  };
  const Case cases[] = {
      {"reversed", {w.clPriv, w.pqPriv}, w.registry, Error(), nullptr},
      {"the matching ID among two", {otherID, w.pqPriv, w.clPriv}, w.registry, Error(), nullptr},
      {"wrong key ID",
       {w.pqPriv, otherID},
       w.registry,
       ErrKeyMismatch,
       "composite: key ID mismatch: recipient 1 (scheme 0x0007) at offset 1113: file has key ID "
       "1112131415161718, key has 2122232425262728"},
      {"no key for a scheme",
       {w.pqPriv},
       w.registry,
       ErrMissingKey,
       "composite: no private key for recipient: recipient 1 (scheme 0x0007) at offset 1113"},
      {"wrong key with the right ID",
       {w.pqPriv, otherRaw},
       w.registry,
       ErrAuthFailed,
       "composite: authentication failed: wrapped CEK at offset 1171 does not open (wrong keys "
       "or altered header)"},
      {"scheme not registered",
       {w.pqPriv, w.clPriv},
       onlyPq,
       domain::crypto::ErrUnknownScheme,
       "composite: recipient 1 at offset 1113: scheme 0x0007: unknown KEM scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::io::BytesReader in(file);
    lib::io::BytesWriter out;
    Error err = Decrypt(in, c.keys, *c.registry, out);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out.Data(), plaintext);
      continue;
    }
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
    EXPECT_EQ(err.Message(), c.wantMessage);
    EXPECT_TRUE(out.Data().empty());
  }
}

// Errors from the input or output must come back as themselves, not recast as a truncated or
// malformed file.
TEST(CompositeDecryptTest, PassesStreamErrorsThrough) {
  World w;
  const Bytes file = EncryptFile(w, Pattern(kPlainSize, 8));
  const Error readFailed = lib::errors::New("disk read failed");
  {
    // Byte 40000 lies inside record 0's sealed bytes. A plain end of input there is ErrTruncated
    // in the table above; here the reader's own error must win.
    ChunkedReader in(Bytes(file.begin(), file.begin() + 40000), 4096);
    in.failErr = readFailed;
    lib::io::DiscardWriter out;
    EXPECT_TRUE(Decrypt(in, w.keys(), *w.registry, out).SameAs(readFailed));
  }
  {
    lib::io::BytesReader in(file);
    FailingWriter out;
    out.failAt = 2;
    EXPECT_TRUE(Decrypt(in, w.keys(), *w.registry, out).SameAs(out.failErr));
    // Record 0's plaintext was taken whole; record 1's 100 bytes are what the writer refused.
    EXPECT_EQ(out.data.size(), 65536u);
  }
}

TEST(CompositeDecryptTest, StatsCountAndHashPlaintext) {
  World w;
  const Bytes plaintext = Pattern(200000, 6);
  lib::io::BytesReader in(EncryptFile(w, plaintext));
  lib::io::DiscardWriter out;
  DecryptStats stats;
  // Must be set before the call, as Decrypt hashes only on request.
  stats.hashPlaintext = true;
  ASSERT_FALSE(Decrypt(in, w.keys(), *w.registry, out, &stats));
  // 200000 = 3 * 65536 + 3392, so four data records; the final record is not counted.
  EXPECT_EQ(stats.records, 4u);
  EXPECT_EQ(stats.plaintextBytes, 200000u);
  EXPECT_EQ(Bytes(stats.plaintextSHA256.begin(), stats.plaintextSHA256.end()), Sha256(plaintext));
}

// HeaderBytes builds a header listing the given schemes with ciphertexts of
// the given lengths.
Bytes HeaderBytes(const std::vector<std::pair<SchemeID, std::uint32_t>>& recipients) {
  // Magic, version 2, zero flags and a recipient count fixed at 2, so callers must pass exactly
  // two recipients.
  Bytes h = FromHex("4356505100020000000002");
  for (const auto& [scheme, len] : recipients) {
    h.push_back(static_cast<std::uint8_t>(scheme >> 8));
    h.push_back(static_cast<std::uint8_t>(scheme));
    Bytes id = Pattern(8, scheme);
    h.insert(h.end(), id.begin(), id.end());
    // PutU32 overwrites rather than appends, so the four bytes are added first.
    h.resize(h.size() + 4);
    PutU32(h, h.size() - 4, len);
    Bytes ct = Pattern(len, len);
    h.insert(h.end(), ct.begin(), ct.end());
  }
  // Stands for wrap nonce, wrapped CEK and first payload nonce: 12 + 48 + 12 = 72 bytes. Pattern
  // bytes will do because reading a header opens nothing.
  Bytes tail = Pattern(72, 3);
  h.insert(h.end(), tail.begin(), tail.end());
  return h;
}

TEST(CompositeReadHeaderTest, ChecksCiphertextLengths) {
  struct Case {
    const char* name;
    std::vector<std::pair<SchemeID, std::uint32_t>> recipients;
    Error want;
  };
  // Known schemes need their exact ciphertext length, one byte either way being refused. An
  // unknown scheme passes here if its length is within the bound; Decrypt is what rejects it, when
  // it looks the scheme up.
  const Case cases[] = {
      {"system schemes", {{0x0006, 1088}, {0x0007, 32}}, Error()},
      {"unknown scheme within the bound", {{0x0009, 100}, {0x0007, 32}}, Error()},
      {"unknown scheme above the bound", {{0x0009, 4097}, {0x0007, 32}}, ErrMalformedHeader},
      {"short X25519 ciphertext", {{0x0006, 1088}, {0x0007, 31}}, ErrMalformedHeader},
      {"long ML-KEM-768 ciphertext", {{0x0006, 1089}, {0x0007, 32}}, ErrMalformedHeader},
      {"scheme listed twice", {{0x0007, 32}, {0x0007, 32}}, ErrMalformedHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = HeaderBytes(c.recipients);
    lib::io::BytesReader in(bytes);
    auto h = ReadHeader(in);
    if (c.want) {
      ASSERT_FALSE(h.has_value());
      EXPECT_TRUE(Is(h.error(), c.want)) << h.error().Message();
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(h->size, bytes.size());
    ASSERT_EQ(h->recipients.size(), 2u);
    EXPECT_EQ(h->recipients[0].schemeID, c.recipients[0].first);
    // The first ciphertext starts at 11 + 2 + 8 + 4 = 25, so with 1088 bytes the second recipient
    // starts at 1113.
    EXPECT_EQ(h->recipients[1].offset, 25 + c.recipients[0].second);
    EXPECT_EQ(h->recipients[1].ciphertext, Pattern(c.recipients[1].second, c.recipients[1].second));
    EXPECT_EQ(Bytes(h->recipients[1].keyID.begin(), h->recipients[1].keyID.end()),
              Pattern(8, c.recipients[1].first));
    // The first payload nonce is the header's last 12 bytes.
    EXPECT_EQ(Bytes(h->firstPayloadNonce.begin(), h->firstPayloadNonce.end()),
              Bytes(bytes.end() - 12, bytes.end()));
  }
}

// Inspect separates two kinds of failure: damage after a readable header still gives a result,
// with the fault in problem and the counts up to that point, whereas an unreadable header gives an
// error and no result.
TEST(CompositeInspectTest, DescribesLayoutWithoutKeys) {
  World w;
  const Bytes good = EncryptFile(w, Pattern(kPlainSize, 1));
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t wantRecords;
    bool wantFinal;
    Error wantProblem;
  };
  Bytes trailing = good;
  trailing.push_back(0xaa);
  Bytes flagged = good;
  // Record 1 gets an invalid flag, so just record 0 is counted.
  flagged[kRecord1 + 4] = 5;
  const Case cases[] = {
      {"complete", good, 2, true, Error()},
      {"final record missing", Bytes(good.begin(), good.begin() + kFinal), 2, false, ErrTruncated},
      {"cut inside a record", Bytes(good.begin(), good.begin() + 5000), 0, false, ErrTruncated},
      {"trailing data", trailing, 2, true, ErrTrailingData},
      {"bad flag", flagged, 1, false, ErrMalformedRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::io::BytesReader in(c.file);
    auto ins = Inspect(in);
    ASSERT_TRUE(ins.has_value()) << ins.error().Message();
    EXPECT_EQ(ins->header.size, 1231u);
    EXPECT_EQ(ins->header.recipients[0].schemeID, 0x0006);
    EXPECT_EQ(ins->header.recipients[1].schemeID, 0x0007);
    EXPECT_EQ(Bytes(ins->header.recipients[1].keyID.begin(), ins->header.recipients[1].keyID.end()),
              w.cl->KeyID());
    EXPECT_EQ(ins->dataRecords, c.wantRecords);
    EXPECT_EQ(ins->finalRecord, c.wantFinal);
    if (c.wantProblem) {
      EXPECT_TRUE(Is(ins->problem, c.wantProblem)) << ins->problem.Message();
    } else {
      EXPECT_FALSE(ins->problem) << ins->problem.Message();
      // Without keys this total can come only from the record lengths: (65552 - 16) + (116 - 16) =
      // 65636.
      EXPECT_EQ(ins->plaintextBytes, kPlainSize);
    }
  }

  // A wrong magic leaves no header to describe, so the call itself must fail.
  Bytes bad = good;
  bad[0] = 'X';
  lib::io::BytesReader in(bad);
  auto ins = Inspect(in);
  ASSERT_FALSE(ins.has_value());
  EXPECT_TRUE(Is(ins.error(), ErrMalformedHeader));
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto::composite

/*
 * Checks Encrypt by taking its output apart: a World supplies the recipients, keys and KEM
 * registry, Parse splits the file, and RecoverCek and RefGcm open the wrapped CEK and the records
 * with reference code instead of Decrypt. ScriptedRandom fixes the four random draws, in the order
 * CEK, X25519 scalar, wrap nonce, first payload nonce, so equal input gives byte-identical files
 * that can be compared across code paths. Two local stream classes, lendingReader and
 * reservingWriter, drive the paths that avoid copying, and failure tests pin down which bytes have
 * gone out when an error is returned. The last tests check the HKDF steps and the KEK derivation
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/internal.h"
#include "pkg/adapters/crypto/composite/test_fakes.h"
#include "pkg/domain/crypto/crypto.h"

namespace pgvaulter::adapters::crypto::composite {
namespace {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using lib::errors::Is;

// Sizes sit on both sides of the 65536-byte record boundary, where an off-by-one would add or lose
// a record. Each file is checked in three ways: raw size and prefix, parsed record lengths and
// flags, and a full trip through Decrypt.
TEST(CompositeEncryptTest, RoundTripsAndLaysOutRecords) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", 0},          {"one byte", 1},          {"one short of a record", 65535},
      {"one record", 65536}, {"one byte over", 65537}, {"a few MB", 3 * 1048576 + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const Bytes plaintext = Pattern(c.size, 42);
    ChunkedReader in(plaintext, 10000);  // reads that straddle record boundaries
    ScriptedRandom rand;
    lib::io::BytesWriter out;
    ASSERT_FALSE(NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand));
    const Bytes& file = out.Data();

    // For 65537 bytes the size is 1231 for the header, 5 + 65552 for the full record, 5 + 17 for
    // the one-byte record and 5 + 16 for the final one: 66831.
    ASSERT_EQ(file.size(), ExpectedSize(c.size));
    // The 13 bytes are the magic (4), version 2 (2), zero flags (4), recipient count 2 (1) and the
    // first recipient's scheme 0x0006 (2), with integers in big-endian order.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), FromHex("43565051000200000000020006"));
    EXPECT_EQ(rand.draws, 4);

    ParsedFile f = Parse(file);
    EXPECT_EQ(f.headerSize, 1231u);
    // Rounds up, so 0 bytes give 0 data records, 65536 give 1 and 65537 give 2. The extra record
    // expected below is the final one, which is present even when the plaintext is empty.
    const std::size_t dataRecords = (c.size + 65535) / 65536;
    ASSERT_EQ(f.records.size(), dataRecords + 1);
    for (std::size_t i = 0; i < dataRecords; ++i) {
      // Every data record but the last must be full; the last holds the rest, e.g. 65537 - 65536 *
      // 1 = 1 byte. A plaintext of exactly 65536 bytes therefore ends in a full record, not an
      // empty one.
      std::size_t want = i + 1 < dataRecords ? 65536 : c.size - 65536 * i;
      EXPECT_EQ(f.records[i].sealedLen, want + 16) << "record " << i;
      EXPECT_EQ(f.records[i].flag, 0) << "record " << i;
    }
    EXPECT_EQ(f.records.back().sealedLen, 16u);
    EXPECT_EQ(f.records.back().flag, flagFinal);

    // The final record is the empty plaintext under nonce first + records.
    auto cek = RecoverCek(w, f);
    ASSERT_TRUE(cek.has_value());
    EXPECT_TRUE(
        RefGcm(false, *cek, NonceAt(f.firstPayloadNonce, dataRecords), {}, f.records.back().sealed)
            .has_value());

    lib::io::BytesReader back(file);
    lib::io::BytesWriter plain;
    DecryptStats stats;
    ASSERT_FALSE(Decrypt(back, w.keys(), *w.registry, plain, &stats));
    EXPECT_EQ(plain.Data(), plaintext);
    // The count reported by Decrypt leaves out the final record, so an empty plaintext gives 0.
    EXPECT_EQ(stats.records, dataRecords);
    EXPECT_EQ(stats.plaintextBytes, c.size);
  }
}

// Recomputes the wrap from the two KEM shared secrets, then varies one input at a time. Both the
// additional data and the order of the secrets must matter, or a header could be changed without
// the CEK wrap failing to open.
TEST(CompositeEncryptTest, WrappedCekOpensOnlyWithVersionAsAdditionalData) {
  World w;
  const Bytes plaintext = Pattern(70000, 3);
  lib::io::BytesReader in(plaintext);
  ScriptedRandom rand;
  lib::io::BytesWriter out;
  ASSERT_FALSE(NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand));
  ParsedFile f = Parse(out.Data());
  const Bytes ssPq = World::Secret(*w.pq, f.ciphertexts[0]);
  const Bytes ssCl = World::Secret(*w.cl, f.ciphertexts[1]);

  // The CEK is the first 32 bytes drawn; it opens every record in turn.
  auto cek = RecoverCek(f, ssPq, ssCl);
  ASSERT_TRUE(cek.has_value());
  // ScriptedRandom's first draw yields Pattern(32, 1001), so this shows that the CEK is used as
  // drawn, with no derivation in between.
  EXPECT_EQ(*cek, Pattern(32, 1001));
  // 70000 bytes make a full record, one of 4464 bytes and the final record.
  ASSERT_EQ(f.records.size(), 3u);
  // Record i is sealed under the first payload nonce plus i, with empty additional data; the false
  // argument makes RefGcm open instead of seal.
  auto rec1 = RefGcm(false, *cek, NonceAt(f.firstPayloadNonce, 1), {}, f.records[1].sealed);
  ASSERT_TRUE(rec1.has_value());
  EXPECT_EQ(*rec1, Bytes(plaintext.begin() + 65536, plaintext.end()));

  // The right value is the two bytes 00 02. These are nothing at all, another version, the right
  // bytes with one more appended, and the right bytes in the opposite order.
  const Bytes otherAad[] = {{}, {0x00, 0x03}, {0x00, 0x02, 0x00}, {0x02, 0x00}};
  for (const Bytes& aad : otherAad) {
    EXPECT_FALSE(RecoverCek(f, ssPq, ssCl, aad).has_value()) << "aad of " << aad.size();
  }
  EXPECT_FALSE(RecoverCek(f, ssCl, ssPq).has_value()) << "secrets swapped";
}

// Passes the X25519 recipient first, the reverse of World::recipients(). The header entries and
// the inputs of the key derivation must both follow the caller's order, not a fixed order by
// scheme.
TEST(CompositeEncryptTest, RecipientsTakenByPosition) {
  World w;
  lib::io::BytesReader in(Pattern(100, 5));
  ScriptedRandom rand;
  lib::io::BytesWriter out;
  ASSERT_FALSE(NewEncryptor(w.registry)->Encrypt(in, {w.cl, w.pq}, out, rand));
  const Bytes& file = out.Data();

  ASSERT_EQ(file.size(), ExpectedSize(100));
  // Recipient entries start at offset 11, after magic, version, flags and count. An entry opens
  // with a 2-byte scheme, the 8-byte key ID and a 4-byte ciphertext length, here 0x20 = 32 bytes.
  EXPECT_EQ(Bytes(file.begin() + 11, file.begin() + 25), FromHex("00071112131415161718"
                                                                 "00000020"));
  // The second entry starts at 25 + 32 = 57, right behind the first ciphertext. Its length 0x440
  // is 1088, so this entry ends at 71 + 1088 = 1159 and the remaining 72 header bytes are the wrap
  // nonce, wrapped CEK and first payload nonce.
  EXPECT_EQ(Bytes(file.begin() + 57, file.begin() + 71), FromHex("00060102030405060708"
                                                                 "00000440"));
  ParsedFile f = Parse(file);
  // The X25519 secret enters the first stage of the derivation.
  const Bytes ssCl = World::Secret(*w.cl, f.ciphertexts[0]);
  const Bytes ssPq = World::Secret(*w.pq, f.ciphertexts[1]);
  EXPECT_TRUE(RecoverCek(f, ssCl, ssPq).has_value());
  EXPECT_FALSE(RecoverCek(f, ssPq, ssCl).has_value());

  lib::io::BytesReader back(file);
  lib::io::BytesWriter plain;
  ASSERT_FALSE(Decrypt(back, w.keys(), *w.registry, plain));
  EXPECT_EQ(plain.Data(), Pattern(100, 5));
}

// The last 8 of the 12 nonce bytes are a big-endian counter and the first 4 are a fixed prefix. A
// wrapped counter would repeat a nonce under the same CEK, which breaks AES-GCM, so encryption has
// to stop instead.
TEST(CompositeEncryptTest, NonceCounterEdges) {
  World w;
  const Bytes allOnes = FromHex("a1b2c3d4ffffffffffffffff");
  const Bytes lowOnes = FromHex("a1b2c3d400000000ffffffff");

  {
    SCOPED_TRACE("counter at its maximum, empty plaintext");
    lib::io::BytesReader in({});
    ScriptedRandom rand;
    // Script entries are numbered by draw from 1, and the fourth draw is the first payload nonce.
    rand.script[4] = allOnes;
    lib::io::BytesWriter out;
    ASSERT_FALSE(NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand));
    ASSERT_EQ(out.Data().size(), 1252u);
    ParsedFile f = Parse(out.Data());
    EXPECT_EQ(f.firstPayloadNonce, allOnes);
    auto cek = RecoverCek(w, f);
    ASSERT_TRUE(cek.has_value());
    // With no data the final record takes the first nonce itself, so the counter is never
    // incremented and its maximum is still usable.
    EXPECT_TRUE(RefGcm(false, *cek, allOnes, {}, f.records[0].sealed).has_value());
    lib::io::BytesReader back(out.Data());
    lib::io::BytesWriter plain;
    EXPECT_FALSE(Decrypt(back, w.keys(), *w.registry, plain));
  }
  {
    SCOPED_TRACE("counter at its maximum, data");
    lib::io::BytesReader in(Pattern(10, 1));
    ScriptedRandom rand;
    rand.script[4] = allOnes;
    lib::io::BytesWriter out;
    // The data record uses up the last counter value, and the final record would need one more, so
    // the error comes after that record has been written.
    Error err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
    EXPECT_TRUE(err.SameAs(ErrNonceCounterWrapped)) << err.Message();
    // The sealed data is 10 + 16 = 26 bytes behind a 5-byte record header.
    ASSERT_EQ(out.Data().size(), 1231u + 5 + 26);  // the data record, no final record
    ParsedFile f = Parse(out.Data());
    auto cek = RecoverCek(w, f);
    ASSERT_TRUE(cek.has_value());
    EXPECT_EQ(RefGcm(false, *cek, allOnes, {}, f.records[0].sealed), Pattern(10, 1));

    lib::io::BytesReader back(out.Data());
    lib::io::BytesWriter plain;
    err = Decrypt(back, w.keys(), *w.registry, plain);
    EXPECT_TRUE(Is(err, ErrNonceCounterWrapped)) << err.Message();
    // Decrypt meets the same wrap and writes none of the 10 bytes, although the record itself
    // opens under the right nonce.
    EXPECT_TRUE(plain.Data().empty());
  }
  {
    SCOPED_TRACE("counter carries into its upper half only");
    lib::io::BytesReader in(Pattern(65537, 2));
    ScriptedRandom rand;
    // Record 0 uses counter 00000000ffffffff, so record 1 needs a carry across the 32-bit middle
    // and uses 0000000100000000; the final record follows with 0000000100000001. The prefix
    // a1b2c3d4 stays as it is.
    rand.script[4] = lowOnes;
    lib::io::BytesWriter out;
    ASSERT_FALSE(NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand));
    ParsedFile f = Parse(out.Data());
    auto cek = RecoverCek(w, f);
    ASSERT_TRUE(cek.has_value());
    ASSERT_EQ(f.records.size(), 3u);
    EXPECT_EQ(RefGcm(false, *cek, FromHex("a1b2c3d40000000100000000"), {}, f.records[1].sealed),
              Bytes{Pattern(65537, 2).back()});
    EXPECT_TRUE(RefGcm(false, *cek, FromHex("a1b2c3d40000000100000001"), {}, f.records[2].sealed)
                    .has_value());
    lib::io::BytesReader back(out.Data());
    lib::io::BytesWriter plain;
    EXPECT_FALSE(Decrypt(back, w.keys(), *w.registry, plain));
    EXPECT_EQ(plain.Data(), Pattern(65537, 2));
  }
}

// Exercises the increment alone. The carry must stop before the 4-byte prefix, and a counter at
// its maximum must be reported and left unchanged, which is why the input and expected value of
// the last case are equal.
TEST(CompositeEncryptTest, IncrementCounter) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    bool wraps;
  };
  const Case cases[] = {
      {"from zero", "ffffffff0000000000000000", "ffffffff0000000000000001", false},
      {"carry into the upper half", "0102030400000000ffffffff", "010203040000000100000000", false},
      {"carry through every byte", "0102030400ffffffffffffff", "010203040100000000000000", false},
      {"last value", "01020304fffffffffffffffe", "01020304ffffffffffffffff", false},
      {"wraps", "01020304ffffffffffffffff", "01020304ffffffffffffffff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes nonce = FromHex(c.in);
    // A fixed-extent span may only be built over exactly 12 bytes, so the length has to hold
    // before the next line.
    ASSERT_EQ(nonce.size(), 12u);
    Error err = incrementCounter(std::span<std::uint8_t, 12>(nonce.data(), 12));
    EXPECT_EQ(err.SameAs(ErrNonceCounterWrapped), c.wraps) << err.Message();
    EXPECT_EQ(nonce, FromHex(c.want));
  }
}

// Every failure that can be found before the plaintext is processed must leave the output
// untouched, header included. The number of draws shows how far Encrypt got: a wrong recipient
// count is refused before the first draw, a bad key ID length only after all four.
TEST(CompositeEncryptTest, FailsBeforeAnyOutput) {
  const Error encapsulationFailed = lib::errors::New("bad recipient key");
  const Error randomFailed = lib::errors::New("random source failed");
  struct Case {
    const char* name;
    std::vector<const char*> recipients;  // "pq", "cl", "short-id", "unregistered", "broken"
    // Number of the draw that fails, counted from 1; 0 lets them all succeed. The failing draw is
    // itself counted, so failing at 3 leaves a count of 3.
    int failDraw;
    Error want;
    // Set only where the error is expected to come back with context added; null means that the
    // very same error must be returned.
    const char* wantMessage;
    int wantDraws;
  };
  const Case cases[] = {
      {"one recipient", {"pq"}, 0, ErrMalformedHeader, nullptr, 0},
      {"three recipients", {"pq", "cl", "cl"}, 0, ErrMalformedHeader, nullptr, 0},
      {"seven-byte key ID", {"pq", "short-id"}, 0, ErrMalformedHeader, nullptr, 4},
      {"unregistered scheme",
       {"pq", "unregistered"},
       0,
       domain::crypto::ErrUnknownScheme,
       "scheme 0x0009: unknown KEM scheme",
       1},
      {"encapsulation fails", {"broken", "cl"}, 0, encapsulationFailed, nullptr, 1},
      {"random fails at the CEK", {"pq", "cl"}, 1, randomFailed, nullptr, 1},
      {"random fails at the X25519 scalar", {"pq", "cl"}, 2, randomFailed, nullptr, 2},
      {"random fails at the wrap nonce", {"pq", "cl"}, 3, randomFailed, nullptr, 3},
      {"random fails at the first payload nonce", {"pq", "cl"}, 4, randomFailed, nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Scheme 0x0005 is registered with a KEM that fails with encapsulationFailed. The factory
    // captures by reference, which holds because the error is declared outside the loop and
    // outlives this World.
    ASSERT_FALSE(w.registry->Register(
        0x0005, [&] { return std::make_unique<FakeKEM>(0x0005, 32, false, encapsulationFailed); }));
    std::vector<RecipientPubPtr> recipients;
    for (std::string_view r : c.recipients) {
      if (r == "pq") recipients.push_back(w.pq);
      if (r == "cl") recipients.push_back(w.cl);
      if (r == "short-id")
        recipients.push_back(std::make_shared<FakePub>(0x0007, Pattern(7), Pattern(32)));
      if (r == "unregistered")
        recipients.push_back(std::make_shared<FakePub>(0x0009, Pattern(8), Pattern(32)));
      if (r == "broken")
        recipients.push_back(std::make_shared<FakePub>(0x0005, Pattern(8), Pattern(32)));
    }
    lib::io::BytesReader in(Pattern(100));
    ScriptedRandom rand;
    rand.failAt = c.failDraw;
    rand.failErr = randomFailed;
    FailingWriter out;

    Error err = NewEncryptor(w.registry)->Encrypt(in, recipients, out, rand);
    if (c.wantMessage != nullptr) {
      EXPECT_TRUE(Is(err, c.want)) << err.Message();
      EXPECT_EQ(err.Message(), c.wantMessage);
    } else {
      EXPECT_TRUE(err.SameAs(c.want)) << err.Message();
    }
    EXPECT_EQ(out.writes, 0);
    EXPECT_EQ(rand.draws, c.wantDraws);
  }
}

// A short random read must not leave a CEK that is only partly random. The source runs dry after
// 20 bytes, and Encrypt has to fail with nothing written.
TEST(CompositeEncryptTest, RandomSourceEndingEarlyIsAnError) {
  World w;
  lib::io::BytesReader in(Pattern(10));
  ScriptedRandom rand;
  rand.script[1] = Pattern(20);  // 20 of the 32 CEK bytes, then the end
  FailingWriter out;
  Error err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
  EXPECT_TRUE(err.SameAs(lib::io::ErrUnexpectedEOF)) << err.Message();
  EXPECT_EQ(out.writes, 0);
}

// A reader may report its error together with the last bytes or on the call after them; both must
// give the same file. The bytes read before the error are sealed as ordinary data, and the missing
// final record is what marks the file as incomplete.
TEST(CompositeEncryptTest, PlaintextReadFailureLeavesNoFinalRecord) {
  const Error broken = lib::errors::New("dump failed");
  for (bool withData : {false, true}) {
    SCOPED_TRACE(withData ? "error with the last bytes" : "error after the last bytes");
    World w;
    const Bytes plaintext = Pattern(70000, 9);
    ChunkedReader in(plaintext, 7000);
    in.failErr = broken;
    in.errWithData = withData;
    ScriptedRandom rand;
    lib::io::BytesWriter out;
    Error err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
    EXPECT_TRUE(err.SameAs(broken)) << err.Message();

    // 70000 bytes split into 65536 + 4464, and each part grows by a 16-byte tag to 65552 and 4480,
    // behind 5 bytes of record header.
    ASSERT_EQ(out.Data().size(), 1231u + 5 + 65552 + 5 + 4480);
    ParsedFile f = Parse(out.Data());
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[0].sealedLen, 65552u);
    EXPECT_EQ(f.records[1].sealedLen, 4480u);
    EXPECT_EQ(f.records[1].flag, 0);

    lib::io::BytesReader back(out.Data());
    lib::io::BytesWriter plain;
    err = Decrypt(back, w.keys(), *w.registry, plain);
    EXPECT_TRUE(Is(err, ErrTruncated)) << err.Message();
    EXPECT_EQ(plain.Data(), plaintext);  // both records verified; only the end is missing
  }
}

TEST(CompositeEncryptTest, WriteFailureIsReturnedWithAcceptedPrefix) {
  // Writes: 1 header; 2-4 first record (length, flag, sealed); 5-7 second
  // record; 8-10 final record.
  struct Case {
    const char* name;
    // Number of the write that fails, counted from 1.
    int failAt;
    // Bytes the failing write still takes before it reports the error.
    std::size_t accepted;
  };
  const Case cases[] = {
      {"header, partly accepted", 1, 100},
      {"record length", 2, 0},
      {"record flag", 3, 0},
      {"sealed bytes, partly accepted", 4, 30000},
      {"final record length", 8, 2},
      {"final record tag", 10, 15},
  };
  World w;
  const Bytes plaintext = Pattern(65537, 4);
  lib::io::BytesWriter complete;
  {
    lib::io::BytesReader in(plaintext);
    ScriptedRandom rand;
    ASSERT_FALSE(NewEncryptor(w.registry)->Encrypt(in, w.recipients(), complete, rand));
  }
  // Entry k is the file size after k writes: 1231 is the header, then each record adds 4, 1 and
  // its sealed length, e.g. 1236 + 65552 = 66788. Any change to how the writes are split must be
  // carried over here.
  const std::size_t writeEnds[] = {0,     1231,  1235,  1236,  66788, 66792,
                                   66793, 66810, 66814, 66815, 66831};
  ASSERT_EQ(complete.Data().size(), writeEnds[10]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::io::BytesReader in(plaintext);
    ScriptedRandom rand;
    FailingWriter out;
    out.failAt = c.failAt;
    out.acceptOnFail = c.accepted;
    Error err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
    EXPECT_TRUE(err.SameAs(out.failErr)) << err.Message();
    // Equality means that nothing is written after the failure.
    EXPECT_EQ(out.writes, c.failAt);
    // For the fourth write with 30000 bytes accepted this is 1236 + 30000 = 31236.
    const std::size_t want = writeEnds[c.failAt - 1] + c.accepted;
    ASSERT_EQ(out.data.size(), want);
    // The comparison works because each run starts a new ScriptedRandom, so the interrupted file
    // is an exact prefix of the complete one.
    EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), complete.Data().begin()));
  }
}

// lendingReader lends its data in views of at most piece bytes and then
// ends with ErrEOF, or with failErr when that is set.
class lendingReader final : public lib::io::Reader, public lib::io::Lender {
 public:
  lendingReader(Bytes data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  // Lending does not advance the position; until Consume is called, the same bytes are lent again.
  // The view points into data_, which is never changed, so it stays valid as long as the reader
  // lives.
  lib::io::Loan Borrow(std::size_t max) override {
    const std::size_t n = std::min({max, piece_, data_.size() - pos_});
    if (n == 0) return {{}, failErr ? failErr : lib::io::ErrEOF};
    return {ConstByteSpan(data_.data() + pos_, n), Error()};
  }
  // n must not exceed the bytes just lent, since a position beyond the data would make the
  // unsigned subtraction in Borrow wrap around.
  void Consume(std::size_t n) override { pos_ += n; }
  // Fails on purpose, so a caller that falls back to copying cannot pass unnoticed.
  IoResult Read(ByteSpan) override { return {0, lib::errors::New("lent bytes are not read")}; }
  Error failErr;

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// reservingWriter hands out room of its own and keeps what is published or
// written; publish number failAt (1-based) fails with failErr.
class reservingWriter final : public lib::io::Writer, public lib::io::Reserver {
 public:
  explicit reservingWriter(std::size_t maxReserve) : room_(maxReserve) {}
  std::size_t MaxReserve() const override { return room_.size(); }
  // Fills the room first, so a byte that the caller forgets to write shows up as 0xee in the file.
  // The caller must keep n within MaxReserve; the view is overwritten by the next call.
  lib::errors::Result<ByteSpan> Reserve(std::size_t n) override {
    std::fill(room_.begin(), room_.end(), 0xee);  // no stale bytes from the last record
    return ByteSpan(room_.data(), n);
  }
  Error Publish(std::size_t n) override {
    // A failing publish is counted but keeps none of its bytes. With failAt at 0 no publish fails,
    // because the count is already 1 at the first comparison.
    if (++publishes == failAt) return failErr;
    data.insert(data.end(), room_.begin(), room_.begin() + static_cast<std::ptrdiff_t>(n));
    return Error();
  }
  IoResult Write(ConstByteSpan buf) override {
    ++writes;
    // Appends to the same buffer as Publish, so written and published bytes keep the order in
    // which they arrived.
    data.insert(data.end(), buf.begin(), buf.end());
    return {buf.size(), Error()};
  }
  Bytes data;
  int publishes = 0, writes = 0, failAt = 0;
  Error failErr = lib::errors::New("ring failed");

 private:
  Bytes room_;
};

// Builds one reference file per case with ChunkedReader and BytesWriter, then compares all
// combinations of view size, room and input kind with it. The World is shared because the files
// can only match under the same recipient keys.
TEST(CompositeEncryptTest, LentInputAndReservedOutputGiveTheSameFile) {
  // Each way of feeding and taking the records must produce exactly the
  // bytes of the plain read-and-write path, including after a failed read.
  const Error broken = lib::errors::New("dump failed");
  struct Case {
    const char* name;
    std::size_t size;
    bool fail;
  };
  const Case cases[] = {{"empty", 0, false},
                        {"one byte", 1, false},
                        {"one record", 65536, false},
                        {"one byte over", 65537, false},
                        {"about 1 MiB", 1048576 + 333, false},
                        {"fails after 70000", 70000, true}};
  World w;
  for (const Case& c : cases) {
    const Bytes plaintext = Pattern(c.size, 17);
    lib::io::BytesWriter want;
    Error wantErr;
    {
      ChunkedReader in(plaintext, 10000);
      if (c.fail) in.failErr = broken;
      ScriptedRandom rand;
      wantErr = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), want, rand);
      ASSERT_EQ(static_cast<bool>(wantErr), c.fail);
    }
    // Lent views of 1000 bytes straddle every record boundary; a reserver
    // with too little room is used as a plain writer.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
      // The rooms are none, exactly one full record with header and tag (65557 bytes), and more
      // than one record needs.
      for (std::size_t room : {std::size_t{0}, std::size_t{5 + 65536 + 16}, std::size_t{200000}}) {
        for (bool lend : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece) + ", room " +
                       std::to_string(room) + (lend ? ", lent" : ", read"));
          ScriptedRandom rand;
          reservingWriter out(room);
          Error err;
          if (lend) {
            lendingReader in(plaintext, piece);
            if (c.fail) in.failErr = broken;
            err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
          } else {
            ChunkedReader in(plaintext, piece);
            if (c.fail) in.failErr = broken;
            err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
          }
          EXPECT_EQ(err.SameAs(broken), c.fail) << err.Message();
          EXPECT_EQ(out.data, want.Data());
          if (room != 0) {
            // When the input fails there is no final record, so the header is the only write left.
            EXPECT_EQ(out.writes, c.fail ? 1 : 2) << "only the header and the final record are "
                                                     "written; records are built in place";
          }
        }
      }
    }
  }
}

// Publishing fails on the first and on the last of three full records. The error must come back as
// it is, with no further publish and no final record.
TEST(CompositeEncryptTest, ReservedOutputFailureIsReturnedUnchanged) {
  World w;
  const Bytes plaintext = Pattern(3 * 65536, 3);
  for (int failAt : {1, 3}) {
    SCOPED_TRACE(failAt);
    lendingReader in(plaintext, 4096);
    ScriptedRandom rand;
    // 131072 bytes hold one record of 65557 but not two, so each publish carries a single record.
    reservingWriter out(1 << 17);
    out.failAt = failAt;
    Error err = NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand);
    EXPECT_TRUE(err.SameAs(out.failErr)) << err.Message();
    EXPECT_EQ(out.publishes, failAt);
    // Whole records published before the failure remain: failing at 3 leaves 1231 + 2 * 65557 =
    // 132345 bytes.
    EXPECT_EQ(out.data.size(), 1231u + std::size_t(failAt - 1) * (5 + 65552));
  }
}

// Runs each input through both AES-GCM implementations, lent and read, and expects one and the
// same file; then each implementation opens what the other wrote.
TEST(CompositeEncryptTest, BothAesGcmBackendsWriteTheSameFile) {
  if (!gcmBackendAvailable(gcmBackend::vaes)) GTEST_SKIP() << "no VAES on this processor";
  World w;
  // The backend selection outlasts this test, so the destructor sets it back on every way out,
  // including the early return of a failed ASSERT.
  struct restore {
    ~restore() { selectGcmBackend(gcmBackend::vaes); }
  } restoreDefault;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{300001}}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = Pattern(size, 23);
    Bytes files[2];
    for (gcmBackend b : {gcmBackend::openssl, gcmBackend::vaes}) {
      ASSERT_EQ(selectGcmBackend(b), b);
      // Lent in 1000-byte views and read in 777-byte pieces, to cover the
      // piecewise and the one-shot seal.
      for (bool lend : {true, false}) {
        ScriptedRandom rand;
        lib::io::BytesWriter out;
        lendingReader lent(plaintext, 1000);
        ChunkedReader read(plaintext, 777);
        // The cast gives both branches a common type; the two reader classes are otherwise
        // unrelated. Encrypt thus sees a plain Reader and must find the lending interface behind
        // it.
        lib::io::Reader& in = lend ? static_cast<lib::io::Reader&>(lent) : read;
        ASSERT_FALSE(NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand));
        // Index 0 holds the OpenSSL file and index 1 the VAES file.
        Bytes& f = files[b == gcmBackend::vaes];
        // The lent run fills the slot and the read run is compared with it. Empty reliably means
        // not yet filled, since even an empty plaintext gives a file of 1252 bytes.
        if (f.empty()) f = out.Data();
        EXPECT_EQ(out.Data(), f) << "lent and read input differ";
      }
    }
    EXPECT_EQ(files[0], files[1]);
    // Each backend opens the other's file, and refuses it altered.
    for (gcmBackend b : {gcmBackend::openssl, gcmBackend::vaes}) {
      selectGcmBackend(b);
      // The index is reversed on purpose: with OpenSSL selected this is files[1], the file that
      // VAES wrote.
      const Bytes& other = files[b == gcmBackend::openssl];
      lib::io::BytesReader in(other);
      lib::io::BytesWriter plain;
      ASSERT_FALSE(Decrypt(in, w.keys(), *w.registry, plain));
      EXPECT_EQ(plain.Data(), plaintext);
      Bytes bad = other;
      bad[bad.size() - 1] ^= 1;  // the final record's tag
      lib::io::BytesReader badIn(bad);
      // Decrypt passes on the data records before it reaches the altered final one, so their
      // plaintext needs somewhere to go.
      lib::io::DiscardWriter sinkhole;
      EXPECT_TRUE(Is(Decrypt(badIn, w.keys(), *w.registry, sinkhole), ErrAuthFailed));
    }
  }
}

TEST(CompositeHkdfTest, KnownAnswers) {
  // RFC 5869, appendix A: test cases 1, 2 and 3 (test case 3 has no salt).
  struct Case {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {"test case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"test case 2",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c"
       "2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c"
       "8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdc"
       "dddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"test case 3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Extract and expand are checked separately, so a failure shows which step is wrong. The output
  // length is taken from the expected value: 82 bytes in test case 2 need three 32-byte blocks
  // with the last cut short, the other cases two.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 32> prk{};
    ASSERT_FALSE(hkdfExtract(FromHex(c.salt), FromHex(c.ikm), prk));
    EXPECT_EQ(Bytes(prk.begin(), prk.end()), FromHex(c.prk));
    Bytes info = FromHex(c.info);
    Bytes okm(FromHex(c.okm).size());
    ASSERT_FALSE(hkdfExpand(
        prk, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()), okm));
    EXPECT_EQ(okm, FromHex(c.okm));
  }
}

// Compares the two-stage derivation with the reference and then with the secrets exchanged. The
// inequality matters because a derivation that ignored the order could not tell the recipient
// positions apart.
TEST(CompositeHkdfTest, CompositeKekMatchesReference) {
  const Bytes ssPq = Pattern(32, 11);
  const Bytes ssClassical = Pattern(32, 12);
  std::array<std::uint8_t, 32> kek{};
  ASSERT_FALSE(deriveCompositeKEK(ssPq, ssClassical, kek));
  EXPECT_EQ(Bytes(kek.begin(), kek.end()), RefKek(ssPq, ssClassical));
  EXPECT_NE(Bytes(kek.begin(), kek.end()), RefKek(ssClassical, ssPq));
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto::composite

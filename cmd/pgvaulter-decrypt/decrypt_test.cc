// Runs the built pgvaulter-decrypt against files written by pgvaulter's own
// encryptor and by the independent encryptor in tests/tools, with keys made
// by the built pgvaulter-keygen: round trips, exit statuses, what reaches
// standard output and standard error, -o, --verify and --inspect. The node
// tools need `npm ci` in tests/tools; without it those tests fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/pgvaulter-decrypt/streams.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/random/random.h"
#include "tests/support/programs.h"

namespace pgvaulter::cmd::decrypt {
namespace {

namespace fs = std::filesystem;
namespace dcrypto = domain::crypto;
using lib::errors::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::Bytes;
using tests::Describe;
using tests::RunProgram;
using tests::RunResult;
using tests::TempDir;

// Offset of record 0. The edits below show the layout in front of it: magic at 0, version at 4,
// flags at 6, recipient count at 10, then the recipient entries from 11. The first entry holds a
// 2-byte scheme, a ciphertext length at 21 and 1088 ciphertext bytes from 25, so the second one
// starts at 1113. Swapping the two recipients leaves the total unchanged.
constexpr std::size_t headerLen = 1231;  // with ML-KEM-768 and X25519
// A data record is a 4-byte big-endian sealed length, a flag byte at +4, the ciphertext from +5
// and a 16-byte tag. The sealed length counts ciphertext and tag, so a full record states 65552
// and takes 65557 bytes of the file.
constexpr std::size_t fullRecordLen = 5 + 65536 + 16;

// Writes the high nibble first, in lower case, which is how the program prints key IDs and
// digests; the expected strings are compared literally. No bytes give an empty string.
std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += "0123456789abcdef"[p[i] >> 4];
    s += "0123456789abcdef"[p[i] & 15];
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Hashes the expected plaintext in the test process, so the sum printed by --verify is checked
// against a value the program had no part in.
std::string sha256Hex(const Bytes& b) {
  std::uint8_t md[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  // The product wraps modulo 2^32. The multiplier is odd, so different seeds stay different, and
  // the added 1 turns seed 0 into 1, which the round trip needs because it passes the plaintext
  // size as the seed.
  return tests::Pattern(n, seed * 2654435761u + 1);
}

// n must not exceed b.size(), as the end iterator is not checked.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Copies by range rather than as a C string, so zero bytes in binary plaintext survive and the
// result can be compared with captured output.
std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// afterFailure is what standard output holds when decryption stops after
// `delivered` authenticated plaintext bytes: those bytes, then the trailer
// that makes a restoring psql fail (when anything went out at all).
std::string afterFailure(const Bytes& plain, std::size_t delivered) {
  std::string out = asText(prefix(plain, delivered));
  // A refusal before the first record therefore expects wholly empty output, while one after all
  // the plaintext went out still expects the trailer.
  if (delivered > 0) out += IncompleteTrailer;
  return out;
}

// keySet is one run of pgvaulter-keygen and the keys it wrote.
struct keySet {
  // The directory lives as long as the keySet, so the paths built from it below must not be used
  // after the set is deleted.
  TempDir dir;
  dcrypto::RecipientPubPtr pq, classical;
  std::string pqPubFile() const { return (dir / "mlkem768.pub.pem").string(); }
  std::string classicalPubFile() const { return (dir / "x25519.pub.pem").string(); }
  std::string pqKey() const { return (dir / "mlkem768.key.pem").string(); }
  std::string classicalKey() const { return (dir / "x25519.key.pem").string(); }
  std::vector<std::string> keyArgs() const {
    return {"--pq-key", pqKey(), "--classical-key", classicalKey()};
  }
};

// The result is never null. If keygen or a load fails, the test failure is recorded and the public
// keys that could not be loaded stay null. The public keys go to the encryptor in this process;
// the private ones are only passed on as file paths.
std::unique_ptr<keySet> makeKeys() {
  auto keys = std::make_unique<keySet>();
  RunResult r = RunProgram(tests::Program("pgvaulter-keygen").string(),
                           {"--out-dir", keys->dir.path().string()});
  if (r.status != 0) {
    ADD_FAILURE() << "pgvaulter-keygen failed: " << Describe(r);
    return keys;
  }
  auto km = adapters::crypto::keymanager::NewKeyManager(nullptr);
  auto pq = km->LoadPub(keys->pqPubFile(), dcrypto::SchemeMLKEM768);
  auto classical = km->LoadPub(keys->classicalPubFile(), dcrypto::SchemeX25519);
  EXPECT_TRUE(pq && classical);
  // Each result is tested again by itself because EXPECT_TRUE does not stop the function, and a
  // failed result has no value to take.
  if (pq) keys->pq = *pq;
  if (classical) keys->classical = *classical;
  return keys;
}

// Fixture that encrypts in this process or through node, then runs the built decryptor as a child
// process and looks at its status, output and files. Key pairs are shared by the whole suite,
// while each test gets an empty directory of its own, which is what lets tests compare the
// complete directory listing.
class DecryptProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest builds a new fixture object for each test, so keys made once must sit in static
    // members. The second set is a valid one that no file is encrypted to; the wrong-key cases use
    // it.
    keys_ = makeKeys().release();
    otherKeys_ = makeKeys().release();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete otherKeys_;
  }

  // encrypt writes plaintext with pgvaulter's encryptor to a file in dir_.
  fs::path encrypt(const Bytes& plaintext, bool classicalFirst = false,
                   const std::string& name = "backup.dump.pqenc", bool zstd = false) {
    // The registry holds just the two KEMs the files use. Register returns an Error that converts
    // to false on success, hence EXPECT_FALSE.
    dcrypto::RegistryPtr registry = dcrypto::NewRegistry();
    EXPECT_FALSE(registry->Register(dcrypto::SchemeMLKEM768, adapters::crypto::mlkem768::NewKEM));
    EXPECT_FALSE(registry->Register(dcrypto::SchemeX25519, adapters::crypto::x25519::NewKEM));
    adapters::crypto::composite::EncryptOptions opts;
    opts.zstd = zstd;
    auto enc = adapters::crypto::composite::NewEncryptor(registry, opts);
    lib::io::BytesReader in(plaintext);
    lib::io::BytesWriter out;
    std::vector<dcrypto::RecipientPubPtr> recipients = {keys_->pq, keys_->classical};
    // The encryptor writes the header entries in the order of this vector, so the swap is enough
    // to put X25519 first.
    if (classicalFirst) std::swap(recipients[0], recipients[1]);
    // The ciphertext is gathered in memory and written afterwards. A failed encryption is recorded
    // without ending the test, and whatever was produced still goes to the file.
    Error err = enc->Encrypt(in, recipients, out, lib::random::Secure());
    EXPECT_FALSE(err) << err.Message();
    fs::path p = dir_ / name;
    tests::WriteBytes(p, out.Data());
    return p;
  }

  // independentEncrypt writes plaintext with tests/tools/independent_encrypt.mjs.
  fs::path independentEncrypt(const Bytes& plaintext, const std::vector<std::string>& extra,
                              const std::string& name = "independent.pqenc") {
    fs::path in = dir_ / (name + ".plain");
    fs::path out = dir_ / name;
    tests::WriteBytes(in, plaintext);
    std::vector<std::string> args = {toolsDir() / "independent_encrypt.mjs",
                                     "--pq-pub",
                                     keys_->pqPubFile(),
                                     "--classical-pub",
                                     keys_->classicalPubFile(),
                                     "--in",
                                     in.string(),
                                     "--out",
                                     out.string()};
    // The extra options come last, after the fixed key and file arguments; through them a test
    // asks for odd chunk sizes, flags, counters or final records.
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunProgram("node", args);
    EXPECT_EQ(r.status, 0) << "independent encryptor: " << Describe(r);
    // Tests that list dir_ expect only the files they name, so the plaintext input must not stay
    // behind.
    fs::remove(in);
    return out;
  }

  static fs::path toolsDir() { return fs::path(PGV_SOURCE_DIR) / "tests" / "tools"; }

  // requireNodeTools fails the test (rather than skipping it) when the
  // pinned packages are not installed.
  static void requireNodeTools() {
    const fs::path pkg = toolsDir() / "node_modules" / "@noble" / "post-quantum" / "package.json";
    // A failed ASSERT returns from this helper only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test itself stops too.
    ASSERT_TRUE(fs::exists(pkg)) << pkg << " is missing: run `npm ci` in tests/tools";
  }

  // Adds no keys, so that --inspect, the usage errors and the wrong-key cases can choose their own
  // arguments; the other calls go through withKeys.
  RunResult decrypt(std::vector<std::string> args, const tests::RunOptions& opts = {}) {
    return RunProgram(tests::Program("pgvaulter-decrypt").string(), args, opts);
  }

  std::vector<std::string> withKeys(std::vector<std::string> rest) const {
    std::vector<std::string> args = keys_->keyArgs();
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  static keySet* keys_;
  static keySet* otherKeys_;
  TempDir tmp_;
  // A reference into tmp_, so tmp_ has to be declared before it: members are initialised in
  // declaration order.
  const fs::path& dir_ = tmp_.path();
};

keySet* DecryptProgram::keys_ = nullptr;
keySet* DecryptProgram::otherKeys_ = nullptr;

// expectFailure checks the common shape of a refusal: status 1, one line on
// standard error with the program's prefix.
void expectFailure(const RunResult& r, const std::string& needle) {
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.err, StartsWith("pgvaulter-decrypt: "));
  EXPECT_THAT(r.err, HasSubstr(needle));
  // Exactly one newline means that the message is a single line and that no usage text or second
  // report follows it. Usage errors, which print more and exit with 2, are checked separately.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(DecryptProgram, RoundTripsThroughStandardOutputFileStdinAndVerify) {
  // The sizes sit around the 65536-byte record limit: no data record at all, one byte, one short
  // of full, exactly full, one over, and a longer run of 49 data records.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 123};
  for (std::size_t size : sizes) {
    SCOPED_TRACE("plaintext of " + std::to_string(size) + " bytes");
    const Bytes plain = pattern(size, static_cast<std::uint32_t>(size));
    const fs::path file = encrypt(plain);
    // Rounds up, giving 0 for an empty plaintext, 1 for 65536 and 2 for 65537.
    const std::size_t records = (size + 65535) / 65536;
    // Each record adds 21 bytes of framing (4 length, 1 flag, 16 tag), and the final record is
    // nothing but framing. For 65537 bytes that is 1231 + 65537 + 21 * 3 = 66831.
    EXPECT_EQ(fs::file_size(file), headerLen + size + 21 * (records + 1));

    RunResult r = decrypt(withKeys({file.string()}));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(r.out == asText(plain)) << "standard output differs from the plaintext";

    const fs::path out = dir_ / "restored.sql";
    r = decrypt(withKeys({"-o", out.string(), file.string()}));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(tests::ReadBytes(out) == plain) << "-o file differs from the plaintext";
    // The restored dump is plaintext, so only its owner may read or write it.
    EXPECT_EQ(tests::Mode(out), 0600u);
    // Must go before the listing at the end of the loop, which allows the encrypted file alone.
    fs::remove(out);

    // "-" reads standard input, here through a pipe.
    tests::RunOptions viaPipe;
    viaPipe.stdinFile = file;
    // A pipe cannot be seeked, so this run shows that decryption needs a single forward pass.
    viaPipe.stdinAsPipe = true;
    r = decrypt(withKeys({"-"}), viaPipe);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(r.out == asText(plain)) << "decrypting standard input differs";

    r = decrypt(withKeys({"--verify", file.string()}));
    EXPECT_EQ(r.status, 0) << Describe(r);
    // The final record is not counted: an empty plaintext reports records=0 and the digest of no
    // bytes.
    EXPECT_EQ(r.out, "verified records=" + std::to_string(records) + " plaintext_bytes=" +
                         std::to_string(size) + " sha256=" + sha256Hex(plain) + "\n");
    EXPECT_EQ(r.err, "");
    // Shows that neither --verify nor the earlier -o run left a temporary file behind.
    EXPECT_EQ(tests::Entries(dir_), std::vector<std::string>{file.filename().string()});
    fs::remove(file);
  }
}

TEST_F(DecryptProgram, OpensFilesWhoseHeaderListsX25519First) {
  const Bytes plain = pattern(70000, 7);
  const fs::path file = encrypt(plain, /*classicalFirst=*/true);
  const Bytes data = tests::ReadBytes(file);
  ASSERT_GT(data.size(), 13u);
  // Bytes 11 and 12 are the scheme of the first recipient entry. Checking them first proves that
  // the file really has the unusual order before decryption is tried; the size check above keeps
  // the iterators in range.
  EXPECT_EQ(hex(Bytes(data.begin() + 11, data.begin() + 13)), "0007");
  RunResult r = decrypt(withKeys({file.string()}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(r.out == asText(plain));

  r = decrypt({"--inspect", file.string()});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // Recipients are numbered by their place in the header, not by scheme, so here X25519 is
  // recipient 0.
  EXPECT_THAT(r.out, HasSubstr("recipient 0: scheme 0x0007 (X25519), key ID " +
                               hex(keys_->classical->KeyID()) + ", ciphertext 32 bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("recipient 1: scheme 0x0006 (ML-KEM-768), key ID " +
                               hex(keys_->pq->KeyID()) + ", ciphertext 1088 bytes\n"));
}

TEST_F(DecryptProgram, FailureStopsAfterTheLastAuthenticatedRecordAndRemovesTheTemporaryFile) {
  // Makes four data records, three full ones and one of 10 bytes, so intact data still follows the
  // damaged record and must not come out.
  const Bytes plain = pattern(3 * 65536 + 10, 3);
  Bytes data = tests::ReadBytes(encrypt(plain));
  // Alter a ciphertext byte of record 2: records 0 and 1 are delivered, then
  // the program stops.
  const std::size_t record2 = headerLen + 2 * fullRecordLen;
  // Record 2 starts at 1231 + 2 * 65557 = 132345, the offset the message must name. Skipping its 5
  // framing bytes leaves length and flag valid, so the tag is what fails.
  data[record2 + 5 + 100] ^= 0x01;
  const fs::path bad = dir_ / "bad.pqenc";
  tests::WriteBytes(bad, data);

  RunResult r = decrypt(withKeys({bad.string()}));
  expectFailure(r, "authentication failed: record 2 at offset " + std::to_string(record2));
  EXPECT_THAT(r.err, HasSubstr(bad.string()));
  EXPECT_TRUE(r.out == afterFailure(plain, 2 * 65536))
      << "standard output must hold exactly the records before the faulty one and the trailer, "
         "got "
      << r.out.size() << " bytes";

  const fs::path out = dir_ / "restored.sql";
  // OUT exists beforehand so that the run can show a failed decryption leaves the old contents in
  // place.
  tests::WriteText(out, "previous contents\n");
  r = decrypt(withKeys({"-o", out.string(), bad.string()}));
  expectFailure(r, "record 2");
  EXPECT_THAT(r.err, HasSubstr(out.string() + " was not written"));
  EXPECT_EQ(tests::ReadText(out), "previous contents\n") << "OUT is replaced only on success";
  EXPECT_EQ(tests::Entries(dir_),
            (std::vector<std::string>{"backup.dump.pqenc", "bad.pqenc", "restored.sql"}))
      << "the temporary file must be removed";

  r = decrypt(withKeys({"--verify", bad.string()}));
  expectFailure(r, "record 2");
  // --verify sends no plaintext to standard output, so there is no partial dump to mark and the
  // trailer must be absent too.
  EXPECT_EQ(r.out, "");
}

// Each case breaks one rule of the format. Files with valid tags come from
// the independent encryptor; byte edits change fields outside the tags.
TEST_F(DecryptProgram, RefusesMalformedFilesNamingRecordAndOffset) {
  ASSERT_NO_FATAL_FAILURE(requireNodeTools());
  const Bytes plain = pattern(70000, 11);  // records of 65536 and 4464 bytes
  const Bytes good = tests::ReadBytes(encrypt(plain));
  // The hard-coded offsets in the cases rest on this exact layout, 71294 bytes in all, so a change
  // of format stops the test here instead of making the edits hit other fields.
  ASSERT_EQ(good.size(), headerLen + 70000 + 21 * 3);
  const std::size_t rec0 = headerLen, rec1 = headerLen + fullRecordLen;
  // With the 4464-byte record 1 at 66788, the final record starts at 71273 and its 21 bytes end
  // the file.
  const std::size_t rec2 = rec1 + 5 + 4464 + 16;
  // Overwrites bytes in a fresh copy, so cases do not affect each other and the file keeps its
  // length. The bytes must fit between the offset and the end.
  auto edit = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Returns the bytes and deletes the file, because the loop below checks the full listing of
  // dir_.
  auto independent = [&](const Bytes& p, std::vector<std::string> extra) {
    fs::path f = independentEncrypt(p, extra);
    Bytes b = tests::ReadBytes(f);
    fs::remove(f);
    return b;
  };
  // 65546 is 10 + 65536, the chunk sizes requested below: a short data record followed by a full
  // one.
  const Bytes shortFirst = pattern(65546, 1);
  const Bytes tiny = pattern(5, 2);
  // Cut after the first full data record and turn that record into a final
  // record: its tag is valid, but a final record is 16 bytes.
  Bytes cutAndFlagged = prefix(good, rec1);
  // Offset 4 of a record is its flag byte, and 1 marks the final record. Nothing may be delivered
  // even though all of the record's plaintext is present.
  cutAndFlagged[rec0 + 4] = 0x01;

  // source points at a local plaintext such as shortFirst, which must outlive the list of cases.
  struct Case {
    std::string name;
    Bytes file;
    std::string message;
    std::size_t delivered;          // plaintext bytes expected on standard output
    const Bytes* source = nullptr;  // the file's plaintext, if not plain
  };
  // The delivered count follows from where the fault lies: 0 for the header or record 0, 65536 for
  // record 1, 70000 once both data records have passed. Numbers are big-endian, so {0, 1, 0, 0x11}
  // is 65553, one above the limit, and 16 is one below the minimum, a tag with no data. At counter
  // 2^64-1 a data record would leave no next value for the final record.
  const std::vector<Case> cases = {
      {"bad magic", edit(0, {'C', 'V', 'P', 'X'}), "bad magic at offset 0", 0},
      {"version", edit(4, {0x00, 0x03}), "version 3 at offset 4", 0},
      {"unknown flags bit", edit(6, {0x80, 0, 0, 2}),
       "flags 0x80000002 at offset 6: unknown bits 0x80000002", 0},
      // Setting the zstd bit on a plain file changes the wrap's additional data.
      {"zstd flag set on a plain file", edit(9, {1}), "wrapped CEK at offset 1171 does not open",
       0},
      {"recipient count", edit(10, {3}), "recipient count 3 at offset 10", 0},
      {"unknown scheme", edit(1113, {0x00, 0x09}), "scheme 0x0009", 0},
      {"duplicated scheme", edit(1113, {0x00, 0x06}), "listed twice", 0},
      {"ciphertext length", edit(21, {0, 0, 0x04, 0x3f}), "ciphertext length 1087 at offset 21", 0},
      {"wrapped CEK", edit(1171 + 3, {static_cast<std::uint8_t>(good[1174] ^ 0x80)}),
       "wrapped CEK at offset 1171 does not open", 0},
      {"header cut short", prefix(good, 600), "truncated", 0},
      {"sealed length 16", edit(rec0, {0, 0, 0, 16}),
       "record 0 at offset " + std::to_string(rec0) + ": sealed length 16 outside 17..65552", 0},
      {"sealed length 65553", edit(rec0, {0, 1, 0, 0x11}), "sealed length 65553 outside 17..65552",
       0},
      {"flag 2", edit(rec1 + 4, {2}),
       "record 1 at offset " + std::to_string(rec1) + ": flag byte 0x02", 65536},
      {"tag", edit(rec1 + 5, {static_cast<std::uint8_t>(good[rec1 + 5] ^ 1)}),
       "authentication failed: record 1 at offset " + std::to_string(rec1), 65536},
      {"cut inside a record", prefix(good, rec1 + 1000),
       "record 1 at offset " + std::to_string(rec1), 65536},
      {"final record missing", prefix(good, rec2),
       "record 2 at offset " + std::to_string(rec2) + ": final record missing", 70000},
      {"trailing byte",
       [&] {
         // The file is complete up to the added byte, so all 70000 bytes are out before the
         // surplus is noticed. The run must still fail, and the trailer must follow the full
         // plaintext.
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       "data after the final record", 70000},
      {"cut after a full record, flag set to final", cutAndFlagged,
       "record 0 at offset " + std::to_string(rec0) + ": final record sealed length 65552", 0},
      {"short data record not last", independent(shortFirst, {"--chunks", "10,65536"}),
       "data record of 10 bytes is not the last one", 10, &shortFirst},
      {"final record not 16", independent(plain, {"--final-plaintext", "1"}),
       "final record sealed length 17", 70000},
      {"final flag byte 2", independent(plain, {"--final-flag", "2"}), "flag byte 0x02", 70000},
      {"no final record (valid tags)", independent(plain, {"--no-final"}), "final record missing",
       70000},
      {"data record at counter 2^64-1", independent(tiny, {"--counter", "ffffffffffffffff"}),
       "record 0 at offset " + std::to_string(rec0), 0, &tiny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "crafted.pqenc";
    tests::WriteBytes(file, c.file);
    RunResult r = decrypt(withKeys({file.string()}));
    expectFailure(r, c.message);
    // Accepting any shorter or longer output would hide a record released too early or withheld,
    // so the match is exact.
    EXPECT_TRUE(r.out == afterFailure(c.source ? *c.source : plain, c.delivered))
        << "want the first " << c.delivered << " plaintext bytes and the trailer, got "
        << r.out.size();

    const fs::path out = dir_ / "restored.sql";
    // The same fault with -o must leave no output file at all, even where standard output would
    // have received some plaintext.
    r = decrypt(withKeys({"-o", out.string(), file.string()}));
    expectFailure(r, c.message);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(tests::Entries(dir_),
              (std::vector<std::string>{"backup.dump.pqenc", "crafted.pqenc"}));
    // Clears anything a failing case left behind, so that one fault does not make the following
    // cases fail as well. The .pqenc files stay: the backup is expected in the listing and
    // crafted.pqenc is overwritten.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".pqenc") fs::remove(e.path());
    }
  }
}

// sqlText is a dump-like text of at least n bytes that zstd shrinks a lot.
Bytes sqlText(std::size_t n) {
  std::string s;
  for (std::uint32_t i = 0; s.size() < n; ++i) {
    s += "INSERT INTO accounts VALUES (" + std::to_string(i) + ", " +
         std::to_string(i * 2654435761u % 99991) + ", 'user" + std::to_string(i % 977) + "');\n";
  }
  return Bytes(s.begin(), s.end());
}

TEST_F(DecryptProgram, CompressedFilesAreDecompressedTransparently) {
  const Bytes plain = sqlText(3 << 20);
  const fs::path file = encrypt(plain, false, "backup.dump.pqenc", true);
  const std::size_t fileSize = fs::file_size(file);
  // Proves that compression took place; without it the rest of the test would only repeat the
  // plain round trip.
  EXPECT_LT(fileSize, plain.size() / 4);

  RunResult r = decrypt(withKeys({file.string()}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(r.out == asText(plain)) << "standard output differs from the plaintext";

  const fs::path out = dir_ / "restored.sql";
  r = decrypt(withKeys({"-o", out.string(), file.string()}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(tests::ReadBytes(out) == plain) << "-o file differs from the plaintext";
  fs::remove(out);

  // The records carry the compressed stream: its length is the file's less
  // the header and 21 bytes of framing per record.
  const std::size_t records = (fileSize - headerLen) / (65536 + 21) + 1;
  const std::size_t compressed = fileSize - headerLen - 21 * (records + 1);
  r = decrypt(withKeys({"--verify", file.string()}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  // compressed_bytes appears only for compressed files; the digest and plaintext_bytes describe
  // the decompressed dump.
  EXPECT_EQ(r.out, "verified records=" + std::to_string(records) +
                       " compressed_bytes=" + std::to_string(compressed) + " plaintext_bytes=" +
                       std::to_string(plain.size()) + " sha256=" + sha256Hex(plain) + "\n");

  r = decrypt({"--inspect", file.string()});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("flags: 0x00000001 (zstd)\n"));
  // Without keys the decompressed size is not known, so --inspect gives the length of the
  // compressed stream where a plain file shows plaintext bytes.
  EXPECT_THAT(r.out, HasSubstr("data records: " + std::to_string(records) +
                               "\ncompressed bytes: " + std::to_string(compressed) + "\n"));

  // A damaged second record: what came out of the first one, decompressed,
  // is a prefix of the dump, followed by the trailer; -o leaves nothing.
  Bytes damaged = tests::ReadBytes(file);
  // More than two data records make record 1 a full one with others after it, so the damage lies
  // in the middle of the stream.
  ASSERT_GT(records, 2u);
  damaged[headerLen + 65536 + 21 + 100] ^= 0x01;
  const fs::path bad = dir_ / "damaged.pqenc";
  tests::WriteBytes(bad, damaged);
  r = decrypt(withKeys({bad.string()}));
  expectFailure(
      r, "authentication failed: record 1 at offset " + std::to_string(headerLen + 65536 + 21));
  // Must be a fatal check, since the subtraction below would wrap around if the output were
  // shorter than the trailer.
  ASSERT_TRUE(r.out.ends_with(IncompleteTrailer));
  const std::string body = r.out.substr(0, r.out.size() - IncompleteTrailer.size());
  EXPECT_GT(body.size(), 0u);
  EXPECT_LT(body.size(), plain.size());
  // How much text the first record yields depends on where zstd's blocks end, so only a non-empty,
  // incomplete prefix is required, not a fixed length.
  EXPECT_TRUE(asText(plain).compare(0, body.size(), body) == 0) << "not a prefix of the dump";
  r = decrypt(withKeys({"-o", out.string(), bad.string()}));
  expectFailure(r, "record 1");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(DecryptProgram, WrongKeyFilesAreReportedAsWrongKeys) {
  const fs::path file = encrypt(pattern(1000, 5));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> needles;
  };
  // The first two cases load well but do not match the header: the message must name the
  // recipient, the key ID in the file, the key ID supplied and the option at fault. The others
  // fail while loading, before the backup matters; with the keys swapped, --pq-key is the one
  // reported.
  const std::vector<Case> cases = {
      {"other ML-KEM-768 key",
       {"--pq-key", otherKeys_->pqKey(), "--classical-key", keys_->classicalKey()},
       {"wrong key: recipient 0 (scheme 0x0006, ML-KEM-768)", hex(keys_->pq->KeyID()),
        hex(otherKeys_->pq->KeyID()), "--pq-key " + otherKeys_->pqKey()}},
      {"other X25519 key",
       {"--pq-key", keys_->pqKey(), "--classical-key", otherKeys_->classicalKey()},
       {"wrong key: recipient 1 (scheme 0x0007, X25519)", hex(keys_->classical->KeyID()),
        hex(otherKeys_->classical->KeyID()), "--classical-key " + otherKeys_->classicalKey()}},
      {"keys swapped",
       {"--pq-key", keys_->classicalKey(), "--classical-key", keys_->pqKey()},
       {"load --pq-key " + keys_->classicalKey(), "PEM type does not match scheme"}},
      {"public key given",
       {"--pq-key", keys_->pqPubFile(), "--classical-key", keys_->classicalKey()},
       {"load --pq-key", "PEM type does not match scheme"}},
      {"missing key file",
       {"--pq-key", (dir_ / "nope.pem").string(), "--classical-key", keys_->classicalKey()},
       {"load --pq-key " + (dir_ / "nope.pem").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(file.string());
    RunResult r = decrypt(args);
    // expectFailure also demands a single line, so all the needles of a case must stand in the
    // same message.
    for (const std::string& n : c.needles) expectFailure(r, n);
    // A wrong key must not read like a damaged backup, which is what an authentication failure
    // would suggest to the user.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("authentication")));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DecryptProgram, InspectPrintsTheHeaderAndRecordLayoutWithoutKeys) {
  const Bytes plain = pattern(65537, 9);
  const fs::path file = encrypt(plain);
  const Bytes data = tests::ReadBytes(file);
  // Written out in full because the output is compared as a whole, so a changed label, order or
  // line break fails the test.
  const std::string expectedHeader =
      "version: 2\n"
      "flags: 0x00000000\n"
      "recipients: 2\n"
      "recipient 0: scheme 0x0006 (ML-KEM-768), key ID " +
      hex(keys_->pq->KeyID()) +
      ", ciphertext 1088 bytes\n"
      "recipient 1: scheme 0x0007 (X25519), key ID " +
      hex(keys_->classical->KeyID()) +
      ", ciphertext 32 bytes\n"
      "header: 1231 bytes\n";

  RunResult r = decrypt({"--inspect", file.string()});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // 65537 bytes make a full record and one of a single byte; the final record is reported on its
  // own line and not counted as data.
  EXPECT_EQ(r.out, expectedHeader + "data records: 2\nplaintext bytes: 65537\nfinal record: yes\n");
  EXPECT_EQ(r.err, "");

  // Standard input works too, and an incomplete file is described, then
  // refused.
  const fs::path cut = dir_ / "cut.pqenc";
  // The cut falls exactly on a record boundary, so what is present is well formed and only the
  // missing record 1 gives the truncation away.
  tests::WriteBytes(cut, prefix(data, headerLen + fullRecordLen));
  tests::RunOptions viaPipe;
  viaPipe.stdinFile = cut;
  viaPipe.stdinAsPipe = true;
  r = decrypt({"--inspect", "-"}, viaPipe);
  expectFailure(r, "standard input: composite: truncated file: record 1");
  EXPECT_EQ(r.out, expectedHeader + "data records: 1\nplaintext bytes: 65536\nfinal record: no\n");

  const fs::path bad = dir_ / "bad.pqenc";
  Bytes badMagic = data;
  badMagic[0] = 'X';
  tests::WriteBytes(bad, badMagic);
  r = decrypt({"--inspect", bad.string()});
  expectFailure(r, "bad magic");
  // The header is refused before any of it is described, unlike the cut file, whose layout is
  // printed first.
  EXPECT_EQ(r.out, "");
}

TEST_F(DecryptProgram, UsageErrorsExitWithStatusTwo) {
  // A real backup, so that no case can fail just because its input is missing.
  const std::string file = encrypt(pattern(10, 1)).string();
  // In order: no arguments, each key without the other, no input, two inputs, --inspect with
  // --verify, --inspect with -o, --verify with -o, an unknown option, and an option without its
  // value.
  const std::vector<std::string> cases[] = {
      {},
      {"--pq-key", keys_->pqKey(), file},
      {"--classical-key", keys_->classicalKey(), file},
      {"--pq-key", keys_->pqKey(), "--classical-key", keys_->classicalKey()},
      {"--pq-key", keys_->pqKey(), "--classical-key", keys_->classicalKey(), file, file},
      {"--inspect", "--verify", file},
      {"--inspect", "-o", (dir_ / "x").string(), file},
      {"--pq-key", keys_->pqKey(), "--classical-key", keys_->classicalKey(), "--verify", "-o",
       (dir_ / "x").string(), file},
      {"--bogus", file},
      {"--pq-key"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = decrypt(args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_THAT(r.err, StartsWith("pgvaulter-decrypt: "));
    // The leading newline requires the specific error to come first, on a line of its own, with
    // the usage text after it.
    EXPECT_THAT(r.err, HasSubstr("\nUsage: pgvaulter-decrypt --pq-key FILE --classical-key FILE"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  RunResult r = decrypt(withKeys({(dir_ / "missing.pqenc").string()}));
  // A well-formed command line whose input cannot be opened is an ordinary failure with status 1,
  // not a usage error.
  expectFailure(r, "open " + (dir_ / "missing.pqenc").string() + ": No such file or directory");

  // -o naming the backup itself would replace it with its plaintext.
  const Bytes before = tests::ReadBytes(file);
  // The keys are right and the file is intact, so nothing but the check on the output path stands
  // between the backup and its loss.
  r = decrypt(withKeys({"-o", file, file}));
  expectFailure(r, "refusing to replace the backup " + file + " with its plaintext");
  EXPECT_TRUE(tests::ReadBytes(file) == before);
}

TEST_F(DecryptProgram, AReaderThatGoesAwayGivesAWriteErrorNotASilentDeath) {
  // 2 MiB is far more than a pipe holds by default, so the decryptor is still writing when the
  // reader has gone.
  const fs::path file = encrypt(pattern(2 * 1024 * 1024, 4));
  // The shell reports the decryptor's own status; head leaves after one byte.
  std::string script = "'" + tests::Program("pgvaulter-decrypt").string() + "' --pq-key '" +
                       keys_->pqKey() + "' --classical-key '" + keys_->classicalKey() + "' '" +
                       file.string() + "' 2>'" + (dir_ / "err").string() +
                       "' | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}";
  // PIPESTATUS is a bash feature, so plain sh will not do. Death by SIGPIPE would print 141 (128 +
  // 13); a 1 shows that the program handled the write error itself.
  RunResult r = RunProgram("bash", {"-c", script});
  EXPECT_EQ(r.out, "1\n") << Describe(r);
  EXPECT_THAT(tests::ReadText(dir_ / "err"), StartsWith("pgvaulter-decrypt: " + file.string() +
                                                        ": write standard output: Broken pipe"));
}

TEST_F(DecryptProgram, OpensFilesOfTheIndependentEncryptor) {
  ASSERT_NO_FATAL_FAILURE(requireNodeTools());
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::string> extra;
  };
  // Starting at 00000000ffffffff, the record after the first needs a carry into the upper half of
  // the 64-bit counter, which a 32-bit counter would get wrong.
  const std::vector<Case> cases = {
      {"empty", 0, {}},
      {"two records", 70000, {}},
      {"X25519 first", 65537, {"--classical-first"}},
      {"counter crossing 32 bits", 3 * 65536, {"--counter", "00000000ffffffff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plain = pattern(c.size, 21);
    const fs::path file = independentEncrypt(plain, c.extra);
    RunResult r = decrypt(withKeys({file.string()}));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(r.out == asText(plain)) << "plaintext differs";
  }

  // Records holding a zstd stream made by libzstd's one-shot API, under the
  // zstd flag and a wholly authenticated header; an unknown flag is refused
  // even when the header authenticates.
  const Bytes sql = sqlText(400000);
  // Sized for the worst case so that one call is enough. The capacity argument is read before
  // resize trims the buffer to the length ZSTD_compress returns.
  Bytes stream(ZSTD_compressBound(sql.size()));
  stream.resize(ZSTD_compress(stream.data(), stream.size(), sql.data(), sql.size(), 3));
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--flags", "00000001"},
        std::vector<std::string>{"--flags", "00000001", "--classical-first"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    // The independent encryptor seals the zstd stream as if it were plain data; the flag in the
    // header alone tells the decryptor to decompress it.
    RunResult r = decrypt(withKeys({independentEncrypt(stream, extra).string()}));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(r.out == asText(sql)) << "decompressed plaintext differs";
  }
  RunResult r = decrypt(withKeys({independentEncrypt(stream, {"--flags", "00000003"}).string()}));
  // 3 is the known zstd bit 1 plus the unknown bit 2. The message gives the whole field and then
  // only the part that is not understood.
  expectFailure(r, "flags 0x00000003 at offset 6: unknown bits 0x00000002");
  EXPECT_EQ(r.out, "");
}

TEST_F(DecryptProgram, TheIndependentDecryptorOpensPgvaulterFiles) {
  ASSERT_NO_FATAL_FAILURE(requireNodeTools());
  struct Case {
    std::size_t size;
    bool classicalFirst;
    bool zstd;
  };
  // Both formats are tried from empty input up to several records, with the recipients in either
  // order, so neither flag is tested in only one setting.
  const Case cases[] = {{0, false, false},    {1, false, false},       {65536, false, false},
                        {65537, true, false}, {1 << 20, false, false}, {0, false, true},
                        {300000, true, true}, {3 << 20, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.classicalFirst ? " X25519 first" : "") +
                 (c.zstd ? " zstd" : ""));
    const Bytes plain = c.zstd ? sqlText(c.size) : pattern(c.size, 33);
    const fs::path file = encrypt(plain, c.classicalFirst, "backup.dump.pqenc", c.zstd);
    const fs::path out = dir_ / "plain.out";
    RunResult r = RunProgram("node", {toolsDir() / "independent_decrypt.mjs", "--pq-key",
                                      keys_->pqKey(), "--classical-key", keys_->classicalKey(),
                                      "--in", file.string(), "--out", out.string()});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(tests::ReadBytes(out) == plain) << "plaintext differs";
    // Removed so that a later run which writes nothing cannot pass on the output of an earlier
    // one.
    fs::remove(out);
  }

  // A sanity check that the reference decryptor is not lenient: a flipped
  // tag byte makes it fail.
  Bytes data = tests::ReadBytes(encrypt(pattern(100, 1)));
  // The last byte of the file is in the tag of the final record. 100 bytes fill only record 0, so
  // the final record is record 1, as the message must say.
  data.back() ^= 1;
  const fs::path bad = dir_ / "bad.pqenc";
  tests::WriteBytes(bad, data);
  RunResult r =
      RunProgram("node", {toolsDir() / "independent_decrypt.mjs", "--pq-key", keys_->pqKey(),
                          "--classical-key", keys_->classicalKey(), "--in", bad.string()});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("record 1: does not authenticate"));

  // Nor does it take a compressed file whose zstd flag was cleared.
  data = tests::ReadBytes(encrypt(sqlText(1000), false, "z.pqenc", true));
  // Offset 9 is the low byte of the big-endian flags field at 6, where the zstd bit sits. The key
  // wrap covers the flags, so clearing the bit stops the CEK from opening instead of yielding
  // compressed bytes as plaintext.
  data[9] = 0;
  tests::WriteBytes(bad, data);
  r = RunProgram("node", {toolsDir() / "independent_decrypt.mjs", "--pq-key", keys_->pqKey(),
                          "--classical-key", keys_->classicalKey(), "--in", bad.string()});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("the wrapped CEK does not open"));
}

}  // namespace
}  // namespace pgvaulter::cmd::decrypt

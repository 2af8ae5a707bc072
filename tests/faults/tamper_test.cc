// Tampered backup files against the built pgvaulter-decrypt. One good file of
// three data records (65536, 65536 and 8928 plaintext bytes) and a final
// record is altered in every kind of place a file can be damaged: each header
// field, the records' length, flag, sealed bytes and tag, cuts at and between
// record boundaries, records dropped, repeated, swapped, bytes appended, and a
// header spliced from another file. Every variant must be refused with exit
// status 1 and a message naming what failed, and no plaintext of an
// unauthenticated record may come out: standard output may hold only whole
// records that precede the first damaged byte, -o must leave no file, and
// --verify must fail too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/random/random.h"
#include "tests/support/programs.h"

namespace pgvaulter::tests::faults {
namespace {

namespace fs = std::filesystem;
namespace dcrypto = domain::crypto;
using ::testing::ContainsRegex;
using ::testing::StartsWith;
using tests::Bytes;
using tests::Describe;
using tests::RunProgram;
using tests::RunResult;
using tests::TempDir;

// Layout of the file under test, with ML-KEM-768 first and X25519 second.
constexpr std::size_t headerLen = 1231;
constexpr std::size_t chunk = 65536;
constexpr std::size_t plainLen = 2 * chunk + 8928;
constexpr std::size_t recordOverhead = 5 + 16;
constexpr std::size_t rec0 = headerLen;
constexpr std::size_t rec1 = rec0 + chunk + recordOverhead;
constexpr std::size_t rec2 = rec1 + chunk + recordOverhead;
constexpr std::size_t recFinal = rec2 + 8928 + recordOverhead;
constexpr std::size_t fileLen = recFinal + recordOverhead;
constexpr std::size_t recordStart[] = {rec0, rec1, rec2, recFinal, fileLen};

// The trailer pgvaulter-decrypt appends to standard output after a failure
// that follows delivered plaintext, so a restoring psql fails too.
constexpr std::string_view trailer =
    "\n\\.\n\\pgvaulter_decrypt_failed\nSELECT pgvaulter_decrypt_failed;\n";

Bytes pattern(std::size_t n) { return tests::Pattern(n, 0x9e3779b9u); }

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Case is one damaged file. `error` is a regular expression the message must
// contain; `authRecords` is how many leading data records are still intact
// and may therefore be delivered.
struct Case {
  std::string name;
  Bytes file;
  std::string error;
  std::size_t authRecords;
};

class TamperedBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    RunResult r = RunProgram(tests::Program("pgvaulter-keygen").string(),
                             {"--out-dir", keys_->path().string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    plain_ = new Bytes(pattern(plainLen));
    good_ = new Bytes(encrypt(*plain_));
    other_ = new Bytes(encrypt(*plain_));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete plain_;
    delete good_;
    delete other_;
  }

  static Bytes encrypt(const Bytes& plain, bool zstd = false) {
    auto km = adapters::crypto::keymanager::NewKeyManager(nullptr);
    auto pq = km->LoadPub((keys_->path() / "mlkem768.pub.pem").string(), dcrypto::SchemeMLKEM768);
    auto classical =
        km->LoadPub((keys_->path() / "x25519.pub.pem").string(), dcrypto::SchemeX25519);
    EXPECT_TRUE(pq && classical);
    if (!pq || !classical) return {};
    dcrypto::RegistryPtr registry = adapters::crypto::NewStandardRegistry();
    adapters::crypto::composite::EncryptOptions opts;
    opts.zstd = zstd;
    auto enc = adapters::crypto::composite::NewEncryptor(registry, opts);
    lib::io::BytesReader in(plain);
    lib::io::BytesWriter out;
    lib::errors::Error err = enc->Encrypt(in, {*pq, *classical}, out, lib::random::Secure());
    EXPECT_FALSE(err) << err.Message();
    return out.Data();
  }

  RunResult decrypt(std::vector<std::string> rest) {
    std::vector<std::string> args = {"--pq-key", (keys_->path() / "mlkem768.key.pem").string(),
                                     "--classical-key",
                                     (keys_->path() / "x25519.key.pem").string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return RunProgram(tests::Program("pgvaulter-decrypt").string(), args);
  }

  // expectRefused runs the three modes on one damaged file.
  void expectRefused(const Case& c) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / "tampered.pqenc";
    tests::WriteBytes(file, c.file);
    auto refusal = [&](const RunResult& r) {
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_THAT(r.err, StartsWith("pgvaulter-decrypt: "));
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
      EXPECT_THAT(r.err, ContainsRegex(c.error));
    };

    // Standard output: a prefix of the plaintext made of whole intact
    // records, then the trailer when anything was delivered at all.
    RunResult r = decrypt({file.string()});
    refusal(r);
    std::string body = r.out;
    const bool trailed = body.size() >= trailer.size() && body.ends_with(trailer);
    if (trailed) body.resize(body.size() - trailer.size());
    const std::size_t allowed = std::min(c.authRecords * chunk, plainLen);
    EXPECT_LE(body.size(), allowed) << "plaintext beyond the intact records reached stdout";
    EXPECT_TRUE(body.size() % chunk == 0 || body.size() == plainLen)
        << "stdout ends inside a record: " << body.size() << " bytes";
    const std::string plainText(plain_->begin(), plain_->end());
    EXPECT_TRUE(plainText.compare(0, body.size(), body) == 0)
        << "stdout is not a prefix of the plaintext";
    EXPECT_EQ(trailed, !body.empty()) << "trailer must follow delivered plaintext, and only then";

    const fs::path out = dir_.path() / "restored.sql";
    r = decrypt({"-o", out.string(), file.string()});
    refusal(r);
    EXPECT_FALSE(fs::exists(out)) << "-o left " << out;
    EXPECT_EQ(tests::Entries(dir_.path()), std::vector<std::string>{"tampered.pqenc"})
        << "a temporary output file was left behind";

    r = decrypt({"--verify", file.string()});
    refusal(r);
    EXPECT_EQ(r.out, "");
  }

  static TempDir* keys_;
  static Bytes* plain_;
  static Bytes* good_;
  static Bytes* other_;  // same plaintext and keys, fresh CEK and nonces
  TempDir dir_;
};

TempDir* TamperedBackup::keys_ = nullptr;
Bytes* TamperedBackup::plain_ = nullptr;
Bytes* TamperedBackup::good_ = nullptr;
Bytes* TamperedBackup::other_ = nullptr;

// Without this, every refusal below could come from a broken file or key.
TEST_F(TamperedBackup, UntouchedFileDecrypts) {
  ASSERT_EQ(good_->size(), fileLen);
  const fs::path file = dir_.path() / "good.pqenc";
  tests::WriteBytes(file, *good_);
  RunResult r = decrypt({file.string()});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(r.out == std::string(plain_->begin(), plain_->end()));
}

TEST_F(TamperedBackup, FlippedBitsAnywhereAreRefused) {
  // A field of the file: where it starts, how long it is, the message a
  // damaged byte in it must give, and how many records before it stay intact.
  struct Field {
    std::string name;
    std::size_t offset, length;
    std::string error;
    std::size_t authRecords;
    std::size_t stride = 1;  // test every stride-th byte, and always the last
  };
  const std::string wrappedCek = "wrapped CEK at offset 1171 does not open";
  std::vector<Field> fields = {
      {"magic", 0, 4, "malformed header: bad magic at offset 0", 0},
      {"version", 4, 2, "malformed header: version [0-9]+ at offset 4", 0},
      {"flags, unknown bits", 6, 3, "malformed header: flags 0x[0-9a-f]+ at offset 6: unknown bits",
       0},
      // Bit 0 (zstd) is known; set on a file written without it, the CEK
      // wrap's additional data no longer matches.
      {"flags, last byte", 9, 1, wrappedCek, 0},
      {"recipient count", 10, 1, "malformed header: recipient count [0-9]+ at offset 10", 0},
      {"PQ scheme ID", 11, 2, "recipient 0.*scheme 0x[0-9a-f]{4}", 0},
      {"PQ key ID", 13, 8, "wrong key: recipient 0 \\(scheme 0x0006", 0},
      {"PQ ciphertext length", 21, 4, "ciphertext length [0-9]+ at offset 21", 0},
      {"PQ ciphertext", 25, 1088, wrappedCek, 0, 61},
      {"classical scheme ID", 1113, 2, "recipient 1.*scheme 0x[0-9a-f]{4}", 0},
      {"classical key ID", 1115, 8, "wrong key: recipient 1 \\(scheme 0x0007", 0},
      {"classical ciphertext length", 1123, 4, "ciphertext length [0-9]+ at offset 1123", 0},
      {"classical ciphertext", 1127, 32, wrappedCek, 0},
      {"wrap nonce", 1159, 12, wrappedCek, 0},
      {"wrapped CEK", 1171, 48, wrappedCek, 0},
      {"first payload nonce", 1219, 12, "authentication failed: record 0 at offset 1231", 0},
  };
  const std::size_t sealedLen[] = {chunk + 16, chunk + 16, 8928 + 16, 16};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string rec = "record " + std::to_string(i);
    const std::string at = rec + " at offset " + std::to_string(recordStart[i]);
    // A changed length makes the record malformed, cuts the file short, or
    // moves its end so its tag fails; whichever it is, the record is named.
    fields.push_back({rec + " length", recordStart[i], 4, at, i});
    fields.push_back({rec + " flag", recordStart[i] + 4, 1, "malformed record: " + at, i});
    if (sealedLen[i] > 16) {
      fields.push_back({rec + " ciphertext", recordStart[i] + 5, sealedLen[i] - 16,
                        "authentication failed: " + at, i, 4099});
    }
    fields.push_back({rec + " tag", recordStart[i] + 5 + sealedLen[i] - 16, 16,
                      "authentication failed: " + at, i, 5});
  }

  for (const Field& f : fields) {
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < f.length; p += f.stride) positions.push_back(p);
    if (positions.back() != f.length - 1) positions.push_back(f.length - 1);
    for (std::size_t p : positions) {
      // The low bit everywhere; the high bit too in length fields, where it
      // makes the length absurd rather than off by one.
      std::vector<std::uint8_t> masks = {0x01};
      if (f.name.ends_with("length") && p == 0) masks.push_back(0x80);
      for (std::uint8_t mask : masks) {
        Bytes b = *good_;
        b[f.offset + p] ^= mask;
        expectRefused({f.name + " byte " + std::to_string(p) + " ^ " + std::to_string(mask),
                       std::move(b), f.error, f.authRecords});
      }
    }
  }
}

// A compressed file authenticates its whole header: every field refuses a
// flipped bit, the flags included, whichever way the zstd bit turns.
TEST_F(TamperedBackup, CompressedFileHeaderFieldsAreRefused) {
  std::string sql;
  for (int i = 0; sql.size() < 3 * chunk; ++i) {
    sql += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ", 'row " +
           std::to_string(i) + "');\n";
  }
  const Bytes compressed = encrypt(Bytes(sql.begin(), sql.end()), true);
  ASSERT_EQ(compressed[9], 0x01);
  {
    const fs::path file = dir_.path() / "good.pqenc";
    tests::WriteBytes(file, compressed);
    RunResult r = decrypt({file.string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(r.out == sql);
    fs::remove(file);
  }
  const std::string wrappedCek = "wrapped CEK at offset 1171 does not open";
  struct Field {
    std::string name;
    std::size_t offset, length;
    std::string error;
    std::size_t stride = 1;
  };
  const std::vector<Field> fields = {
      {"magic", 0, 4, "bad magic at offset 0"},
      {"version", 4, 2, "version [0-9]+ at offset 4"},
      {"flags, unknown bits", 6, 3, "flags 0x[0-9a-f]+ at offset 6: unknown bits"},
      {"flags, zstd bit cleared", 9, 1, wrappedCek},
      {"recipient count", 10, 1, "recipient count [0-9]+ at offset 10"},
      {"PQ scheme ID", 11, 2, "recipient 0.*scheme 0x[0-9a-f]{4}"},
      {"PQ key ID", 13, 8, "wrong key: recipient 0 \\(scheme 0x0006"},
      {"PQ ciphertext length", 21, 4, "ciphertext length [0-9]+ at offset 21"},
      {"PQ ciphertext", 25, 1088, wrappedCek, 97},
      {"classical scheme ID", 1113, 2, "recipient 1.*scheme 0x[0-9a-f]{4}"},
      {"classical key ID", 1115, 8, "wrong key: recipient 1 \\(scheme 0x0007"},
      {"classical ciphertext length", 1123, 4, "ciphertext length [0-9]+ at offset 1123"},
      {"classical ciphertext", 1127, 32, wrappedCek, 3},
      {"wrap nonce", 1159, 12, wrappedCek},
      {"wrapped CEK", 1171, 48, wrappedCek, 5},
      {"first payload nonce", 1219, 12, "authentication failed: record 0 at offset 1231"},
  };
  for (const Field& f : fields) {
    for (std::size_t p = 0; p < f.length; p += f.stride) {
      Bytes b = compressed;
      b[f.offset + p] ^= 0x01;
      expectRefused({f.name + " byte " + std::to_string(p), std::move(b), f.error, 0});
    }
  }
}

TEST_F(TamperedBackup, CutFilesAreRefused) {
  struct Cut {
    std::size_t at;
    std::string error;
  };
  const std::vector<Cut> cuts = {
      {0, "truncated file: header ends at offset 0"},
      {10, "truncated file: header ends"},
      {24, "truncated file: header ends"},
      {600, "truncated file: header ends"},
      {1230, "truncated file: header ends"},
      // At each record boundary.
      {rec0, "truncated file: record 0 at offset 1231: final record missing"},
      {rec1,
       "truncated file: record 1 at offset " + std::to_string(rec1) + ": final record missing"},
      {rec2,
       "truncated file: record 2 at offset " + std::to_string(rec2) + ": final record missing"},
      {recFinal,
       "truncated file: record 3 at offset " + std::to_string(recFinal) + ": final record missing"},
      // Inside records: in the length field, after the flag, in the sealed
      // bytes, one byte short of the end.
      {rec0 + 2, "truncated file: record 0 at offset 1231"},
      {rec0 + 5, "truncated file: record 0 at offset 1231"},
      {rec0 + 30000, "truncated file: record 0 at offset 1231"},
      {rec1 - 1, "truncated file: record 0 at offset 1231"},
      {rec2 + 4, "truncated file: record 2 at offset " + std::to_string(rec2)},
      {recFinal - 1, "truncated file: record 2 at offset " + std::to_string(rec2)},
      {recFinal + 3, "truncated file: record 3 at offset " + std::to_string(recFinal)},
      {fileLen - 1, "truncated file: record 3 at offset " + std::to_string(recFinal)},
  };
  for (const Cut& c : cuts) {
    std::size_t whole = 0;  // data records wholly before the cut
    while (whole < 3 && recordStart[whole + 1] <= c.at) ++whole;
    expectRefused({"cut at " + std::to_string(c.at), slice(*good_, 0, c.at), c.error, whole});
  }
}

TEST_F(TamperedBackup, ReorderedRecordsAndExtraBytesAreRefused) {
  const Bytes& g = *good_;
  const Bytes header = slice(g, 0, rec0);
  const Bytes r0 = slice(g, rec0, rec1), r1 = slice(g, rec1, rec2), r2 = slice(g, rec2, recFinal);
  const Bytes fin = slice(g, recFinal, fileLen);
  auto auth1 = "authentication failed: record 1 at offset " + std::to_string(rec1);
  auto auth0 = std::string("authentication failed: record 0 at offset 1231");
  const std::vector<Case> cases = {
      {"drop record 0", concat({header, r1, r2, fin}), auth0, 0},
      {"drop record 1", concat({header, r0, r2, fin}), auth1, 1},
      // The final record now sits where record 2 was: the final record's
      // nonce is the wrong one.
      {"drop record 2", concat({header, r0, r1, fin}),
       "authentication failed: record 2 at offset " + std::to_string(rec2), 2},
      {"drop the final record", concat({header, r0, r1, r2}), "final record missing", 3},
      {"repeat record 0", concat({header, r0, r0, r1, r2, fin}), auth1, 1},
      // The first copy of record 2 is genuine where it stands and may be
      // delivered; the second copy shows it was not the last data record.
      {"repeat record 2", concat({header, r0, r1, r2, r2, fin}),
       "record 2 at offset " + std::to_string(rec2) + ": data record of 8928 bytes is not the last",
       3},
      {"repeat the final record", concat({header, r0, r1, r2, fin, fin}),
       "data after the final record", 3},
      {"swap records 0 and 1", concat({header, r1, r0, r2, fin}), auth0, 0},
      {"swap records 1 and 2", concat({header, r0, r2, r1, fin}),
       "record 1 at offset " + std::to_string(rec1), 1},
      {"final record first", concat({header, fin, r0, r1, r2}), auth0, 0},
      {"one byte appended", concat({g, Bytes{0x00}}), "data after the final record", 3},
      {"a record header appended", concat({g, slice(fin, 0, 5)}), "data after the final record", 3},
      {"another file's final record appended", concat({g, slice(*other_, recFinal, fileLen)}),
       "data after the final record", 3},
      // Same keys, same plaintext, but the header of another backup: its CEK
      // does not open these records.
      {"header of another backup", concat({slice(*other_, 0, rec0), r0, r1, r2, fin}), auth0, 0},
      {"record 1 of another backup", concat({header, r0, slice(*other_, rec1, rec2), r2, fin}),
       auth1, 1},
  };
  for (const Case& c : cases) expectRefused(c);
}

}  // namespace
}  // namespace pgvaulter::tests::faults

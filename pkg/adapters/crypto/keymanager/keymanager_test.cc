/*
 * Exercises the key manager on real files in a temporary directory, with a registry holding the
 * ML-KEM-768 and X25519 adapters. Expected values come from a published X25519 key pair, from
 * precomputed key IDs and from byte patterns that are easy to recompute. The failure tests are
 * tables that compare the full error text, so a change of wording or of the order of checks shows
 * up there. Generated pairs are written to disk, loaded again and used for an encapsulation round
 * trip, which ties the files to working keys.
 */
#include "pkg/adapters/crypto/keymanager/keymanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
#include "pkg/domain/crypto/keys.h"
#include "pkg/lib/mlkem/mlkem.h"
#include "pkg/lib/pem/pem.h"
#include "pkg/lib/random/random.h"

namespace pgvaulter::adapters::crypto::keymanager {
namespace {

namespace dcrypto = domain::crypto;
namespace fs = std::filesystem;
using lib::errors::Is;

// Reads two digits per byte; an odd last digit is dropped, so "1f8" gives the single byte 1f.
Bytes fromHex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Counts up from start and wraps at 256: pattern(1184) holds 0 to 255 again and again, and
// pattern(64, 100) holds 100 to 163. Different start values give bodies that can be told apart.
Bytes pattern(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 7748, section 6.1 (Bob's key pair).
const Bytes bobPriv = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
// The public half that must come out of bobPriv, which makes it an independent check on the
// derivation.
const Bytes bobPub = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// First 8 bytes of SHA-256(bobPub) and of SHA-256(00 01 .. 07).
const Bytes bobKeyID = fromHex("f35e5616160a30bf");
// The ID of any ML-KEM key that begins with 00 to 07, as the bodies made by pattern with start 0
// do.
const Bytes first8KeyID = fromHex("8a851ff82ee7048a");

// Gives each test its own directory, registry and manager, so files and registrations do not carry
// over from one test to the next.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keymanager-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so tmpl has to be writable and dir_
    // can be set only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    registry_ = dcrypto::NewRegistry();
    // Register returns an Error, which converts to false on success.
    ASSERT_FALSE(registry_->Register(dcrypto::SchemeMLKEM768, mlkem768::NewKEM));
    ASSERT_FALSE(registry_->Register(dcrypto::SchemeX25519, x25519::NewKEM));
    km_ = NewKeyManager(registry_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that ends with its statement, so the content is flushed and closed
  // before the path is returned. Writing to an existing name replaces the old content.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // writeMode is write with the file's permission bits set to mode.
  std::string writeMode(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = write(name, content);
    // Set with chmod after creation because the umask would strip write bits from a mode given at
    // creation, and the cases that need a loose mode would then not test it.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  fs::path dir_;
  dcrypto::RegistryPtr registry_;
  std::unique_ptr<dcrypto::KeyManager> km_;
};

// The three getters show that the body arrives unchanged and that the ID is derived from it,
// compared with a precomputed hash.
TEST_F(KeyFiles, LoadsX25519PublicKey) {
  std::string path = write("x.pem", lib::pem::Encode("X25519 PUBLIC KEY", bobPub));
  auto pub = km_->LoadPub(path, 0x0007);
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  EXPECT_EQ((*pub)->SchemeID(), 0x0007);
  EXPECT_EQ((*pub)->Raw(), bobPub);
  EXPECT_EQ((*pub)->KeyID(), bobKeyID);
}

TEST_F(KeyFiles, MLKEMKeyIDHashesOnlyTheFirstEightBytes) {
  Bytes a = pattern(1184);
  Bytes b = pattern(1184);
  // Index 8 is the first byte after the hashed prefix and 1183 is the last byte of the key. The
  // two bodies differ, yet their IDs must be equal.
  b[8] ^= 0xff;
  b[1183] ^= 0xff;
  auto pa = km_->LoadPub(write("a.pem", lib::pem::Encode("ML-KEM-768 PUBLIC KEY", a)), 0x0006);
  auto pb = km_->LoadPub(write("b.pem", lib::pem::Encode("ML-KEM-768 PUBLIC KEY", b)), 0x0006);
  ASSERT_TRUE(pa.has_value()) << pa.error().Message();
  ASSERT_TRUE(pb.has_value());
  EXPECT_EQ((*pa)->SchemeID(), 0x0006);
  EXPECT_EQ((*pa)->Raw(), a);
  EXPECT_EQ((*pa)->KeyID(), first8KeyID);
  EXPECT_EQ((*pb)->KeyID(), first8KeyID);

  // Eight bytes is enough for a key ID (and fails later, in the adapter).
  auto eight =
      km_->LoadPub(write("c.pem", lib::pem::Encode("ML-KEM-768 PUBLIC KEY", pattern(8))), 0x0006);
  // This is the smallest body LoadPub takes for ML-KEM; the 7-byte case in LoadPubFailures is the
  // other side of the limit.
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ((*eight)->KeyID(), first8KeyID);
}

TEST_F(KeyFiles, UsesFirstBlockAndIgnoresSurroundingText) {
  // The second block is valid too but has another body, so picking the wrong one would show up in
  // Raw.
  std::string content = "# classical recipient\nissued: today\n\n" +
                        lib::pem::Encode("X25519 PUBLIC KEY", bobPub) + "trailing words\n" +
                        lib::pem::Encode("X25519 PUBLIC KEY", pattern(32));
  auto pub = km_->LoadPub(write("x.pem", content), 0x0007);
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  EXPECT_EQ((*pub)->Raw(), bobPub);
}

TEST_F(KeyFiles, BodyIsNotValidatedAtLoad) {
  // One byte short of an X25519 key. The load must succeed and the error must come from
  // Encapsulate, which pins down where the length is checked.
  auto pub =
      km_->LoadPub(write("x.pem", lib::pem::Encode("X25519 PUBLIC KEY", pattern(31))), 0x0007);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ((*pub)->Raw().size(), 31u);
  lib::io::BytesReader rand(pattern(32));
  auto enc = x25519::NewKEM()->Encapsulate(**pub, rand);
  EXPECT_FALSE(enc.has_value());
}

// Each case gives the exact message and, where there is one, the sentinel error the result must
// match.
TEST_F(KeyFiles, LoadPubFailures) {
  std::string mlkemFile = write("m.pem", lib::pem::Encode("ML-KEM-768 PUBLIC KEY", pattern(1184)));
  std::string x25519File = write("x.pem", lib::pem::Encode("X25519 PUBLIC KEY", bobPub));
  std::string missing = (dir_ / "missing.pem").string();
  std::string fifo = (dir_ / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did so
  // would hang this test. Mode 0600 keeps the writable-by-others check from being the reason for
  // the refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The file begins with a valid block and exceeds the limit by that block's length, so size alone
  // can be the reason to refuse it.
  std::string big = write(
      "big.pem", lib::pem::Encode("X25519 PUBLIC KEY", bobPub) + std::string(MaxKeyFileSize, '#'));
  // An empty Error tests as false; the loop takes it to mean that no sentinel is expected.
  const lib::errors::Error none;
  struct Case {
    const char* name;
    std::string path;
    dcrypto::SchemeID id;
    std::string message;
    lib::errors::Error is;
  };
  // Cases with two faults fix the order of the checks. A missing file with scheme 0x0009 reports
  // the read error, and a file without PEM under 0x0009 reports the PEM error. The malformed first
  // block is followed by a good one, which must not be used in its place.
  const Case cases[] = {
      {"missing file", missing, 0x0007,
       "read public key file: open " + missing + ": No such file or directory", none},
      {"missing file, unsupported scheme", missing, 0x0009,
       "read public key file: open " + missing + ": No such file or directory", none},
      {"directory", dir_.string(), 0x0007,
       "read public key file: read " + dir_.string() + ": is a directory", none},
      {"fifo", fifo, 0x0007, "read public key file: read " + fifo + ": not a regular file", none},
      {"device", "/dev/zero", 0x0007, "read public key file: read /dev/zero: not a regular file",
       none},
      {"too large", big, 0x0007,
       "read public key file: read " + big + ": file is larger than 1048576 bytes", none},
      {"writable by others",
       writeMode("loose.pem", lib::pem::Encode("X25519 PUBLIC KEY", bobPub), 0666), 0x0007,
       "read public key file: refusing " + (dir_ / "loose.pem").string() +
           ": writable by others (mode 0666)",
       none},
      {"writable by group",
       writeMode("group.pem", lib::pem::Encode("X25519 PUBLIC KEY", bobPub), 0664), 0x0007,
       "read public key file: refusing " + (dir_ / "group.pem").string() +
           ": writable by group (mode 0664)",
       none},
      {"empty file", write("empty.pem", ""), 0x0007, "invalid PEM data: no valid PEM block found",
       ErrInvalidPEM},
      {"no BEGIN line", write("nobegin.pem", "just text\n"), 0x0007,
       "invalid PEM data: no valid PEM block found", ErrInvalidPEM},
      {"no PEM, unsupported scheme", write("nobegin2.pem", "x"), 0x0009,
       "invalid PEM data: no valid PEM block found", ErrInvalidPEM},
      {"malformed first block",
       write("bad.pem",
             "-----BEGIN X25519 PUBLIC KEY-----\n!!!!\n-----END X25519 PUBLIC KEY-----\n" +
                 lib::pem::Encode("X25519 PUBLIC KEY", bobPub)),
       0x0007, "invalid PEM data: no valid PEM block found", ErrInvalidPEM},
      {"unsupported scheme", x25519File, 0x0009, "unsupported scheme 0x0009 for public key PEM",
       none},
      {"ML-KEM file for X25519", mlkemFile, 0x0007,
       "expected PEM type \"X25519 PUBLIC KEY\", got \"ML-KEM-768 PUBLIC KEY\": "
       "PEM type does not match scheme",
       ErrPEMTypeMismatch},
      {"X25519 file for ML-KEM", x25519File, 0x0006,
       "expected PEM type \"ML-KEM-768 PUBLIC KEY\", got \"X25519 PUBLIC KEY\": "
       "PEM type does not match scheme",
       ErrPEMTypeMismatch},
      {"lower-case label", write("lc.pem", lib::pem::Encode("x25519 public key", bobPub)), 0x0007,
       "expected PEM type \"X25519 PUBLIC KEY\", got \"x25519 public key\": "
       "PEM type does not match scheme",
       ErrPEMTypeMismatch},
      {"private key file", write("priv.pem", lib::pem::Encode("X25519 PRIVATE KEY", bobPriv)),
       0x0007,
       "expected PEM type \"X25519 PUBLIC KEY\", got \"X25519 PRIVATE KEY\": "
       "PEM type does not match scheme",
       ErrPEMTypeMismatch},
      {"short ML-KEM body",
       write("short.pem", lib::pem::Encode("ML-KEM-768 PUBLIC KEY", pattern(7))), 0x0006,
       "ML-KEM-768 public key too short: 7 bytes", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = km_->LoadPub(c.path, c.id);
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(pub.error().Message(), c.message);
    // A case without a sentinel must also not match either of the two, so that callers can tell a
    // read or scheme error from a bad file.
    if (c.is) {
      EXPECT_TRUE(Is(pub.error(), c.is));
    } else {
      EXPECT_FALSE(Is(pub.error(), ErrInvalidPEM));
      EXPECT_FALSE(Is(pub.error(), ErrPEMTypeMismatch));
    }
  }
}

TEST_F(KeyFiles, FileOfExactlyTheLimitLoads) {
  std::string pem = lib::pem::Encode("X25519 PUBLIC KEY", bobPub);
  // Newlines after the block fill the file up to exactly 1048576 bytes, which shows that the limit
  // itself is still allowed.
  std::string path = write("limit.pem", pem + std::string(MaxKeyFileSize - pem.size(), '\n'));
  ASSERT_EQ(fs::file_size(path), MaxKeyFileSize);
  auto pub = km_->LoadPub(path, 0x0007);
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  EXPECT_EQ((*pub)->Raw(), bobPub);
}

TEST_F(KeyFiles, GenerateWritesLoadableFilesForBothSchemes) {
  struct Case {
    dcrypto::SchemeID id;
    Bytes random;
    const char* pubLabel;
    const char* privLabel;
  };
  // The random bytes are fixed so that the private key is known beforehand. ML-KEM reads a 64-byte
  // seed, here 100 to 163, and X25519 reads a 32-byte scalar, here bobPriv, whose public key is
  // known.
  const Case cases[] = {
      {0x0006, pattern(64, 100), "ML-KEM-768 PUBLIC KEY", "ML-KEM-768 PRIVATE KEY"},
      {0x0007, bobPriv, "X25519 PUBLIC KEY", "X25519 PRIVATE KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pubLabel);
    lib::io::BytesWriter pubOut, privOut;
    lib::io::BytesReader rand(c.random);
    ASSERT_FALSE(km_->Generate(c.id, pubOut, privOut, rand));

    std::optional<lib::pem::Block> pubBlock = lib::pem::Decode(text(pubOut.Data()));
    std::optional<lib::pem::Block> privBlock = lib::pem::Decode(text(privOut.Data()));
    ASSERT_TRUE(pubBlock && privBlock);
    EXPECT_EQ(pubBlock->label, c.pubLabel);
    EXPECT_EQ(privBlock->label, c.privLabel);
    // The private file must hold the random bytes exactly as they were read: the seed for ML-KEM,
    // not its expanded form, and the unaltered scalar for X25519.
    EXPECT_EQ(text(privOut.Data()), lib::pem::Encode(c.privLabel, c.random));
    if (c.id == 0x0007) {
      EXPECT_EQ(pubBlock->body, bobPub);
    }

    // The names are reused in the second round, where the new content replaces the old.
    auto pub = km_->LoadPub(write("pub.pem", text(pubOut.Data())), c.id);
    auto priv = km_->LoadPriv(write("priv.pem", text(privOut.Data())), c.id);
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    ASSERT_TRUE(priv.has_value()) << priv.error().Message();
    EXPECT_EQ((*priv)->SchemeID(), c.id);
    EXPECT_EQ((*priv)->Raw(), c.random);
    // The two IDs are reached by different routes: one from the public file's body, the other by
    // deriving the public key from the private body.
    EXPECT_EQ((*priv)->KeyID(), (*pub)->KeyID());
    EXPECT_EQ((*pub)->KeyID(), dcrypto::KeyIDFor(c.id, pubBlock->body));

    // Lookup gives a Result holding a factory, hence the dereference and then the call.
    auto kem = (*registry_->Lookup(c.id))();
    auto enc = kem->Encapsulate(**pub, lib::random::Secure());
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    auto ss = kem->Decapsulate(**priv, enc->ciphertext);
    ASSERT_TRUE(ss.has_value()) << ss.error().Message();
    // Equal secrets show that the two loaded files belong together, which equal key IDs alone
    // would not prove.
    EXPECT_EQ(*ss, enc->sharedSecret);
  }
}

TEST_F(KeyFiles, LoadsExpandedMLKEMDecapsulationKey) {
  // The seed serves only to make a consistent ek and dk; the file below holds the 2400-byte dk and
  // not the seed.
  Bytes seed = pattern(64, 7);
  Bytes ek(lib::mlkem::EncapsulationKeySize), dk(lib::mlkem::DecapsulationKeySize);
  lib::mlkem::KeyGenFromSeed(std::span<const std::uint8_t, 64>(seed),
                             std::span<std::uint8_t, lib::mlkem::EncapsulationKeySize>(ek),
                             std::span<std::uint8_t, lib::mlkem::DecapsulationKeySize>(dk));
  auto priv =
      km_->LoadPriv(write("dk.pem", lib::pem::Encode("ML-KEM-768 PRIVATE KEY", dk)), 0x0006);
  ASSERT_TRUE(priv.has_value()) << priv.error().Message();
  EXPECT_EQ((*priv)->Raw(), dk);
  // The ID must equal the one computed from ek directly, which shows that ek was cut out of dk at
  // the right offset.
  EXPECT_EQ((*priv)->KeyID(), dcrypto::KeyIDFor(0x0006, ek));

  Bytes corrupt = dk;
  // ek ends at 1152 + 1184 = 2336, so index 2340 is the fifth byte of the 32-byte hash. Length,
  // label and ek stay valid, leaving the hash comparison as the check that must fail.
  corrupt[2340] ^= 1;  // inside the stored hash of ek
  auto bad =
      km_->LoadPriv(write("bad.pem", lib::pem::Encode("ML-KEM-768 PRIVATE KEY", corrupt)), 0x0006);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), lib::mlkem::ErrInvalidDecapsulationKey)) << bad.error().Message();
}

// Covers the steps LoadPriv shares with LoadPub, seen through its own messages, and the length
// checks that only private keys get at load time.
TEST_F(KeyFiles, LoadPrivFailures) {
  std::string missing = (dir_ / "missing.pem").string();
  const lib::errors::Error none;
  struct Case {
    const char* name;
    std::string path;
    dcrypto::SchemeID id;
    std::string message;
    lib::errors::Error is;
  };
  // Mode 0606 leaves the group without write access, so the message must name others. The last two
  // cases have a correct label and a wrong length, so they get past the decoding and fail in
  // NewRecipientPriv.
  const Case cases[] = {
      {"missing file", missing, 0x0007,
       "read private key file: open " + missing + ": No such file or directory", none},
      {"directory", dir_.string(), 0x0006,
       "read private key file: read " + dir_.string() + ": is a directory", none},
      {"writable by others",
       writeMode("loose.pem", lib::pem::Encode("X25519 PRIVATE KEY", bobPriv), 0606), 0x0007,
       "read private key file: refusing " + (dir_ / "loose.pem").string() +
           ": writable by others (mode 0606)",
       none},
      {"no PEM block", write("e.pem", ""), 0x0007, "invalid PEM data: no valid PEM block found",
       ErrInvalidPEM},
      {"unsupported scheme", write("u.pem", lib::pem::Encode("X25519 PRIVATE KEY", bobPriv)),
       0x0009, "unsupported scheme 0x0009 for private key PEM", none},
      {"public key file", write("p.pem", lib::pem::Encode("X25519 PUBLIC KEY", bobPub)), 0x0007,
       "expected PEM type \"X25519 PRIVATE KEY\", got \"X25519 PUBLIC KEY\": "
       "PEM type does not match scheme",
       ErrPEMTypeMismatch},
      {"short X25519 key", write("s.pem", lib::pem::Encode("X25519 PRIVATE KEY", pattern(31))),
       0x0007, "X25519 private key must be 32 bytes, got 31", none},
      {"odd ML-KEM key", write("o.pem", lib::pem::Encode("ML-KEM-768 PRIVATE KEY", pattern(100))),
       0x0006, "ML-KEM-768 private key must be 64 or 2400 bytes, got 100", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto priv = km_->LoadPriv(c.path, c.id);
    ASSERT_FALSE(priv.has_value());
    EXPECT_EQ(priv.error().Message(), c.message);
    if (c.is) {
      EXPECT_TRUE(Is(priv.error(), c.is));
    }
  }
}

// failingWriter refuses every write with its own error.
inline const lib::errors::Error ErrDiskFull = lib::errors::New("disk full");
// Reports zero bytes written along with the error, so a caller cannot take the write for a partial
// success.
class failingWriter final : public lib::io::Writer {
 public:
  lib::io::IoResult Write(lib::io::ConstByteSpan) override { return {0, ErrDiskFull}; }
};

// The steps share privOut, and all but the last share pubOut, so the emptiness checks at the end
// cover the earlier failures as well.
TEST_F(KeyFiles, GenerateFailures) {
  lib::io::BytesWriter pubOut, privOut;
  lib::io::BytesReader rand(pattern(64));
  lib::errors::Error err = km_->Generate(0x0009, pubOut, privOut, rand);
  EXPECT_EQ(err.Message(), "unsupported scheme 0x0009 for key generation");

  // ML-KEM has PEM labels but is absent from this registry, so the call passes the label check and
  // fails in Lookup. Scheme 0x0009 above fails at the labels.
  dcrypto::RegistryPtr x25519Only = dcrypto::NewRegistry();
  ASSERT_FALSE(x25519Only->Register(dcrypto::SchemeX25519, x25519::NewKEM));
  auto onlyX25519 = NewKeyManager(x25519Only);
  err = onlyX25519->Generate(0x0006, pubOut, privOut, rand);
  EXPECT_TRUE(Is(err, dcrypto::ErrUnknownScheme)) << err.Message();
  EXPECT_EQ(err.Message(), "scheme 0x0006: unknown KEM scheme");

  // Ten bytes cannot fill a 32-byte scalar. SameAs asks for the reader's error itself, so Generate
  // must hand it on without wrapping it.
  lib::io::BytesReader shortRand(pattern(10));
  err = km_->Generate(0x0007, pubOut, privOut, shortRand);
  EXPECT_TRUE(err.SameAs(lib::io::ErrUnexpectedEOF)) << err.Message();

  failingWriter broken;
  lib::io::BytesReader rand2(pattern(64));
  // Key generation succeeds here with 64 bytes of input, so the first thing to fail is the write
  // of the public key.
  err = km_->Generate(0x0006, broken, privOut, rand2);
  EXPECT_TRUE(err.SameAs(ErrDiskFull));
  EXPECT_TRUE(privOut.Data().empty());  // no private key without its public half
  EXPECT_TRUE(pubOut.Data().empty());
}

// Calls the function directly with a raw body, without a file or a PEM label in between.
TEST(NewRecipientPriv, DerivesTheKeyIDOfThePublicHalf) {
  auto priv = NewRecipientPriv(0x0007, lib::secret::Bytes(bobPriv));
  ASSERT_TRUE(priv.has_value());
  EXPECT_EQ((*priv)->KeyID(), bobKeyID);
  // 32 bytes would be a valid length for X25519, so the refusal can come only from the scheme.
  auto unknown = NewRecipientPriv(0x0009, lib::secret::Bytes(32));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unsupported scheme 0x0009 for private key");
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto::keymanager

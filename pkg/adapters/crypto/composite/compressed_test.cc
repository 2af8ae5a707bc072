// Files whose records carry a zstd stream (flagZstd): layout, the whole-header
// authentication of the CEK wrap, and decoding faults inside authenticated
// records.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/test_fakes.h"
#include "pkg/lib/zstd/zstd.h"

namespace pgvaulter::adapters::crypto::composite {
namespace {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using lib::errors::Is;

constexpr std::size_t kWrapNonceEnd = 1171;  // the authenticated header prefix

EncryptOptions zstdOptions(int level = 3, int workers = 2) {
  EncryptOptions o;
  o.zstd = true;
  o.zstdOptions = {level, workers};
  return o;
}

// dumpLike is text that compresses about the way a dump does.
Bytes dumpLike(std::size_t n) {
  std::mt19937 rng(42);
  Bytes out;
  while (out.size() < n) {
    std::string line = std::to_string(rng() % 1000000) + "\tuser" + std::to_string(rng() % 5000) +
                       "@example.org\t{\"k\": " + std::to_string(rng() % 97) + "}\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

Bytes encryptWith(const World& w, const Bytes& plaintext, EncryptOptions opts) {
  lib::io::BytesReader in(plaintext);
  lib::io::BytesWriter out;
  ScriptedRandom rand;
  Error err = NewEncryptor(w.registry, opts)->Encrypt(in, w.recipients(), out, rand);
  EXPECT_FALSE(err) << err.Message();
  return out.Data();
}

// openRecords opens every data record with the reference cipher and returns
// their concatenated plaintext (the zstd stream of a compressed file).
Bytes openRecords(const ParsedFile& f, const Bytes& cek) {
  Bytes stream;
  for (std::size_t i = 0; i + 1 < f.records.size(); ++i) {
    auto plain = RefGcm(false, cek, NonceAt(f.firstPayloadNonce, i), {}, f.records[i].sealed);
    EXPECT_TRUE(plain.has_value()) << "record " << i;
    if (plain) stream.insert(stream.end(), plain->begin(), plain->end());
  }
  return stream;
}

TEST(CompositeCompressedTest, RecordsCarryAZstdStreamUnderAnAuthenticatedHeader) {
  struct Case {
    const char* name;
    Bytes plaintext;
    EncryptOptions opts;
  };
  const Case cases[] = {
      {"empty", {}, zstdOptions()},
      {"small", dumpLike(1000), zstdOptions(1, 1)},
      {"several MiB, four workers", dumpLike(6 << 20), zstdOptions(3, 4)},
      // Noise does not compress: the stream needs several full records.
      {"incompressible", Pattern(300000, 5), zstdOptions(19, 1)},
  };
  World w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = encryptWith(w, c.plaintext, c.opts);
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 11),
              (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}));
    ParsedFile f = Parse(file);
    ASSERT_GE(f.records.size(), 2u);  // even an empty dump is one zstd frame
    for (std::size_t i = 0; i + 2 < f.records.size(); ++i) {
      EXPECT_EQ(f.records[i].sealedLen, chunkSize + gcmTagLen) << "record " << i;
    }
    EXPECT_EQ(f.records.back().flag, flagFinal);

    // The wrap's additional data is the header up to and including the wrap
    // nonce; the version alone no longer opens it.
    const Bytes ssPq = World::Secret(*w.pq, f.ciphertexts[0]);
    const Bytes ssCl = World::Secret(*w.cl, f.ciphertexts[1]);
    const Bytes prefix(file.begin(), file.begin() + kWrapNonceEnd);
    auto cek = RecoverCek(f, ssPq, ssCl, prefix);
    ASSERT_TRUE(cek.has_value());
    EXPECT_FALSE(RecoverCek(f, ssPq, ssCl).has_value());
    EXPECT_FALSE(RecoverCek(f, ssPq, ssCl, ConstByteSpan(prefix).first(kWrapNonceEnd - 1)));

    // Independently: open the records, decompress with libzstd's one-shot API.
    const Bytes stream = openRecords(f, *cek);
    Bytes back(c.plaintext.size() + 1);
    const std::size_t n = ZSTD_decompress(back.data(), back.size(), stream.data(), stream.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    back.resize(n);
    EXPECT_EQ(back, c.plaintext);

    // And through Decrypt, which decompresses transparently.
    lib::io::BytesReader in(file);
    lib::io::BytesWriter out;
    DecryptStats stats;
    stats.hashPlaintext = true;
    Error err = Decrypt(in, w.keys(), *w.registry, out, &stats);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out.Data(), c.plaintext);
    EXPECT_TRUE(stats.compressed);
    EXPECT_EQ(stats.records, f.records.size() - 1);
    EXPECT_EQ(stats.recordBytes, stream.size());
    EXPECT_EQ(stats.plaintextBytes, c.plaintext.size());
    EXPECT_EQ(Bytes(stats.plaintextSHA256.begin(), stats.plaintextSHA256.end()),
              Sha256(c.plaintext));
  }
}

// Every header byte up to the wrap nonce is additional data of the wrap:
// flipping any one of them (scheme IDs, key IDs, lengths, ciphertexts, the
// flags) leaves a wrapped CEK that no longer opens, even for a reader that
// would skip every other check.
TEST(CompositeCompressedTest, EveryAuthenticatedHeaderByteBindsTheWrap) {
  World w;
  const Bytes file = encryptWith(w, dumpLike(5000), zstdOptions());
  const ParsedFile f = Parse(file);
  const Bytes ssPq = World::Secret(*w.pq, f.ciphertexts[0]);
  const Bytes ssCl = World::Secret(*w.cl, f.ciphertexts[1]);
  Bytes prefix(file.begin(), file.begin() + kWrapNonceEnd);
  ASSERT_TRUE(RecoverCek(f, ssPq, ssCl, prefix).has_value());
  for (std::size_t at = 0; at < prefix.size(); ++at) {
    prefix[at] ^= 0x01;
    EXPECT_FALSE(RecoverCek(f, ssPq, ssCl, prefix).has_value()) << "byte " << at;
    prefix[at] ^= 0x01;
  }
}

TEST(CompositeCompressedTest, OptionsOutOfRangeFailBeforeOutput) {
  World w;
  for (EncryptOptions o : {zstdOptions(0, 1), zstdOptions(20, 1), zstdOptions(3, 0)}) {
    lib::io::BytesReader in(dumpLike(100));
    lib::io::BytesWriter out;
    ScriptedRandom rand;
    EXPECT_TRUE(NewEncryptor(w.registry, o)->Encrypt(in, w.recipients(), out, rand));
    EXPECT_TRUE(out.Data().empty());
  }
}

// A dump that fails mid-stream: its error comes back unchanged (the
// pipeline tells a failed dump by it), and the file has no final record.
TEST(CompositeCompressedTest, PlaintextReadFailureComesBackUnchanged) {
  World w;
  ChunkedReader in(dumpLike(3 << 20), 65536);
  in.failErr = lib::errors::New("pg_dump failed");
  lib::io::BytesWriter out;
  ScriptedRandom rand;
  Error err = NewEncryptor(w.registry, zstdOptions(3, 2))->Encrypt(in, w.recipients(), out, rand);
  EXPECT_TRUE(err.SameAs(in.failErr)) << err.Message();
  ParsedFile f = Parse(out.Data());
  for (const ParsedRecord& r : f.records) EXPECT_EQ(r.flag, 0) << "record at " << r.offset;
}

// reseal replaces the records of a compressed file by records carrying
// `stream` in chunkSize pieces (and a final record), sealed under the file's
// own CEK: authenticated records whose content does not decode.
Bytes reseal(const World& w, const Bytes& stream) {
  Bytes file = encryptWith(w, {}, zstdOptions());
  ParsedFile f = Parse(file);
  const Bytes prefix(file.begin(), file.begin() + kWrapNonceEnd);
  auto cek = RecoverCek(f, World::Secret(*w.pq, f.ciphertexts[0]),
                        World::Secret(*w.cl, f.ciphertexts[1]), prefix);
  EXPECT_TRUE(cek.has_value());
  file.resize(f.headerSize);
  std::size_t index = 0;
  auto put = [&](std::uint8_t flag, ConstByteSpan plain) {
    Bytes sealed = *RefGcm(true, *cek, NonceAt(f.firstPayloadNonce, index++), {}, plain);
    for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<std::uint8_t>(sealed.size() >> s));
    file.push_back(flag);
    file.insert(file.end(), sealed.begin(), sealed.end());
  };
  for (std::size_t at = 0; at < stream.size(); at += chunkSize) {
    put(0, ConstByteSpan(stream).subspan(at, std::min(chunkSize, stream.size() - at)));
  }
  put(flagFinal, {});
  return file;
}

Bytes compressOneShot(const Bytes& plain) {
  Bytes z(ZSTD_compressBound(plain.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
  return z;
}

// bigWindowFrame is a frame of unknown length that declares a 2^24 window.
Bytes bigWindowFrame(const Bytes& plain) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, lib::zstd::MaxWindowLog + 1);
  Bytes z(ZSTD_compressBound(plain.size()) + 64);
  ZSTD_outBuffer ob{z.data(), z.size(), 0};
  ZSTD_inBuffer ib{plain.data(), plain.size(), 0};
  (void)ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  (void)ZSTD_compressStream2(cctx, &ob, &none, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  z.resize(ob.pos);
  return z;
}

TEST(CompositeCompressedTest, StreamsThatDoNotDecodeAreRefusedNamingTheRecord) {
  World w;
  // Noise compresses to a stream a little longer than itself: three records.
  const Bytes noise = Pattern(150000, 9);
  const Bytes good = compressOneShot(noise);
  ASSERT_GT(good.size(), 2 * chunkSize);
  const std::size_t rec0 = 1231, rec1 = rec0 + 5 + chunkSize + 16, rec2 = rec1 + 5 + chunkSize + 16;

  Bytes trailing = good;
  trailing.insert(trailing.end(), {0x12, 0x34, 0x56, 0x78, 0x9a});
  const Bytes cut(good.begin(), good.end() - 3);

  struct Case {
    const char* name;
    Bytes stream;
    const Error* want;
    std::string where;
  };
  const Case cases[] = {
      {"not zstd at all", Bytes(100, 'x'), &lib::zstd::ErrMalformed,
       "record 0 at offset " + std::to_string(rec0)},
      {"window above the decoder's limit", bigWindowFrame(dumpLike(1 << 20)),
       &lib::zstd::ErrMalformed, "record 0 at offset " + std::to_string(rec0)},
      {"garbage after a complete frame", trailing, &lib::zstd::ErrMalformed,
       "record 2 at offset " + std::to_string(rec2)},
      {"frame cut short", cut, &lib::zstd::ErrIncomplete, "record 3 at offset"},
      {"no frame at all",
       {},
       &lib::zstd::ErrIncomplete,
       "record 0 at offset " + std::to_string(rec0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::io::BytesReader in(reseal(w, c.stream));
    lib::io::BytesWriter out;
    DecryptStats stats;
    Error err = Decrypt(in, w.keys(), *w.registry, out, &stats);
    ASSERT_TRUE(Is(err, *c.want)) << err.Message();
    EXPECT_NE(err.Message().find(c.where), std::string::npos) << err.Message();
    // Whatever came out is a prefix of what the stream really holds.
    EXPECT_LE(out.Data().size(), noise.size());
    if (c.stream.size() > chunkSize) {
      EXPECT_TRUE(std::equal(out.Data().begin(), out.Data().end(), noise.begin()));
    }
    EXPECT_EQ(stats.plaintextBytes, out.Data().size());
  }
}

}  // namespace
}  // namespace pgvaulter::adapters::crypto::composite

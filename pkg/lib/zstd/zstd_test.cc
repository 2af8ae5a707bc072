/*
 * Runs generated text through CompressReader and back, both with libzstd's own decoder and with
 * DecompressWriter, so that an error shared by the two classes cannot hide itself. Small helper
 * streams control how the data is cut up and where an error appears. Other tests feed the decoder
 * damaged, joined or wide-window frames and check which call reports the problem: Write for bad
 * data, Finish for a stream that stops too soon. Errors of the source and the destination must
 * come through with their identity kept.
 */
#include "pkg/lib/zstd/zstd.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <random>
#include <string>

namespace pgvaulter::lib::zstd {
namespace {

// sqlLike is text that compresses the way a dump does: repeated statements
// with varying numbers, mixed with incompressible noise.
io::Bytes sqlLike(std::size_t n, std::uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 rng(seed);
  io::Bytes out;
  out.reserve(n + 128);
  while (out.size() < n) {
    std::string line = "INSERT INTO t VALUES (" + std::to_string(rng() % 100000) + ", '";
    for (int i = 0; i < 12; ++i) line += static_cast<char>('a' + rng() % 26);
    line += "');\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  // The last line may overshoot n by up to 45 bytes, since a line has at most 46; the cut makes
  // the size exact.
  out.resize(n);
  return out;
}

// chunkedReader hands out its data at most `step` bytes per Read, then ends
// with `end` (ErrEOF, or an error to pass through).
class chunkedReader final : public io::Reader {
 public:
  chunkedReader(io::Bytes data, std::size_t step, Error end = io::ErrEOF)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  io::IoResult Read(io::ByteSpan buf) override {
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    // The end comes together with the last bytes, not in a read of its own, so the consumer has to
    // use n before it acts on the error. Empty data ends on the first read with n = 0.
    if (pos_ == data_.size()) return {n, end_};
    return {n, Error()};
  }

 private:
  io::Bytes data_;
  std::size_t step_;
  Error end_;
  std::size_t pos_ = 0;
};

// readAll drains r through a buffer of bufSize bytes.
io::Bytes readAll(io::Reader& r, std::size_t bufSize, Error* end) {
  io::Bytes out;
  io::Bytes buf(bufSize);
  for (;;) {
    io::IoResult res = r.Read(buf);
    // Appended before the error is looked at, because a reader may return its last bytes along
    // with the end.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
    if (res.err) {
      *end = res.err;
      return out;
    }
  }
}

// The source gives at most 100000 bytes a read, while outBuf sets how much compressed data each
// Read may return; the two sizes vary independently.
io::Bytes compress(const io::Bytes& plain, EncoderOptions opts, std::size_t outBuf = 65536) {
  chunkedReader src(plain, 100000);
  auto r = CompressReader::New(src, opts);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  Error end;
  io::Bytes z = readAll(**r, outBuf, &end);
  EXPECT_TRUE(errors::Is(end, io::ErrEOF)) << end.Message();
  EXPECT_EQ((*r)->In(), plain.size());
  return z;
}

TEST(ZstdTest, CompressedStreamRoundTripsAndDecodesWithLibzstd) {
  struct Case {
    const char* name;
    std::size_t size;
    EncoderOptions opts;
    std::size_t outBuf;
  };
  // With 4 MiB jobs, 9 MiB of input makes three jobs (4 + 4 + 1) and 5 MiB makes two, so joining
  // the output of several workers is covered. The one-byte buffer forces Read to hand out a frame
  // over many calls.
  const Case cases[] = {
      {"empty", 0, {3, 1}, 65536},
      {"one byte, one-byte reads", 1, {3, 1}, 1},
      {"several jobs, four workers", 9 << 20, {3, 4}, 65536},
      {"several jobs, odd read size", 5 << 20, {1, 2}, 4093},
      {"top level", 300000, {19, 1}, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const io::Bytes plain = sqlLike(c.size, static_cast<std::uint32_t>(c.size));
    const io::Bytes z = compress(plain, c.opts, c.outBuf);
    // The ratio is checked on larger inputs only; for an empty or one-byte input the frame's own
    // overhead outweighs the data.
    if (c.size > 1000) {
      EXPECT_LT(z.size(), plain.size() / 2);
    }

    // The frame header: no checksum, a window the decoder side admits.
    ZSTD_frameHeader fh{};
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, z.data(), z.size()), 0u);
    EXPECT_EQ(fh.checksumFlag, 0u);
    EXPECT_LE(fh.windowSize, 1ull << MaxWindowLog);

    // An independent decode with libzstd's one-shot API.
    io::Bytes back(plain.size() + 1);
    // The spare byte in back lets a decode that is one byte too long show up as a size mismatch,
    // and gives the empty case a real buffer.
    const std::size_t n = ZSTD_decompress(back.data(), back.size(), z.data(), z.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    back.resize(n);
    EXPECT_EQ(back, plain);

    // And through DecompressWriter, fed in uneven pieces.
    io::BytesWriter sink;
    auto w = DecompressWriter::New(sink);
    ASSERT_TRUE(w.has_value());
    // Pieces of 7919 bytes do not line up with block borders, so the decoder must carry its state
    // from one Write to the next. The last piece is whatever remains.
    for (std::size_t off = 0; off < z.size(); off += 7919) {
      const std::size_t len = std::min<std::size_t>(7919, z.size() - off);
      io::IoResult res = (*w)->Write(io::ConstByteSpan(z.data() + off, len));
      ASSERT_FALSE(res.err) << res.err.Message();
      EXPECT_EQ(res.n, len);
    }
    // An Error tests true when it is set, so false here means the stream ended cleanly.
    EXPECT_FALSE((*w)->Finish());
    EXPECT_EQ(sink.Data(), plain);
    EXPECT_EQ((*w)->In(), z.size());
    EXPECT_EQ((*w)->Out(), plain.size());
  }
}

TEST(ZstdTest, SourceErrorComesBackUnchanged) {
  const Error boom = errors::New("dump failed");
  // The 3 MiB go out in 48 reads of 64 KiB, and boom arrives with the last of them.
  chunkedReader src(sqlLike(3 << 20, 1), 65536, boom);
  auto r = CompressReader::New(src, {3, 2});
  ASSERT_TRUE(r.has_value());
  Error end;
  (void)readAll(**r, 65536, &end);
  EXPECT_TRUE(errors::Is(end, boom)) << end.Message();
}

TEST(ZstdTest, RefusesOptionsOutOfRange) {
  io::BytesReader src({});
  // Each pair breaks one bound by one step: level 0 or 20 against 1..19, and workers 0 or 5
  // against 1..4.
  for (EncoderOptions o : {EncoderOptions{0, 1}, EncoderOptions{20, 1}, EncoderOptions{3, 0},
                           EncoderOptions{3, MaxWorkers + 1}}) {
    EXPECT_FALSE(CompressReader::New(src, o).has_value()) << o.level << "/" << o.workers;
  }
  EXPECT_GE(DefaultWorkers(), 1);
  EXPECT_LE(DefaultWorkers(), MaxWorkers);
}

// frameWithWindow compresses data as a stream of unknown length with the
// given window, which the frame header then declares.
io::Bytes frameWithWindow(const io::Bytes& data, int windowLog) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog)));
  io::Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{data.data(), data.size(), 0};
  // Starting with ZSTD_e_continue keeps the total length unknown to libzstd. If the first call
  // ended the frame, the length would be known and the declared window could shrink to fit the
  // data.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  // A result of 0 means the frame is finished and fully flushed; out was sized from
  // ZSTD_compressBound so that one call is enough.
  EXPECT_EQ(ZSTD_compressStream2(cctx, &ob, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

TEST(ZstdTest, DecoderRefusesBadInput) {
  const io::Bytes plain = sqlLike(200000, 7);
  const io::Bytes good = compress(plain, {3, 1});
  io::Bytes twoFrames = good;
  twoFrames.insert(twoFrames.end(), good.begin(), good.end());
  io::Bytes trailing = good;
  // After a complete frame the decoder expects another one, and these letters do not start with a
  // frame's magic number.
  trailing.insert(trailing.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'});
  // Dropping five bytes leaves the last block short. The decoder only waits for more input, so
  // Write succeeds and Finish has to notice.
  const io::Bytes cut(good.begin(), good.end() - 5);

  struct Case {
    const char* name;
    io::Bytes input;
    const Error* writeErr;   // expected from Write, or null
    const Error* finishErr;  // expected from Finish when Write succeeded, or null
  };
  const Case cases[] = {
      {"two frames", twoFrames, nullptr, nullptr},
      {"window above the limit", frameWithWindow(plain, MaxWindowLog + 1), &ErrMalformed, nullptr},
      {"window at the limit", frameWithWindow(plain, MaxWindowLog), nullptr, nullptr},
      {"not zstd", io::Bytes(64, 'x'), &ErrMalformed, nullptr},
      {"garbage after a frame", trailing, &ErrMalformed, nullptr},
      {"cut inside the frame", cut, nullptr, &ErrIncomplete},
      {"nothing at all", {}, nullptr, &ErrIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::BytesWriter sink;
    auto w = DecompressWriter::New(sink);
    ASSERT_TRUE(w.has_value());
    io::IoResult res = (*w)->Write(c.input);
    if (c.writeErr != nullptr) {
      ASSERT_TRUE(res.err);
      EXPECT_TRUE(errors::Is(res.err, *c.writeErr)) << res.err.Message();
      // The writer remembers its first failure, so Finish must repeat it rather than report a
      // clean end.
      EXPECT_TRUE(errors::Is((*w)->Finish(), *c.writeErr));
      // Nothing beyond what decoded before the fault, and never more than the input holds.
      EXPECT_LE(sink.Data().size(), 2 * plain.size());
      continue;
    }
    ASSERT_FALSE(res.err) << res.err.Message();
    Error fin = (*w)->Finish();
    if (c.finishErr != nullptr) {
      EXPECT_TRUE(errors::Is(fin, *c.finishErr)) << fin.Message();
    } else {
      EXPECT_FALSE(fin) << fin.Message();
      // Two frames decode to 400000 bytes, twice the plain text, so a whole multiple is accepted;
      // the next check compares the first copy.
      EXPECT_EQ(sink.Data().size() % plain.size(), 0u);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sink.Data().begin()));
    }
  }
}

// failingWriter refuses every write.
class failingWriter final : public io::Writer {
 public:
  explicit failingWriter(Error err) : err_(std::move(err)) {}
  io::IoResult Write(io::ConstByteSpan) override { return {0, err_}; }

 private:
  Error err_;
};

TEST(ZstdTest, DestinationErrorComesBackUnchanged) {
  const Error full = errors::New("disk full");
  failingWriter dst(full);
  auto w = DecompressWriter::New(dst);
  ASSERT_TRUE(w.has_value());
  // The compressed text is valid, so the failure can come only from dst, at the first decoded
  // bytes handed to it. Finish then returns the stored error.
  io::IoResult res = (*w)->Write(compress(sqlLike(100000, 3), {3, 1}));
  EXPECT_TRUE(errors::Is(res.err, full));
  EXPECT_TRUE(errors::Is((*w)->Finish(), full));
}

}  // namespace
}  // namespace pgvaulter::lib::zstd

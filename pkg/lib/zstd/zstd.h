// Streaming zstd compression and decompression over the byte streams of
// pkg/lib/io: a Reader that delivers the compressed form of another Reader,
// and a Writer that decompresses what it is given into another Writer. Both
// run in bounded memory whatever the length of the stream: the encoder's
// window is capped at MaxWindowLog and the decoder refuses any frame that
// asks for a larger one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

// Keeps libzstd's header out of this module's users.
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace pgvaulter::lib::zstd {

using errors::Error;
using errors::Result;

// MinLevel, MaxLevel and DefaultLevel bound and default the compression level.
inline constexpr int MinLevel = 1;
inline constexpr int MaxLevel = 19;
inline constexpr int DefaultLevel = 3;
// MaxWindowLog is the largest window (as a power of two, 8 MiB) that the
// encoder uses and the decoder accepts. Every level from 1 to 19 fits in it.
inline constexpr int MaxWindowLog = 23;
// MaxWorkers bounds the encoder's worker threads.
inline constexpr int MaxWorkers = 4;

// ErrMalformed: the input is not a zstd stream this decoder accepts (a bad
// frame, a checksum or block that does not decode, a window above
// MaxWindowLog). The message carries libzstd's reason.
inline const Error ErrMalformed = errors::New("zstd: malformed stream");
// ErrIncomplete: the input ended inside a frame, or held no frame at all.
inline const Error ErrIncomplete = errors::New("zstd: stream ends inside a frame");

// DefaultWorkers is the number of encoder threads for this machine: one less
// than its cores (the dump and the encryption need one each), from 1 to
// MaxWorkers.
int DefaultWorkers();

// EncoderOptions configures a CompressReader. level must lie in
// MinLevel..MaxLevel and workers in 1..MaxWorkers.
struct EncoderOptions {
  int level = DefaultLevel;
  int workers = 1;
};

// CompressReader delivers the zstd compression of src as one frame, without
// content checksum (the consumer authenticates the bytes itself) and with a
// window of at most MaxWindowLog. src is read only from Read, and an error of
// src other than its end is returned unchanged (compressed bytes still held
// inside are then dropped). Read is called from one thread; the worker
// threads belong to the reader and end with it. src must outlive the reader.
class CompressReader final : public io::Reader {
 public:
  // New returns a reader over src, or an error for options out of range or a
  // context libzstd cannot set up.
  [[nodiscard]] static Result<std::unique_ptr<CompressReader>> New(io::Reader& src,
                                                                   EncoderOptions opts);
  CompressReader(const CompressReader&) = delete;
  CompressReader& operator=(const CompressReader&) = delete;
  ~CompressReader() override;

  io::IoResult Read(io::ByteSpan buf) override;

  // In is the number of bytes read from src so far.
  std::uint64_t In() const { return in_; }

 private:
  explicit CompressReader(io::Reader& src);

  io::Reader& src_;
  ZSTD_CCtx_s* cctx_ = nullptr;
  io::Bytes buf_;
  std::size_t pos_ = 0;  // next unconsumed byte of buf_
  std::size_t end_ = 0;  // bytes of buf_ filled from src
  bool srcEnded_ = false;
  bool done_ = false;
  std::uint64_t in_ = 0;
};

// DecompressWriter decompresses the bytes written to it and writes the
// result to dst, one bounded buffer at a time; dst must outlive it. A Write
// that meets bad input returns an error holding ErrMalformed and writes
// nothing further; an error of dst comes back unchanged. Finish says whether
// the stream ended cleanly. Not for concurrent use.
class DecompressWriter final : public io::Writer {
 public:
  // New returns a writer into dst, or an error if libzstd cannot set up.
  [[nodiscard]] static Result<std::unique_ptr<DecompressWriter>> New(io::Writer& dst);
  DecompressWriter(const DecompressWriter&) = delete;
  DecompressWriter& operator=(const DecompressWriter&) = delete;
  ~DecompressWriter() override;

  io::IoResult Write(io::ConstByteSpan buf) override;

  // Finish returns nil when at least one frame was written and the last one
  // is complete; otherwise ErrIncomplete (or the error a Write already
  // returned).
  [[nodiscard]] Error Finish();

  // In and Out count the compressed bytes taken and the bytes written to dst.
  std::uint64_t In() const { return in_; }
  std::uint64_t Out() const { return out_; }

 private:
  explicit DecompressWriter(io::Writer& dst);

  io::Writer& dst_;
  ZSTD_DCtx_s* dctx_ = nullptr;
  io::Bytes buf_;
  Error failed_;
  bool inFrame_ = false;  // the last call left a frame unfinished
  std::uint64_t in_ = 0;
  std::uint64_t out_ = 0;
};

}  // namespace pgvaulter::lib::zstd

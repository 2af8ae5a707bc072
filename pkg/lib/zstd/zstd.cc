#include "pkg/lib/zstd/zstd.h"

#include <fmt/format.h>
// For ZSTD_getCParams, the level's own parameters (exported by the shared
// library, stable since 1.0).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace pgvaulter::lib::zstd {

namespace {

// jobSize is the input of one worker's job. libzstd's default grows with the
// window (8 MiB at level 3), and every worker holds a job's input and output
// at once: with four workers that default costs about 65 MiB. At 4 MiB the
// encoder stays near 35 MiB, and since each job still sees the end of the
// previous one as its window, the output grows by about half a percent on a
// pgbench dump (2 MiB jobs would save another 13 MiB for 4 %).
constexpr int jobSize = 4 << 20;

Error libError(const char* what, std::size_t code) {
  return errors::New(fmt::format("zstd: {}: {}", what, ZSTD_getErrorName(code)));
}

}  // namespace

int DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  const int spare = cores > 1 ? static_cast<int>(cores) - 1 : 1;
  return std::clamp(spare, 1, MaxWorkers);
}

CompressReader::CompressReader(io::Reader& src) : src_(src) {}

CompressReader::~CompressReader() { ZSTD_freeCCtx(cctx_); }

Result<std::unique_ptr<CompressReader>> CompressReader::New(io::Reader& src, EncoderOptions opts) {
  if (opts.level < MinLevel || opts.level > MaxLevel) {
    return errors::Unexpected(
        errors::New(fmt::format("zstd: level {} outside {}..{}", opts.level, MinLevel, MaxLevel)));
  }
  if (opts.workers < 1 || opts.workers > MaxWorkers) {
    return errors::Unexpected(
        errors::New(fmt::format("zstd: {} workers outside 1..{}", opts.workers, MaxWorkers)));
  }
  std::unique_ptr<CompressReader> r(new CompressReader(src));
  r->cctx_ = ZSTD_createCCtx();
  if (r->cctx_ == nullptr) return errors::Unexpected(errors::New("zstd: out of memory"));

  // The level's own window for a stream of unknown length, capped so that
  // the decoder's limit always admits it.
  const ZSTD_compressionParameters cp = ZSTD_getCParams(opts.level, ZSTD_CONTENTSIZE_UNKNOWN, 0);
  const int windowLog = std::min(static_cast<int>(cp.windowLog), MaxWindowLog);
  const struct {
    ZSTD_cParameter param;
    int value;
    const char* name;
  } params[] = {
      {ZSTD_c_compressionLevel, opts.level, "set level"},
      {ZSTD_c_windowLog, windowLog, "set window"},
      {ZSTD_c_checksumFlag, 0, "set checksum"},
      {ZSTD_c_nbWorkers, opts.workers, "set workers"},
      {ZSTD_c_jobSize, jobSize, "set job size"},
  };
  for (const auto& p : params) {
    const std::size_t rc = ZSTD_CCtx_setParameter(r->cctx_, p.param, p.value);
    if (ZSTD_isError(rc)) return errors::Unexpected(libError(p.name, rc));
  }
  r->buf_.resize(ZSTD_CStreamInSize());
  return r;
}

io::IoResult CompressReader::Read(io::ByteSpan buf) {
  if (buf.empty()) return {};
  ZSTD_outBuffer out{buf.data(), buf.size(), 0};
  while (out.pos == 0) {
    if (done_) return {0, io::ErrEOF};
    if (pos_ == end_ && !srcEnded_) {
      io::IoResult r = src_.Read(io::ByteSpan(buf_.data(), buf_.size()));
      pos_ = 0;
      end_ = r.n;
      in_ += r.n;
      if (r.err) {
        if (!errors::Is(r.err, io::ErrEOF)) return {0, r.err};
        srcEnded_ = true;
      }
    }
    ZSTD_inBuffer in{buf_.data() + pos_, end_ - pos_, 0};
    const std::size_t rc =
        ZSTD_compressStream2(cctx_, &out, &in, srcEnded_ ? ZSTD_e_end : ZSTD_e_continue);
    pos_ += in.pos;
    if (ZSTD_isError(rc)) return {0, libError("compress", rc)};
    if (srcEnded_ && pos_ == end_ && rc == 0) done_ = true;
  }
  return {out.pos, Error()};
}

DecompressWriter::DecompressWriter(io::Writer& dst) : dst_(dst) {}

DecompressWriter::~DecompressWriter() { ZSTD_freeDCtx(dctx_); }

Result<std::unique_ptr<DecompressWriter>> DecompressWriter::New(io::Writer& dst) {
  std::unique_ptr<DecompressWriter> w(new DecompressWriter(dst));
  w->dctx_ = ZSTD_createDCtx();
  if (w->dctx_ == nullptr) return errors::Unexpected(errors::New("zstd: out of memory"));
  const std::size_t rc = ZSTD_DCtx_setParameter(w->dctx_, ZSTD_d_windowLogMax, MaxWindowLog);
  if (ZSTD_isError(rc)) return errors::Unexpected(libError("set window limit", rc));
  w->buf_.resize(ZSTD_DStreamOutSize());
  return w;
}

io::IoResult DecompressWriter::Write(io::ConstByteSpan buf) {
  if (failed_) return {0, failed_};
  ZSTD_inBuffer in{buf.data(), buf.size(), 0};
  // Loop until the input is taken and the last output buffer was not full,
  // so nothing decoded stays behind inside the context.
  for (;;) {
    ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
    const std::size_t before = in.pos;
    const std::size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
    if (ZSTD_isError(rc)) {
      failed_ = errors::WithCause(
          fmt::format("{}: {}", ErrMalformed.Message(), ZSTD_getErrorName(rc)), ErrMalformed);
      in_ += in.pos;
      return {0, failed_};
    }
    if (in.pos > before || out.pos > 0) inFrame_ = rc != 0;
    if (out.pos > 0) {
      if (Error err = io::WriteAll(dst_, io::ConstByteSpan(buf_.data(), out.pos))) {
        failed_ = err;
        return {0, err};
      }
      out_ += out.pos;
    }
    if (in.pos == in.size && out.pos < out.size) break;
  }
  in_ += buf.size();
  return {buf.size(), Error()};
}

Error DecompressWriter::Finish() {
  if (failed_) return failed_;
  if (in_ == 0) return errors::WithCause(ErrIncomplete.Message() + ": no frame", ErrIncomplete);
  if (inFrame_) return ErrIncomplete;
  return Error();
}

}  // namespace pgvaulter::lib::zstd

// Streams a synthetic dump of a given size through the backup pipeline runner
// into a file on disk, or copies the same bytes straight to a file (the
// baseline), and prints the throughput and the peak resident set size of the
// process. run.sh runs the modes side by side and prints a table.
//
//   pgvaulter_bench_pipeline MODE SIZE_BYTES DIR
//
// MODE is "copy" (the baseline), "pipeline" (runner, encryptor, sink),
// "passthrough" (runner and sink with an encryptor that copies unchanged),
// "direct" (the copy with O_DIRECT, to weigh direct I/O), "buffered" (the
// pipeline with the local sink kept off O_DIRECT, as on a file system that
// refuses it), "serial" (the pipeline with the sink's writes one at a time,
// in order, instead of several at their offsets), or one stage alone, to
// find where the pipeline loses: "sink" (the copy's loop through the local
// sink), "nullsink" (runner and encryptor into a sink that drops the bytes)
// and "seal" (the encryptor lent the bytes on one thread, output dropped).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/adapters/pgdump/pgdump.h"
#include "pkg/adapters/pipeline/pipeline.h"
#include "pkg/lib/random/random.h"

#if PGV_BENCH_COMPOSITE
#include "pkg/adapters/crypto/composite/composite.h"
#endif
#if PGV_BENCH_REAL_KEMS
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
#endif
#if PGV_BENCH_LOCAL_SINK
#include "pkg/adapters/storage/local/fs_ops.h"
#include "pkg/adapters/storage/local/local_sink.h"
#endif

namespace pgvaulter::bench {
namespace {

namespace io = lib::io;
namespace dcrypto = domain::crypto;
using lib::errors::Error;
using lib::errors::Result;

// kChunk is the size of each write of the synthetic dump: the block size in
// which the pg_dump adapter hands its output on.
constexpr std::size_t kChunk = adapters::pgdump::CopyBufferSize;

// pattern is the block both modes write over and over.
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> b(kChunk);
    std::uint32_t x = 2463534242u;
    for (auto& v : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<std::uint8_t>(x);
    }
    return b;
  }();
  return block;
}

// syntheticDumper writes `size` bytes in blocks of kChunk, as the pg_dump
// adapter does.
class syntheticDumper final : public domain::pgdump::Dumper {
 public:
  explicit syntheticDumper(std::uint64_t size) : size_(size) {}
  Error Dump(const lib::context::Context&, const domain::pgdump::Options&,
             io::Writer& out) override {
    Error err;
    for (std::uint64_t left = size_; left > 0 && !err;) {
      std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
      err = io::WriteAll(out, io::ConstByteSpan(pattern().data(), n));
      left -= n;
    }
    if (auto* ec = dynamic_cast<io::ErrorCloser*>(&out)) ec->CloseWithError(err);
    return err;
  }

 private:
  std::uint64_t size_;
};

// benchKey is a recipient key of the right shape for the encryptor.
class benchKey final : public dcrypto::RecipientPub {
 public:
  explicit benchKey(dcrypto::SchemeID id)
      : id_(id), keyID_(8, static_cast<std::uint8_t>(id)), raw_(32, 1) {}
  const io::Bytes& KeyID() const override { return keyID_; }
  const io::Bytes& Raw() const override { return raw_; }
  dcrypto::SchemeID SchemeID() const override { return id_; }

 private:
  dcrypto::SchemeID id_;
  io::Bytes keyID_;
  io::Bytes raw_;
};

#if PGV_BENCH_COMPOSITE && !PGV_BENCH_REAL_KEMS
// The key encapsulation runs once per backup and does not bear on streaming
// speed; without the KEM modules, stand-in KEMs take their place. Everything
// after it (key derivation, the CEK wrap, the AES-GCM records) is the real
// encryptor either way.
class benchKEM final : public dcrypto::KEM {
 public:
  benchKEM(dcrypto::SchemeID id, std::size_t ctLen) : id_(id), ctLen_(ctLen) {}
  Result<lib::secret::Bytes> Decapsulate(const dcrypto::RecipientPriv&,
                                         const io::Bytes&) const override {
    return lib::errors::Unexpected(lib::errors::New("not used"));
  }
  Result<dcrypto::Encapsulation> Encapsulate(const dcrypto::RecipientPub&,
                                             io::Reader& rand) const override {
    dcrypto::Encapsulation e{io::Bytes(ctLen_), lib::secret::Bytes(32)};
    if (io::IoResult r = io::ReadFull(rand, e.ciphertext); r.err)
      return lib::errors::Unexpected(r.err);
    if (io::IoResult r = io::ReadFull(rand, e.sharedSecret); r.err)
      return lib::errors::Unexpected(r.err);
    return e;
  }
  Result<dcrypto::KeyPair> GenerateKeyPair(io::Reader&) const override {
    return lib::errors::Unexpected(lib::errors::New("not used"));
  }
  dcrypto::SchemeID SchemeID() const override { return id_; }

 private:
  dcrypto::SchemeID id_;
  std::size_t ctLen_;
};
#endif

// passThrough copies the plaintext unchanged: the "passthrough" mode uses it
// to show what the runner and the sink cost without encryption, and it
// stands in for the encryptor when the real one is not built.
class passThrough final : public dcrypto::Encryptor {
 public:
  Error Encrypt(io::Reader& plaintext, const std::vector<dcrypto::RecipientPubPtr>&,
                io::Writer& sink, io::Reader&) override {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      io::IoResult r = plaintext.Read(buf);
      if (r.n > 0) {
        if (Error err = io::WriteAll(sink, io::ConstByteSpan(buf.data(), r.n))) return err;
      }
      if (r.err) return lib::errors::Is(r.err, io::ErrEOF) ? Error() : r.err;
    }
  }
};

#if !PGV_BENCH_LOCAL_SINK
// fileSink stands in for the local sink when it is not built: temporary
// file, fsync, rename, directory fsync.
class fileTx final : public domain::SinkTx {
 public:
  fileTx(std::string dir, std::string key, int fd)
      : dir_(std::move(dir)), key_(std::move(key)), fd_(fd) {}
  ~fileTx() override { (void)Abort(); }
  Error Abort() override {
    if (fd_ < 0) return Error();
    ::close(fd_);
    fd_ = -1;
    ::unlink((dir_ + "/" + key_ + ".tmp").c_str());
    return Error();
  }
  Error Commit() override {
    if (fd_ < 0) return Error();
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0 || ::close(fd) != 0) return lib::errors::New("fsync failed");
    std::string tmp = dir_ + "/" + key_ + ".tmp";
    if (::rename(tmp.c_str(), (dir_ + "/" + key_).c_str()) != 0)
      return lib::errors::New("rename failed");
    int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
    return Error();
  }
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) return {done, lib::errors::New("write failed")};
      done += static_cast<std::size_t>(n);
    }
    return {done, Error()};
  }

 private:
  std::string dir_, key_;
  int fd_;
};

class fileSink final : public domain::Sink {
 public:
  explicit fileSink(std::string dir) : dir_(std::move(dir)) {}
  Result<domain::SinkTxPtr> Begin(const std::string& key) override {
    int fd =
        ::open((dir_ + "/" + key + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return lib::errors::Unexpected(lib::errors::New("open failed"));
    return std::make_unique<fileTx>(dir_, key, fd);
  }
  Result<std::vector<std::string>> List(const std::string&) override { return {}; }
  Error Remove(const std::string&) override { return Error(); }

 private:
  std::string dir_;
};
#endif

// discardSink drops what it is given: the "nullsink" mode runs the pipeline
// into it, to show the runner's and the encryptor's speed without a disk.
class discardTx final : public domain::SinkTx {
 public:
  Error Abort() override { return Error(); }
  Error Commit() override { return Error(); }
  io::IoResult Write(io::ConstByteSpan buf) override { return {buf.size(), Error()}; }
};

class discardSink final : public domain::Sink {
 public:
  Result<domain::SinkTxPtr> Begin(const std::string&) override {
    return std::make_unique<discardTx>();
  }
  Result<std::vector<std::string>> List(const std::string&) override { return {}; }
  Error Remove(const std::string&) override { return Error(); }
};

// patternLender lends `size` bytes of the pattern in place, on the caller's
// thread: the "seal" mode encrypts from it straight into a discarding
// writer, which is the encryptor's own speed with no hand-over at all.
class patternLender final : public io::Reader, public io::Lender {
 public:
  explicit patternLender(std::uint64_t size) : left_(size) {}
  io::IoResult Read(io::ByteSpan buf) override {
    io::Loan l = Borrow(buf.size());
    std::memcpy(buf.data(), l.bytes.data(), l.bytes.size());
    Consume(l.bytes.size());
    return {l.bytes.size(), l.err};
  }
  io::Loan Borrow(std::size_t max) override {
    if (left_ == 0) return {{}, io::ErrEOF};
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({left_, max, kChunk - off_}));
    return {io::ConstByteSpan(pattern().data() + off_, n), Error()};
  }
  void Consume(std::size_t n) override {
    left_ -= n;
    off_ = (off_ + n) % kChunk;
  }

 private:
  std::uint64_t left_;
  std::size_t off_ = 0;
};

// phases records when the bytes had all been written and when they were
// durable, so the table can show the streaming part apart from the fsync.
struct phases {
  std::chrono::steady_clock::time_point start, written, durable;
};

// timedSink notes when the runner starts and ends its commit.
class timedTx final : public domain::SinkTx {
 public:
  timedTx(domain::SinkTxPtr tx, phases& ph) : tx_(std::move(tx)), ph_(ph) {}
  Error Abort() override { return tx_->Abort(); }
  Error Commit() override {
    ph_.written = std::chrono::steady_clock::now();
    Error err = tx_->Commit();
    ph_.durable = std::chrono::steady_clock::now();
    return err;
  }
  io::IoResult Write(io::ConstByteSpan buf) override { return tx_->Write(buf); }

 private:
  domain::SinkTxPtr tx_;
  phases& ph_;
};

// timedTxAt is timedTx for a transaction that also takes writes at offsets,
// which it passes on, so the runner sees the sink as it is.
class timedTxAt final : public domain::SinkTx, public io::WriterAt {
 public:
  timedTxAt(domain::SinkTxPtr tx, phases& ph)
      : at_(*dynamic_cast<io::WriterAt*>(tx.get())), tx_(std::move(tx), ph) {}
  Error Abort() override { return tx_.Abort(); }
  Error Commit() override { return tx_.Commit(); }
  io::IoResult Write(io::ConstByteSpan buf) override { return tx_.Write(buf); }
  Error WriteAt(io::ConstByteSpan buf, std::uint64_t off) override { return at_.WriteAt(buf, off); }

 private:
  io::WriterAt& at_;
  timedTx tx_;
};

// timedSink hands out timedTx, or timedTxAt where the transaction takes
// writes at offsets and `serial` does not hide that.
class timedSink final : public domain::Sink {
 public:
  timedSink(domain::SinkPtr sink, phases& ph, bool serial)
      : sink_(std::move(sink)), ph_(ph), serial_(serial) {}
  Result<domain::SinkTxPtr> Begin(const std::string& key) override {
    auto tx = sink_->Begin(key);
    if (!tx) return tx;
    if (!serial_ && dynamic_cast<io::WriterAt*>(tx->get()) != nullptr) {
      return std::make_unique<timedTxAt>(std::move(*tx), ph_);
    }
    return std::make_unique<timedTx>(std::move(*tx), ph_);
  }
  Result<std::vector<std::string>> List(const std::string& p) override { return sink_->List(p); }
  Error Remove(const std::string& key) override { return sink_->Remove(key); }

 private:
  domain::SinkPtr sink_;
  phases& ph_;
  bool serial_;
};

// runCopy writes the pattern to a file and makes it durable: through the
// page cache, or with direct I/O (O_DIRECT, one 1 MiB write at a time from
// an aligned buffer; the size must be a multiple of 4 KiB), to measure
// what bypassing the page cache would save the writer.
int runCopy(std::uint64_t size, const std::string& dir, phases& ph, bool direct = false) {
  ph.start = std::chrono::steady_clock::now();
  std::string path = dir + "/plain-copy.out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0),
                  0600);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  const std::uint8_t* src = pattern().data();
  std::unique_ptr<std::uint8_t, decltype(&std::free)> aligned(nullptr, &std::free);
  if (direct) {
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, kChunk) != 0) return 1;
    aligned.reset(static_cast<std::uint8_t*>(p));
    std::memcpy(aligned.get(), src, kChunk);
    src = aligned.get();
  }
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
    for (std::size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, src + done, n - done);
      if (w < 0) {
        std::perror("write");
        return 1;
      }
      done += static_cast<std::size_t>(w);
    }
    left -= n;
  }
  ph.written = std::chrono::steady_clock::now();
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::perror("fsync");
    return 1;
  }
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  ph.durable = std::chrono::steady_clock::now();
  ::unlink(path.c_str());
  return 0;
}

// pipelineMode is what runPipeline measures.
struct pipelineMode {
  bool encrypt = true;    // the real encryptor, else a pass-through one
  bool buffered = false;  // the sink kept off O_DIRECT
  bool serial = false;    // the sink's writes one at a time, in order
  bool discard = false;   // a sink that drops everything
  bool sealOnly = false;  // the encryptor alone on this thread, no runner, no sink
  bool sinkOnly = false;  // the sink alone on this thread, no runner, no encryptor
};

int runPipeline(std::uint64_t size, const std::string& dir, const pipelineMode& m, phases& ph,
                std::string* encName, std::string* sinkName) {
  const bool encrypt = m.encrypt, buffered = m.buffered;
  std::shared_ptr<dcrypto::Encryptor> encryptor = std::make_shared<passThrough>();
  *encName = "pass-through";
  std::vector<dcrypto::RecipientPubPtr> recipients{
      std::make_shared<const benchKey>(dcrypto::SchemeMLKEM768),
      std::make_shared<const benchKey>(dcrypto::SchemeX25519)};
#if PGV_BENCH_COMPOSITE
  if (encrypt) {
#if PGV_BENCH_REAL_KEMS
    dcrypto::RegistryPtr registry = adapters::crypto::NewStandardRegistry();
    auto pq = adapters::crypto::mlkem768::NewKEM()->GenerateKeyPair(lib::random::Secure());
    auto classical = adapters::crypto::x25519::NewKEM()->GenerateKeyPair(lib::random::Secure());
    if (!pq || !classical) {
      std::fprintf(stderr, "generate keys: %s\n",
                   (pq ? classical.error() : pq.error()).Message().c_str());
      return 1;
    }
    recipients = {pq->pub, classical->pub};
    *encName = "composite(ML-KEM-768+X25519)";
#else
    dcrypto::RegistryPtr registry = dcrypto::NewRegistry();
    (void)registry->Register(dcrypto::SchemeMLKEM768, [] {
      return std::make_unique<benchKEM>(dcrypto::SchemeMLKEM768, 1088);
    });
    (void)registry->Register(dcrypto::SchemeX25519,
                             [] { return std::make_unique<benchKEM>(dcrypto::SchemeX25519, 32); });
    *encName = "composite(stand-in KEMs)";
#endif
    encryptor = adapters::crypto::composite::NewEncryptor(registry);
  }
#else
  (void)encrypt;
#endif
#if PGV_BENCH_LOCAL_SINK
  namespace local = adapters::storage::local;
  local::fsOps ops = local::systemFsOps();
  if (buffered) {
    ops.setFlags = [](int fd, int flags) {
      if ((flags & O_DIRECT) != 0) {
        errno = EINVAL;
        return -1;
      }
      return ::fcntl(fd, F_SETFL, flags);
    };
  }
  domain::SinkPtr inner = local::newLocalSink(dir, ops);
  *sinkName = buffered ? "local(buffered)" : "local";
#else
  (void)buffered;
  domain::SinkPtr inner = std::make_shared<fileSink>(dir);
  *sinkName = "bench-file";
#endif
  if (m.discard) {
    inner = std::make_shared<discardSink>();
    *sinkName = "discard";
  }
  if (m.sinkOnly) {
    // The copy's loop, through the sink: one 1 MiB piece at a time from one
    // aligned buffer, on this thread.
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, kChunk) != 0) return 1;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buf(static_cast<std::uint8_t*>(p),
                                                            &std::free);
    std::memcpy(buf.get(), pattern().data(), kChunk);
    ph.start = std::chrono::steady_clock::now();
    auto tx = inner->Begin("corvane-bench.dump.pqenc");
    if (!tx) return 1;
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
      if (Error err = io::WriteAll(**tx, io::ConstByteSpan(buf.get(), n))) {
        std::fprintf(stderr, "sink: %s\n", err.Message().c_str());
        return 1;
      }
      left -= n;
    }
    ph.written = std::chrono::steady_clock::now();
    if (Error err = (*tx)->Commit()) return 1;
    ph.durable = std::chrono::steady_clock::now();
    ::unlink((dir + "/corvane-bench.dump.pqenc").c_str());
    return 0;
  }
  if (m.sealOnly) {
    patternLender in(size);
    io::DiscardWriter out;
    ph.start = std::chrono::steady_clock::now();
    Error err = encryptor->Encrypt(in, recipients, out, lib::random::Secure());
    ph.written = ph.durable = std::chrono::steady_clock::now();
    *sinkName = "none";
    if (err) {
      std::fprintf(stderr, "seal: %s\n", err.Message().c_str());
      return 1;
    }
    return 0;
  }
  if (m.serial) *sinkName += "(one write at a time)";
  timedSink sink(inner, ph, m.serial);
  auto runner = adapters::pipeline::NewRunner(
      {adapters::pipeline::WithDumper(std::make_shared<syntheticDumper>(size)),
       adapters::pipeline::WithEncryptor(encryptor)});
  domain::pgdump::Options opts;
  opts.Key = "corvane-bench.dump.pqenc";
  ph.start = std::chrono::steady_clock::now();
  Error err =
      runner->Run(lib::context::Background(), opts, recipients, sink, lib::random::Secure());
  if (err) {
    std::fprintf(stderr, "pipeline: %s\n", err.Message().c_str());
    return 1;
  }
  ::unlink((dir + "/" + opts.Key).c_str());
  return 0;
}

}  // namespace
}  // namespace pgvaulter::bench

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: %s copy|direct|pipeline|serial|buffered|passthrough|sink|nullsink|seal "
                 "SIZE_BYTES DIR\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
  const std::string dir = argv[3];
  std::string encName = "-", sinkName = "file";
  pgvaulter::bench::phases ph;
  int rc;
  if (mode == "copy" || mode == "direct") {
    rc = pgvaulter::bench::runCopy(size, dir, ph, mode == "direct");
  } else if (mode == "pipeline" || mode == "buffered" || mode == "passthrough" ||
             mode == "serial" || mode == "nullsink" || mode == "seal" || mode == "sink") {
    pgvaulter::bench::pipelineMode m;
    m.encrypt = mode != "passthrough";
    m.buffered = mode == "buffered";
    m.serial = mode == "serial";
    m.discard = mode == "nullsink";
    m.sealOnly = mode == "seal";
    m.sinkOnly = mode == "sink";
    rc = pgvaulter::bench::runPipeline(size, dir, m, ph, &encName, &sinkName);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (rc != 0) return rc;
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const double total = secs(ph.start, ph.durable);
  const double streamed = secs(ph.start, ph.written);
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Throughput counts from the first byte to the object being durable
  // (fsync of file and directory); stream_mbps stops before the fsync.
  std::printf(
      "mode=%s bytes=%llu seconds=%.3f mbps=%.1f stream_mbps=%.1f maxrss_kib=%ld "
      "cpu_s=%.3f encryptor=%s sink=%s\n",
      mode.c_str(), static_cast<unsigned long long>(size), total, mib / total, mib / streamed,
      ru.ru_maxrss,
      static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
      encName.c_str(), sinkName.c_str());
  return 0;
}

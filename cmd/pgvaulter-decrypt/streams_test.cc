// The read-ahead reader against files whose lengths sit on and around its
// slot boundaries, the replaying reader, and the output file that appears
// only on commit.
#include "cmd/pgvaulter-decrypt/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/lib/thread/thread.h"
#include "tests/support/support.h"

namespace pgvaulter::cmd::decrypt {
namespace {

namespace fs = std::filesystem;

Bytes pattern(std::size_t n) { return tests::Pattern(n, 2463534242u); }

class DecryptStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("streams-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const Bytes& data) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return p;
  }

  fs::path dir_;
};

// readAll reads r to its end with reads of the given sizes, in turn, the way
// the decryptor asks for a record's length and flag, then its sealed bytes.
Bytes readAll(lib::io::Reader& r, const std::vector<std::size_t>& sizes) {
  Bytes out;
  for (std::size_t i = 0;; ++i) {
    Bytes buf(sizes[i % sizes.size()]);
    lib::io::IoResult res = lib::io::ReadFull(r, buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
    if (res.err) {
      EXPECT_TRUE(lib::errors::Is(res.err, lib::io::ErrEOF) ||
                  lib::errors::Is(res.err, lib::io::ErrUnexpectedEOF))
          << res.err.Message();
      return out;
    }
  }
}

TEST_F(DecryptStreams, PrefetchReaderDeliversEveryByteInOrder) {
  constexpr std::size_t slot = PrefetchReader::slotSize;
  constexpr std::size_t ring = slot * PrefetchReader::slotCount;
  const std::size_t lengths[] = {0, 1, slot - 1, slot, slot + 1, ring, ring + 1, 3 * ring + 12345};
  const std::vector<std::size_t> patterns[] = {{5, 65552}, {1}, {ring + 7}, {4096, 3, 100000}};
  for (std::size_t len : lengths) {
    const Bytes data = pattern(len);
    const fs::path file = write("in", data);
    for (const auto& sizes : patterns) {
      for (std::size_t threads : {std::size_t{1}, PrefetchReader::maxThreads}) {
        SCOPED_TRACE("length " + std::to_string(len) + ", first read " + std::to_string(sizes[0]) +
                     ", " + std::to_string(threads) + " read-ahead threads");
        if (len > 100000 && sizes[0] == 1) continue;  // byte by byte is slow and adds nothing
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
          auto started = PrefetchReader::Start(fd, "in", threads);
          ASSERT_TRUE(started) << started.error().Message();
          PrefetchReader& r = **started;
          EXPECT_TRUE(readAll(r, sizes) == data);
          // The end is sticky.
          Bytes more(10);
          EXPECT_TRUE(lib::errors::Is(r.Read(more).err, lib::io::ErrEOF));
        }
        ::close(fd);
      }
    }
  }
}

// borrowAll reads r the way the decryptor reads a lending input: a record's
// length and flag by Read, then its sealed bytes by Borrow and Consume,
// consuming each loan only in part when `part` is set.
Bytes borrowAll(lib::io::Reader& r, std::size_t sealed, bool part) {
  auto& l = dynamic_cast<lib::io::Lender&>(r);
  Bytes out;
  for (;;) {
    Bytes head(5);
    lib::io::IoResult res = lib::io::ReadFull(r, head);
    out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(res.n));
    if (res.err) return out;
    for (std::size_t got = 0; got < sealed;) {
      lib::io::Loan loan = l.Borrow(sealed - got);
      const std::size_t n = part ? (loan.bytes.size() + 1) / 2 : loan.bytes.size();
      out.insert(out.end(), loan.bytes.begin(),
                 loan.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      l.Consume(n);
      got += n;
      if (loan.err) {
        EXPECT_TRUE(lib::errors::Is(loan.err, lib::io::ErrEOF)) << loan.err.Message();
        return out;
      }
    }
  }
}

TEST_F(DecryptStreams, PrefetchReaderLendsEveryByteInOrder) {
  constexpr std::size_t slot = PrefetchReader::slotSize;
  constexpr std::size_t ring = slot * PrefetchReader::slotCount;
  for (std::size_t len : {std::size_t{0}, std::size_t{3}, slot, slot + 1, 3 * ring + 12345}) {
    const Bytes data = pattern(len);
    const fs::path file = write("in", data);
    for (bool part : {false, true}) {
      for (std::size_t threads : {std::size_t{1}, PrefetchReader::maxThreads}) {
        SCOPED_TRACE("length " + std::to_string(len) + (part ? ", loans consumed in part" : "") +
                     ", " + std::to_string(threads) + " read-ahead threads");
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
          auto started = PrefetchReader::Start(fd, "in", threads);
          ASSERT_TRUE(started) << started.error().Message();
          PrefetchReader& r = **started;
          EXPECT_TRUE(borrowAll(r, 65552, part) == data);
          EXPECT_TRUE(lib::errors::Is(r.Borrow(10).err, lib::io::ErrEOF));
        }
        ::close(fd);
      }
    }
  }
}

// Standard input may be a file that something else read part of first: the
// reader starts where the descriptor stands, whatever the pieces' bounds.
TEST_F(DecryptStreams, PrefetchReaderStartsAtTheDescriptorsOffset) {
  const Bytes data = pattern(3 * PrefetchReader::slotSize + 99);
  const fs::path file = write("in", data);
  for (std::size_t skip : {std::size_t{1}, PrefetchReader::slotSize + 7}) {
    SCOPED_TRACE("offset " + std::to_string(skip));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(skip), SEEK_SET), static_cast<off_t>(skip));
    {
      auto started = PrefetchReader::Start(fd, "in");
      ASSERT_TRUE(started) << started.error().Message();
      EXPECT_TRUE(readAll(**started, {65557}) == Bytes(data.begin() + skip, data.end()));
    }
    ::close(fd);
  }
}

TEST_F(DecryptStreams, PrefetchReaderStopsWhenDroppedEarly) {
  const fs::path file =
      write("in", pattern(8 * PrefetchReader::slotSize * PrefetchReader::slotCount));
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    auto started = PrefetchReader::Start(fd, "in");
    ASSERT_TRUE(started) << started.error().Message();
    PrefetchReader& r = **started;
    Bytes buf(100);
    ASSERT_FALSE(lib::io::ReadFull(r, buf).err);
    EXPECT_TRUE(buf == Bytes(pattern(100)));
  }  // must not hang on a full ring
  ::close(fd);
}

TEST_F(DecryptStreams, PrefetchReaderReportsAReadError) {
  // A directory opens but cannot be read.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t threads : {std::size_t{1}, PrefetchReader::maxThreads}) {
    auto started = PrefetchReader::Start(fd, "the backup", threads);
    ASSERT_TRUE(started) << started.error().Message();
    PrefetchReader& r = **started;
    Bytes buf(10);
    lib::io::IoResult res = r.Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err.Message(), "read the backup: Is a directory");
  }
  ::close(fd);
}

// A refused thread is an error value, not an abort; a refused signal thread
// leaves no signal blocked that nobody would take.
TEST_F(DecryptStreams, RefusedThreadsAreErrors) {
  const fs::path file = write("in", pattern(10));
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  lib::thread::FailNextStartsForTest(1);
  auto reader = PrefetchReader::Start(fd, "in", 1);
  ASSERT_FALSE(reader);
  EXPECT_TRUE(lib::errors::Is(reader.error(), lib::thread::ErrThreadStart));
  EXPECT_EQ(reader.error().Message(), "start read-ahead thread: Resource temporarily unavailable");
  // Read-ahead threads beyond the first only add speed: refusing some of
  // them leaves a working reader, refusing all of them is the error.
  lib::thread::FailNextStartsForTest(PrefetchReader::maxThreads - 1);
  reader = PrefetchReader::Start(fd, "in", PrefetchReader::maxThreads);
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_TRUE(readAll(**reader, {4}) == pattern(10));
  lib::thread::FailNextStartsForTest(PrefetchReader::maxThreads);
  reader = PrefetchReader::Start(fd, "in", PrefetchReader::maxThreads);
  ASSERT_FALSE(reader);
  EXPECT_TRUE(lib::errors::Is(reader.error(), lib::thread::ErrThreadStart));
  ::close(fd);

  lib::thread::FailNextStartsForTest(1);
  bool ran = false;
  auto cleanup = SignalCleanup::Start([&] { ran = true; }, "test");
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().Message(), "start signal thread: Resource temporarily unavailable");
  sigset_t now;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  EXPECT_FALSE(sigismember(&now, SIGINT));
  EXPECT_FALSE(sigismember(&now, SIGTERM));
  EXPECT_FALSE(ran);
}

TEST_F(DecryptStreams, ReplayReaderDeliversTheRecordedPrefixAgain) {
  const Bytes data = pattern(5000);
  lib::io::BytesReader src(data);
  ReplayReader r(src);
  Bytes head(1231);
  ASSERT_FALSE(lib::io::ReadFull(r, head).err);
  r.Rewind();
  EXPECT_TRUE(readAll(r, {5, 700}) == data);

  // Lent after the rewind, from a source that lends and from one that
  // cannot, whole and in part.
  for (bool srcLends : {true, false}) {
    for (bool part : {false, true}) {
      SCOPED_TRACE(std::string(srcLends ? "lending source" : "reading source") +
                   (part ? ", loans consumed in part" : ""));
      lib::io::BytesReader bytes(data);
      struct readOnly final : lib::io::Reader {
        explicit readOnly(lib::io::Reader& r) : r_(r) {}
        IoResult Read(ByteSpan buf) override { return r_.Read(buf); }
        lib::io::Reader& r_;
      } plain(bytes);
      ReplayReader lent(srcLends ? static_cast<lib::io::Reader&>(bytes) : plain);
      ASSERT_FALSE(lib::io::ReadFull(lent, head).err);
      lent.Rewind();
      EXPECT_TRUE(borrowAll(lent, 700, part) == data);
    }
  }
}

TEST_F(DecryptStreams, AtomicOutputHasNoNameUntilCommit) {
  const fs::path target = dir_ / "out.sql";
  {
    auto out = AtomicOutput::Create(target);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    ASSERT_FALSE(lib::io::WriteAll(**out, lib::io::AsBytes("partial")));
    // The plaintext is in an unnamed file: a kill now leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(dir_));
  }  // dropped without commit
  EXPECT_TRUE(fs::is_empty(dir_));

  auto out = AtomicOutput::Create(target);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(lib::io::WriteAll(**out, lib::io::AsBytes("complete\n")));
  ASSERT_FALSE((*out)->Commit());
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "complete\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A regular file of that name is replaced, as before.
  auto again = AtomicOutput::Create(target);
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE(lib::io::WriteAll(**again, lib::io::AsBytes("second\n")));
  ASSERT_FALSE((*again)->Commit());
  EXPECT_EQ(fs::file_size(target), 7u);
}

TEST_F(DecryptStreams, AtomicOutputRefusesAnOutputThatIsNotARegularFile) {
  const fs::path fifo = dir_ / "pipe";
  const fs::path link = dir_ / "link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("elsewhere", link);
  fs::create_directory(dir_ / "sub");
  for (const fs::path& p : {fifo, link, dir_ / "sub"}) {
    SCOPED_TRACE(p.string());
    auto out = AtomicOutput::Create(p);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "refusing " + p.string() + ": not a regular file");
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace pgvaulter::cmd::decrypt

/*
 * Tests a pipe that hands bytes from a writing thread to a reading one. Write blocks until its
 * bytes are taken or the read end closes, so tests that move data run the two ends on different
 * threads. Results a helper thread stores in plain locals are looked at after that thread is
 * joined, while flags checked earlier are atomics. The cases cover order and end of stream, what a
 * close or a dropped end leaves for the other side, competing writers, and loans of the writer's
 * own buffer.
 */
#include "pkg/lib/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pgvaulter::lib::pipe {
namespace {

using namespace std::chrono_literals;

// Appends res.n bytes before looking at res.err, so data delivered together with an error is kept.
// An error is the sole way out of the loop, end of stream included: a writer that never closes its
// end would hang the caller.
std::string readAll(io::Reader& r, std::size_t bufSize, Error* end) {
  std::string out;
  std::vector<std::uint8_t> buf(bufSize);
  for (;;) {
    io::IoResult res = r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      *end = res.err;
      return out;
    }
  }
}

TEST(PipeTest, DeliversEveryWriteInOrderThenEOF) {
  Pipe p = New();
  std::string want;
  for (int i = 0; i < 200; ++i) want += "chunk-" + std::to_string(i) + ";";
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) {
      std::string s = "chunk-" + std::to_string(i) + ";";
      io::IoResult res = p.Writer->Write(io::AsBytes(s));
      EXPECT_FALSE(res.err);
      EXPECT_EQ(res.n, s.size());
    }
    EXPECT_FALSE(p.Writer->Close());
  });
  Error end;
  // Chunks are 8 to 10 bytes long ("chunk-0;" to "chunk-199;"), so a 5-byte buffer makes each
  // write span at least two reads.
  EXPECT_EQ(readAll(*p.Reader, 5, &end), want);
  EXPECT_TRUE(end.SameAs(io::ErrEOF)) << end.Message();
  std::uint8_t b[4];
  // The end of the stream must be sticky: a further Read reports it again instead of blocking.
  EXPECT_TRUE(p.Reader->Read(b).err.SameAs(io::ErrEOF));
}

TEST(PipeTest, WriteReturnsOnlyWhenTheReaderHasTakenEveryByte) {
  Pipe p = New();
  std::atomic<bool> returned{false};
  io::IoResult res;
  std::jthread writer([&] {
    res = p.Writer->Write(io::AsBytes("0123456789"));
    returned = true;
  });
  std::uint8_t buf[3];
  io::IoResult first = p.Reader->Read(buf);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.n, 3u);
  // Seven bytes are still unread here. The pause gives a Write that returns too early time to set
  // the flag.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "a write must not complete before its bytes are read";
  std::uint8_t rest[16];
  io::IoResult second = p.Reader->Read(rest);
  // A Read takes what is there, 7 bytes, without waiting to fill its 16-byte buffer.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), second.n), "3456789");
  writer.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(res.n, 10u);
  EXPECT_FALSE(res.err);
}

TEST(PipeTest, ClosingTheWriteEndWithAnErrorReachesTheReaderAfterTheData) {
  Pipe p = New();
  const Error boom = errors::New("boom");
  std::jthread writer([&] {
    EXPECT_FALSE(p.Writer->Write(io::AsBytes("partial")).err);
    p.Writer->CloseWithError(boom);
    // Later closes change nothing: the first error stays.
    p.Writer->CloseWithError(errors::New("second"));
    EXPECT_FALSE(p.Writer->Close());
  });
  Error end;
  EXPECT_EQ(readAll(*p.Reader, 64, &end), "partial");
  EXPECT_TRUE(end.SameAs(boom)) << end.Message();
  writer.join();
  // The error given to CloseWithError is for the reader; the writer's own later writes report
  // ErrClosedPipe, not boom.
  EXPECT_TRUE(p.Writer->Write(io::AsBytes("x")).err.SameAs(io::ErrClosedPipe));
}

TEST(PipeTest, ClosingTheReadEndFailsBlockedAndLaterWrites) {
  struct Case {
    const char* name;
    Error closeWith;  // nil: plain Close
    Error wantWrite;
  };
  const Error stop = errors::New("stop");
  const Case cases[] = {
      {"with error", stop, stop},
      {"plainly", Error(), io::ErrClosedPipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p = New();
    io::IoResult blocked;
    std::jthread writer([&] { blocked = p.Writer->Write(io::AsBytes("abcdef")); });
    std::uint8_t buf[2];
    // Getting 2 of the 6 bytes proves the writer is inside Write with 4 left, so the close below
    // meets a blocked write without any sleep.
    ASSERT_EQ(p.Reader->Read(buf).n, 2u);
    if (c.closeWith) {
      p.Reader->CloseWithError(c.closeWith);
      p.Reader->CloseWithError(errors::New("ignored"));
    } else {
      EXPECT_FALSE(p.Reader->Close());
    }
    writer.join();
    // A failed Write still counts the bytes the reader took before the close.
    EXPECT_EQ(blocked.n, 2u);
    EXPECT_TRUE(blocked.err.SameAs(c.wantWrite)) << blocked.err.Message();
    io::IoResult later = p.Writer->Write(io::AsBytes("more"));
    EXPECT_EQ(later.n, 0u);
    EXPECT_TRUE(later.err.SameAs(c.wantWrite)) << later.err.Message();
    // The closing side sees ErrClosedPipe in both cases, even when it closed with stop.
    EXPECT_TRUE(p.Reader->Read(buf).err.SameAs(io::ErrClosedPipe));
  }
}

TEST(PipeTest, DroppingAnEndNeverLooksLikeACleanEnd) {
  {
    Pipe p = New();
    p.Writer.reset();
    std::uint8_t b[1];
    // ErrClosedPipe instead of ErrEOF keeps a stream cut short by a lost writer from passing for a
    // complete one.
    EXPECT_TRUE(p.Reader->Read(b).err.SameAs(io::ErrClosedPipe));
  }
  {
    Pipe p = New();
    io::IoResult res;
    std::jthread writer([&] { res = p.Writer->Write(io::AsBytes("abc")); });
    std::this_thread::sleep_for(10ms);
    p.Reader.reset();
    writer.join();
    EXPECT_TRUE(res.err.SameAs(io::ErrClosedPipe));
  }
}

TEST(PipeTest, ConcurrentWritesAreNotInterleaved) {
  Pipe p = New();
  constexpr std::size_t kBlock = 1000;
  constexpr int kWrites = 50;
  auto writeMany = [&](char ch) {
    std::string block(kBlock, ch);
    for (int i = 0; i < kWrites; ++i) EXPECT_FALSE(p.Writer->Write(io::AsBytes(block)).err);
  };
  std::string got;
  Error end;
  {
    // A 1000-byte block needs at least 143 reads of 7 bytes, which gives the other writer many
    // chances to cut in.
    std::jthread reader([&] { got = readAll(*p.Reader, 7, &end); });
    std::jthread a(writeMany, 'a');
    std::jthread b(writeMany, 'b');
    // Both writers must finish before the close, or a pending write would fail. The reader then
    // gets ErrEOF and is joined at the end of the scope.
    a.join();
    b.join();
    EXPECT_FALSE(p.Writer->Close());
  }
  EXPECT_TRUE(end.SameAs(io::ErrEOF));
  ASSERT_EQ(got.size(), 2 * kWrites * kBlock);
  for (std::size_t off = 0; off < got.size(); off += kBlock) {
    std::string block = got.substr(off, kBlock);
    // The order of blocks is free; the first character tells which writer a block came from, and
    // the rest must match it.
    ASSERT_EQ(block, std::string(kBlock, block[0])) << "write split at offset " << off;
  }
}

TEST(PipeTest, BorrowLendsTheWritersOwnBytesUntilConsumed) {
  Pipe p = New();
  const std::string msg = "0123456789";
  std::atomic<bool> returned{false};
  io::IoResult res;
  std::jthread writer([&] {
    res = p.Writer->Write(io::AsBytes(msg));
    returned = true;
  });
  io::Loan first = p.Reader->Borrow(4);
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.bytes.size(), 4u);
  EXPECT_EQ(first.bytes.data(), io::AsBytes(msg).data()) << "a loan is the writer's buffer";
  p.Reader->Consume(3);
  // What was not consumed is still there, for a read or a borrow.
  std::uint8_t buf[2];
  // Only 3 of the 4 lent bytes were consumed, so reading resumes at "3". After "34" is taken, 5 of
  // the 10 bytes remain for the next loan.
  io::IoResult r = p.Reader->Read(buf);
  ASSERT_EQ(r.n, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "34");
  io::Loan second = p.Reader->Borrow(100);
  ASSERT_EQ(second.bytes.size(), 5u);
  // Neither end's close frees the buffer while a loan is out.
  p.Writer->CloseWithError(io::ErrClosedPipe);
  p.Reader->CloseWithError(io::ErrClosedPipe);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "Write returned while its bytes were lent";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.bytes.data()), 5), "56789");
  // Consuming the rest lets Write finish with its full count and no error, although both ends were
  // closed meanwhile.
  p.Reader->Consume(5);
  writer.join();
  EXPECT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.n, msg.size());
  EXPECT_TRUE(p.Reader->Borrow(1).err.SameAs(io::ErrClosedPipe));
}

TEST(PipeTest, BorrowReportsTheWriteEndsClose) {
  Pipe p = New();
  const Error dumpFailed = lib::errors::New("dump failed");
  // Runs without a second thread because closing does not wait for a reader.
  p.Writer->CloseWithError(dumpFailed);
  io::Loan l = p.Reader->Borrow(10);
  EXPECT_TRUE(l.bytes.empty());
  EXPECT_TRUE(l.err.SameAs(dumpFailed)) << l.err.Message();
  p.Reader->Consume(0);
}

}  // namespace
}  // namespace pgvaulter::lib::pipe

#include "pkg/adapters/pipeline/ring_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pgvaulter::adapters::pipeline {
namespace {

namespace io = lib::io;
using namespace std::chrono_literals;

// recordingSink keeps every write as it came; write number failAt (1-based)
// fails with failErr, and while held is set every write waits for release.
class recordingSink final : public io::Writer {
 public:
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::unique_lock lk(mu);
    ++calls;
    entered.notify_all();
    cv.wait(lk, [&] { return !held; });
    if (calls == failAt) return {0, failErr};
    writes.emplace_back(buf.begin(), buf.end());
    addresses.push_back(reinterpret_cast<std::uintptr_t>(buf.data()));
    return {buf.size(), Error()};
  }
  void release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lk(mu);
    return entered.wait_for(lk, 10s, [&] { return calls >= n; });
  }
  std::string data() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& w : writes) s.append(w.begin(), w.end());
    return s;
  }

  std::mutex mu;
  std::condition_variable cv, entered;
  std::vector<std::vector<std::uint8_t>> writes;  // guarded by mu
  std::vector<std::uintptr_t> addresses;          // of each write; guarded by mu
  int calls = 0;                                  // guarded by mu
  int failAt = 0;
  bool held = false;  // guarded by mu
  Error failErr = lib::errors::New("disk full");
};

// pattern is the byte at stream offset i.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

// produce feeds `total` pattern bytes through w, alternating plain writes
// and reservations of uneven sizes (some published short, some not at all).
// Returns the first error and how many bytes it handed over.
std::pair<Error, std::size_t> produce(RingWriter& w, std::size_t total,
                                      std::atomic<std::size_t>* progress = nullptr) {
  std::size_t off = 0;
  for (std::size_t step = 0; off < total; ++step) {
    const std::size_t want = std::min<std::size_t>(total - off, 1 + (step * 37) % 290);
    if (step % 2 == 0) {
      std::vector<std::uint8_t> buf(want);
      for (std::size_t i = 0; i < want; ++i) buf[i] = pattern(off + i);
      io::IoResult r = w.Write(buf);
      off += r.n;
      if (r.err) return {r.err, off};
    } else {
      auto room = w.Reserve(w.MaxReserve());
      if (!room) return {room.error(), off};
      const std::size_t n = step % 5 == 0 ? 0 : want;
      for (std::size_t i = 0; i < n; ++i) (*room)[i] = pattern(off + i);
      if (Error err = w.Publish(n)) return {err, off};
      off += n;
    }
    if (progress != nullptr) progress->store(off);
  }
  return {Error(), off};
}

std::string expected(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(pattern(i));
  return s;
}

TEST(RingWriterTest, WritesTheStreamInWholePiecesInOrder) {
  constexpr std::size_t piece = 1000;
  for (std::size_t total : {std::size_t{0}, std::size_t{999}, std::size_t{1000}, std::size_t{1001},
                            std::size_t{25'437}}) {
    SCOPED_TRACE(total);
    recordingSink sink;
    auto w = RingWriter::Start(sink, piece, 3, 300);
    ASSERT_TRUE(w.has_value());
    auto [err, handed] = produce(**w, total);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE((*w)->Close());
    EXPECT_EQ(sink.data(), expected(total));
    ASSERT_EQ(sink.writes.size(), (total + piece - 1) / piece);
    for (std::size_t i = 0; i + 1 < sink.writes.size(); ++i)
      EXPECT_EQ(sink.writes[i].size(), piece);
    EXPECT_FALSE((*w)->Close()) << "a second Close returns the first one's result";
  }
}

TEST(RingWriterTest, PiecesStartOnPageBoundaries) {
  // A sink writing with O_DIRECT needs page-aligned memory; every piece,
  // the overflow-carrying ones included, starts a slot.
  recordingSink sink;
  auto w = RingWriter::Start(sink, 8192, 3, 300);
  ASSERT_TRUE(w.has_value());
  auto [err, handed] = produce(**w, 100'000);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(sink.data(), expected(100'000));
  ASSERT_EQ(sink.addresses.size(), 13u);
  for (std::uintptr_t a : sink.addresses) EXPECT_EQ(a % 4096, 0u) << std::hex << a;
}

TEST(RingWriterTest, AFailedSinkWriteIsReturnedUnchangedAndNothingFollowsIt) {
  // The failing write is the first, a middle one, or the last (short) one,
  // which only Close can report.
  struct Case {
    const char* name;
    int failAt;
  };
  const Case cases[] = {{"first piece", 1}, {"middle piece", 4}, {"last piece", 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordingSink sink;
    sink.failAt = c.failAt;
    auto w = RingWriter::Start(sink, 1000, 3, 300);
    ASSERT_TRUE(w.has_value());
    auto [err, handed] = produce(**w, 10'500);
    Error closeErr = (*w)->Close();
    EXPECT_TRUE(closeErr.SameAs(sink.failErr)) << closeErr.Message();
    if (err) {
      EXPECT_TRUE(err.SameAs(sink.failErr)) << err.Message();
    }
    // Once failed, the stream refuses more, with the same error.
    EXPECT_TRUE((*w)->Write(io::AsBytes("x")).err.SameAs(sink.failErr));
    EXPECT_FALSE((*w)->Reserve(10).has_value());
    EXPECT_EQ(sink.calls, c.failAt) << "no write may follow the failed one";
    EXPECT_EQ(sink.data(), expected(std::size_t(c.failAt - 1) * 1000));
  }
}

TEST(RingWriterTest, ProducerWaitsWhenTheRingIsFull) {
  constexpr std::size_t piece = 1000, pieces = 3, reserve = 300;
  recordingSink sink;
  sink.held = true;
  auto w = RingWriter::Start(sink, piece, pieces, reserve);
  ASSERT_TRUE(w.has_value());
  std::atomic<std::size_t> progress{0};
  std::pair<Error, std::size_t> result;
  std::jthread producer([&] { result = produce(**w, 100'000, &progress); });
  ASSERT_TRUE(sink.waitEntered(1));
  // However long the sink stalls, the producer holds no more than the ring:
  // the piece being written, the queued ones and the current slot with its
  // overflow room.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(progress.load(), pieces * piece + reserve);
  EXPECT_GT(progress.load(), (pieces - 1) * piece);
  sink.release();
  producer.join();
  ASSERT_FALSE(result.first) << result.first.Message();
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(sink.data(), expected(result.second));
}

TEST(RingWriterTest, StopLetsTheWriteInProgressFinishAndDropsTheRest) {
  recordingSink sink;
  sink.held = true;
  auto w = RingWriter::Start(sink, 1000, 4, 300);
  ASSERT_TRUE(w.has_value());
  std::vector<std::uint8_t> buf(2500, 1);
  ASSERT_FALSE((*w)->Write(buf).err);
  ASSERT_TRUE(sink.waitEntered(1));
  std::jthread releaser([&] {
    std::this_thread::sleep_for(20ms);
    sink.release();
  });
  (*w)->Stop();
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.data().size(), 1000u);
  EXPECT_TRUE((*w)->Write(buf).err);
  EXPECT_TRUE((*w)->Close()) << "a stopped stream is not complete";
}

TEST(RingWriterTest, RefusesAGeometryItCannotServe) {
  recordingSink sink;
  EXPECT_FALSE(RingWriter::Start(sink, 1000, 1, 300).has_value());
  EXPECT_FALSE(RingWriter::Start(sink, 100, 2, 300).has_value());
  auto w = RingWriter::Start(sink, 1000, 2, 300);
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE((*w)->Reserve(301).has_value());
}

}  // namespace
}  // namespace pgvaulter::adapters::pipeline

#include "pkg/adapters/pipeline/ring_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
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

// --- Several pieces in flight, to a sink that takes writes at offsets. ---

// positionalSink takes pieces at their offsets, from several threads at
// once. Pieces whose index (offset / piece) is in `held` wait until
// released; piece failAt (0-based; -1 for none) fails with failErr.
class positionalSink final : public io::Writer, public io::WriterAt {
 public:
  explicit positionalSink(std::size_t piece) : piece_(piece) {}
  io::IoResult Write(io::ConstByteSpan) override {
    ADD_FAILURE() << "the ring writes to a WriterAt at offsets only";
    return {0, lib::errors::New("unexpected Write")};
  }
  Error WriteAt(io::ConstByteSpan buf, std::uint64_t off) override {
    std::unique_lock lk(mu);
    const auto index = static_cast<int>(off / piece_);
    started.push_back(index);
    ++running;
    maxRunning = std::max(maxRunning, running);
    entered.notify_all();
    cv.wait(lk, [&] { return !held.contains(index); });
    --running;
    if (index == failAt) {
      failed = true;
      entered.notify_all();
      return failErr;
    }
    if (failed) ++finishedAfterFailure;
    if (data.size() < off + buf.size()) data.resize(off + buf.size());
    std::memcpy(data.data() + off, buf.data(), buf.size());
    sizes.push_back(buf.size());
    return Error();
  }
  void release(int index) {
    std::lock_guard lk(mu);
    held.erase(index);
    cv.notify_all();
  }
  bool waitStarted(std::size_t n) {
    std::unique_lock lk(mu);
    return entered.wait_for(lk, 10s, [&] { return started.size() >= n; });
  }
  bool waitRunning(int n) {
    std::unique_lock lk(mu);
    return entered.wait_for(lk, 10s, [&] { return maxRunning >= n; });
  }

  std::mutex mu;
  std::condition_variable cv, entered;
  std::string data;                // the object as written so far; guarded by mu
  std::vector<int> started;        // piece indexes in the order their writes began
  std::vector<std::size_t> sizes;  // of each successful write
  std::set<int> held;
  int failAt = -1;
  bool failed = false;
  int finishedAfterFailure = 0;  // writes that were in flight when one failed
  int running = 0, maxRunning = 0;
  Error failErr = lib::errors::New("disk full");

 private:
  const std::size_t piece_;
};

TEST(RingWriterInFlightTest, PiecesGoOutTogetherAtTheirOffsets) {
  constexpr std::size_t piece = 1000;
  for (std::size_t total : {std::size_t{0}, std::size_t{999}, std::size_t{1000}, std::size_t{1001},
                            std::size_t{25'437}}) {
    SCOPED_TRACE(total);
    positionalSink sink(piece);
    // The first three pieces stall until all three are in flight at once: a
    // ring that wrote fewer pieces at a time would never release them.
    const std::size_t pieces = (total + piece - 1) / piece;
    if (pieces >= 3) sink.held = {0, 1, 2};
    auto w = RingWriter::Start(sink, piece, 5, 300, 3);
    ASSERT_TRUE(w.has_value());
    std::jthread releaser([&] {
      if (pieces < 3) return;
      EXPECT_TRUE(sink.waitRunning(3)) << "three writes are never in flight together";
      for (int i = 0; i < 3; ++i) sink.release(i);
    });
    auto [err, handed] = produce(**w, total);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE((*w)->Close());
    releaser.join();
    std::lock_guard lk(sink.mu);
    EXPECT_EQ(sink.data, expected(total));
    EXPECT_EQ(sink.sizes.size(), pieces);
    EXPECT_LE(sink.maxRunning, 3);
  }
}

TEST(RingWriterInFlightTest, ASlotIsFreeOnlyOnceEveryPieceBeforeItIsWritten) {
  // The first piece stalls while later ones complete: the producer still
  // holds no more than the ring, because the finished slots behind the
  // stalled one are not free yet.
  constexpr std::size_t piece = 1000, pieces = 5, reserve = 300;
  positionalSink sink(piece);
  sink.held = {0};
  auto w = RingWriter::Start(sink, piece, pieces, reserve, 3);
  ASSERT_TRUE(w.has_value());
  std::atomic<std::size_t> progress{0};
  std::pair<Error, std::size_t> result;
  std::jthread producer([&] { result = produce(**w, 100'000, &progress); });
  ASSERT_TRUE(sink.waitStarted(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(progress.load(), pieces * piece + reserve);
  EXPECT_GT(progress.load(), (pieces - 1) * piece);
  {
    std::lock_guard lk(sink.mu);
    // Every queued slot has been taken, the producer's own one not.
    EXPECT_EQ(sink.started.size(), pieces - 1);
  }
  sink.release(0);
  producer.join();
  ASSERT_FALSE(result.first) << result.first.Message();
  ASSERT_FALSE((*w)->Close());
  std::lock_guard lk(sink.mu);
  EXPECT_EQ(sink.data, expected(result.second));
}

TEST(RingWriterInFlightTest, AFailedWriteAmongSeveralIsTheStreamsErrorAndNoWriteStartsAfterIt) {
  // Three pieces are in flight; one of them fails while the others are
  // still held. Those finish, no further piece is started, and the
  // producer and Close get the sink's error.
  struct Case {
    const char* name;
    int failAt;
  };
  const Case cases[] = {
      {"the first of three", 0}, {"the second of three", 1}, {"the third of three", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t piece = 1000;
    positionalSink sink(piece);
    sink.held = {0, 1, 2};
    sink.failAt = c.failAt;
    auto w = RingWriter::Start(sink, piece, 5, 300, 3);
    ASSERT_TRUE(w.has_value());
    std::pair<Error, std::size_t> result;
    std::jthread producer([&] { result = produce(**w, 100'000); });
    ASSERT_TRUE(sink.waitStarted(3));
    sink.release(c.failAt);
    // The producer, held by the full ring, hears of the failure while the
    // other two writes are still in flight; only then do they finish.
    producer.join();
    for (int i = 0; i < 3; ++i) sink.release(i);
    EXPECT_TRUE(result.first.SameAs(sink.failErr)) << result.first.Message();
    EXPECT_TRUE((*w)->Close().SameAs(sink.failErr));
    EXPECT_TRUE((*w)->Write(io::AsBytes("x")).err.SameAs(sink.failErr));
    std::lock_guard lk(sink.mu);
    std::sort(sink.started.begin(), sink.started.end());
    EXPECT_EQ(sink.started, (std::vector<int>{0, 1, 2})) << "no write may start after a failure";
    EXPECT_EQ(sink.finishedAfterFailure, 2);
  }
}

TEST(RingWriterInFlightTest, RefusesMoreWritesInFlightThanTheRingCanFeed) {
  positionalSink sink(1000);
  EXPECT_FALSE(RingWriter::Start(sink, 1000, 3, 300, 3).has_value());
  EXPECT_FALSE(RingWriter::Start(sink, 1000, 3, 300, 0).has_value());
  EXPECT_TRUE(RingWriter::Start(sink, 1000, 3, 300, 2).has_value());
  // A sink that takes writes only in order gets one at a time, whatever
  // was asked for.
  recordingSink ordered;
  ordered.held = true;
  auto w = RingWriter::Start(ordered, 1000, 5, 300, 3);
  ASSERT_TRUE(w.has_value());
  std::vector<std::uint8_t> buf(4500, 1);
  ASSERT_FALSE((*w)->Write(buf).err);
  ASSERT_TRUE(ordered.waitEntered(1));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(ordered.mu);
    EXPECT_EQ(ordered.calls, 1);
  }
  ordered.release();
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(ordered.data(), std::string(4500, '\x01'));
}

}  // namespace
}  // namespace pgvaulter::adapters::pipeline

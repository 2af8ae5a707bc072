/*
 * Checks the text that Line formats and the life of the progress line on a writer that records its
 * output. The tests wrap an in-memory sink, write through it and wait for the ticker thread to
 * paint, or make sure that it paints nothing. Short intervals keep the waits short, and the
 * recorded text shows both the updates and the clearing by Stop.
 */
#include "pkg/adapters/monitor/progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "pkg/lib/thread/thread.h"

namespace pgvaulter::adapters::monitor {
namespace {

using namespace std::chrono_literals;
namespace io = lib::io;

// lockedWriter collects writes from any thread.
class lockedWriter final : public io::Writer {
 public:
  // Locked because the ticker thread writes while the test thread polls Text.
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::lock_guard lk(mu_);
    text_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), domain::Error()};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// memorySink keeps committed objects in memory.
class memorySink final : public domain::Sink {
 public:
  // Accepts whole buffers without error, so the counter must equal the bytes offered.
  struct tx final : domain::SinkTx {
    std::string data;
    domain::Error Abort() override { return {}; }
    domain::Error Commit() override { return {}; }
    io::IoResult Write(io::ConstByteSpan buf) override {
      data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      return {buf.size(), domain::Error()};
    }
  };
  domain::Result<domain::SinkTxPtr> Begin(const std::string&) override {
    return domain::SinkTxPtr(std::make_unique<tx>());
  }
  // This fixed entry and the fixed error of Remove are recognisable answers, which show that the
  // wrapper passes both calls through.
  domain::Result<std::vector<std::string>> List(const std::string&) override {
    return std::vector<std::string>{"listed"};
  }
  domain::Error Remove(const std::string&) override { return lib::errors::New("no remove"); }
};

TEST(ProgressTest, Line) {
  struct Case {
    std::int64_t bytes;
    std::chrono::nanoseconds elapsed;
    const char* want;
  };
  // The last row works out as 5 GiB over 3725 s, about 1.37 MiB/s, and 3725 s is 1 h, 2 min and 5
  // s.
  const Case cases[] = {
      {0, 0s, "0 B written, 0 B/s, 0:00"},
      {1536, 1s, "1.5 KiB written, 1.5 KiB/s, 0:01"},
      {10 * 1024 * 1024, 4s, "10.0 MiB written, 2.5 MiB/s, 0:04"},
      {std::int64_t{5} << 30, 3725s, "5.0 GiB written, 1.4 MiB/s, 1:02:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Progress::Line(c.bytes, c.elapsed), c.want);
  }
}

TEST(ProgressTest, UpdatesInPlaceThenClearsTheLine) {
  lockedWriter out;
  Progress p(out, 10ms);
  domain::SinkPtr sink = p.Wrap(std::make_shared<memorySink>());
  auto tx = sink->Begin("k");
  ASSERT_TRUE(tx.has_value());
  const std::string chunk(3072, 'x');
  EXPECT_EQ((*tx)->Write(io::AsBytes(chunk)).n, chunk.size());
  // The wrapper is otherwise the inner sink.
  EXPECT_EQ(*sink->List(""), std::vector<std::string>{"listed"});
  EXPECT_EQ(sink->Remove("k").Message(), "no remove");

  // Polls for up to 500 times 5 ms, so a slow machine gets time while a fast one leaves early.
  for (int i = 0; i < 500 && out.Text().find("3.0 KiB written") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  p.Stop();
  const std::string shown = out.Text();
  // rfind with position 0 matches at the very start or not at all, so the first line painted must
  // already show the 3072 bytes.
  EXPECT_EQ(shown.rfind("\r3.0 KiB written, ", 0), 0u) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << "the line is rewritten, never ended";
  // The first erase sequence ends the last update, and the second is the clearing by Stop.
  EXPECT_TRUE(shown.ends_with("\033[K\r\033[K")) << shown;
  // Four intervals long, enough for a ticker that was still alive to show itself.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(out.Text(), shown) << "written after Stop";
  p.Stop();
  EXPECT_EQ(out.Text(), shown);
}

// With an interval of an hour the destructor has to wake the ticker from its wait, and as no line
// was painted there is nothing to clear.
TEST(ProgressTest, NothingShownNothingCleared) {
  lockedWriter out;
  { Progress p(out, 1h); }
  EXPECT_EQ(out.Text(), "");
}

// The line is a convenience: without its thread the backup goes on unshown,
// and nothing aborts.
TEST(ProgressTest, RefusedThreadShowsNothingAndCountingGoesOn) {
  lockedWriter out;
  lib::thread::FailNextStartsForTest(1);
  Progress p(out, 1ms);
  // Reset at once, so that the refusal covers the ticker of p and no later thread.
  lib::thread::FailNextStartsForTest(0);
  domain::SinkPtr sink = p.Wrap(std::make_shared<memorySink>());
  auto tx = sink->Begin("k");
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ((*tx)->Write(io::AsBytes(std::string_view("abc"))).n, 3u);
  std::this_thread::sleep_for(30ms);
  // There is no thread to join here, and Stop must still return.
  p.Stop();
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace pgvaulter::adapters::monitor

/*
 * Checks the cron scheduler through its public factory and the Start and Stop of what it returns:
 * which expressions it refuses, when runs begin, whether they overlap, and what stopping or
 * destroying it waits for. Timing tests mostly drive a ManualClock in a fixed rhythm: wait until
 * the timetable sleeps, set the clock to the due time, then wait for the run to report itself. A
 * gated job holds runs open, so a test can look at the scheduler while work is in progress. One
 * last test uses the system clock.
 */
#include "pkg/adapters/scheduler/cron/cron_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pgvaulter::adapters::scheduler::cron {
namespace {

using namespace std::chrono_literals;
using lib::cronexpr::ManualClock;
using lib::cronexpr::TimePoint;

constexpr auto kWait = 5000ms;  // bound on every wait for another thread

// The time parts are simply added to midnight of the date, so utc(2024, 1, 1, 0, 0, 0, 400) is 400
// ms into that day.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return TimePoint(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// gatedJob is a job whose runs block until the test opens the gate.
struct gatedJob {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;     // guarded by mu
  int finished = 0;    // guarded by mu
  int running = 0;     // guarded by mu
  int maxRunning = 0;  // guarded by mu
  bool open = false;   // guarded by mu

  // The returned job keeps a pointer to this object, which must outlive every run. The tests
  // declare it before the scheduler, whose destructor joins the runs first.
  Job job() {
    return [this] {
      std::unique_lock lk(mu);
      ++started;
      ++running;
      maxRunning = std::max(maxRunning, running);
      cv.notify_all();
      // Waiting gives up mu, so a second run can enter and be counted while the first is still
      // blocked. The gate never closes again, so runs that come after release() pass straight
      // through.
      cv.wait(lk, [&] { return open; });
      --running;
      ++finished;
      cv.notify_all();
    };
  }
  bool awaitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int finishedCount() {
    std::lock_guard lk(mu);
    return finished;
  }
};

TEST(NewCronSchedulerTest, RefusesBadExpressions) {
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid cron expression \"\": empty spec string"},
      {"30 2 * *",
       "invalid cron expression \"30 2 * *\": expected 5 or 6 fields, found 4: [30 2 * *]"},
      {"0 0 0 * * 7",
       "invalid cron expression \"0 0 0 * * 7\": end of range (7) above maximum (6): 7"},
      {"1-5/0 * * * * *",
       "invalid cron expression \"1-5/0 * * * * *\": step of range should be a positive number: "
       "1-5/0"},
      {"@Daily", "invalid cron expression \"@Daily\": unrecognized descriptor: @Daily"},
      {"CRON_TZ=No/Where @daily",
       "invalid cron expression \"CRON_TZ=No/Where @daily\": provided bad location No/Where: "
       "unknown time zone No/Where"},
      {"TZ=UTC", "invalid cron expression \"TZ=UTC\": missing expression after time zone TZ=UTC"},
      {"\"x\"\t\\",
       "invalid cron expression \"\\\"x\\\"\\t\\\\\": expected 5 or 6 fields, found 2: [\"x\" \\]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = NewCronScheduler(c.expr, [] {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.message);
    ASSERT_TRUE(s.error().Cause());
    // The cause must match what the parser itself reports, so the test covers the wrapping as well
    // as the final text.
    EXPECT_EQ(s.error().Cause().Message(), lib::cronexpr::Parse(c.expr).error().Message());
  }
}

TEST(NewCronSchedulerTest, AcceptsFiveFieldsAndDescriptors) {
  // The last expression names February 30, a date that never comes; it is accepted all the same.
  for (const char* expr : {"0 3 * * *", "0 0 3 * * *", "TZ=UTC 0 0 3 * * *", "@every 90s",
                           "CRON_TZ=Europe/Berlin @daily", "0 0 0 30 2 *"}) {
    SCOPED_TRACE(expr);
    auto s = NewCronScheduler(expr, [] {});
    EXPECT_TRUE(s.has_value()) << s.error().Message();
  }
}

TEST(CronSchedulerTest, StopWithoutRunsIsDonePromptly) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "never started");
    auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0));
    auto s = NewCronScheduler(
        "@every 1s", [] {}, clock);
    ASSERT_TRUE(s.has_value());
    if (started) {
      (*s)->Start();
      ASSERT_TRUE(clock->AwaitSleep(1, kWait));
    }
    auto done = (*s)->Stop();
    EXPECT_TRUE(done.WaitFor(kWait));
  }
}

// A run launched before Stop is waited for, whether or not its thread has
// begun the job when Stop is called; nothing is launched after Stop.
TEST(CronSchedulerTest, StopWaitsForRunsInProgress) {
  // Starting 400 ms into a second shows that @every 1s aims at whole seconds: the first due time
  // is 00:00:01.000, not 00:00:01.400.
  auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0, 400));
  gatedJob g;
  auto s = NewCronScheduler("@every 1s", g.job(), clock);
  ASSERT_TRUE(s.has_value());
  (*s)->Start();
  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  EXPECT_EQ(clock->Deadline(), utc(2024, 1, 1, 0, 0, 1));
  clock->Set(utc(2024, 1, 1, 0, 0, 1));
  ASSERT_TRUE(clock->AwaitSleep(2, kWait));  // the run has been launched

  auto done = (*s)->Stop();  // returns at once although the run blocks
  EXPECT_FALSE(done.WaitFor(50ms));
  // The clock jumps 29 seconds after Stop. A timetable still alive would find due times here, and
  // the final count of one start would fail.
  clock->Set(utc(2024, 1, 1, 0, 0, 30));
  ASSERT_TRUE(g.awaitStarted(1));
  EXPECT_FALSE(done.Done());

  g.release();
  ASSERT_TRUE(done.WaitFor(kWait));
  EXPECT_EQ(g.finishedCount(), 1);
  // Taken only after finishedCount() has returned, because that call locks the same non-recursive
  // mutex.
  std::lock_guard lk(g.mu);
  EXPECT_EQ(g.started, 1);
}

TEST(CronSchedulerTest, RunsOverlap) {
  auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0));
  gatedJob g;
  auto s = NewCronScheduler("TZ=UTC * * * * * *", g.job(), clock);
  ASSERT_TRUE(s.has_value());
  (*s)->Start();
  (*s)->Start();  // a second Start does nothing
  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  clock->Set(utc(2024, 1, 1, 0, 0, 1));
  ASSERT_TRUE(g.awaitStarted(1));
  // The timetable must be asleep again before the clock moves on; otherwise the second due time
  // could pass unnoticed, and such times are not made up.
  ASSERT_TRUE(clock->AwaitSleep(2, kWait));
  clock->Set(utc(2024, 1, 1, 0, 0, 2));
  ASSERT_TRUE(g.awaitStarted(2));  // the first run still blocks

  auto done = (*s)->Stop();
  EXPECT_FALSE(done.WaitFor(20ms));
  g.release();
  ASSERT_TRUE(done.WaitFor(kWait));
  std::lock_guard lk(g.mu);
  EXPECT_EQ(g.started, 2);
  EXPECT_EQ(g.maxRunning, 2);
}

TEST(CronSchedulerTest, StartAfterStopDoesNothing) {
  auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0));
  std::atomic<int> runs{0};
  auto s = NewCronScheduler(
      "@every 1s", [&] { ++runs; }, clock);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->Stop().WaitFor(kWait));
  (*s)->Start();
  // Here a timeout is the wanted result: no sleep on the clock means Start set no timetable going.
  EXPECT_FALSE(clock->AwaitSleep(1, 50ms));
  EXPECT_EQ(runs.load(), 0);
}

// Dropping the scheduler stops it and waits for the runs in progress: once
// the destructor returns, the run's thread has ended, down to its
// thread-local clean-up.
TEST(CronSchedulerTest, DestructionJoinsRunsInProgress) {
  // Lives in thread-local storage of the run's thread, so its destructor fires after the job has
  // returned, as the thread ends. The flag therefore tells a joined thread from a job that has
  // merely finished.
  struct exitMark {
    std::atomic<bool>* ended = nullptr;
    ~exitMark() {
      if (!ended) return;
      std::this_thread::sleep_for(50ms);  // a thread left running would show here
      ended->store(true);
    }
  };
  static std::atomic<bool> threadEnded{false};
  auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0));
  gatedJob g;
  Job gated = g.job();
  auto s = NewCronScheduler(
      "@every 1s",
      [gated] {
        thread_local exitMark mark;
        mark.ended = &threadEnded;
        gated();
      },
      clock);
  ASSERT_TRUE(s.has_value());
  (*s)->Start();
  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  clock->Set(utc(2024, 1, 1, 0, 0, 1));
  ASSERT_TRUE(g.awaitStarted(1));

  // The reset blocks until the gate opens, and this thread is the one that opens it, so destroying
  // the scheduler here directly would deadlock.
  auto dropped = std::async(std::launch::async, [&s] { s->reset(); });
  EXPECT_EQ(dropped.wait_for(50ms), std::future_status::timeout)
      << "the destructor did not wait for the run";
  g.release();
  ASSERT_EQ(dropped.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(threadEnded.load()) << "the run's thread was still running";
  EXPECT_EQ(g.finishedCount(), 1);
}

// The real timetable on the system clock: the first run of @every 1s comes
// one second after the start, on a whole second.
TEST(CronSchedulerTest, SystemClockEverySecond) {
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> runs;
  std::condition_variable cv;
  auto s = NewCronScheduler("@every 1s", [&] {
    std::lock_guard lk(mu);
    runs.push_back(std::chrono::system_clock::now());
    cv.notify_all();
  });
  ASSERT_TRUE(s.has_value());
  // Read before Start, so the due time computed from it is a lower bound however slowly the
  // scheduler gets going.
  auto start = std::chrono::system_clock::now();
  (*s)->Start();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return runs.size() >= 2; }));
  }
  ASSERT_TRUE((*s)->Stop().WaitFor(kWait));
  std::lock_guard lk(mu);
  // A start at 12:00:00.300 is floored to 12:00:00 and gives a first due time of 12:00:01. Only
  // lateness is tolerated, since a busy machine may delay a run.
  auto firstDue = std::chrono::floor<std::chrono::seconds>(start) + 1s;
  EXPECT_GE(runs[0], firstDue);
  EXPECT_GE(runs[1], firstDue + 1s);
}

}  // namespace
}  // namespace pgvaulter::adapters::scheduler::cron

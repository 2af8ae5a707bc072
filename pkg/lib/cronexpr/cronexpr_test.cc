/*
 * Drives the timetable thread with a ManualClock and checks when it launches and what it sleeps
 * for next; the last test uses the real clock. The tests stay in step with the thread through
 * AwaitSleep: the thread begins sleep n+1 only after it has handled the wake from sleep n, so
 * launches and the new deadline can then be checked without a race.
 */
#include "pkg/lib/cronexpr/cronexpr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace pgvaulter::lib::cronexpr {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5000ms;  // bound on waits for the timetable thread

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return TimePoint(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

Schedule parse(const char* spec) {
  auto s = Parse(spec);
  EXPECT_TRUE(s.has_value()) << spec;
  // A failed parse is recorded, and the test goes on with a one-second interval instead of reading
  // an empty result.
  return s ? *s : Schedule(IntervalSchedule{});
}

// launches records the clock's time at each launch.
struct launches {
  // Launches append on the timetable thread while the test thread reads, so both take this lock.
  std::mutex mu;
  std::vector<TimePoint> at;
  std::size_t size() {
    std::lock_guard lk(mu);
    return at.size();
  }
};

TEST(CronTest, LaunchesAtEachDueTime) {
  auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0, 300));
  launches got;
  // Declared after clock and got, so it is destroyed first: its destructor joins the thread before
  // the captured references die, even when an ASSERT returns early.
  Cron c(
      parse("@every 90s"),
      [&](TimePoint due) {
        std::lock_guard lk(got.mu);
        EXPECT_EQ(due, clock->Now());
        got.at.push_back(clock->Now());
      },
      clock);
  ASSERT_FALSE(c.Start());

  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  // The start's 0.3 s is dropped before the 90 s are added: 0:00:00.3 gives 0:01:30.
  EXPECT_EQ(clock->Deadline(), utc(2024, 1, 1, 0, 1, 30));
  EXPECT_EQ(got.size(), 0u);

  clock->Set(utc(2024, 1, 1, 0, 1, 30));
  ASSERT_TRUE(clock->AwaitSleep(2, kWait));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(clock->Deadline(), utc(2024, 1, 1, 0, 3, 0));

  clock->Set(utc(2024, 1, 1, 0, 3, 0));
  ASSERT_TRUE(clock->AwaitSleep(3, kWait));
  c.Stop();
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.at, (std::vector<TimePoint>{utc(2024, 1, 1, 0, 1, 30), utc(2024, 1, 1, 0, 3, 0)}));
}

TEST(CronTest, MissedDueTimesAreNotMadeUp) {
  auto clock = std::make_shared<ManualClock>(utc(2024, 6, 1, 12, 0, 7));
  std::atomic<int> runs{0};
  Cron c(
      parse("TZ=UTC */15 * * * * *"), [&](TimePoint) { ++runs; }, clock);
  ASSERT_FALSE(c.Start());
  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  EXPECT_EQ(clock->Deadline(), utc(2024, 6, 1, 12, 0, 15));

  // The machine "sleeps" through forty due times and wakes at 12:10:02.5.
  clock->Set(utc(2024, 6, 1, 12, 10, 2, 500));
  ASSERT_TRUE(clock->AwaitSleep(2, kWait));
  EXPECT_EQ(runs.load(), 1);
  // Counted from the wake time 12:10:02.5, not from the missed 12:00:15, so one launch covers the
  // whole gap.
  EXPECT_EQ(clock->Deadline(), utc(2024, 6, 1, 12, 10, 15));
  c.Stop();
}

TEST(CronTest, StopEndsLaunching) {
  auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0));
  std::atomic<int> runs{0};
  Cron c(
      parse("@every 1s"), [&](TimePoint) { ++runs; }, clock);
  ASSERT_FALSE(c.Start());
  ASSERT_FALSE(c.Start());  // already running: no second timetable
  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  clock->Set(utc(2024, 1, 1, 0, 0, 1));
  ASSERT_TRUE(clock->AwaitSleep(2, kWait));
  EXPECT_EQ(runs.load(), 1);

  c.Stop();
  clock->Set(utc(2024, 1, 1, 0, 0, 10));
  // The thread has been joined, so no third sleep can begin and this waits out its full 50 ms.
  EXPECT_FALSE(clock->AwaitSleep(3, 50ms));
  EXPECT_EQ(runs.load(), 1);
  c.Stop();  // idle: nothing to do
}

TEST(CronTest, NeverDueSleepsUntilStop) {
  auto clock = std::make_shared<ManualClock>(utc(2024, 1, 1, 0, 0, 0));
  std::atomic<int> runs{0};
  Cron c(
      parse("TZ=UTC 0 0 0 30 2 *"), [&](TimePoint) { ++runs; }, clock);
  ASSERT_FALSE(c.Start());
  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  EXPECT_EQ(clock->Deadline(), std::nullopt);
  clock->Set(utc(2030, 1, 1, 0, 0, 0));
  // Set wakes the sleeper, but without a deadline its wait condition stays false, so it sleeps on
  // and no second call begins.
  EXPECT_FALSE(clock->AwaitSleep(2, 50ms));
  c.Stop();
  EXPECT_EQ(runs.load(), 0);
}

// An interval whose next time lies beyond the clock's range never comes
// due; it must not wrap into the past and launch over and over.
TEST(CronTest, IntervalBeyondTheClockNeverLaunches) {
  auto clock = std::make_shared<ManualClock>(utc(2026, 12, 20, 14, 0, 0));
  std::atomic<int> runs{0};
  // Built directly because this interval exceeds MaxInterval; about 292 years added to 2026 passes
  // the clock's end in 2262, so Next returns nullopt.
  Cron c(
      IntervalSchedule{std::chrono::hours(2562047)}, [&](TimePoint) { ++runs; }, clock);
  ASSERT_FALSE(c.Start());
  ASSERT_TRUE(clock->AwaitSleep(1, kWait));
  EXPECT_EQ(clock->Deadline(), std::nullopt);
  EXPECT_FALSE(clock->AwaitSleep(2, 50ms));
  c.Stop();
  EXPECT_EQ(runs.load(), 0);
}

TEST(CronTest, SystemClockSleepsUntilDeadlineOrStop) {
  auto clock = SystemClock();
  TimePoint deadline = clock->Now() + 50ms;
  // An empty stop token can never be stopped, so only the deadline ends this sleep.
  clock->SleepUntil(deadline, std::stop_token());
  EXPECT_GE(clock->Now(), deadline);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  clock->SleepUntil(std::nullopt, stop.get_token());  // returns only through the stop
  EXPECT_TRUE(stop.stop_requested());
}

}  // namespace
}  // namespace pgvaulter::lib::cronexpr

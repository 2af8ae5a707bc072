#include "pkg/lib/cronexpr/cronexpr.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace pgvaulter::lib::cronexpr {

namespace {

class systemClock final : public Clock {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
  }

  // The wait is on the system clock itself (an absolute deadline), so
  // setting the clock forward past the deadline ends the sleep.
  void SleepUntil(std::optional<TimePoint> deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (deadline) {
      cv.wait_until(lk, stop, *deadline, [] { return false; });
    } else {
      cv.wait(lk, stop, [] { return false; });
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

Cron::Cron(Schedule schedule, Launch launch, std::shared_ptr<Clock> clock)
    : schedule_(std::move(schedule)),
      launch_(std::move(launch)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

Cron::~Cron() { Stop(); }

Error Cron::Start() {
  std::lock_guard lk(mu_);
  if (task_.joinable()) return errors::Nil;
  try {
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error& e) {
    return errors::New(std::string("start timetable thread: ") + e.code().message());
  }
  return errors::Nil;
}

void Cron::Stop() {
  std::jthread task;
  {
    std::lock_guard lk(mu_);
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

void Cron::run(std::stop_token stop) {
  std::optional<TimePoint> due = Next(schedule_, clock_->Now());
  std::optional<TimePoint> last;  // the due time of the latest launch
  while (!stop.stop_requested()) {
    clock_->SleepUntil(due, stop);
    if (stop.stop_requested()) return;
    if (!due) continue;
    TimePoint now = clock_->Now();
    if (*due > now) continue;  // woke early
    // Due times only move forward: one that is not after the last launch
    // (a clock set back, or a schedule at the end of the clock's range)
    // would otherwise launch in a tight loop.
    if (!last || *due > *last) {
      launch_(*due);
      last = due;
    }
    due = Next(schedule_, std::max(now, *last));
  }
}

TimePoint ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::SleepUntil(std::optional<TimePoint> deadline, std::stop_token stop) {
  std::unique_lock lk(mu_);
  ++sleeps_;
  lastDeadline_ = deadline;
  cv_.notify_all();
  cv_.wait(lk, stop, [&] { return deadline && now_ >= *deadline; });
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

bool ManualClock::AwaitSleep(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleeps_ >= n; });
}

std::optional<TimePoint> ManualClock::Deadline() {
  std::lock_guard lk(mu_);
  return lastDeadline_;
}

}  // namespace pgvaulter::lib::cronexpr

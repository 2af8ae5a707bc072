#include "pkg/adapters/scheduler/cron/cron_scheduler.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/lib/cleanup/cleanup.h"
#include "pkg/lib/text/quote.h"

namespace pgvaulter::adapters::scheduler::cron {

namespace {

namespace context = lib::context;
namespace errors = lib::errors;

// waitGroup counts the runs launched and not yet finished, and ends the
// stop context once the scheduler is stopped and the count is zero. The
// last run to finish does that itself, so no thread waits for it.
class waitGroup {
 public:
  explicit waitGroup(context::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  void Add() {
    std::lock_guard lk(mu_);
    ++count_;
  }
  void Done() {
    bool last = false;
    {
      std::lock_guard lk(mu_);
      last = --count_ == 0 && stopped_;
    }
    if (last) cancel_();
  }
  // Stop marks the scheduler stopped; the context ends now if nothing runs.
  void Stop() {
    bool idle = false;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      idle = count_ == 0;
    }
    if (idle) cancel_();
  }

 private:
  const context::CancelFunc cancel_;  // may be called more than once
  std::mutex mu_;
  long count_ = 0;        // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

Error threadError(const std::system_error& e) {
  return errors::New(std::string("start run thread: ") + e.code().message());
}

class cronScheduler final : public domain::Scheduler {
 public:
  cronScheduler(lib::cronexpr::Schedule schedule, Handlers h,
                std::shared_ptr<lib::cronexpr::Clock> clock)
      : handlers_(std::make_shared<const Handlers>(std::move(h))), clock_(clock) {
    auto [stopped, cancel] = context::WithCancel(context::Background());
    stoppedCtx_ = std::make_unique<context::Context>(stopped);
    waitGroup_ = std::make_shared<waitGroup>(std::move(cancel));
    cron_ = std::make_unique<lib::cronexpr::Cron>(
        std::move(schedule),
        [wg = waitGroup_, hs = handlers_](lib::cronexpr::TimePoint due) { launch(wg, hs, due); },
        std::move(clock));
  }

  ~cronScheduler() override { cron_->Stop(); }

  void Start() override {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (Error err = cron_->Start(); err && handlers_->Lost) {
      // Without its timetable task the scheduler would never run anything.
      handlers_->Lost(clock_ ? clock_->Now() : lib::cronexpr::SystemClock()->Now(), err);
    }
  }

  context::Context Stop() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cron_->Stop();
    }
    // The runs hold the wait group, not the scheduler, so the context still
    // ends if the scheduler is dropped before they finish.
    waitGroup_->Stop();
    return *stoppedCtx_;
  }

 private:
  // launch runs on the timetable task. The run is counted before its thread
  // exists, so a Stop that follows always waits for it.
  static void launch(const std::shared_ptr<waitGroup>& wg,
                     const std::shared_ptr<const Handlers>& hs, lib::cronexpr::TimePoint due) {
    wg->Add();
    try {
      std::jthread([wg, hs, due] {
        auto done = lib::cleanup::Cleanup([&wg] { wg->Done(); });
        hs->Run(due);
      }).detach();
    } catch (const std::system_error& e) {
      // No thread could be made: this due time is lost, the timetable goes on.
      wg->Done();
      if (hs->Lost) hs->Lost(due, threadError(e));
    }
  }

  std::shared_ptr<const Handlers> handlers_;
  std::shared_ptr<lib::cronexpr::Clock> clock_;
  std::unique_ptr<lib::cronexpr::Cron> cron_;
  std::shared_ptr<waitGroup> waitGroup_;
  std::unique_ptr<context::Context> stoppedCtx_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace

Result<domain::SchedulerPtr> NewCronScheduler(std::string_view expr, Job job) {
  return NewCronScheduler(expr, std::move(job), nullptr);
}

Result<domain::SchedulerPtr> NewCronScheduler(std::string_view expr, Job job,
                                              std::shared_ptr<lib::cronexpr::Clock> clock) {
  Handlers h;
  h.Run = [job = std::move(job)](lib::cronexpr::TimePoint) { job(); };
  return NewCronScheduler(expr, std::move(h), std::move(clock));
}

Result<domain::SchedulerPtr> NewCronScheduler(std::string_view expr, Handlers h,
                                              std::shared_ptr<lib::cronexpr::Clock> clock) {
  auto schedule = lib::cronexpr::Parse(expr);
  if (!schedule) {
    return errors::Unexpected(errors::WithCause(
        "invalid cron expression " + lib::text::Quote(expr) + ": " + schedule.error().Message(),
        schedule.error()));
  }
  return std::make_unique<cronScheduler>(std::move(*schedule), std::move(h), std::move(clock));
}

}  // namespace pgvaulter::adapters::scheduler::cron

#include "pkg/adapters/scheduler/cron/cron_scheduler.h"

#include "pkg/lib/text/quote.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace pgvaulter::adapters::scheduler::cron {

namespace {

namespace ctx = lib::context;
namespace errors = lib::errors;

// waitGroup counts the runs launched and not yet finished.
class waitGroup {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    zero_.wait(lk, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  long count_ = 0;  // guarded by mu_
};


class cronScheduler final : public domain::Scheduler {
 public:
  cronScheduler(lib::cron::Schedule schedule, Job job, std::shared_ptr<lib::cron::Clock> clock)
      : waitGroup_(std::make_shared<waitGroup>()) {
    auto [stopped, cancel] = ctx::WithCancel(ctx::Background());
    stoppedCtx_ = std::make_unique<ctx::Context>(stopped);
    stopCancel_ = std::move(cancel);
    auto sharedJob = std::make_shared<const Job>(std::move(job));
    cron_ = std::make_unique<lib::cron::Cron>(
        std::move(schedule), [wg = waitGroup_, sharedJob] { launch(wg, sharedJob); },
        std::move(clock));
  }

  ~cronScheduler() override { cron_->Stop(); }

  void Start() override {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    cron_->Start();
  }

  ctx::Context Stop() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cron_->Stop();
    }
    // The runs hold the wait group, not the scheduler, so the context still
    // ends if the scheduler is dropped before they finish.
    std::jthread([wg = waitGroup_, cancel = stopCancel_] {
      wg->Wait();
      cancel();
    }).detach();
    return *stoppedCtx_;
  }

 private:
  // launch runs on the timetable task. The run is counted before its thread
  // exists, so a Stop that follows always waits for it.
  static void launch(const std::shared_ptr<waitGroup>& wg, const std::shared_ptr<const Job>& job) {
    wg->Add();
    try {
      std::jthread([wg, job] {
        struct doneGuard {
          waitGroup& wg;
          ~doneGuard() { wg.Done(); }
        } guard{*wg};
        (*job)();
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: this due time is lost, the timetable goes on.
      wg->Done();
    }
  }

  std::unique_ptr<lib::cron::Cron> cron_;
  std::shared_ptr<waitGroup> waitGroup_;
  ctx::CancelFunc stopCancel_;
  std::unique_ptr<ctx::Context> stoppedCtx_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace

Result<domain::SchedulerPtr> NewCronScheduler(std::string_view expr, Job job) {
  return NewCronScheduler(expr, std::move(job), nullptr);
}

Result<domain::SchedulerPtr> NewCronScheduler(std::string_view expr, Job job,
                                              std::shared_ptr<lib::cron::Clock> clock) {
  auto schedule = lib::cron::Parse(expr);
  if (!schedule) {
    return errors::Unexpected(errors::WithCause(
        "invalid cron expression " + lib::text::Quote(expr) + ": " + schedule.error().Message(),
        schedule.error()));
  }
  return std::make_unique<cronScheduler>(std::move(*schedule), std::move(job), std::move(clock));
}

}  // namespace pgvaulter::adapters::scheduler::cron

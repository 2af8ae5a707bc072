#include "pkg/adapters/scheduler/cron/cron_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
  explicit waitGroup(context::CancelHandle cancel) : cancel_(std::move(cancel)) {}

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
  const context::CancelHandle cancel_;  // may be called more than once
  std::mutex mu_;
  long count_ = 0;        // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

// runThreads owns the threads of the runs. A reaper thread joins each run
// as soon as it has returned, so finished runs do not pile up between due
// times, and a process that ends while one run is still going has no
// finished thread left unjoined.
class runThreads {
 public:
  runThreads() = default;
  runThreads(const runThreads&) = delete;
  runThreads& operator=(const runThreads&) = delete;
  ~runThreads() { JoinAll(); }

  // Start runs fn on a thread of its own. Throws std::system_error when the
  // thread (or the reaper, at the first run) cannot be made; fn has not run
  // then. Not to be called once JoinAll has begun.
  void Start(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    auto it = runs_.emplace(runs_.end());
    try {
      // The thread marks its entry under mu_, which is held until the entry
      // owns the thread, so the reaper never sees a done entry without it.
      it->thread = std::thread([this, it, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mu_);
        it->done = true;
        cv_.notify_all();
      });
    } catch (...) {
      runs_.erase(it);
      throw;
    }
  }

  // JoinAll waits for every run and for the reaper. Safe to call more than
  // once; not from a run.
  void JoinAll() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (reaper_.joinable()) reaper_.join();
    // The entries stay until the threads are joined: a run marks its own.
    std::vector<std::thread> left;
    {
      std::lock_guard lk(mu_);
      for (run& r : runs_) left.push_back(std::move(r.thread));
    }
    for (std::thread& t : left) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lk(mu_);
    runs_.clear();
  }

 private:
  struct run {
    std::thread thread;
    bool done = false;  // guarded by mu_: fn has returned
  };

  void reap() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] {
        return stopping_ ||
               std::any_of(runs_.begin(), runs_.end(), [](const run& r) { return r.done; });
      });
      if (stopping_) return;
      std::vector<std::thread> finished;
      for (auto it = runs_.begin(); it != runs_.end();) {
        if (it->done) {
          finished.push_back(std::move(it->thread));
          it = runs_.erase(it);
        } else {
          ++it;
        }
      }
      lk.unlock();
      // Each thread has only its return left: these joins are short.
      for (std::thread& t : finished) t.join();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<run> runs_;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread reaper_;     // set under mu_ by the first Start, joined by JoinAll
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
        [this, wg = waitGroup_, hs = handlers_](lib::cronexpr::TimePoint due) {
          launch(runs_, wg, hs, due);
        },
        std::move(clock));
  }

  // The timetable ends first, so no run starts while the others are joined.
  ~cronScheduler() override {
    cron_->Stop();
    runs_.JoinAll();
  }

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
    waitGroup_->Stop();
    return *stoppedCtx_;
  }

 private:
  // launch runs on the timetable task. The run is counted before its thread
  // exists, so a Stop that follows always waits for it.
  static void launch(runThreads& runs, const std::shared_ptr<waitGroup>& wg,
                     const std::shared_ptr<const Handlers>& hs, lib::cronexpr::TimePoint due) {
    wg->Add();
    try {
      runs.Start([wg, hs, due] {
        auto done = lib::cleanup::Cleanup([&wg] { wg->Done(); });
        hs->Run(due);
      });
    } catch (const std::system_error& e) {
      // No thread could be made: this due time is lost, the timetable goes on.
      wg->Done();
      if (hs->Lost) hs->Lost(due, threadError(e));
    }
  }

  std::shared_ptr<const Handlers> handlers_;
  std::shared_ptr<lib::cronexpr::Clock> clock_;
  runThreads runs_;  // declared before cron_: the timetable task uses it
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

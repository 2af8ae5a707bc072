// The cron scheduler: a Scheduler that launches a job at every time a cron
// expression names (see pkg/lib/cronexpr for the syntax) and, on Stop, reports
// through a context when the runs in progress have finished.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/domain/scheduler.h"
#include "pkg/lib/cronexpr/cronexpr.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::scheduler::cron {

using lib::errors::Error;
using lib::errors::Result;

// Job is one run of the scheduled work. Each run gets a thread of its own;
// runs may overlap. An exception escaping a job is not contained.
using Job = std::function<void()>;

// Handlers is the scheduled work told what each due time brings.
struct Handlers {
  // Run is one run of the work for the due time it is given, on a thread of
  // its own; runs may overlap. An exception escaping it is not contained.
  std::function<void(lib::cronexpr::TimePoint due)> Run;
  // Lost is told of a due time whose run could not be started, with the
  // reason (no thread could be made, for one). It runs on the timetable
  // task or in Start and must return promptly. May be empty.
  std::function<void(lib::cronexpr::TimePoint due, const Error& err)> Lost;
};

// NewCronScheduler parses expr and builds an idle scheduler around job. It
// fails with "invalid cron expression %q: %w" wrapping the parser's error.
// The scheduler's Start launches the job at every due time, on a thread of
// its own, never making up due times that passed unnoticed. Its Stop ends
// the launching (no run starts once Stop has returned) and returns a context
// that is done once every run launched before has returned; runs are never
// interrupted. The scheduler owns the runs' threads: destroying it stops the
// launching and waits for every run still in progress, so it must not be
// destroyed from inside a run. Start after Stop does nothing. Start and Stop
// may be called from any thread.
[[nodiscard]] Result<domain::SchedulerPtr> NewCronScheduler(std::string_view expr, Job job);

// NewCronScheduler with a clock reads the time from and sleeps on clock
// instead of the system clock (for tests).
[[nodiscard]] Result<domain::SchedulerPtr> NewCronScheduler(
    std::string_view expr, Job job, std::shared_ptr<lib::cronexpr::Clock> clock);

// NewCronScheduler with handlers is the same scheduler, running h.Run with
// each due time and telling h.Lost of every due time that could not be
// run. clock may be nullptr (the system clock).
[[nodiscard]] Result<domain::SchedulerPtr> NewCronScheduler(
    std::string_view expr, Handlers h, std::shared_ptr<lib::cronexpr::Clock> clock = nullptr);

}  // namespace pgvaulter::adapters::scheduler::cron

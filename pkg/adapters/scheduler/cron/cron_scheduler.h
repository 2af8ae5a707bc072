// The cron scheduler: a Scheduler that launches a job at every time a cron
// expression names (see pkg/lib/cron for the syntax) and, on Stop, reports
// through a context when the runs in progress have finished.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/domain/sink.h"
#include "pkg/lib/cron/cron.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::scheduler::cron {

using lib::errors::Result;

// Job is one run of the scheduled work. Each run gets a thread of its own;
// runs may overlap. An exception escaping a job is not contained.
using Job = std::function<void()>;

// NewCronScheduler parses expr and builds an idle scheduler around job. It
// fails with "invalid cron expression %q: %w" wrapping the parser's error.
// The scheduler's Start launches the job at every due time, on a thread of
// its own, never making up due times that passed unnoticed. Its Stop ends
// the launching (no run starts once Stop has returned) and returns a context
// that is done once every run launched before has returned; runs are never
// interrupted. Start after Stop does nothing. Start and Stop may be called
// from any thread.
[[nodiscard]] Result<domain::SchedulerPtr> NewCronScheduler(std::string_view expr, Job job);

// NewCronScheduler with a clock reads the time from and sleeps on clock
// instead of the system clock (for tests).
[[nodiscard]] Result<domain::SchedulerPtr> NewCronScheduler(
    std::string_view expr, Job job, std::shared_ptr<lib::cron::Clock> clock);

}  // namespace pgvaulter::adapters::scheduler::cron

// Port of the backup logic: what runs the backup job on a timetable
// (Scheduler).
#pragma once

#include <memory>

#include "pkg/lib/context/context.h"

namespace pgvaulter::domain {

// Scheduler runs a job on a timetable.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Start begins running the job on its timetable and returns at once.
  virtual void Start() = 0;
  // Stop stops starting new runs and returns a context that is done once
  // every run in progress at the call has finished (at once if none).
  virtual lib::context::Context Stop() = 0;
};

using SchedulerPtr = std::unique_ptr<Scheduler>;

}  // namespace pgvaulter::domain

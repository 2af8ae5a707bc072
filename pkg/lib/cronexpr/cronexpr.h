// Cron expressions and a timetable engine: parse an expression into a
// Schedule, compute the next time it comes due (Next), and run a task that
// sleeps until each due time and launches a callback (Cron).
//
// Syntax accepted by Parse:
//   [TZ=<zone> |CRON_TZ=<zone> ] <fields or descriptor>
//   fields: "sec min hour dom month dow" or "min hour dom month dow"
//   descriptors: @yearly @annually @monthly @weekly @daily @midnight @hourly
//                "@every <duration>"
// Each field is a comma-separated list of *, ?, values, ranges a-b and
// steps /n; month and day-of-week also take three-letter English names in
// any letter case. Day of week runs 0 (Sunday) to 6.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "pkg/lib/errors/errors.h"

namespace date {
class time_zone;
}

namespace pgvaulter::lib::cronexpr {

using errors::Error;
using errors::Result;

// TimePoint is an instant on the system clock, in nanoseconds.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Location is a time zone: UTC, a zone of the system's time zone database,
// or the C library's local time (see SystemLocal). Copies are cheap and may
// be used from any thread.
class Location {
 public:
  // Location() is UTC.
  Location() : name_("UTC") {}

  // Period is a stretch of time with one UTC offset: [begin, end).
  struct Period {
    std::chrono::sys_seconds begin;
    std::chrono::sys_seconds end;
    std::chrono::seconds offset;
  };

  // Name returns the name the location was loaded by ("UTC", "Local",
  // "Europe/Berlin", ...).
  [[nodiscard]] const std::string& Name() const { return name_; }
  // PeriodAt returns a period with one offset that contains t. For the C
  // library's local time, begin is t itself and end the next change of
  // offset within about a year (or a year on, when there is none).
  [[nodiscard]] Period PeriodAt(std::chrono::sys_seconds t) const;

 private:
  friend Result<Location> LoadLocation(std::string_view name);
  friend Location SystemLocal();
  Location(std::string name, const date::time_zone* zone, bool libc = false)
      : name_(std::move(name)), zone_(zone), libc_(libc) {}

  std::string name_;
  const date::time_zone* zone_ = nullptr;  // nullptr and !libc_ means UTC
  bool libc_ = false;                      // localtime_r decides the offset
};

// LoadLocation returns the zone called name: "UTC" (or the empty name),
// "Local" (see Local), or a name of the system's time zone database such as
// "Europe/Berlin". An unknown name fails with "unknown time zone <name>".
[[nodiscard]] Result<Location> LoadLocation(std::string_view name);

// SystemLocal returns the local time of the C library, named "Local": the
// offsets localtime_r gives, so every form of TZ (a zone name, a file path,
// a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3") and an /etc/localtime
// that is a copied file mean here what they mean in the log's times. It
// calls tzset, so it reads TZ as it is now; call it while no other thread
// changes the environment. Offset changes less than a day apart are not
// seen.
[[nodiscard]] Location SystemLocal();

// Local returns the process's local zone: SystemLocal, taken once on first
// use.
[[nodiscard]] const Location& Local();

// FieldSchedule allows, for each field, the values whose bits are set (bit
// n for value n). A day qualifies when it satisfies both day fields if either
// is unrestricted, or either field when both are restricted.
struct FieldSchedule {
  std::uint64_t second = 0;
  std::uint64_t minute = 0;
  std::uint64_t hour = 0;
  std::uint64_t dayOfMonth = 0;  // bits 1-31
  std::uint64_t month = 0;       // bits 1-12
  std::uint64_t dayOfWeek = 0;   // bits 0-6, 0 = Sunday
  bool dayOfMonthUnrestricted = false;
  bool dayOfWeekUnrestricted = false;
  Location location;
};

// MaxInterval is the longest interval "@every" accepts. Longer ones would
// put the next due time past the end of the nanosecond clock (the year 2262)
// within the lifetime of a running system.
inline constexpr std::chrono::hours MaxInterval{876000};

// IntervalSchedule comes due every interval (a whole number of seconds, at
// least one, at most MaxInterval when it comes from Parse).
struct IntervalSchedule {
  std::chrono::seconds interval{1};
};

// Schedule is what Parse produces.
using Schedule = std::variant<FieldSchedule, IntervalSchedule>;

// Parse reads a cron expression. Without a zone prefix the schedule is
// evaluated in Local(). On failure the error's message says what is wrong,
// for example "end of range (7) above maximum (6): 7".
[[nodiscard]] Result<Schedule> Parse(std::string_view spec);

// Next returns the first due time strictly after t, or nullopt when the
// schedule names no existing time within five years of t or the due time
// lies past the last instant of TimePoint. Field schedules
// come due on whole seconds of wall-clock time in their zone: a time skipped
// by a clock change does not occur, a time repeated by one occurs twice.
// Interval schedules come due at t, less its fraction of a second, plus the
// interval. Pure; safe from any thread.
[[nodiscard]] std::optional<TimePoint> Next(const Schedule& schedule, TimePoint t);

// Clock is what the timetable reads the time from and sleeps on, so tests
// can drive it.
class Clock {
 public:
  virtual ~Clock() = default;
  // Now returns the current instant.
  virtual TimePoint Now() = 0;
  // SleepUntil blocks until Now() has reached deadline (forever when
  // nullopt) or stop is requested. It may return early; callers check Now().
  virtual void SleepUntil(std::optional<TimePoint> deadline, std::stop_token stop) = 0;
};

// SystemClock returns the machine's wall clock. A sleep ends when the wall
// clock reaches the deadline, also when it gets there by being set forward.
[[nodiscard]] std::shared_ptr<Clock> SystemClock();

// Cron is a timetable engine with one entry: a schedule and the launch
// callback for it.
//
// Start starts the timetable task: it takes Now(), computes the next due
// time, sleeps until then, and on waking at T launches once if the due time
// is not after T and is after the due time of the previous launch, then
// computes the next due time from T (from that previous due time when the
// clock has been set back behind it). Missed due times are not made up.
// launch runs on the timetable task and must return
// promptly; starting the real work on a task of its own is its business.
//
// Start and Stop may be called from any thread except from inside launch.
class Cron {
 public:
  // Launch receives the due time it is called for.
  using Launch = std::function<void(TimePoint due)>;

  // Cron builds an idle engine. clock defaults to SystemClock().
  Cron(Schedule schedule, Launch launch, std::shared_ptr<Clock> clock = nullptr);
  // ~Cron stops the timetable task.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Start starts the timetable task and returns at once. It does nothing
  // while the task runs. Fails when the task's thread cannot be made.
  [[nodiscard]] Error Start();
  // Stop ends the timetable task and waits for it: once Stop returns, launch
  // is not called again until the next Start. Does nothing when idle.
  void Stop();

 private:
  void run(std::stop_token stop);

  const Schedule schedule_;
  const Launch launch_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::jthread task_;  // guarded by mu_
};

// ManualClock is a Clock for tests: time stands still until Set or Advance
// moves it, and sleepers wake when it reaches their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() override;
  void SleepUntil(std::optional<TimePoint> deadline, std::stop_token stop) override;

  // Set moves the clock to t (forward or back) and wakes sleepers.
  void Set(TimePoint t);
  // Advance moves the clock forward by d.
  void Advance(std::chrono::nanoseconds d);
  // AwaitSleep waits until the n-th call of SleepUntil (counting from 1) has
  // begun; false when it has not within timeout.
  bool AwaitSleep(int n, std::chrono::milliseconds timeout);
  // Deadline returns the deadline of the latest SleepUntil call (nullopt for
  // an endless sleep or before the first).
  std::optional<TimePoint> Deadline();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;                          // guarded by mu_
  int sleeps_ = 0;                         // guarded by mu_
  std::optional<TimePoint> lastDeadline_;  // guarded by mu_
};

}  // namespace pgvaulter::lib::cronexpr

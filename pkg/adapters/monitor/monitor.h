// What the daemon knows about its backups, for the people who watch it: the
// last run and the counters since start, served as Prometheus metrics
// ("/metrics"), as a small JSON document ("/status") and as a freshness
// check ("/readyz").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/backup/backup.h"
#include "pkg/lib/errors/errors.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
}  // namespace prometheus

namespace pgvaulter::adapters::monitor {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Route is one page's answer: status code, content type and body. The
// daemon serves it through its health server.
struct Route {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Version returns the program's version, "0.1.0" for instance.
std::string_view Version();

// NextFunc returns the first due time strictly after t, or nullopt when
// the schedule names none.
using NextFunc = std::function<std::optional<TimePoint>(TimePoint t)>;

// CronNext returns the NextFunc of a cron expression, or the parser's
// error when expr is not one.
[[nodiscard]] lib::errors::Result<NextFunc> CronNext(std::string_view expr);

// NewestBackup returns the modification time of the newest backup file in
// dir: regular files named like backups, links not followed, temporary
// files ignored. nullopt when there is none or dir cannot be read.
std::optional<TimePoint> NewestBackup(const std::string& dir);

// Redact returns text with every occurrence of each non-empty secret
// replaced by "***".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

// Options configure a Monitor. A plain value record.
struct Options {
  // Version goes into pgvaulter_build_info and "/status".
  std::string Version{monitor::Version()};
  // Schedule is the cron expression, shown in "/status".
  std::string Schedule;
  // Next computes the next due time; nullptr leaves it unknown.
  NextFunc Next;
  // MaxBackupAge is the age past which "/readyz" answers 503; 0 is off.
  std::chrono::nanoseconds MaxBackupAge{0};
  // NewestOnDisk is the newest backup found at start: it stands for the
  // last success until this daemon has one of its own.
  std::optional<TimePoint> NewestOnDisk;
  // Secrets are removed from every error text that is shown.
  std::vector<std::string> Secrets;
  // Now reads the clock (tests replace it).
  std::function<TimePoint()> Now = [] { return Clock::now(); };
};

// Monitor keeps the daemon's view of its runs. It is told about them as a
// RunObserver and answers the three routes from that state. Every method
// is thread-safe; the route methods take a mutex for a few microseconds
// and never block otherwise, so they may run on the health server's I/O
// thread.
class Monitor final : public domain::backup::RunObserver {
 public:
  // New builds a monitor whose start time is Now(). Fails only when the
  // metrics cannot be registered.
  [[nodiscard]] static lib::errors::Result<std::unique_ptr<Monitor>> New(Options opts);
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Finished(const domain::backup::RunReport& report) override;
  void Skipped(TimePoint at) override;
  void Started(const std::string& runID, TimePoint start) override;

  // NextRun returns the next due time as of now, or nullopt when unknown.
  std::optional<TimePoint> NextRun();

  // Metrics answers "/metrics": the text exposition format 0.0.4.
  Route Metrics();
  // Status answers "/status": a JSON object, with no secret in it.
  Route Status();
  // Ready answers "/readyz": 200 "ok", or 503 with a one-line reason when
  // MaxBackupAge is set and the newest successful backup is older or none
  // is known.
  Route Ready();

 private:
  explicit Monitor(Options opts);
  std::optional<TimePoint> nextRunLocked(TimePoint now);

  const Options opts_;
  const TimePoint startTime_;
  std::unique_ptr<prometheus::Registry> registry_;
  // The metrics live in registry_; each is thread-safe on its own.
  prometheus::Gauge* lastSuccess_ = nullptr;
  prometheus::Gauge* lastFailure_ = nullptr;
  prometheus::Gauge* lastDuration_ = nullptr;
  prometheus::Gauge* lastBytes_ = nullptr;
  prometheus::Gauge* running_ = nullptr;
  prometheus::Gauge* nextRun_ = nullptr;
  prometheus::Counter* successes_ = nullptr;
  prometheus::Counter* failures_ = nullptr;
  prometheus::Counter* skips_ = nullptr;
  prometheus::Counter* pruned_ = nullptr;

  std::mutex mu_;
  std::optional<domain::backup::RunReport> last_;  // guarded by mu_: the last finished run
  std::optional<TimePoint> newestSuccess_;         // guarded by mu_
  std::optional<TimePoint> next_;                  // guarded by mu_
  int runningCount_ = 0;                           // guarded by mu_
};

}  // namespace pgvaulter::adapters::monitor

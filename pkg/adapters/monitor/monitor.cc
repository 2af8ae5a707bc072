/*
 * Keeps the state of backup runs in memory and renders it as three replies: Prometheus text, a
 * JSON status document and a readiness verdict. Started, Skipped and Finished feed it as runs
 * proceed, while Metrics, Status and Ready read it, possibly from other threads, so mu_ guards the
 * shared fields. The newest success can be seeded from a time found on disk and is then moved
 * forward by finished runs; Status reports it and Ready judges its age. The next due time is
 * cached and recomputed once it has passed.
 */
#include "pkg/adapters/monitor/monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/domain/naming.h"
#include "pkg/lib/cronexpr/cronexpr.h"
#include "pkg/lib/duration/duration.h"
#include "pkg/lib/log/log.h"

#ifndef PGV_VERSION
// Used when the build does not define a version.
#define PGV_VERSION "unknown"
#endif

namespace pgvaulter::adapters::monitor {

namespace errors = lib::errors;
using domain::backup::RunReport;
using json = nlohmann::json;

std::string_view Version() { return PGV_VERSION; }

namespace {

double seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::string rfc3339(TimePoint t) { return lib::log::FormatTime({t, true}); }

json timeOrNull(const std::optional<TimePoint>& t) { return t ? json(rfc3339(*t)) : json(nullptr); }

}  // namespace

// The returned function holds its own copy of the parsed schedule, so expr need not outlive this
// call. Times are converted to nanoseconds for the lookup and back to the clock's own tick, and an
// empty result means the schedule has no further match.
errors::Result<NextFunc> CronNext(std::string_view expr) {
  auto schedule = lib::cronexpr::Parse(expr);
  if (!schedule) return errors::Unexpected(schedule.error());
  return NextFunc([s = *schedule](TimePoint t) -> std::optional<TimePoint> {
    auto next = lib::cronexpr::Next(s, std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
    if (!next) return std::nullopt;
    return std::chrono::time_point_cast<Clock::duration>(*next);
  });
}

// Age is judged by modification time, not by any date in the file name. An unreadable directory
// and one without matching files both give an empty result.
std::optional<TimePoint> NewestBackup(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream takes over fd, and closedir closes it. On failure fd still belongs to
  // this function and must be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string glob(domain::BackupObjectGlob);
  std::optional<TimePoint> newest;
  while (dirent* e = ::readdir(d)) {
    if (::fnmatch(glob.c_str(), e->d_name, FNM_PATHNAME) != 0) continue;
    struct stat st {};
    // The lookup is relative to the open directory, and a symbolic link is examined itself, so the
    // regular file test below rejects it. A file removed since readdir is simply skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    TimePoint t = TimePoint(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (!newest || t > *newest) newest = t;
  }
  ::closedir(d);
  return newest;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty secret would match at every position and the loop would insert asterisks without
    // end.
    if (s.empty()) continue;
    // The search resumes after the three asterisks just written, so a replacement is not scanned
    // again for the same secret. A secret that itself consists of asterisks therefore cannot loop
    // forever.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
      text.replace(at, s.size(), "***");
    }
  }
  return text;
}

// Turns an exception thrown during construction into an error value, so the caller gets either a
// complete monitor or a reason.
errors::Result<std::unique_ptr<Monitor>> Monitor::New(Options opts) {
  try {
    return std::unique_ptr<Monitor>(new Monitor(std::move(opts)));
  } catch (const std::exception& e) {
    return errors::Unexpected(errors::New(std::string("register metrics: ") + e.what()));
  }
}

// startTime_ is read through opts_.Now, so opts_ has to be declared before it in the class:
// members are initialized in declaration order, whatever the order here.
Monitor::Monitor(Options opts)
    : opts_(std::move(opts)),
      startTime_(opts_.Now()),
      registry_(std::make_unique<prometheus::Registry>()) {
  // The registry owns the metrics, and the references it hands out stay valid while it lives, so
  // the raw pointers kept below must not be used after registry_ is gone.
  auto gauge = [this](const char* name, const char* help) -> prometheus::Gauge& {
    return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add({});
  };
  lastSuccess_ = &gauge("pgvaulter_backup_last_success_timestamp_seconds",
                        "End of the last successful backup run (Unix time; at start the newest "
                        "backup file on disk); 0 when none is known.");
  lastFailure_ = &gauge("pgvaulter_backup_last_failure_timestamp_seconds",
                        "End of the last failed backup run (Unix time); 0 when none failed.");
  lastDuration_ =
      &gauge("pgvaulter_backup_last_duration_seconds", "Duration of the last finished backup run.");
  lastBytes_ = &gauge("pgvaulter_backup_last_bytes",
                      "Size in bytes of the file stored by the last successful backup run.");
  running_ = &gauge("pgvaulter_backup_running", "Backup runs in progress.");
  nextRun_ = &gauge("pgvaulter_backup_next_run_timestamp_seconds",
                    "When the next backup run is due (Unix time); 0 when none is scheduled.");
  auto& totals = prometheus::BuildCounter()
                     .Name("pgvaulter_backups_total")
                     .Help("Scheduled backup runs since start, by result.")
                     .Register(*registry_);
  // Adding all three series here makes them appear with value 0 before the first run is counted.
  successes_ = &totals.Add({{"result", "success"}});
  failures_ = &totals.Add({{"result", "failure"}});
  skips_ = &totals.Add({{"result", "skipped"}});
  pruned_ = &prometheus::BuildCounter()
                 .Name("pgvaulter_retention_pruned_files_total")
                 .Help("Old backup files removed by retention since start.")
                 .Register(*registry_)
                 .Add({});
  prometheus::BuildGauge()
      .Name("pgvaulter_build_info")
      .Help("Always 1; the labels describe the running build.")
      .Register(*registry_)
      .Add({{"version", opts_.Version}})
      .Set(1);

  // Without this seed a restarted process with an age limit would report not ready until its next
  // successful run.
  newestSuccess_ = opts_.NewestOnDisk;
  if (newestSuccess_) lastSuccess_->Set(seconds(*newestSuccess_));
  if (opts_.Next) next_ = opts_.Next(startTime_);
}

Monitor::~Monitor() = default;

// The caller must hold mu_. A cached time is kept while it lies ahead: with 03:00 cached, a call
// at 02:59 returns it, and one at 03:00 asks the schedule again.
std::optional<TimePoint> Monitor::nextRunLocked(TimePoint now) {
  // A due time that has passed without a report (the run is about to
  // start, or was missed) says nothing about the future any more.
  if (opts_.Next && (!next_ || *next_ <= now)) next_ = opts_.Next(now);
  return next_;
}

std::optional<TimePoint> Monitor::NextRun() {
  std::lock_guard lk(mu_);
  return nextRunLocked(opts_.Now());
}

void Monitor::Started(const std::string& /*runID*/, TimePoint start) {
  std::lock_guard lk(mu_);
  // A count rather than a flag, so overlapping runs are each represented.
  ++runningCount_;
  running_->Set(runningCount_);
  if (opts_.Next) next_ = opts_.Next(start);
}

void Monitor::Skipped(TimePoint at) {
  // Needs no lock, since Prometheus counters are atomic. A skip leaves the running count and the
  // last report as they were.
  skips_->Increment();
  std::lock_guard lk(mu_);
  if (opts_.Next) next_ = opts_.Next(at);
}

void Monitor::Finished(const RunReport& report) {
  std::lock_guard lk(mu_);
  // The guard keeps the count from going negative if a report arrives without a matching start.
  if (runningCount_ > 0) --runningCount_;
  running_->Set(runningCount_);
  lastDuration_->Set(std::chrono::duration<double>(report.End - report.Start).count());
  pruned_->Increment(static_cast<double>(report.Pruned));
  // A failed run leaves the last success time and size untouched, so they go on describing the
  // last good backup. Duration and pruned files are recorded for either result.
  if (report.Err) {
    failures_->Increment();
    lastFailure_->Set(seconds(report.End));
  } else {
    successes_->Increment();
    lastSuccess_->Set(seconds(report.End));
    lastBytes_->Set(static_cast<double>(report.Bytes));
    // Moves forward only, so a run that ended before the newest known backup does not make that
    // backup look older.
    if (!newestSuccess_ || report.End > *newestSuccess_) newestSuccess_ = report.End;
  }
  // The stored error text is unredacted; Status masks the secrets when it renders it.
  last_ = report;
}

Route Monitor::Metrics() {
  {
    std::lock_guard lk(mu_);
    auto next = nextRunLocked(opts_.Now());
    // Set at each scrape because a due time can pass without any event to update the gauge. The
    // lock ends with this block, before the slower serialization.
    nextRun_->Set(next ? seconds(*next) : 0);
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return Route{200, "text/plain; version=0.0.4; charset=utf-8", out.str()};
}

Route Monitor::Status() {
  json doc;
  {
    // One lock covers all the fields, so the document cannot mix values from before and after a
    // finishing run. The text is produced after release.
    std::lock_guard lk(mu_);
    doc["version"] = opts_.Version;
    doc["start_time"] = rfc3339(startTime_);
    doc["schedule"] = opts_.Schedule;
    doc["next_run"] = timeOrNull(nextRunLocked(opts_.Now()));
    doc["running"] = runningCount_;
    doc["last_success"] = timeOrNull(newestSuccess_);
    if (last_) {
      const RunReport& r = *last_;
      doc["last_run"] = {
          {"run_id", r.RunID},
          {"start", rfc3339(r.Start)},
          {"end", rfc3339(r.End)},
          {"result", r.Err ? "failure" : "success"},
          {"error", r.Err ? json(Redact(r.Err.Message(), opts_.Secrets)) : json(nullptr)},
          {"file", r.File.empty() ? json(nullptr) : json(r.File)},
          {"bytes", r.Bytes},
      };
    } else {
      doc["last_run"] = nullptr;
    }
  }
  // Error texts can carry any bytes (a file name, a child's output); bad
  // UTF-8 is replaced rather than failing the whole document.
  std::string body = doc.dump(2, ' ', false, json::error_handler_t::replace);
  body += '\n';
  return Route{200, "application/json", std::move(body)};
}

Route Monitor::Ready() {
  // A limit of zero or less turns the age check off, and the answer is ok even when no backup
  // exists.
  if (opts_.MaxBackupAge <= std::chrono::nanoseconds::zero()) {
    return Route{200, "text/plain; charset=utf-8", "ok\n"};
  }
  std::optional<TimePoint> newest;
  {
    std::lock_guard lk(mu_);
    newest = newestSuccess_;
  }
  if (!newest) return Route{503, "text/plain; charset=utf-8", "no successful backup yet\n"};
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(opts_.Now() - *newest);
  // The age has been cut to whole seconds: with a limit of one hour, 3600.9 seconds counts as 3600
  // and still passes, while 3601 gives 503.
  if (age > opts_.MaxBackupAge) {
    return Route{503, "text/plain; charset=utf-8",
                 "newest backup is " + lib::duration::Format(age) +
                     " old, more than healthz.max_backup_age " +
                     lib::duration::Format(opts_.MaxBackupAge) + "\n"};
  }
  return Route{200, "text/plain; charset=utf-8", "ok\n"};
}

}  // namespace pgvaulter::adapters::monitor

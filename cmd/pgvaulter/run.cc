#include "cmd/pgvaulter/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/healthz/healthz.h"
#include "pkg/adapters/hooks/hooks.h"
#include "pkg/adapters/monitor/monitor.h"
#include "pkg/adapters/scheduler/cron/cron_scheduler.h"
#include "pkg/adapters/storage/s3/target.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/lib/cleanup/cleanup.h"
#include "pkg/lib/duration/duration.h"
#include "pkg/lib/fspath/fspath.h"
#include "pkg/lib/log/log.h"
#include "pkg/lib/random/random.h"
#include "pkg/lib/signals/signals.h"
#include "pkg/lib/text/quote.h"
#include "pkg/lib/uuid/uuid.h"

namespace pgvaulter::cmd::pgvaulter {

namespace errors = lib::errors;
namespace context = lib::context;
namespace log = lib::log;
namespace monitor = adapters::monitor;
using adapters::config::Config;
namespace cron = adapters::scheduler::cron;

namespace {

// healthzServer hands the daemon's calls to the real health check server.
class healthzServer final : public healthServer {
 public:
  explicit healthzServer(adapters::healthz::ServerPtr s) : s_(std::move(s)) {}
  errors::Error Start() override { return s_->Start(); }
  errors::Error Stop(const context::Context& ctx) override { return s_->Stop(ctx); }
  std::string Addr() const override { return s_->Addr(); }
  void Handle(std::string path, adapters::healthz::Server::RouteHandler handler) override {
    s_->Handle(std::move(path), std::move(handler));
  }

 private:
  adapters::healthz::ServerPtr s_;
};

}  // namespace

std::function<errors::Result<domain::SchedulerPtr>(const std::string&, cron::Handlers)>
    newScheduler = [](const std::string& expr, cron::Handlers job) {
      return cron::NewCronScheduler(expr, std::move(job));
    };

std::function<errors::Result<healthServerPtr>(int)> newHealthz =
    [](int port) -> errors::Result<healthServerPtr> {
  auto s = adapters::healthz::New(port);
  if (!s) return errors::Unexpected(s.error());
  return std::make_shared<healthzServer>(std::move(*s));
};

std::function<errors::Error(const context::Context&, const Config&, domain::backup::RunReport&)>
    runOnceFunc =
        [](const context::Context& ctx, const Config& cfg, domain::backup::RunReport& report) {
          return domain::backup::RunOnce(ctx, cfg, &report);
        };

namespace {

// checkBackupDir reports whether dir is a directory this process may create
// files in. An unnamed temporary file tests exactly that (a read-only mount
// too, which access() does not show to root) and leaves nothing behind;
// where the file system has no such files, access() decides.
errors::Error checkBackupDir(const std::string& dir) {
  auto fail = [&](int err) {
    return errors::Errno("check backup directory", lib::text::Quote(dir), err);
  };
  if (dir.empty()) return errors::New("check backup directory: no directory configured");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  int probe = ::openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  int err = probe < 0 ? errno : 0;
  if (probe >= 0) ::close(probe);
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    err = ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  }
  ::close(fd);
  return err == 0 ? errors::Nil : fail(err);
}

}  // namespace

std::function<errors::Error(const Config&)> preflightFunc = [](const Config& cfg) {
  if (errors::Error err = domain::backup::CheckKeys(cfg)) return err;
  // Backups to object storage need no directory; the bucket answers at the
  // first run.
  if (domain::backup::ToS3(cfg)) return errors::Nil;
  return checkBackupDir(cfg.Backup.Dir);
};

std::function<void(int)> osExitFunc = [](int status) { ::_exit(status); };

std::function<std::pair<context::Context, context::CancelHandle>(const context::Context&,
                                                                 context::Clock::duration)>
    withTimeoutFunc = [](const context::Context& parent, context::Clock::duration timeout) {
      try {
        return context::WithTimeout(parent, timeout);
      } catch (const std::system_error&) {
        // No thread for the timer: the deadline counts as passed, so the
        // shutdown waits for nothing rather than ending by an exception.
        auto [c, cancel] = context::WithCancel(parent);
        cancel();
        return std::pair<context::Context, context::CancelHandle>(c, std::move(cancel));
      }
    };

namespace {

using Clock = std::chrono::system_clock;

// served hands a monitor page to the health server.
adapters::healthz::Server::Route served(monitor::Route r) {
  return {r.status, std::move(r.contentType), std::move(r.body)};
}

// nextRunAttr is the next due time for a record; empty when none is due.
log::Attr nextRunAttr(monitor::Monitor& mon) {
  auto next = mon.NextRun();
  return next ? log::Time("next_run", *next) : log::String("next_run", "");
}

// backupGate lets one scheduled backup run at a time, and none once the
// shutdown has begun: dumps piled onto a blocked database only block it
// further.
class backupGate {
 public:
  enum class verdict { run, busy, closed };

  // Enter claims the gate for the run id. When another run holds it, running
  // is set to that run's ID.
  verdict Enter(const std::string& id, std::string& running) {
    std::lock_guard lk(mu_);
    if (closed_) return verdict::closed;
    if (!running_.empty()) {
      running = running_;
      return verdict::busy;
    }
    running_ = id;
    return verdict::run;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    running_.clear();
  }
  // Close turns away every later run; the one in progress goes on.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::string running_;  // guarded by mu_: ID of the run in progress, empty if none
  bool closed_ = false;  // guarded by mu_
};

void logJobFailure(const errors::Error& err, std::vector<log::Attr> extra = {}) {
  std::vector<log::Attr> attrs{log::Err("error", err)};
  // Why pg_dump failed is only on its standard error; show the operator.
  if (std::string why = domain::pgdump::PgDumpStderr(err); !why.empty()) {
    attrs.push_back(log::String("pg_dump_stderr", std::move(why)));
  }
  for (auto& a : extra) attrs.push_back(std::move(a));
  log::Default()->Error("backup job failed", std::move(attrs));
}

// backupJob is one scheduled run. Its context ends only at the backup
// timeout, never at the shutdown, so a shutdown does not interrupt a backup
// half-way.
void backupJob(const Config& cfg, backupGate& gate, monitor::Monitor& mon,
               lib::cronexpr::TimePoint due) {
  const auto dueTime = std::chrono::time_point_cast<Clock::duration>(due);
  auto id = lib::uuid::NewV4(lib::random::Secure());
  if (!id) {
    logJobFailure(errors::Wrap("generate run id", id.error()));
    return;
  }
  std::string running;
  switch (gate.Enter(*id, running)) {
    case backupGate::verdict::busy:
      log::Default()->Warn("backup skipped, previous backup still running",
                           {log::Time("due_time", dueTime), log::String("run_id", running)});
      mon.Skipped(dueTime);
      return;
    case backupGate::verdict::closed:
      log::Default()->Warn("backup skipped, shutdown in progress",
                           {log::Time("due_time", dueTime)});
      mon.Skipped(dueTime);
      return;
    case backupGate::verdict::run:
      break;
  }
  auto leave = lib::cleanup::Cleanup([&gate] { gate.Leave(); });

  domain::backup::RunReport report;
  report.RunID = *id;
  report.Start = Clock::now();
  mon.Started(report.RunID, report.Start);

  errors::Error err;
  const auto timeout = std::chrono::duration_cast<context::Clock::duration>(cfg.Backup.Timeout);
  context::Context ctx = context::Background();
  context::CancelHandle release;
  if (timeout > context::Clock::duration::zero()) {
    try {
      std::tie(ctx, release) = context::WithTimeout(context::Background(), timeout);
    } catch (const std::system_error& e) {
      err = errors::New(std::string("start backup timer: ") + e.code().message());
    }
  }
  if (!err) {
    err = runOnceFunc(ctx, cfg, report);
    if (err && errors::Is(ctx.Err(), context::ErrDeadlineExceeded)) {
      err =
          errors::Wrap("backup timed out after " + lib::duration::Format(cfg.Backup.Timeout), err);
    }
  }
  release();
  report.End = Clock::now();
  report.Err = err;
  mon.Finished(report);
  const double took = std::chrono::duration<double>(report.End - report.Start).count();
  if (!err) {
    log::Default()->Info("backup job completed",
                         {log::String("run_id", report.RunID), log::String("file", report.File),
                          log::Int("byte_count", report.Bytes),
                          log::Float("duration_seconds", took), nextRunAttr(mon)});
  } else {
    logJobFailure(err, {log::String("run_id", report.RunID), log::Float("duration_seconds", took)});
  }

  adapters::hooks::Event ev;
  ev.Success = !err;
  ev.RunID = report.RunID;
  if (!report.File.empty()) ev.File = lib::fspath::JoinPath(cfg.Backup.Dir, report.File);
  ev.Bytes = report.Bytes;
  if (err) ev.Error = monitor::Redact(err.Message(), {cfg.PG.Password});
  ev.Duration = report.End - report.Start;
  adapters::hooks::RunAfter(cfg.Hooks.OnSuccess, cfg.Hooks.OnFailure, ev, *log::Default());
}

// lostRun logs a due time for which no run could be started, and counts it
// as a failed run.
void lostRun(monitor::Monitor& mon, lib::cronexpr::TimePoint due, const errors::Error& err) {
  const auto dueTime = std::chrono::time_point_cast<Clock::duration>(due);
  logJobFailure(err, {log::Time("due_time", dueTime)});
  domain::backup::RunReport report;
  report.Start = report.End = Clock::now();
  report.Err = err;
  mon.Started(report.RunID, report.Start);
  mon.Finished(report);
}

// serveHealthz runs the health server until it is stopped. Ending with
// anything but the closed result is a failure worth a record; the daemon
// goes on without health checks.
void serveHealthz(const healthServerPtr& server) {
  errors::Error err = server->Start();
  if (err && !errors::Is(err, adapters::healthz::ErrServerClosed)) {
    log::Default()->Error("healthz server error", {log::Err("error", err)});
  }
}

// waitFirst blocks until a or b is done and reports whether a came first
// (or both were done already).
bool waitFirst(const context::Context& a, const context::Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  auto wake = [&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  };
  {
    context::Registration ra = a.OnDone(wake);
    context::Registration rb = b.OnDone(wake);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  // Both registrations are gone here, so no callback touches mu any more.
  return a.Done();
}

}  // namespace

errors::Error runWithConfig(const context::Context& ctx, const Config& cfg) {
  // The job may outlive this call when a forced shutdown does not end the
  // process, so it keeps its own copy of the settings.
  auto jobCfg = std::make_shared<const Config>(cfg);
  // Built before the scheduler so that no run can report to nothing; a
  // schedule the cron parser refuses is the scheduler's error below.
  monitor::Options monOpts;
  monOpts.Schedule = cfg.Backup.Cron;
  if (auto next = monitor::CronNext(cfg.Backup.Cron)) monOpts.Next = std::move(*next);
  monOpts.MaxBackupAge = cfg.HealthzMaxBackupAge;
  monOpts.NewestOnDisk = monitor::NewestBackup(cfg.Backup.Dir);
  monOpts.Secrets = {cfg.PG.Password};
  auto made = monitor::Monitor::New(std::move(monOpts));
  if (!made) return made.error();
  std::shared_ptr<monitor::Monitor> mon = std::move(*made);
  auto gate = std::make_shared<backupGate>();
  cron::Handlers job;
  job.Run = [jobCfg, gate, mon](lib::cronexpr::TimePoint due) {
    backupJob(*jobCfg, *gate, *mon, due);
  };
  job.Lost = [mon](lib::cronexpr::TimePoint due, const errors::Error& err) {
    lostRun(*mon, due, err);
  };
  auto scheduler = newScheduler(cfg.Backup.Cron, std::move(job));
  if (!scheduler) return scheduler.error();
  // Whatever every backup needs is checked now, not at the first due time
  // hours later; each run still loads the keys afresh.
  if (errors::Error err = preflightFunc(cfg)) return err;

  // A port beyond int must fail to bind rather than wrap to another port.
  const std::int64_t port = cfg.Healthz.Port;
  const bool fits =
      port >= std::numeric_limits<int>::min() && port <= std::numeric_limits<int>::max();
  auto health = newHealthz(fits ? static_cast<int>(port) : -1);
  if (!health) {
    log::Default()->Error("failed to bind healthz server", {log::Err("error", health.error())});
    osExitFunc(1);
    return errors::Error();
  }
  (*health)->Handle("/metrics", [mon] { return served(mon->Metrics()); });
  (*health)->Handle("/status", [mon] { return served(mon->Status()); });
  (*health)->Handle("/readyz", [mon] { return served(mon->Ready()); });
  // Start returns once Stop below has closed the listener, so the join at
  // the end of this function does not wait for anything else.
  std::jthread serving;
  try {
    serving = std::jthread([server = *health] { serveHealthz(server); });
  } catch (const std::system_error& e) {
    log::Default()->Error("healthz server error",
                          {log::Err("error", errors::New(std::string("start serving thread: ") +
                                                         e.code().message()))});
  }

  (*scheduler)->Start();
  log::Default()->Info(
      "daemon started",
      {log::String("schedule", cfg.Backup.Cron), nextRunAttr(*mon),
       log::String("healthz_addr", (*health)->Addr()), log::String("backup_dir", cfg.Backup.Dir)});

  // A closing terminal (SIGHUP) asks the daemon to stop like SIGTERM does.
  auto [signalled, registration] = lib::signals::NotifyContext(ctx, {SIGTERM, SIGINT, SIGHUP});
  signalled.Wait();
  gate->Close();

  const context::Clock::duration timeout =
      cfg.ShutdownTimeout > std::chrono::nanoseconds::zero()
          ? std::chrono::duration_cast<context::Clock::duration>(cfg.ShutdownTimeout)
          : std::chrono::duration_cast<context::Clock::duration>(defaultShutdownTimeout);

  auto [shutdownCtx, releaseShutdown] = withTimeoutFunc(context::Background(), timeout);
  (void)(*health)->Stop(shutdownCtx);
  context::Context drained = (*scheduler)->Stop();

  // A fresh full timeout: the health server's stop may have used up part of
  // the first one, and the backups still get the whole period.
  auto [timer, releaseTimer] = withTimeoutFunc(context::Background(), timeout);
  if (waitFirst(drained, timer)) {
    log::Default()->Info("graceful shutdown complete");
  } else {
    log::Default()->Warn("forcing exit, backup job still running");
    osExitFunc(0);
  }
  releaseTimer();

  releaseShutdown();
  registration.Release();
  return errors::Error();
}

namespace {

// run loads the configuration and runs the daemon until it is shut down.
errors::Error run(lib::cli::Command& cmd, const std::vector<std::string>& /*args*/) {
  auto cfg = adapters::config::Load(&cmd);
  if (!cfg) return cfg.error();
  if (auto level = log::ParseLevel(cfg->Log.Level)) log::Default()->SetLevel(*level);
  return runWithConfig(cmd.Context(), *cfg);
}

}  // namespace

configCommand runCmd("run", "Start the backup scheduler", run);

}  // namespace pgvaulter::cmd::pgvaulter

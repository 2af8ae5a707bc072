#include "cmd/pgvaulter/run.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/healthz/healthz.h"
#include "pkg/adapters/hooks/hooks.h"
#include "pkg/adapters/monitor/monitor.h"
#include "pkg/adapters/scheduler/cron/cron_scheduler.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/lib/fspath/fspath.h"
#include "pkg/lib/log/log.h"
#include "pkg/lib/random/random.h"
#include "pkg/lib/signals/signals.h"
#include "pkg/lib/uuid/uuid.h"

namespace pgvaulter::cmd::pgvaulter {

namespace errors = lib::errors;
namespace ctxlib = lib::context;
namespace log = lib::log;
namespace monitor = adapters::monitor;
using adapters::config::Config;

namespace {

// healthzServer hands the daemon's calls to the real health check server.
class healthzServer final : public healthServer {
 public:
  explicit healthzServer(adapters::healthz::ServerPtr s) : s_(std::move(s)) {}
  errors::Error Start() override { return s_->Start(); }
  errors::Error Stop(const ctxlib::Context& ctx) override { return s_->Stop(ctx); }
  std::string Addr() const override { return s_->Addr(); }
  void Handle(std::string path, adapters::healthz::Server::RouteHandler handler) override {
    s_->Handle(std::move(path), std::move(handler));
  }

 private:
  adapters::healthz::ServerPtr s_;
};

}  // namespace

std::function<errors::Result<domain::SchedulerPtr>(const std::string&, std::function<void()>)>
    newScheduler = [](const std::string& expr, std::function<void()> job) {
      return adapters::scheduler::cron::NewCronScheduler(expr, std::move(job));
    };

std::function<errors::Result<healthServerPtr>(int)> newHealthz =
    [](int port) -> errors::Result<healthServerPtr> {
  auto s = adapters::healthz::New(port);
  if (!s) return errors::Unexpected(s.error());
  return std::make_shared<healthzServer>(std::move(*s));
};

std::function<errors::Error(const ctxlib::Context&, const Config&, domain::backup::RunReport&)>
    runOnceFunc = [](const ctxlib::Context& ctx, const Config& cfg,
                     domain::backup::RunReport& report) {
      return domain::backup::RunOnce(ctx, cfg, &report);
    };

std::function<void(int)> osExitFunc = [](int status) { ::_exit(status); };

std::function<std::pair<ctxlib::Context, ctxlib::CancelFunc>(const ctxlib::Context&,
                                                             ctxlib::Clock::duration)>
    withTimeoutFunc = [](const ctxlib::Context& parent, ctxlib::Clock::duration timeout) {
      return ctxlib::WithTimeout(parent, timeout);
    };

namespace {

using Clock = std::chrono::system_clock;

// nextRunAttr is the next due time for a record; empty when none is due.
log::Attr nextRunAttr(monitor::Monitor& mon) {
  auto next = mon.NextRun();
  return next ? log::Time("next_run", *next) : log::String("next_run", "");
}

// backupJob is one scheduled run. It gets a context of its own that nothing
// cancels, so a shutdown never interrupts a backup half-way.
void backupJob(const Config& cfg, monitor::Monitor& mon) {
  domain::backup::RunReport report;
  auto id = lib::uuid::NewV4(lib::random::Secure());
  report.RunID = id ? *id : "";
  report.Start = Clock::now();
  mon.Started(report.RunID, report.Start);
  errors::Error err = runOnceFunc(ctxlib::Background(), cfg, report);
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
    std::vector<log::Attr> attrs{log::Err("error", err)};
    // Why pg_dump failed is only on its standard error; show the operator.
    if (std::string why = domain::pgdump::PgDumpStderr(err); !why.empty()) {
      attrs.push_back(log::String("pg_dump_stderr", std::move(why)));
    }
    attrs.push_back(log::String("run_id", report.RunID));
    attrs.push_back(log::Float("duration_seconds", took));
    log::Default()->Error("backup job failed", std::move(attrs));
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
bool waitFirst(const ctxlib::Context& a, const ctxlib::Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  auto wake = [&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  };
  {
    ctxlib::Registration ra = a.OnDone(wake);
    ctxlib::Registration rb = b.OnDone(wake);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  // Both registrations are gone here, so no callback touches mu any more.
  return a.Done();
}

}  // namespace

errors::Error runWithConfig(const ctxlib::Context& ctx, const Config& cfg) {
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
  auto scheduler = newScheduler(cfg.Backup.Cron, [jobCfg, mon] { backupJob(*jobCfg, *mon); });
  if (!scheduler) return scheduler.error();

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
  (*health)->Handle("/metrics", [mon] { return mon->Metrics(); });
  (*health)->Handle("/status", [mon] { return mon->Status(); });
  (*health)->Handle("/readyz", [mon] { return mon->Ready(); });
  // Start returns once Stop below has closed the listener, so the join at
  // the end of this function does not wait for anything else.
  std::jthread serving([server = *health] { serveHealthz(server); });

  (*scheduler)->Start();
  log::Default()->Info("daemon started",
                       {log::String("schedule", cfg.Backup.Cron), nextRunAttr(*mon),
                        log::String("healthz_addr", (*health)->Addr()),
                        log::String("backup_dir", cfg.Backup.Dir)});

  auto [signalled, registration] = lib::signals::NotifyContext(ctx, {SIGTERM, SIGINT});
  signalled.Wait();

  const ctxlib::Clock::duration timeout =
      cfg.ShutdownTimeout > std::chrono::nanoseconds::zero()
          ? std::chrono::duration_cast<ctxlib::Clock::duration>(cfg.ShutdownTimeout)
          : std::chrono::duration_cast<ctxlib::Clock::duration>(defaultShutdownTimeout);

  auto [shutdownCtx, releaseShutdown] = withTimeoutFunc(ctxlib::Background(), timeout);
  (void)(*health)->Stop(shutdownCtx);
  ctxlib::Context drained = (*scheduler)->Stop();

  // A fresh full timeout: the health server's stop may have used up part of
  // the first one, and the backups still get the whole period.
  auto [timer, releaseTimer] = withTimeoutFunc(ctxlib::Background(), timeout);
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

lib::cli::Command runCmd("run", "Start the backup scheduler", run);

namespace {
// The flags belong to the command from program start.
[[maybe_unused]] const bool runFlagsRegistered = (adapters::config::RegisterFlags(runCmd), true);
}  // namespace

}  // namespace pgvaulter::cmd::pgvaulter

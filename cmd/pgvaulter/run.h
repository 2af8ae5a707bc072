// The scheduler daemon command and the replaceable factories it builds its
// parts through and ends the process with (tests swap them).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/adapters/config/config.h"
#include "pkg/adapters/healthz/healthz.h"
#include "pkg/adapters/scheduler/cron/cron_scheduler.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/scheduler.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::cmd::pgvaulter {

// healthServer is what the daemon needs of the health check server.
class healthServer {
 public:
  virtual ~healthServer() = default;
  // Start serves until the server is stopped and then returns
  // healthz::ErrServerClosed; any other error means serving failed.
  [[nodiscard]] virtual lib::errors::Error Start() = 0;
  // Stop turns the health check to unhealthy and shuts the server down
  // within ctx.
  [[nodiscard]] virtual lib::errors::Error Stop(const lib::context::Context& ctx) = 0;
  // Addr returns the bound address, "127.0.0.1:<port>".
  [[nodiscard]] virtual std::string Addr() const = 0;
  // Handle serves handler on path besides "/healthz"; call before Start.
  virtual void Handle(std::string path, adapters::healthz::Server::RouteHandler handler) = 0;
};

using healthServerPtr = std::shared_ptr<healthServer>;

// newScheduler builds the scheduler that runs job.Run for each due time of
// the cron expression and tells job.Lost of a due time it could not run
// (default: cron::NewCronScheduler).
extern std::function<lib::errors::Result<domain::SchedulerPtr>(
    const std::string& expr, adapters::scheduler::cron::Handlers job)>
    newScheduler;
// newHealthz binds the health check server on 127.0.0.1:port (default:
// healthz::New).
extern std::function<lib::errors::Result<healthServerPtr>(int port)> newHealthz;
// runOnceFunc performs one scheduled backup and fills the report's file,
// bytes and pruned count (default: backup::RunOnce).
extern std::function<lib::errors::Error(const lib::context::Context&,
                                        const adapters::config::Config&,
                                        domain::backup::RunReport& report)>
    runOnceFunc;
// preflightFunc checks at start what every backup will need: both public
// keys load and the backup directory exists and takes new files (default:
// backup::CheckKeys, then a check of cfg.Backup.Dir).
extern std::function<lib::errors::Error(const adapters::config::Config&)> preflightFunc;
// osExitFunc ends the process at once with the status; no clean-up runs
// (default: _exit).
extern std::function<void(int status)> osExitFunc;
// withTimeoutFunc makes the shutdown deadline and the drain timer (default:
// context::WithTimeout).
extern std::function<std::pair<lib::context::Context, lib::context::CancelHandle>(
    const lib::context::Context& parent, lib::context::Clock::duration timeout)>
    withTimeoutFunc;

// defaultShutdownTimeout replaces a shutdown timeout that is zero or
// negative.
inline constexpr std::chrono::seconds defaultShutdownTimeout{30};

// runWithConfig is the daemon: it schedules backups on cfg.Backup.Cron,
// one at a time (a due time that finds a backup still running is skipped
// with a warning) and each bounded by cfg.Backup.Timeout, serves the health
// check on cfg.Healthz.Port and, once SIGTERM, SIGINT or SIGHUP arrives (or
// ctx ends), starts no further backup, stops the health server and the
// scheduler and waits at most the shutdown timeout for the backup in
// progress. Returns the scheduler's error when the scheduler cannot be
// built and preflightFunc's when it fails; otherwise nil after the
// shutdown, unless osExitFunc ended the process (a port that cannot be
// bound: status 1; a backup still running at the deadline: status 0).
// Call it on the main thread after signals::Init.
[[nodiscard]] lib::errors::Error runWithConfig(const lib::context::Context& ctx,
                                               const adapters::config::Config& cfg);

}  // namespace pgvaulter::cmd::pgvaulter

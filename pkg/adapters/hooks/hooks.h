// Hooks: an operator's shell command line run after each backup run, told
// the run's outcome through PGVAULTER_* environment variables. A hook never
// changes the run's result: its failure is only logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/log/log.h"

namespace pgvaulter::adapters::hooks {

// Event is the outcome of one run as a hook sees it. A plain value.
struct Event {
  bool Success = false;
  std::string RunID;
  // File is the path of the backup file; empty when none was named.
  std::string File;
  std::int64_t Bytes = 0;
  // Error is the run's error text (secrets already removed); empty on
  // success.
  std::string Error;
  std::chrono::nanoseconds Duration{0};
};

// Options bound a hook.
struct Options {
  // Shell runs the command line as `Shell -c <line>`.
  std::string Shell = "/bin/sh";
  // Timeout ends the hook: it and everything it started are killed.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  // OutputLimit is how much of the hook's output (standard output and
  // standard error together) is kept: the last bytes.
  std::size_t OutputLimit = 4096;
  // Base is the environment the hook's starts from; empty means this
  // process's environment.
  std::vector<std::string> Base;
};

// Outcome is how a hook ended.
struct Outcome {
  // Err is nil when the hook exited with status 0; otherwise why not:
  // "exit status N", "killed by signal N", "timed out after D, killed", or
  // the error of starting the shell.
  lib::errors::Error Err;
  // Output is the last bytes the hook wrote, trailing newlines removed.
  std::string Output;
  std::chrono::nanoseconds Duration{0};
};

// Environment returns the hook's environment: base without any variable
// whose name contains PASSWORD (in any letter case) or starts with
// PGVAULTER_, then PGVAULTER_RESULT ("success" or "failure"),
// PGVAULTER_RUN_ID, PGVAULTER_FILE, PGVAULTER_BYTES, PGVAULTER_ERROR and
// PGVAULTER_DURATION_SECONDS (with three decimals).
std::vector<std::string> Environment(const std::vector<std::string>& base, const Event& ev);

// Run runs commandLine through the shell with the environment of ev,
// standard input on /dev/null, in a process group of its own, and waits
// for it at most opts.Timeout. Blocks the calling thread; runs on any.
Outcome Run(const std::string& commandLine, const Event& ev, const Options& opts = {});

// RunAfter runs onSuccess or onFailure, whichever fits ev (nothing when it
// is empty), and writes one record of how it went to logger: INFO "hook
// completed" or WARN "hook failed", with `hook` ("on_success" or
// "on_failure"), `run_id`, `duration_seconds`, `error` when it failed and
// `output` when it wrote any.
void RunAfter(const std::string& onSuccess, const std::string& onFailure, const Event& ev,
              lib::log::Logger& logger, const Options& opts = {});

}  // namespace pgvaulter::adapters::hooks

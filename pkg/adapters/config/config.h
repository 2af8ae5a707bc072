// Configuration of pgvaulter: the settings record, the command-line flags
// that carry the settings, and the loader that resolves every setting from
// flag, environment variable (prefix APP_), YAML file and built-in default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/lib/cli/cli.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::adapters::config {

namespace errors = lib::errors;

// Config is the configuration record. Load creates it; afterwards it is
// only read, from any thread.
struct Config {
  struct {
    std::string Host;
    std::int64_t Port = 0;
    std::string User, Password, Database, SSLMode;
    std::vector<std::string> ExcludeTables;
  } PG;
  struct {
    std::string Dir;
    std::int64_t RetentionDays = 0;
    std::string Cron;
    // Compression is "none" or "zstd" (lower case); CompressionLevel is the
    // zstd level, 1 to 19.
    std::string Compression;
    std::int64_t CompressionLevel = 0;
    // Timeout bounds one scheduled run; zero means no limit.
    std::chrono::nanoseconds Timeout{0};
  } Backup;
  std::uint16_t PQScheme = 0, ClassicalScheme = 0;
  std::string PQPublicKeyPath, ClassicalPublicKeyPath;
  struct {
    std::int64_t Port = 0;
  } Healthz;
  struct {
    // Level is one of debug, info, warn, error (lower case).
    std::string Level;
  } Log;
  std::chrono::nanoseconds ShutdownTimeout{0};
  // Monitoring: the age past which "/readyz" reports the backups stale (0:
  // never), and the shell command lines run after each run.
  std::chrono::nanoseconds HealthzMaxBackupAge{0};
  struct {
    std::string OnSuccess, OnFailure;
  } Hooks;
  // S3 is the object storage target; a non-empty Bucket selects it in place
  // of Backup.Dir. SecretAccessKey and SessionToken are secrets: they have
  // no flag (a command line is visible to every user) and are never logged.
  // The credentials fall back to AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY
  // and AWS_SESSION_TOKEN when no flag, APP_S3_ variable or file key sets
  // them.
  struct {
    std::string Endpoint, Region, Bucket, Prefix;
    std::string AccessKeyID, SecretAccessKey, SessionToken;
    // PathStyle is unset when not configured: path style exactly when an
    // endpoint is given.
    std::optional<bool> PathStyle;
    // PartSize is in bytes, 5 MiB to 512 MiB.
    std::int64_t PartSize = 0;
    std::string CAFile;
  } S3;
};

// outputWriter receives the loader's plain lines about the configuration
// file ("Config file found: ...", or the notice that none was found). It
// starts as the process's standard error; replace it before Load runs.
extern lib::io::Writer* outputWriter;

// RegisterFlags adds the nineteen configuration flags to cmd's own flag
// set, each with its help text and a zero default (the real defaults come
// from Load, so help listings show none).
void RegisterFlags(lib::cli::Command& cmd);

// Load builds a Config for cmd (the command being run; nullptr consults no
// flag). Each setting comes from the first of these that has it: the flag
// set on the command line, the APP_ environment variable (empty counts as
// unset), the configuration file, the built-in default. Errors:
//   "config file specified in APP_CONFIG_LOCATION not found: <path>"
//   "error reading config: <cause>" (a file found by the search)
//   "config unmarshal failed: <key>: <why>[; <key>: <why>...]"
// Writes the file-search lines to outputWriter.
[[nodiscard]] errors::Result<Config> Load(const lib::cli::Command* cmd);

// Environment is what Load reads from the process besides the flags.
// ProcessEnvironment fills it from the real process; tests pass their own
// to LoadFrom.
struct Environment {
  // Getenv returns a variable's value, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string&)> Getenv;
  // WorkingDir is the absolute working directory; empty when unavailable.
  // Relative paths (APP_CONFIG_LOCATION, HOME) are taken against it.
  std::string WorkingDir;
  // ExecutableDir holds the running executable; empty when unavailable.
  std::string ExecutableDir;
  // SystemDir is the system-wide configuration directory.
  std::string SystemDir = "/etc/pgvaulter";
};

Environment ProcessEnvironment();

// LoadFrom is Load with the process replaced by env.
[[nodiscard]] errors::Result<Config> LoadFrom(const lib::cli::Command* cmd, const Environment& env);

}  // namespace pgvaulter::adapters::config

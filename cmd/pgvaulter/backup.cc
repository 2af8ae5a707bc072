#include "cmd/pgvaulter/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/config/config.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/hooks/hooks.h"
#include "pkg/adapters/monitor/monitor.h"
#include "pkg/adapters/monitor/progress.h"
#include "pkg/adapters/retention/retention.h"
#include "pkg/adapters/storage/local/local_sink.h"
#include "pkg/adapters/storage/s3/target.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/naming.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/fspath/fspath.h"
#include "pkg/lib/log/log.h"
#include "pkg/lib/random/random.h"
#include "pkg/lib/uuid/uuid.h"

namespace pgvaulter::cmd::pgvaulter {

namespace errors = lib::errors;
namespace log = lib::log;
namespace dcrypto = domain::crypto;
using Clock = std::chrono::system_clock;

std::function<std::unique_ptr<dcrypto::KeyManager>(dcrypto::RegistryPtr)> newKeyManager =
    [](dcrypto::RegistryPtr r) {
      return adapters::crypto::keymanager::NewKeyManager(std::move(r));
    };

std::function<domain::SinkPtr(const std::string&)> newLocalSink = [](const std::string& dir) {
  return adapters::storage::local::NewLocalSink(dir);
};

std::unique_ptr<pipelineRunner> defaultNewRunner(std::vector<adapters::pipeline::Option> opts) {
  return adapters::pipeline::NewRunner(std::move(opts));
}

std::function<std::unique_ptr<pipelineRunner>(std::vector<adapters::pipeline::Option>)> newRunner =
    defaultNewRunner;

std::function<bool()> showProgress = [] {
  return outputWriter == &lib::cli::Stderr() && ::isatty(STDERR_FILENO) == 1;
};

namespace {

// fileID identifies a file by device and inode, so that a backup of the
// same second made by another run is never taken for this run's file.
struct fileID {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<fileID> identify(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fileID{st.st_dev, st.st_ino};
}

// ownSize is the size of the regular file at path when the run made it: 0
// when there is none (the run never reached its final name), when it is not
// a regular file, or when it is the file that was there before the run.
std::int64_t ownSize(const std::string& path, const std::optional<fileID>& before) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (before && before->dev == st.st_dev && before->ino == st.st_ino) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// applyLogLevel gives the configured minimum level to the process-wide
// logger. The command logger is left alone: the records that open and
// close a run are written at every level, or a good run would look like
// one that died.
void applyLogLevel(const std::string& level) {
  if (level.empty()) return;
  auto parsed = log::ParseLevel(level);
  if (!parsed) return;  // Load already refused unknown levels
  log::Default()->SetLevel(*parsed);
}

// wordBuildError is the command's wording of a run that could not be put
// together; an unset directory also names where it can be set.
errors::Error wordBuildError(const domain::backup::BuildError& e, const std::string& dir) {
  using domain::backup::Stage;
  switch (e.At) {
    case Stage::PQKey:
      return errors::Wrap("load PQ public key", e.Err);
    case Stage::ClassicalKey:
      return errors::Wrap("load classical public key", e.Err);
    case Stage::BackupDir:
      if (dir.empty()) {
        return errors::New("backup.dir is not set (--backup-dir, APP_BACKUP_DIR or backup: dir:)");
      }
      return e.Err;
    case Stage::Sink:
      return errors::Wrap("s3 target", e.Err);
  }
  return e.Err;
}

// backup runs one backup in the foreground and logs its start and outcome.
// Every run that wrote "backup started" ends with exactly one closing
// record, "backup completed" or "backup failed".
errors::Error backup(lib::cli::Command& cmd, const std::vector<std::string>& /*args*/) {
  const lib::context::Context ctx = cmd.Context();
  const auto start = Clock::now();

  auto runID = lib::uuid::NewV4(lib::random::Secure());
  if (!runID) return errors::Wrap("generate run-id", runID.error());

  log::Logger logger(std::make_shared<log::TextHandler>(*outputWriter));
  // Loaded first, so that the loader's notes (the file used, unknown keys)
  // come before the run's first record.
  auto cfg = adapters::config::Load(&cmd);
  logger.Info("backup started", {log::String("run_id", *runID), log::Time("start_time", start)});

  // Every outcome once the settings are known, failures before the dump
  // included, reaches the operator's hook; the hook's own failure changes
  // nothing.
  adapters::hooks::Event hook;
  hook.RunID = *runID;
  auto finish = [&](errors::Error err) {
    if (!cfg) return err;
    hook.Success = !err;
    if (err) hook.Error = adapters::monitor::Redact(err.Message(), {cfg->PG.Password});
    hook.Duration = Clock::now() - start;
    adapters::hooks::RunAfter(cfg->Hooks.OnSuccess, cfg->Hooks.OnFailure, hook, logger);
    return err;
  };

  std::string finalPath;
  std::optional<fileID> before;
  auto failed = [&](errors::Error err) {
    const auto end = Clock::now();
    const std::int64_t byteCount = finalPath.empty() ? 0 : ownSize(finalPath, before);
    std::vector<log::Attr> attrs{log::String("run_id", *runID), log::Time("start_time", start),
                                 log::Time("end_time", end), log::Int("byte_count", byteCount),
                                 log::String("error", err.Message())};
    // Why pg_dump failed is only on its standard error; show the operator.
    if (std::string why = domain::pgdump::PgDumpStderr(err); !why.empty()) {
      attrs.push_back(log::String("pg_dump_stderr", why));
    }
    logger.Error("backup failed", std::move(attrs));
    hook.Bytes = byteCount;
    return finish(err);
  };

  if (!cfg) return failed(errors::Wrap("load config", cfg.error()));
  applyLogLevel(cfg->Log.Level);

  // Setting a bucket sends the backup to object storage instead.
  auto parts = domain::backup::BuildParts(*cfg, {newKeyManager, newLocalSink, newRunner});
  if (!parts) return failed(wordBuildError(parts.error(), cfg->Backup.Dir));
  const bool toS3 = parts->S3;
  const adapters::storage::s3::Settings& s3Settings = parts->S3Settings;

  const std::string name = domain::BackupObjectName(start);
  const auto opts = domain::backup::DumpOptions(*cfg, name);
  if (!toS3) {
    finalPath = lib::fspath::JoinPath(cfg->Backup.Dir, name);
    before = identify(finalPath);
  }
  // On a terminal, one line shows how far the backup is; logs stay clean.
  std::optional<adapters::monitor::Progress> progress;
  domain::SinkPtr sink = std::move(parts->Sink);
  if (showProgress()) sink = progress.emplace(*outputWriter).Wrap(std::move(sink));

  errors::Error runErr =
      parts->Runner->Run(ctx, opts, parts->Recipients, *sink, lib::random::Secure());
  if (progress) progress->Stop();
  if (runErr) return failed(runErr);

  const auto end = Clock::now();
  namespace s3 = adapters::storage::s3;
  const std::int64_t byteCount =
      toS3 ? s3::ObjectSize(s3Settings, name) : ownSize(finalPath, before);
  hook.Bytes = byteCount;
  hook.File = toS3 ? "s3://" + s3Settings.Bucket + "/" + s3Settings.Prefix + name : finalPath;
  logger.Info("backup completed", {log::String("run_id", *runID), log::Time("start_time", start),
                                   log::Time("end_time", end), log::Int("byte_count", byteCount)});

  auto pruned = toS3 ? s3::Prune(ctx, s3Settings, cfg->Backup.RetentionDays, Clock::now())
                     : adapters::retention::PruneByAge(ctx, cfg->Backup.Dir,
                                                       cfg->Backup.RetentionDays, Clock::now());
  if (pruned.err) {
    logger.Error("retention pruning failed", {log::String("error", pruned.err.Message())});
    return finish(pruned.err);
  }
  return finish(errors::Error());
}

}  // namespace

configCommand backupCmd("backup", "Run a one-off backup", backup);

}  // namespace pgvaulter::cmd::pgvaulter

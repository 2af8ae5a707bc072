#include "cmd/pgvaulter/backup.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/config/config.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
#include "pkg/adapters/pgdump/pgdump.h"
#include "pkg/adapters/retention/retention.h"
#include "pkg/adapters/storage/local/local_sink.h"
#include "pkg/adapters/storage/s3/s3_sink.h"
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
namespace crypto = domain::crypto;
using Clock = std::chrono::system_clock;

std::function<std::unique_ptr<crypto::KeyManager>(crypto::RegistryPtr)> newKeyManager =
    [](crypto::RegistryPtr r) { return adapters::crypto::keymanager::NewKeyManager(std::move(r)); };

std::function<domain::SinkPtr(const std::string&)> newLocalSink = [](const std::string& dir) {
  return adapters::storage::local::NewLocalSink(dir);
};

std::unique_ptr<pipelineRunner> defaultNewRunner(std::vector<adapters::pipeline::Option> opts) {
  return adapters::pipeline::NewRunner(std::move(opts));
}

std::function<std::unique_ptr<pipelineRunner>(std::vector<adapters::pipeline::Option>)> newRunner =
    defaultNewRunner;

namespace {

// fileSize is the size of the file at path (links followed), or 0 when it
// cannot be inspected, as for a run whose file never got its final name.
std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// applyLogLevel gives the configured minimum level to both loggers.
void applyLogLevel(const std::string& level, log::Logger& cmdLogger) {
  if (level.empty()) return;
  auto parsed = log::ParseLevel(level);
  if (!parsed) return;  // Load already refused unknown levels
  cmdLogger.SetLevel(*parsed);
  log::Default()->SetLevel(*parsed);
}

// backup runs one backup in the foreground and logs its start and outcome.
errors::Error backup(lib::cli::Command& cmd, const std::vector<std::string>& /*args*/) {
  const lib::context::Context ctx = cmd.Context();
  const auto start = Clock::now();

  auto runID = lib::uuid::NewV4(lib::random::Secure());
  if (!runID) return errors::Wrap("generate run-id", runID.error());

  log::Logger logger(std::make_shared<log::TextHandler>(*outputWriter));
  logger.Info("backup started", {log::String("run_id", *runID), log::Time("start_time", start)});

  auto cfg = adapters::config::Load(&cmd);
  if (!cfg) return errors::Wrap("load config", cfg.error());
  applyLogLevel(cfg->Log.Level, logger);

  auto keys = newKeyManager(crypto::NewRegistry());
  auto pq = keys->LoadPub(cfg->PQPublicKeyPath, cfg->PQScheme);
  if (!pq) return errors::Wrap("load PQ public key", pq.error());
  auto classical = keys->LoadPub(cfg->ClassicalPublicKeyPath, cfg->ClassicalScheme);
  if (!classical) return errors::Wrap("load classical public key", classical.error());
  const std::vector<crypto::RecipientPubPtr> recipients{*pq, *classical};

  const std::string name = domain::BackupObjectName(start);
  const auto opts = domain::backup::DumpOptions(*cfg, name);
  // Setting a bucket sends the backup to object storage instead.
  namespace s3 = adapters::storage::s3;
  const bool toS3 = s3::Selected(*cfg);
  const s3::Settings s3Settings = s3::SettingsFrom(*cfg);
  domain::SinkPtr sink;
  if (toS3) {
    auto made = s3::NewS3Sink(s3Settings);
    if (!made) return errors::Wrap("s3 target", made.error());
    sink = *made;
  } else {
    sink = newLocalSink(cfg->Backup.Dir);
  }

  auto registry = crypto::NewRegistry();
  (void)registry->Register(crypto::SchemeMLKEM768, adapters::crypto::mlkem768::NewKEM);
  (void)registry->Register(crypto::SchemeX25519, adapters::crypto::x25519::NewKEM);
  std::shared_ptr<crypto::Encryptor> encryptor = adapters::crypto::composite::NewEncryptor(registry);

  auto runner = newRunner({adapters::pipeline::WithDumper(adapters::pgdump::New()),
                           adapters::pipeline::WithEncryptor(encryptor)});
  errors::Error runErr = runner->Run(ctx, opts, recipients, *sink, lib::random::Secure());

  const auto end = Clock::now();
  const std::int64_t byteCount = toS3 ? (runErr ? 0 : s3::ObjectSize(s3Settings, name))
                                      : fileSize(lib::fspath::JoinPath(cfg->Backup.Dir, name));

  if (runErr) {
    std::vector<log::Attr> attrs{log::String("run_id", *runID), log::Time("start_time", start),
                                 log::Time("end_time", end), log::Int("byte_count", byteCount),
                                 log::String("error", runErr.Message())};
    // Why pg_dump failed is only on its standard error; show the operator.
    if (std::string why = domain::pgdump::PgDumpStderr(runErr); !why.empty()) {
      attrs.push_back(log::String("pg_dump_stderr", why));
    }
    logger.Error("backup failed", std::move(attrs));
    return runErr;
  }
  logger.Info("backup completed",
              {log::String("run_id", *runID), log::Time("start_time", start),
               log::Time("end_time", end), log::Int("byte_count", byteCount)});

  auto pruned = toS3 ? s3::Prune(ctx, s3Settings, cfg->Backup.RetentionDays, Clock::now())
                     : adapters::retention::PruneByAge(ctx, cfg->Backup.Dir,
                                                       cfg->Backup.RetentionDays, Clock::now());
  if (pruned.err) {
    logger.Error("retention pruning failed", {log::String("error", pruned.err.Message())});
    return pruned.err;
  }
  return errors::Error();
}

}  // namespace

lib::cli::Command backupCmd("backup", "Run a one-off backup", backup);

namespace {
// The flags belong to the command from program start.
[[maybe_unused]] const bool backupFlagsRegistered =
    (adapters::config::RegisterFlags(backupCmd), true);
}  // namespace

}  // namespace pgvaulter::cmd::pgvaulter

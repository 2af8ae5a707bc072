/*
 * Turns a configuration into the parts of a backup run and drives one run through them. RunOnce
 * has BuildParts load the keys, pick the target and assemble the runner; it then names the object,
 * runs the pipeline, looks up the stored size if a report is wanted, and prunes. Build failures
 * travel as a stage plus a cause, and RunOnce adds the wording. Whether a bucket is set picks the
 * sink, and the same choice later decides how the size is read and how old backups are pruned.
 */
#include "pkg/domain/backup/backup.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/adapters/pgdump/pgdump.h"
#include "pkg/adapters/pipeline/pipeline.h"
#include "pkg/adapters/retention/retention.h"
#include "pkg/adapters/storage/local/local_sink.h"
#include "pkg/adapters/storage/s3/s3_sink.h"
#include "pkg/adapters/storage/s3/target.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/domain/naming.h"
#include "pkg/lib/random/random.h"

namespace pgvaulter::domain::backup {

namespace errors = lib::errors;

namespace {

// storedSize is the size of the committed file, or 0 when it cannot be
// inspected.
std::int64_t storedSize(const std::string& dir, const std::string& name) {
  // Passing an error_code keeps file_size from throwing. The backup is already committed at this
  // point, so a failed lookup must not turn the run into a failure.
  std::error_code ec;
  auto n = std::filesystem::file_size(std::filesystem::path(dir) / name, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

pgdump::Options DumpOptions(const adapters::config::Config& cfg, std::string key) {
  pgdump::Options opts;
  opts.Host = cfg.PG.Host;
  opts.Port = cfg.PG.Port;
  opts.Database = cfg.PG.Database;
  opts.User = cfg.PG.User;
  opts.Password = cfg.PG.Password;
  opts.Key = std::move(key);
  opts.ExcludeTables = cfg.PG.ExcludeTables;
  opts.SSLMode = cfg.PG.SSLMode;
  return opts;
}

adapters::crypto::composite::EncryptOptions EncryptionOptions(const adapters::config::Config& cfg) {
  adapters::crypto::composite::EncryptOptions opts;
  // The match is exact: any other text, "ZSTD" included, leaves compression off.
  opts.zstd = cfg.Backup.Compression == "zstd";
  opts.zstdOptions.level = static_cast<int>(cfg.Backup.CompressionLevel);
  opts.zstdOptions.workers = lib::zstd::DefaultWorkers();
  return opts;
}

bool ToS3(const adapters::config::Config& cfg) { return !cfg.S3.Bucket.empty(); }

adapters::storage::s3::Settings S3Settings(const adapters::config::Config& cfg) {
  adapters::storage::s3::Settings s;
  s.Endpoint = cfg.S3.Endpoint;
  // An empty region, like a part size of 0 or less below, keeps the default that Settings already
  // holds.
  if (!cfg.S3.Region.empty()) s.Region = cfg.S3.Region;
  s.Bucket = cfg.S3.Bucket;
  s.Prefix = cfg.S3.Prefix;
  s.Creds = {cfg.S3.AccessKeyID, cfg.S3.SecretAccessKey, cfg.S3.SessionToken};
  // An explicit setting wins in both directions: with an endpoint given, unset means path style,
  // but a configured false still selects virtual-hosted addressing.
  s.PathStyle = cfg.S3.PathStyle.value_or(!cfg.S3.Endpoint.empty());
  if (cfg.S3.PartSize > 0) s.PartSize = static_cast<std::size_t>(cfg.S3.PartSize);
  s.CAFile = cfg.S3.CAFile;
  return s;
}

errors::Error CheckBackupDir(const std::string& dir) {
  if (dir.empty()) return errors::New("backup.dir is not set");
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  // The type is tested before ec because a missing path can come back as not_found with ec set as
  // well.
  if (status.type() == std::filesystem::file_type::not_found) {
    return errors::New("backup.dir " + dir + " does not exist");
  }
  // When the inspection itself fails, on a parent without search permission for example, ec is set
  // and the type is not a directory. Without the ec test such a path would be misreported as not
  // being one.
  if (!ec && !std::filesystem::is_directory(status)) {
    return errors::New("backup.dir " + dir + " is not a directory");
  }
  return errors::Nil;
}

namespace {

std::unexpected<BuildError> stopAt(Stage at, errors::Error err) {
  return std::unexpected<BuildError>(BuildError{at, std::move(err)});
}

// loadKey loads one recipient key, naming the setting when it is empty
// rather than showing the system's "open : No such file or directory".
errors::Result<crypto::RecipientPubPtr> loadKey(crypto::KeyManager& keys, const std::string& path,
                                                const char* setting, crypto::SchemeID scheme) {
  if (path.empty()) return errors::Unexpected(errors::New(std::string(setting) + " is not set"));
  return keys.LoadPub(path, scheme);
}

std::expected<std::vector<crypto::RecipientPubPtr>, BuildError> loadRecipients(
    const adapters::config::Config& cfg, const crypto::RegistryPtr& registry,
    const Factories& factories) {
  auto keys = factories.KeyManager ? factories.KeyManager(registry)
                                   : adapters::crypto::keymanager::NewKeyManager(registry);
  // The post-quantum key is loaded first, so when both keys are bad only its error is reported.
  // The returned vector keeps this order, which Encryptor requires.
  auto pq = loadKey(*keys, cfg.PQPublicKeyPath, "pq_public_key_path", cfg.PQScheme);
  if (!pq) return stopAt(Stage::PQKey, pq.error());
  auto classical =
      loadKey(*keys, cfg.ClassicalPublicKeyPath, "classical_public_key_path", cfg.ClassicalScheme);
  if (!classical) return stopAt(Stage::ClassicalKey, classical.error());
  return std::vector<crypto::RecipientPubPtr>{*pq, *classical};
}

// wordKeyError is this package's wording of a key that did not load.
errors::Error wordKeyError(const BuildError& e) {
  // Expects an error from loadRecipients, which stops only at PQKey or ClassicalKey; a different
  // stage would be worded as a classical key failure.
  return errors::Wrap(e.At == Stage::PQKey ? "load pq public key" : "load classical public key",
                      e.Err);
}

}  // namespace

std::expected<Parts, BuildError> BuildParts(const adapters::config::Config& cfg,
                                            const Factories& factories) {
  auto registry = adapters::crypto::NewStandardRegistry();
  auto recipients = loadRecipients(cfg, registry, factories);
  if (!recipients) return std::unexpected(recipients.error());

  Parts parts;
  parts.Recipients = std::move(*recipients);
  parts.S3 = ToS3(cfg);
  // Checked after the keys, so a run with both a bad key and a missing directory reports the key.
  if (!parts.S3) {
    if (errors::Error err = CheckBackupDir(cfg.Backup.Dir)) return stopAt(Stage::BackupDir, err);
  }

  // The encryptor shares the registry the keys were loaded with, so both look schemes up in one
  // set.
  std::shared_ptr<crypto::Encryptor> encryptor =
      adapters::crypto::composite::NewEncryptor(registry, EncryptionOptions(cfg));
  if (parts.S3) {
    // Kept in the parts because RunOnce needs the same settings again after the run, to size the
    // object and prune the bucket.
    parts.S3Settings = S3Settings(cfg);
    auto made = adapters::storage::s3::NewS3Sink(parts.S3Settings);
    if (!made) return stopAt(Stage::Sink, made.error());
    parts.Sink = *made;
  } else {
    parts.Sink = factories.LocalSink ? factories.LocalSink(cfg.Backup.Dir)
                                     : adapters::storage::local::NewLocalSink(cfg.Backup.Dir);
  }
  std::vector<adapters::pipeline::Option> opts{
      adapters::pipeline::WithDumper(adapters::pgdump::New()),
      adapters::pipeline::WithEncryptor(std::move(encryptor))};
  parts.Runner = factories.Runner ? factories.Runner(std::move(opts))
                                  : adapters::pipeline::NewRunner(std::move(opts));
  return parts;
}

errors::Error CheckKeys(const adapters::config::Config& cfg) {
  // Empty factories select the standard key manager, as they do in RunOnce.
  auto recipients = loadRecipients(cfg, adapters::crypto::NewStandardRegistry(), {});
  if (!recipients) return wordKeyError(recipients.error());
  return errors::Nil;
}

errors::Error RunOnce(const lib::context::Context& ctx, const adapters::config::Config& cfg,
                      RunReport* report) {
  auto parts = BuildParts(cfg);
  if (!parts) {
    // Each stage returns, so the parts are valid below. The directory error goes out without a
    // prefix because its text already names the setting.
    switch (parts.error().At) {
      case Stage::PQKey:
      case Stage::ClassicalKey:
        return wordKeyError(parts.error());
      case Stage::BackupDir:
        return parts.error().Err;
      case Stage::Sink:
        return errors::Wrap("s3 target", parts.error().Err);
    }
  }

  // One reading names the backup and is the pruning's "now", so a run never
  // prunes against a later instant than the one its own file carries.
  const auto now = std::chrono::system_clock::now();
  auto opts = DumpOptions(cfg, BackupObjectName(now));
  // Set before the pipeline starts, so a run that fails while dumping still reports the name it
  // was going to use, with Bytes left as the caller had it. A failed build leaves File untouched.
  if (report) report->File = opts.Key;

  // A failure returns before pruning. With 7 days of retention and dumps failing for 10 days,
  // these runs therefore remove none of the older backups.
  if (auto err =
          parts->Runner->Run(ctx, opts, parts->Recipients, *parts->Sink, lib::random::Secure())) {
    return errors::Wrap("backup pipeline failed", err);
  }
  namespace s3 = adapters::storage::s3;
  if (report) {
    report->Bytes = parts->S3 ? s3::ObjectSize(parts->S3Settings, opts.Key)
                              : storedSize(cfg.Backup.Dir, opts.Key);
  }
  auto pruned = parts->S3 ? s3::Prune(ctx, parts->S3Settings, cfg.Backup.RetentionDays, now)
                          : adapters::retention::PruneByAge(ctx, cfg.Backup.Dir,
                                                            cfg.Backup.RetentionDays, now);
  // Counted before the error is examined, so backups removed ahead of a pruning failure still show
  // in the report.
  if (report) report->Pruned = static_cast<std::int64_t>(pruned.removed.size());
  // The new backup is already stored here and stays, although the run returns an error.
  if (pruned.err) return errors::Wrap("retention pruning failed", pruned.err);
  return errors::Error();
}

}  // namespace pgvaulter::domain::backup

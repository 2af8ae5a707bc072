#include "pkg/domain/backup/backup.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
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
  opts.zstd = cfg.Backup.Compression == "zstd";
  opts.zstdOptions.level = static_cast<int>(cfg.Backup.CompressionLevel);
  opts.zstdOptions.workers = lib::zstd::DefaultWorkers();
  return opts;
}

namespace {

errors::Error registerSchemes(crypto::Registry& registry) {
  if (auto err = registry.Register(crypto::SchemeMLKEM768, adapters::crypto::mlkem768::NewKEM)) {
    return errors::Wrap("register mlkem768", err);
  }
  if (auto err = registry.Register(crypto::SchemeX25519, adapters::crypto::x25519::NewKEM)) {
    return errors::Wrap("register x25519", err);
  }
  return errors::Nil;
}

errors::Result<std::vector<crypto::RecipientPubPtr>> loadRecipients(
    const std::shared_ptr<crypto::Registry>& registry, const adapters::config::Config& cfg) {
  // A setting left empty is named in the operator's words, not as the
  // system's "open : No such file or directory".
  if (cfg.PQPublicKeyPath.empty()) {
    return errors::Unexpected(errors::New("load pq public key: pq_public_key_path is not set"));
  }
  if (cfg.ClassicalPublicKeyPath.empty()) {
    return errors::Unexpected(
        errors::New("load classical public key: classical_public_key_path is not set"));
  }
  auto keys = adapters::crypto::keymanager::NewKeyManager(registry);
  auto pq = keys->LoadPub(cfg.PQPublicKeyPath, cfg.PQScheme);
  if (!pq) return errors::Unexpected(errors::Wrap("load pq public key", pq.error()));
  auto classical = keys->LoadPub(cfg.ClassicalPublicKeyPath, cfg.ClassicalScheme);
  if (!classical) {
    return errors::Unexpected(errors::Wrap("load classical public key", classical.error()));
  }
  return std::vector<crypto::RecipientPubPtr>{*pq, *classical};
}

}  // namespace

errors::Error CheckKeys(const adapters::config::Config& cfg) {
  auto registry = crypto::NewRegistry();
  if (auto err = registerSchemes(*registry)) return err;
  if (auto recipients = loadRecipients(registry, cfg); !recipients) return recipients.error();
  return errors::Nil;
}

errors::Error RunOnce(const lib::context::Context& ctx, const adapters::config::Config& cfg,
                      RunReport* report) {
  auto registry = crypto::NewRegistry();
  if (auto err = registerSchemes(*registry)) return err;
  auto loaded = loadRecipients(registry, cfg);
  if (!loaded) return loaded.error();
  std::vector<crypto::RecipientPubPtr> recipients = std::move(*loaded);
  // A directory that is not there is named in the operator's words, not as
  // the system's "open ...: No such file or directory".
  if (!adapters::storage::s3::Selected(cfg)) {
    if (cfg.Backup.Dir.empty()) return errors::New("backup.dir is not set");
    std::error_code ec;
    const auto dirStatus = std::filesystem::status(cfg.Backup.Dir, ec);
    if (dirStatus.type() == std::filesystem::file_type::not_found) {
      return errors::New("backup.dir " + cfg.Backup.Dir + " does not exist");
    }
    if (!ec && !std::filesystem::is_directory(dirStatus)) {
      return errors::New("backup.dir " + cfg.Backup.Dir + " is not a directory");
    }
  }

  std::shared_ptr<crypto::Encryptor> encryptor =
      adapters::crypto::composite::NewEncryptor(registry, EncryptionOptions(cfg));
  auto dumper = adapters::pgdump::New();
  namespace s3 = adapters::storage::s3;
  const bool toS3 = s3::Selected(cfg);
  const s3::Settings s3Settings = s3::SettingsFrom(cfg);
  domain::SinkPtr sink;
  if (toS3) {
    auto made = s3::NewS3Sink(s3Settings);
    if (!made) return errors::Wrap("s3 target", made.error());
    sink = *made;
  } else {
    sink = adapters::storage::local::NewLocalSink(cfg.Backup.Dir);
  }
  auto runner = adapters::pipeline::NewRunner(
      {adapters::pipeline::WithDumper(dumper), adapters::pipeline::WithEncryptor(encryptor)});

  // One reading names the backup and is the pruning's "now", so a run never
  // prunes against a later instant than the one its own file carries.
  const auto now = std::chrono::system_clock::now();
  auto opts = DumpOptions(cfg, BackupObjectName(now));
  if (report) report->File = opts.Key;

  if (auto err = runner->Run(ctx, opts, recipients, *sink, lib::random::Secure())) {
    return errors::Wrap("backup pipeline failed", err);
  }
  if (report) report->Bytes = toS3 ? s3::ObjectSize(s3Settings, opts.Key) : storedSize(cfg.Backup.Dir, opts.Key);
  auto pruned = toS3 ? s3::Prune(ctx, s3Settings, cfg.Backup.RetentionDays, now)
                     : adapters::retention::PruneByAge(ctx, cfg.Backup.Dir,
                                                       cfg.Backup.RetentionDays, now);
  if (report) report->Pruned = static_cast<std::int64_t>(pruned.removed.size());
  if (pruned.err) return errors::Wrap("retention pruning failed", pruned.err);
  return errors::Error();
}

}  // namespace pgvaulter::domain::backup

#include "pkg/domain/backup/backup.h"

#include <chrono>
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

errors::Error RunOnce(const lib::context::Context& ctx, const adapters::config::Config& cfg) {
  auto registry = crypto::NewRegistry();
  if (auto err = registry->Register(crypto::SchemeMLKEM768, adapters::crypto::mlkem768::NewKEM)) {
    return errors::Wrap("register mlkem768", err);
  }
  if (auto err = registry->Register(crypto::SchemeX25519, adapters::crypto::x25519::NewKEM)) {
    return errors::Wrap("register x25519", err);
  }

  auto keys = adapters::crypto::keymanager::NewKeyManager(registry);
  auto pq = keys->LoadPub(cfg.PQPublicKeyPath, cfg.PQScheme);
  if (!pq) return errors::Wrap("load pq public key", pq.error());
  auto classical = keys->LoadPub(cfg.ClassicalPublicKeyPath, cfg.ClassicalScheme);
  if (!classical) return errors::Wrap("load classical public key", classical.error());
  std::vector<crypto::RecipientPubPtr> recipients{*pq, *classical};

  std::shared_ptr<crypto::Encryptor> encryptor = adapters::crypto::composite::NewEncryptor(registry);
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

  if (auto err = runner->Run(ctx, opts, recipients, *sink, lib::random::Secure())) {
    return errors::Wrap("backup pipeline failed", err);
  }
  auto pruned = toS3 ? s3::Prune(ctx, s3Settings, cfg.Backup.RetentionDays, now)
                     : adapters::retention::PruneByAge(ctx, cfg.Backup.Dir,
                                                       cfg.Backup.RetentionDays, now);
  if (pruned.err) return errors::Wrap("retention pruning failed", pruned.err);
  return errors::Error();
}

}  // namespace pgvaulter::domain::backup

// The scheduled backup job: one complete backup run for the daemon, built
// afresh from the configuration, reporting failure as an error value with a
// context prefix and logging nothing itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/adapters/config/config.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/pipeline/pipeline.h"
#include "pkg/adapters/storage/s3/client.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/domain/sink.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::domain::backup {

// DumpOptions copies the connection settings and exclusion list of cfg's PG
// section into dump options for the object named key.
pgdump::Options DumpOptions(const adapters::config::Config& cfg, std::string key);

// EncryptionOptions turns cfg's compression settings into the encryptor's
// options: zstd at the configured level, with worker threads after the
// machine's cores, or no compression at all.
adapters::crypto::composite::EncryptOptions EncryptionOptions(const adapters::config::Config& cfg);

// ToS3 reports whether cfg sends backups to object storage (s3.bucket is
// set) rather than to the backup directory.
bool ToS3(const adapters::config::Config& cfg);

// S3Settings returns the client settings of cfg's S3 block: path style
// unless configured otherwise when an endpoint is given, virtual-hosted for
// AWS's own endpoint.
adapters::storage::s3::Settings S3Settings(const adapters::config::Config& cfg);

// CheckBackupDir says in the setting's own words what is wrong with the
// backup directory, before anything is dumped into a file that cannot be
// made: "backup.dir is not set", "backup.dir <dir> does not exist" or
// "backup.dir <dir> is not a directory". Any other failure to inspect it is
// left to the sink, which reports it with the system's words.
[[nodiscard]] lib::errors::Error CheckBackupDir(const std::string& dir);

// Factories replace how the parts of a run are made; an empty one makes the
// standard adapter. Tests of the commands swap them.
struct Factories {
  std::function<std::unique_ptr<crypto::KeyManager>(crypto::RegistryPtr)> KeyManager;
  std::function<SinkPtr(const std::string& dir)> LocalSink;
  std::function<std::unique_ptr<adapters::pipeline::Runner>(
      std::vector<adapters::pipeline::Option>)>
      Runner;
};

// Parts are what one backup run is made of, built from a Config.
struct Parts {
  std::vector<crypto::RecipientPubPtr> Recipients;  // post-quantum first
  SinkPtr Sink;
  std::unique_ptr<adapters::pipeline::Runner> Runner;
  // S3 is true when the sink is the bucket described by S3Settings.
  bool S3 = false;
  adapters::storage::s3::Settings S3Settings;
};

// Stage names the part a build stopped at, so that each caller can word
// the failure its own way.
enum class Stage { PQKey, ClassicalKey, BackupDir, Sink };

// BuildError is a failed build: where it stopped and why.
struct BuildError {
  Stage At;
  lib::errors::Error Err;
};

// BuildParts builds the parts of one run from cfg, in this order: both
// recipient keys (an empty path fails with "<setting> is not set", the
// setting being pq_public_key_path or classical_public_key_path), the
// backup directory's check (CheckBackupDir, skipped for object storage),
// the encryptor over NewStandardRegistry, the sink (the bucket when
// s3.bucket is set, the backup directory otherwise) and the runner over
// pg_dump and that encryptor. Nothing is dumped or stored yet.
[[nodiscard]] std::expected<Parts, BuildError> BuildParts(const adapters::config::Config& cfg,
                                                          const Factories& factories = {});

// RunReport is what one backup run reports when it ends. A plain value.
struct RunReport {
  // RunID is the run's ID, the same text in every record of the run.
  std::string RunID;
  // Start and End bracket the run (wall clock).
  std::chrono::system_clock::time_point Start, End;
  // File is the backup object name, empty when the run failed before it
  // was named.
  std::string File;
  // Bytes is the size of the stored file; 0 when none was stored.
  std::int64_t Bytes = 0;
  // Pruned counts the old backups retention removed after the run.
  std::int64_t Pruned = 0;
  // Err is nil when the backup was stored and pruning succeeded.
  lib::errors::Error Err;
};

// RunObserver is told about the scheduled runs: each run's start and end,
// and each due time that was skipped. Calls come from the runs' own
// threads, several at once when runs overlap; implementations must be
// thread-safe and return promptly.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Finished reports a run that has ended, successfully or not.
  virtual void Finished(const RunReport& report) = 0;
  // Skipped reports a due time at which no run was started.
  virtual void Skipped(std::chrono::system_clock::time_point at) = 0;
  // Started reports a run that has begun.
  virtual void Started(const std::string& runID, std::chrono::system_clock::time_point start) = 0;
};

// RunOnce performs one backup run: it loads both recipient keys, dumps,
// encrypts and stores the backup under a name taken from one clock reading,
// then prunes old backups against that same reading. Returns nil when the
// backup was stored and pruning succeeded; otherwise one of
// "load pq public key: %w",
// "load classical public key: %w" (also "... is not set" for an empty key
// path), "backup.dir is not set", "backup.dir <dir> does not exist" (or
// "... is not a directory"),
// "backup pipeline failed: %w",
// "retention pruning failed: %w", the cause kept for errors::Is. When
// report is given, RunOnce fills its File, Bytes and Pruned. May run on
// several threads at once; runs share nothing in memory.
[[nodiscard]] lib::errors::Error RunOnce(const lib::context::Context& ctx,
                                         const adapters::config::Config& cfg,
                                         RunReport* report = nullptr);

// CheckKeys loads both recipient keys as RunOnce does and drops them, so a
// daemon learns of a missing or unreadable key at start rather than at the
// first due time. Returns nil when both load; otherwise the error RunOnce
// would return for them ("load pq public key: %w",
// "load classical public key: %w").
[[nodiscard]] lib::errors::Error CheckKeys(const adapters::config::Config& cfg);

}  // namespace pgvaulter::domain::backup

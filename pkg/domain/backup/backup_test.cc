/*
 * Exercises RunOnce end to end on a temporary directory, with generated key files and a pg_dump
 * replaced by a small shell script. The fixture prepares a working configuration for the local
 * backup directory, and each test changes just what it is about. Results are judged by the files
 * left behind, the error text and the report, so neither a database nor a bucket is needed.
 */
#include "pkg/domain/backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "pkg/domain/crypto/crypto.h"
#include "pkg/domain/naming.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "tests/support/support.h"

namespace pgvaulter::domain::backup {
namespace {

namespace fs = std::filesystem;
using tests::TempDir;

class RunOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = tests::GenerateKeys(dir_.Path());
    // Backups get a subdirectory of their own, so the key files in the parent do not count in
    // files().
    fs::create_directories(backups());
    cfg_.Backup.Dir = backups();
    cfg_.Backup.RetentionDays = 0;
    cfg_.PQScheme = crypto::SchemeMLKEM768;
    cfg_.ClassicalScheme = crypto::SchemeX25519;
    cfg_.PQPublicKeyPath = keys_.pqPub;
    cfg_.ClassicalPublicKeyPath = keys_.classicalPub;
  }
  std::string backups() const { return dir_.Join("backups"); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups())) names.push_back(e.path().filename());
    // Directory iteration has no defined order; the tests that index into the result rely on this
    // sort.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  tests::KeyFiles keys_;
  adapters::config::Config cfg_;
};

TEST_F(RunOnceTest, StoresADecryptableBackupAndPrunesAgainstTheSameReading) {
  tests::FakePgDump pg(dir_.Path(), "printf 'CREATE TABLE t (x int);\\n'");
  // An old backup that must be pruned, and a temporary file that never is.
  const std::string old = backups() + "/corvane-20200101-000000.dump.pqenc";
  tests::WriteFile(old, "old");
  tests::WriteFile(backups() + "/corvane-20200101-000000.dump.pqenc.tmp", "tmp");
  // The file was only just written, so its times are set back to 2020-01-01 00:00:00 UTC, the
  // moment in its name and far beyond the 30 days configured below.
  struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  cfg_.Backup.RetentionDays = 30;

  auto before = std::chrono::system_clock::now();
  RunReport report;
  ASSERT_FALSE(RunOnce(lib::context::Background(), cfg_, &report)) << "run failed";
  auto after = std::chrono::system_clock::now();

  auto names = files();
  // The old backup is gone; the new one and the untouched .tmp file remain.
  ASSERT_EQ(names.size(), 2u);
  // The 2020 name sorts ahead of today's, which puts the temporary file at index 0 and the new
  // backup at index 1.
  EXPECT_EQ(names[0], "corvane-20200101-000000.dump.pqenc.tmp");
  const std::string fresh = names[1];
  // RunOnce reads the clock itself, somewhere between the two readings taken here. If the second
  // ticks over in between, the name may match either one.
  EXPECT_TRUE(fresh == BackupObjectName(before) || fresh == BackupObjectName(after)) << fresh;
  auto plain = tests::DecryptFile(backups() + "/" + fresh, keys_);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "CREATE TABLE t (x int);\n");
  // The report names what was stored and removed.
  EXPECT_EQ(report.File, fresh);
  // Bytes is the encrypted size on disk, not the length of the dumped SQL.
  EXPECT_EQ(report.Bytes,
            static_cast<std::int64_t>(tests::ReadFile(backups() + "/" + fresh).size()));
  EXPECT_EQ(report.Pruned, 1);
}

TEST_F(RunOnceTest, FailuresCarryTheirPrefixAndLeaveNoFile) {
  struct Case {
    const char* name;
    std::string script;
    // A plain function pointer is enough because the lambdas capture nothing; nullptr leaves the
    // working configuration as it is.
    void (*tweak)(adapters::config::Config&);
    const char* prefix;
  };
  const Case cases[] = {
      {"missing pq key", "exit 0",
       [](adapters::config::Config& c) { c.PQPublicKeyPath = "/nonexistent/pq.pem"; },
       "load pq public key: read public key file: "},
      {"classical key given as pq", "exit 0",
       [](adapters::config::Config& c) { c.ClassicalPublicKeyPath = c.PQPublicKeyPath; },
       "load classical public key: expected PEM type"},
      {"pg_dump fails", "echo 'partial'; echo 'boom' >&2; exit 1", nullptr,
       "backup pipeline failed: pg_dump failed with exit code 1"},
      // Settings left empty or pointing nowhere are named, not reported as
      // the system's "open : No such file or directory".
      {"pq key path not set", "exit 0",
       [](adapters::config::Config& c) { c.PQPublicKeyPath.clear(); },
       "load pq public key: pq_public_key_path is not set"},
      {"classical key path not set", "exit 0",
       [](adapters::config::Config& c) { c.ClassicalPublicKeyPath.clear(); },
       "load classical public key: classical_public_key_path is not set"},
      {"missing backup directory", "exit 0",
       [](adapters::config::Config& c) { c.Backup.Dir = "/nonexistent/backups"; },
       "backup.dir /nonexistent/backups does not exist"},
      {"backup directory not set", "exit 0",
       [](adapters::config::Config& c) { c.Backup.Dir.clear(); }, "backup.dir is not set"},
      {"backup directory not a directory", "exit 0",
       [](adapters::config::Config& c) { c.Backup.Dir = "/dev/null"; },
       "backup.dir /dev/null is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::FakePgDump pg(dir_.Path(), c.script);
    // Tweaks go to a copy, so one case's broken setting does not carry over into the next.
    auto cfg = cfg_;
    if (c.tweak) c.tweak(cfg);
    RunReport report;
    auto err = RunOnce(lib::context::Background(), cfg, &report);
    ASSERT_TRUE(err);
    // rfind from position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message may come from the system.
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    // The failing pg_dump prints "partial" first, so this also shows that output already under way
    // leaves nothing behind, not even a temporary file.
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(report.Bytes, 0);  // nothing stored
  }
}

TEST_F(RunOnceTest, DumpFailureStaysMatchableWithItsStandardError) {
  tests::FakePgDump pg(dir_.Path(),
                       "echo 'pg_dump: error: database \"nope\" does not exist' >&2; exit 1");
  auto err = RunOnce(lib::context::Background(), cfg_);
  // The cause must survive the "backup pipeline failed" wrapping, and the exit code is part of the
  // match: 1 matches, 2 does not.
  EXPECT_TRUE(lib::errors::Is(err, pgdump::ErrPgDumpFailed(1)));
  EXPECT_FALSE(lib::errors::Is(err, pgdump::ErrPgDumpFailed(2)));
  EXPECT_NE(pgdump::PgDumpStderr(err).find("database \"nope\" does not exist"), std::string::npos);
}

TEST_F(RunOnceTest, PruningFailureKeepsTheNewBackup) {
  tests::FakePgDump pg(dir_.Path(), "echo data");
  // A dangling link named like a backup cannot be examined: pruning stops.
  ASSERT_EQ(symlink("/nonexistent", (backups() + "/corvane-19990101-000000.dump.pqenc").c_str()),
            0);
  cfg_.Backup.RetentionDays = 7;
  auto err = RunOnce(lib::context::Background(), cfg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("retention pruning failed: ", 0), 0u) << err.Message();
  // The two entries are the dangling link, which the listing shows without following it, and the
  // backup stored before pruning failed.
  EXPECT_EQ(files().size(), 2u);
}

}  // namespace
}  // namespace pgvaulter::domain::backup

/*
 * Drives the backup command through Execute with newRunner replaced by a factory for a scripted
 * runner, then judges the run by the log, the exit status, the error stream and what the runner or
 * the hook received. The fixture supplies real key files and a backup directory under a temporary
 * path, and sends both the command's and the configuration loader's diagnostics into log_.
 * useRunner must come before Execute, because the command asks newRunner for its runner while it
 * runs. Tests that run several cases in a loop clear log_ between them, or a record of an earlier
 * case could satisfy a later check.
 */
#include "cmd/pgvaulter/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/config/config.h"
#include "pkg/adapters/storage/local/local_sink.h"
#include "pkg/domain/naming.h"
#include "tests/support/support.h"

namespace pgvaulter::cmd::pgvaulter {
namespace {

namespace fs = std::filesystem;
using lib::errors::Error;

// fakeRunner records what the command hands to the runner and plays a
// scripted outcome: optionally writes `content` under the object's name,
// then returns `result`.
struct fakeRunner final : pipelineRunner {
  // Kept apart from the runner, because the command owns the runner and destroys it before Execute
  // returns, while the test looks at the record afterwards.
  struct Seen {
    domain::pgdump::Options opts;
    std::vector<domain::crypto::SchemeID> schemes;
    int runs = 0;
  };
  // Not owned, and Run uses it without a null check, so it must be set before the runner is handed
  // over.
  Seen* seen;
  std::string dir, content;
  // When false, Run leaves the directory untouched, and the command finds no file of its own to
  // measure.
  bool write = false;
  Error result;

  Error Run(const lib::context::Context&, const domain::pgdump::Options& opts,
            const std::vector<domain::crypto::RecipientPubPtr>& recipients, domain::Sink&,
            lib::io::Reader&) override {
    seen->opts = opts;
    // Schemes pile up over several runs while opts is overwritten, so a test that runs the command
    // twice and compares them needs a fresh Seen.
    for (const auto& r : recipients) seen->schemes.push_back(r->SchemeID());
    ++seen->runs;
    // The sink is passed over and the file goes straight to the path the command later measures,
    // the backup directory joined with the object's name. With content "12345" the command
    // therefore logs byte_count=5.
    if (write) tests::WriteFile(dir + "/" + opts.Key, content);
    return result;
  }
};

class BackupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = tests::GenerateKeys(tmp_.Path());
    // The directory has to exist before the command runs: a missing one is refused before the
    // runner is reached.
    fs::create_directories(backups());
    // Both writers share one buffer, so a test can compare the order of the loader's notes and the
    // command's records. As outputWriter is then not the process's standard error, the default
    // showProgress also answers false and no progress line mixes with the log.
    outputWriter = &log_;
    adapters::config::outputWriter = &log_;
  }
  std::string backups() const { return tmp_.Join("backups"); }
  // The extra flags go last so that they win over the ones set here: adding "--backup-dir=" to the
  // list replaces the fixture's directory with an empty value.
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a{"backup", "--backup-dir=" + backups(),
                               "--pq-public-key-path=" + keys_.pqPub,
                               "--classical-public-key-path=" + keys_.classicalPub};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void useRunner(bool write, std::string content, Error result) {
    // The script is captured by value, so the factory stays usable after useRunner returns; only
    // the fixture itself is captured by pointer. The pipeline options the command passes are
    // dropped.
    newRunner = [this, write, content, result](std::vector<adapters::pipeline::Option>) {
      auto r = std::make_unique<fakeRunner>();
      r->seen = &seen_;
      r->dir = backups();
      r->write = write;
      r->content = content;
      r->result = result;
      return std::unique_ptr<pipelineRunner>(std::move(r));
    };
  }
  std::string logText() const { return {log_.Data().begin(), log_.Data().end()}; }

  tests::TempDir tmp_;
  tests::KeyFiles keys_;
  fakeRunner::Seen seen_;
  lib::io::BytesWriter log_, out_, err_;
  // The overrides are declared last and so are destroyed first, while log_ and seen_, which the
  // replaced globals lead to, still exist.
  tests::ScopedOverride<decltype(newRunner)> runnerOverride_{newRunner};
  tests::ScopedOverride<lib::io::Writer*> outOverride_{outputWriter};
  tests::ScopedOverride<lib::io::Writer*> cfgOutOverride_{adapters::config::outputWriter};
};

TEST_F(BackupCommandTest, HandsTheRunnerTheNamedObjectAndBothRecipients) {
  // An old backup stays because retention 0 turns pruning off.
  const std::string old = backups() + "/corvane-20000101-000000.dump.pqenc";
  tests::WriteFile(old, "old");
  useRunner(true, "12345", Error());
  ASSERT_EQ(Execute(args({"--backup-retention-days=0", "--pg-database=corvane"}), out_, err_), 0)
      << logText();
  ASSERT_EQ(seen_.runs, 1);
  // The whole vector is compared, so a missing, extra or swapped recipient fails the test.
  EXPECT_EQ(seen_.schemes, (std::vector<domain::crypto::SchemeID>{0x0006, 0x0007}));
  EXPECT_EQ(seen_.opts.Database, "corvane");
  // Neither the port nor the excluded tables were given as flags, so these two values come from
  // the configuration itself.
  EXPECT_EQ(seen_.opts.Port, 5432);
  EXPECT_EQ(seen_.opts.ExcludeTables, std::vector<std::string>{"e2e_one_time_keys_json"});
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(seen_.opts.Key.rfind("corvane-", 0), 0u);
  EXPECT_TRUE(fs::exists(old));
  const std::string log = logText();
  EXPECT_NE(log.find("msg=\"backup completed\""), std::string::npos) << log;
  // The five bytes are the length of "12345", and the line break after the number pins byte_count
  // as the last attribute of the record.
  EXPECT_NE(log.find(" byte_count=5\n"), std::string::npos) << log;
}

TEST_F(BackupCommandTest, FailedRunLogsZeroBytesAndReturnsTheErrorUnchanged) {
  useRunner(false, "", lib::errors::New("disk on fire"));
  ASSERT_EQ(Execute(args({}), out_, err_), 1);
  const std::string log = logText();
  EXPECT_NE(log.find("msg=\"backup failed\""), std::string::npos) << log;
  // The runner wrote nothing, so there is no file to measure and the count is 0. The line break
  // right after the error shows that no further attribute follows.
  EXPECT_NE(log.find(" byte_count=0 error=\"disk on fire\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pg_dump_stderr"), std::string::npos);
  const std::string err(err_.Data().begin(), err_.Data().end());
  // The message appears twice, with the command's usage text in between. Checking only the start
  // and the end keeps the flag list out of this test.
  EXPECT_EQ(err.rfind("Error: disk on fire\n", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with("\ndisk on fire\n")) << err;
}

TEST_F(BackupCommandTest, DumpFailureAddsTheDumpsOwnWords) {
  // The dump's standard error travels inside the error value, from which the command takes it for
  // the log. Its line break is written as an escaped \n in the quoted attribute, so the record
  // stays on one line.
  useRunner(false, "", domain::pgdump::ErrPgDumpFailed(1, "pg_dump: error: connection refused\n"));
  ASSERT_EQ(Execute(args({}), out_, err_), 1);
  const std::string log = logText();
  EXPECT_NE(log.find("error=\"pg_dump failed with exit code 1\" "
                     "pg_dump_stderr=\"pg_dump: error: connection refused\\n\"\n"),
            std::string::npos)
      << log;
}

// The hook hears of every outcome once the configuration is loaded, and
// its own failure leaves the command's exit status alone.
TEST_F(BackupCommandTest, HooksRunAfterEachOutcomeAndNeverChangeIt) {
  struct Case {
    const char* name;
    bool write;
    Error result;
    std::vector<std::string> extra;
    int status;
    const char* result_;  // PGVAULTER_RESULT the hook saw
    const char* error;    // PGVAULTER_ERROR the hook saw
  };
  // The last case fails on its key file before the runner is used, which shows that the hook also
  // hears of failures ahead of the dump.
  const Case cases[] = {
      {"success", true, Error(), {}, 0, "success", ""},
      {"run fails", false, lib::errors::New("disk on fire"), {}, 1, "failure", "disk on fire"},
      {"key missing",
       false,
       Error(),
       {"--pq-public-key-path=/nonexistent.pem"},
       1,
       "failure",
       "load PQ public key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Data().clear();
    const std::string env = tmp_.Join("hook.env");
    // Without this, a hook that did not run would go unnoticed, as the file of the previous case
    // would still be there to read.
    fs::remove(env);
    useRunner(c.write, "12345", c.result);
    std::vector<std::string> extra = c.extra;
    // The line leaves three traces: the variables it was given, the word "ran" for the log, and
    // exit status 7, which must not become the command's own status.
    const std::string line = "env > " + env + "; echo ran; exit 7";
    // Both hooks get the same line; which of them ran is told by PGVAULTER_RESULT and by the hook
    // name in the log.
    extra.push_back("--hooks-on-success=" + line);
    extra.push_back("--hooks-on-failure=" + line);
    EXPECT_EQ(Execute(args(extra), out_, err_), c.status);
    const std::string seen = tests::ReadFile(env);
    // The leading line break ties the name to the start of a line in env's output, so a longer
    // name with the same ending does not match.
    EXPECT_NE(seen.find(std::string("\nPGVAULTER_RESULT=") + c.result_ + "\n"), std::string::npos)
        << seen;
    // No closing line break here: the expected text is a prefix, which leaves the system's reason
    // for the missing key open. For the success case it is empty, and only the presence of the
    // variable is checked.
    EXPECT_NE(seen.find(std::string("\nPGVAULTER_ERROR=") + c.error), std::string::npos) << seen;
    const std::string log = logText();
    EXPECT_NE(log.find(std::string(" level=WARN msg=\"hook failed\" hook=on_") +
                       (c.status == 0 ? "success" : "failure")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("error=\"exit status 7\" output=ran\n"), std::string::npos) << log;
    if (c.write) {
      auto files = std::vector<fs::path>(fs::directory_iterator(backups()), {});
      ASSERT_EQ(files.size(), 1u);
      EXPECT_NE(seen.find("\nPGVAULTER_FILE=" + files[0].string() + "\n"), std::string::npos);
      EXPECT_NE(seen.find("\nPGVAULTER_BYTES=5\n"), std::string::npos);
      // Removed so that the count of exactly one file would hold again for a later case that
      // writes.
      fs::remove(files[0]);
    }
  }
}

}  // namespace
}  // namespace pgvaulter::cmd::pgvaulter

namespace pgvaulter::cmd::pgvaulter {
namespace {

TEST_F(BackupCommandTest, EveryStartedRunEndsWithOneClosingRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool runs;            // the runner is reached
    const char* closing;  // the closing record's message and, for a failure, its error
  };
  const std::string missingDir = tmp_.Join("missing");
  // A key file serves as a path that exists but is a regular file.
  const std::string notDir = keys_.pqPub;
  // The first two cases set a level above INFO and still expect both records, because the
  // configured level goes to the default logger and not to the command's own. The others fail
  // before the runner is reached, the last one while the configuration is loaded, when there are
  // no settings yet.
  const Case cases[] = {
      {"level error keeps both records", {"--log-level=error"}, true, "msg=\"backup completed\""},
      {"level warn keeps both records", {"--log-level=warn"}, true, "msg=\"backup completed\""},
      {"missing key file",
       {"--pq-public-key-path=" + tmp_.Join("nokey.pem")},
       false,
       "msg=\"backup failed\" "},
      {"empty key path",
       {"--classical-public-key-path="},
       false,
       "error=\"load classical public key: classical_public_key_path is not set\""},
      {"missing backup directory", {"--backup-dir=" + missingDir}, false, "error=\"backup.dir /"},
      {"backup directory is a file", {"--backup-dir=" + notDir}, false, " is not a directory\""},
      {"empty backup directory", {"--backup-dir="}, false, "error=\"backup.dir is not set "},
      {"unloadable configuration", {"--pg-sslmode=requre"}, false, "error=\"load config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Data().clear();
    // Reset so that runs counts this case alone.
    seen_ = {};
    useRunner(true, "12345", Error());
    const int status = Execute(args(c.extra), out_, err_);
    EXPECT_EQ(status, c.runs ? 0 : 1);
    EXPECT_EQ(seen_.runs, c.runs ? 1 : 0);
    const std::string log = logText();
    EXPECT_NE(log.find("level=INFO msg=\"backup started\""), std::string::npos) << log;
    auto count = [&](const char* what) {
      std::size_t n = 0;
      for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
      return n;
    };
    // The sum must be one, which rules out a run without a closing record, one with two, and one
    // that claims both outcomes.
    EXPECT_EQ(count("msg=\"backup completed\"") + count("msg=\"backup failed\""), 1u) << log;
    EXPECT_NE(log.find(c.closing), std::string::npos) << log;
  }
  // The directory's own message replaces the sink's "open ....tmp: ...".
  log_.Data().clear();
  ASSERT_EQ(Execute(args({"--backup-dir=" + missingDir}), out_, err_), 1);
  EXPECT_NE(logText().find("error=\"backup.dir " + missingDir + " does not exist\""),
            std::string::npos)
      << logText();
}

TEST_F(BackupCommandTest, FailedRunNeverReportsAnEarlierBackupsSize) {
  // Backups already under the names this run may take: another run of the
  // same second. A run that fails without its own file reports 0.
  const auto now = std::chrono::system_clock::now();
  // The name depends on the second in which the command starts, which may be later than now.
  // Taking this second and the next two covers a clock that ticks in between.
  for (int s = 0; s < 3; ++s) {
    tests::WriteFile(backups() + "/" + domain::BackupObjectName(now + std::chrono::seconds(s)),
                     "earlier backup");
  }
  // The runner writes nothing, so the file at the final path has the same device and inode as
  // before the run. The command then reports 0 and not the 14 bytes of "earlier backup".
  useRunner(false, "", lib::errors::New("backup file already exists"));
  ASSERT_EQ(Execute(args({}), out_, err_), 1);
  EXPECT_NE(logText().find(" byte_count=0 error="), std::string::npos) << logText();
}

TEST_F(BackupCommandTest, UnknownSettingsAreNamedBeforeTheRunStarts) {
  const std::string file = tmp_.Join("settings.yaml");
  tests::WriteFile(file, "databse: corvane\n");
  ASSERT_EQ(::setenv("APP_CONFIG_LOCATION", file.c_str(), 1), 0);
  useRunner(true, "1", Error());
  // The status is kept and the variable removed before the assertion, because a failed ASSERT
  // leaves the test at once and the setting would reach later tests in this process.
  const int status = Execute(args({"--backup-retention-days=0"}), out_, err_);
  ::unsetenv("APP_CONFIG_LOCATION");
  ASSERT_EQ(status, 0) << logText();
  const std::string log = logText();
  const std::size_t warning = log.find("unknown setting \"databse\" in " + file +
                                       " line 1 (did you mean \"pg.database\"?)\n");
  ASSERT_NE(warning, std::string::npos) << log;
  // Positions can be compared because the loader and the command write into the same buffer.
  EXPECT_LT(warning, log.find("msg=\"backup started\"")) << log;
}

}  // namespace
}  // namespace pgvaulter::cmd::pgvaulter

/*
 * Checks the command tree against one table of command lines, once by calling Execute in this
 * process and once by starting the built program. inProcess and spawn both return an outcome, so
 * the two tests compare status and output in the same way. Standard error differs: Execute gets a
 * writer of its own for the parser's report, while the program mixes that report with the
 * commands' log records, so only its end is compared. A last test loads the generated completion
 * script into bash and asks it for completions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"

// POSIX leaves this declaration to the program. spawn passes it on, so the child runs with the
// same environment as the test.
extern char** environ;

namespace pgvaulter::cmd::pgvaulter {
namespace {

namespace fs = std::filesystem;

// A status of -1 stands for a program that could not be started or did not exit normally, and
// equals no status the table expects.
struct outcome {
  int status = -1;
  std::string out, err;
};

std::string text(const lib::io::BytesWriter& w) { return {w.Data().begin(), w.Data().end()}; }

// outputWriter is not replaced, so the commands' log records go to the real standard error and
// r.err holds only what Execute wrote to its err argument. That is why the caller can compare it
// exactly.
outcome inProcess(const std::vector<std::string>& args) {
  lib::io::BytesWriter out, err;
  outcome r;
  r.status = Execute(args, out, err);
  r.out = text(out);
  r.err = text(err);
  return r;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// spawn runs the built program with args, its output captured in files.
outcome spawn(const std::vector<std::string>& args) {
  // Together with the process ID this keeps the file names apart, both between calls and between
  // test processes running at the same time.
  static int counter = 0;
  fs::path base = fs::temp_directory_path() / ("pgvaulter-main-" + std::to_string(::getpid()) +
                                               "-" + std::to_string(counter++));
  std::string outPath = base.string() + ".out", errPath = base.string() + ".err";
  std::string program = PGV_BINARY_DIR "/bin/pgvaulter";

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With standard input empty, the child cannot wait for someone to type.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files are used instead of pipes so that the parent can wait first and read afterwards. A child
  // filling a pipe nobody reads would block, and waitpid with it.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  argv.push_back(program.data());
  // posix_spawn takes pointers to non-const characters, so they point into a copy. The copy must
  // not be resized after they are taken and has to live until the call is over.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  // The argument list ends at a null pointer, not at a count.
  argv.push_back(nullptr);
  pid_t pid;
  outcome r;
  // Returns the error number directly and does not report through errno; pid has a value only when
  // the result is 0.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return r;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

// Compared byte for byte, with the commands sorted by name. A new subcommand, or a changed short
// description, has to be entered here too.
const std::string rootHelp =
    "Corvane database backup tool\n"
    "\n"
    "Usage:\n"
    "  pgvaulter [command]\n"
    "\n"
    "Available Commands:\n"
    "  backup      Run a one-off backup\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  list        List the backups of the configured target, newest first\n"
    "  run         Start the backup scheduler\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for pgvaulter\n"
    "      --version   version for pgvaulter\n"
    "\n"
    "Use \"pgvaulter [command] --help\" for more information about a command.\n";

// The flag list is the same for each subcommand; only the name changes, in the usage line and in
// the entry for --help. Entries are sorted by flag name, and the descriptions start three spaces
// after the longest entry, --classical-public-key-path string, so a longer flag would move the
// whole column.
std::string usage(const std::string& cmd) {
  return "Usage:\n"
         "  pgvaulter " +
         cmd +
         " [flags]\n"
         "\n"
         "Flags:\n"
         "      --backup-compression string          Compression before encryption (none, zstd)\n"
         "      --backup-compression-level int       zstd compression level (1-19)\n"
         "      --backup-cron string                 Cron expression for backup schedule\n"
         "      --backup-dir string                  Backup directory\n"
         "      --backup-retention-days int          Backup retention period in days\n"
         "      --backup-timeout duration            Longest time one scheduled backup may run (0: "
         "no limit)\n"
         "      --classical-public-key-path string   Path to classical public key\n"
         "      --classical-scheme uint16            Classical KEM scheme ID\n"
         "      --healthz-max-backup-age duration    Newest backup age above which /readyz "
         "answers 503 (0: off)\n"
         "      --healthz-port int                   Health check HTTP port\n"
         "  -h, --help                               help for " +
         cmd + "\n" +
         "      --hooks-on-failure string            Shell command to run after a failed backup\n"
         "      --hooks-on-success string            Shell command to run after a successful "
         "backup\n"
         "      --log-level string                   Log level\n"
         "      --pg-database string                 PostgreSQL database name\n"
         "      --pg-exclude-tables strings          PostgreSQL tables to exclude from backup\n"
         "      --pg-host string                     PostgreSQL host\n"
         "      --pg-password string                 PostgreSQL password\n"
         "      --pg-port int                        PostgreSQL port\n"
         "      --pg-sslmode string                  PostgreSQL SSL mode\n"
         "      --pg-user string                     PostgreSQL user\n"
         "      --pq-public-key-path string          Path to post-quantum public key\n"
         "      --pq-scheme uint16                   Post-quantum KEM scheme ID\n"
         "      --s3-access-key-id string            S3 access key ID\n"
         "      --s3-bucket string                   S3 bucket (setting it selects the S3 target)\n"
         "      --s3-ca-file string                  Extra CA certificates for the S3 endpoint\n"
         "      --s3-endpoint string                 S3 endpoint URL (empty: AWS)\n"
         "      --s3-part-size int                   S3 multipart part size in bytes\n"
         "      --s3-path-style string               S3 path-style addressing (true or false)\n"
         "      --s3-prefix string                   S3 key prefix\n"
         "      --s3-region string                   S3 region\n"
         "      --shutdown-timeout duration          Graceful shutdown timeout\n";
}

// failure is what standard error shows when a subcommand fails: the
// parser's report, then the message again on its own line.
std::string failure(const std::string& cmd, const std::string& msg) {
  // usage ends with a line break, so the one added after it makes the empty line between the flag
  // list and the repeated message.
  return "Error: " + msg + "\n" + usage(cmd) + "\n" + msg + "\n";
}

// Used twice in one expected output, in the report and in the repetition. It ends with a line
// break of its own, so the one that follows each use there shows as an empty line.
const std::string unknownBakup =
    "unknown command \"bakup\" for \"pgvaulter\"\n\nDid you mean this?\n\tbackup\n";

// err is the complete error output when Execute is called directly, but only its ending when the
// program is started.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

// A case has to end by itself, as neither inProcess nor spawn has a time limit. The ones for run
// therefore ask for help or carry a value that is refused before the scheduler starts. The backup
// cases that get past flag parsing stop at a key file that does not exist, so no database is
// needed. One of them has a surplus argument and expects the same message, because the command
// ignores its arguments.
std::vector<Case> cases() {
  // Shared by "help backup" and "backup --help", which must print the same text.
  const std::string backupHelp = "Run a one-off backup\n\n" + usage("backup");
  return {
      {{}, 0, rootHelp, ""},
      {{"--help"}, 0, rootHelp, ""},
      {{"-h"}, 0, rootHelp, ""},
      {{"help"}, 0, rootHelp, ""},
      {{"help", "backup"}, 0, backupHelp, ""},
      {{"backup", "--help"}, 0, backupHelp, ""},
      {{"run", "-h"}, 0, "Start the backup scheduler\n\n" + usage("run"), ""},
      {{"bakup"},
       1,
       "",
       "Error: " + unknownBakup + "\nRun 'pgvaulter --help' for usage.\n" + unknownBakup + "\n"},
      {{"backup", "--nope"}, 1, "", failure("backup", "unknown flag: --nope")},
      {{"run", "--pg-port", "abc"},
       1,
       "",
       failure("run", R"(invalid argument "abc" for "--pg-port" flag: invalid integer)")},
      {{"backup", "--pg-port"}, 1, "", failure("backup", "flag needs an argument: --pg-port")},
      {{"backup", "--pq-public-key-path=/nonexistent/pq.pem"},
       1,
       "",
       failure("backup",
               "load PQ public key: read public key file: open /nonexistent/pq.pem: "
               "No such file or directory")},
      {{"backup", "extra", "--pq-public-key-path", "/nonexistent/pq.pem"},
       1,
       "",
       failure("backup",
               "load PQ public key: read public key file: open /nonexistent/pq.pem: "
               "No such file or directory")},
      {{"--version"}, 0, "pgvaulter " PGV_VERSION "\nbackup format version 2\n", ""},
      // The root has no configuration flags: before the subcommand they are
      // refused, never handed to it, with or without "=".
      {{"--pg-host=early", "backup"},
       1,
       "",
       "Error: unknown flag: --pg-host\nRun 'pgvaulter --help' for usage.\nunknown flag: "
       "--pg-host\n"},
      {{"--pg-host", "early", "backup"},
       1,
       "",
       "Error: unknown flag: --pg-host\nRun 'pgvaulter --help' for usage.\nunknown flag: "
       "--pg-host\n"},
      {{"run", "--backup-cron", "bad"},
       1,
       "",
       failure("run", R"(invalid cron expression "bad": expected 5 or 6 fields, found 1: [bad])")},
  };
}

TEST(Tree, InProcess) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    outcome r = inProcess(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Equality, not a search: a log record that strayed into Execute's error writer would fail
    // here.
    EXPECT_EQ(r.err, c.err);
  }
}

// configCommand registers the flags in its constructor, so a new setting with a flag changes this
// count. It is the same 32 entries that usage lists, and both have to be changed together.
TEST(Tree, BothSubcommandsCarryTheConfigurationFlags) {
  for (const lib::cli::Command* cmd : {&backupCmd, &runCmd}) {
    SCOPED_TRACE(cmd->Name());
    EXPECT_EQ(cmd->Flags().All().size(), 32u);  // 31 settings with a flag and --help
    EXPECT_NE(cmd->Flags().Lookup("shutdown-timeout"), nullptr);
    EXPECT_NE(cmd->Flags().Lookup("backup-compression"), nullptr);
    EXPECT_NE(cmd->Flags().Lookup("hooks-on-failure"), nullptr);
  }
}

TEST(Binary, MatchesTheTree) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The same table as above, now through main, which adds startup, signal handling and the real
    // output streams.
    outcome r = spawn(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // The real program also writes the actions' own records and the
    // configuration notes to standard error, ahead of the entry's output.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    // Nothing before the entry's output is an error line of its own.
    const std::size_t want = c.err.find("Error:") == std::string::npos
                                 ? std::string::npos
                                 : r.err.size() - std::min(r.err.size(), c.err.size());
    // The first "Error:" must be where the expected ending begins: with 100 bytes of output and 60
    // expected, at position 40. An earlier one gives a smaller position and fails. If the output
    // is shorter than expected, min holds the subtraction at 0 so that it cannot wrap. Where no
    // error is expected, both sides are npos.
    EXPECT_EQ(r.err.find("Error:"), want) << r.err;
  }
}

TEST(Binary, BashCompletionScriptWorks) {
  outcome r = spawn({"completion", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Completion leaves standard error empty, unlike the commands that load the configuration and
  // log.
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.starts_with("# bash completion for pgvaulter\n")) << r.out.substr(0, 200);

  fs::path script =
      fs::temp_directory_path() / ("pgvaulter-" + std::to_string(::getpid()) + ".bash");
  // The stream is a temporary, closed at the end of this statement, so the script is completely
  // written before bash opens it.
  std::ofstream(script) << r.out;
  // With -n bash only parses the script, so a syntax error shows up without running it.
  std::string check = "bash -n '" + script.string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);

  // Plays the part of bash during completion: COMP_WORDS holds the words typed, and COMP_CWORD the
  // index, from 0, of the one to complete, so 2 is "--pg-ho". The function leaves its answers in
  // COMPREPLY, printed here one to a line.
  std::string complete = "bash -c 'source \"" + script.string() +
                         "\"; COMP_WORDS=(pgvaulter backup --pg-ho); COMP_CWORD=2; _pgvaulter;"
                         " printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
  FILE* p = ::popen(complete.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  // Reads until the end of the output or until 255 bytes, whichever comes first. The length is
  // passed on to the string below, so the comparison does not depend on a terminating zero.
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(::pclose(p), 0);
  // Exactly one candidate is expected, so another flag offered beside --pg-host would fail the
  // test.
  EXPECT_EQ(std::string(buf, n), "--pg-host\n");

  // The settings with a few fixed values complete them; help completes
  // the commands it explains.
  struct Case {
    // Split at blanks by bash, with the program's name as word 0. A single quote in it would end
    // the quoted script that it is placed in.
    const char* words;
    int cword;
    const char* want;
  };
  // In the first case word 3 is "w", the value of the flag before it, so levels are offered and
  // not flags. The second has two matches and fixes their order as well.
  const Case cases[] = {
      {"pgvaulter backup --log-level w", 3, "warn\n"},
      {"pgvaulter run --pg-sslmode verify-", 3, "verify-ca\nverify-full\n"},
      {"pgvaulter help ba", 2, "backup\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::string cmd = "bash -c 'source \"" + script.string() + "\"; COMP_WORDS=(" + c.words +
                      "); COMP_CWORD=" + std::to_string(c.cword) +
                      "; _pgvaulter; printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
    FILE* q = ::popen(cmd.c_str(), "r");
    ASSERT_NE(q, nullptr);
    char got[256] = {};
    std::size_t m = std::fread(got, 1, sizeof got - 1, q);
    // The status is that of printf, the last command in the line, so a failure inside the
    // completion function shows only in the text compared next.
    EXPECT_EQ(::pclose(q), 0);
    EXPECT_EQ(std::string(got, m), c.want);
  }
  fs::remove(script);
}

}  // namespace
}  // namespace pgvaulter::cmd::pgvaulter

// The built program as a real process: the daemon with fake pg_dump programs
// on PATH, real signals, a real health port, and the one-off command's
// response to SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

extern char** environ;

namespace pgvaulter::cmd::pgvaulter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::ReadFile;
using tests::TempDir;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// fd is an owned socket.
struct fd {
  int n = -1;
  explicit fd(int v) : n(v) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// listenOn binds and listens on 127.0.0.1:port (0: any free port) and
// returns the socket and the port.
std::pair<std::unique_ptr<fd>, int> listenOn(int port) {
  auto s = std::make_unique<fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::bind(s->n, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->n, 4) != 0) {
    return {nullptr, 0};
  }
  socklen_t len = sizeof a;
  ::getsockname(s->n, reinterpret_cast<sockaddr*>(&a), &len);
  return {std::move(s), ntohs(a.sin_port)};
}

int freePort() { return listenOn(0).second; }

// httpStatusLine sends GET path to 127.0.0.1:port and returns the first
// line of the answer, or empty when nothing answers.
std::string httpStatusLine(int port, const std::string& path) {
  fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(s.n, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(s.n, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return "";
  }
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(s.n, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  return got.substr(0, got.find("\r\n"));
}

// program is the built pgvaulter running as a child, its standard error in
// a file. It is killed if the test leaves it running.
class program {
 public:
  // program runs the built pgvaulter with args, or, when whole is set, the
  // command line args as it is.
  program(const TempDir& home, const std::vector<std::string>& args, bool whole = false)
      : errPath_(home.Join("stderr")) {
    std::string bin = whole ? args.front() : PGV_BINARY_DIR "/bin/pgvaulter";
    std::vector<std::string> argvS;
    if (!whole) argvS.push_back(bin);
    argvS.insert(argvS.end(), args.begin(), args.end());
    // The process's own environment (PATH with the fake pg_dump first),
    // without configuration variables, and a home with no configuration.
    std::vector<std::string> envS;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("APP_", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
      envS.push_back(v);
    }
    envS.push_back("HOME=" + home.Path());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, home.Path().c_str());
    // The child starts as a shell would start it, whatever this test
    // process blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGTERM);
    sigaddset(&deflt, SIGINT);
    sigaddset(&deflt, SIGPIPE);
    sigaddset(&deflt, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv, envp;
    for (auto& s : argvS) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envS) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Stderr() const { return ReadFile(errPath_); }

  // Wait returns the wait status once the child has ended, or nullopt when
  // it is still running after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit = 15s) {
    if (status_) return status_;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool exitedWith(std::optional<int> st, int code) {
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == code;
}

std::vector<std::string> filesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

std::vector<std::string> matching(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, re)) out.push_back(line);
  }
  return out;
}

// pidsIn reads the process IDs a fake pg_dump appended to path.
std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> out;
  std::istringstream in(ReadFile(path));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

constexpr const char* stamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// A daemon setup: keys, a backup directory and the flags that go with them.
class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = tests::GenerateKeys(tmp.Path());
    backupDir = tmp.Join("backups");
    fs::create_directories(backupDir);
    port = freePort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // Sleeping fake pg_dump programs outlive a forced exit.
    for (pid_t p : pidsIn(tmp.Join("pids"))) ::kill(p, SIGKILL);
  }

  std::vector<std::string> flags(const std::string& cron, const std::string& shutdown = "30s") {
    return {"--backup-dir",
            backupDir,
            "--pq-public-key-path",
            keys.pqPub,
            "--classical-public-key-path",
            keys.classicalPub,
            "--backup-cron",
            cron,
            "--healthz-port",
            std::to_string(port),
            "--shutdown-timeout",
            shutdown};
  }
  std::vector<std::string> runFlags(const std::string& cron, const std::string& shutdown = "30s") {
    std::vector<std::string> a{"run"};
    auto f = flags(cron, shutdown);
    a.insert(a.end(), f.begin(), f.end());
    return a;
  }
  // slowDump is a pg_dump that writes a little and then hangs, noting its
  // process ID so the test can end it.
  std::string slowDump() {
    return "echo $$ >> '" + tmp.Join("pids") + "'\necho '-- partial'\nexec sleep 60";
  }

  TempDir tmp;
  tests::KeyFiles keys;
  std::string backupDir;
  int port = 0;
};

// Scheduled backups are stored and decrypt; pg_dump runs with no signal
// blocked although the daemon blocks SIGTERM and SIGINT; SIGTERM with no
// backup running ends the daemon gracefully.
TEST_F(DaemonProcessTest, ScheduledBackupsDecryptAndSigtermShutsDownGracefully) {
  // The shell blocks every signal while it waits for a child, so grep reads
  // its own status after taking over the pg_dump process.
  tests::FakePgDump dump(tmp.Path(), "echo '-- fake dump'\nexec grep '^SigBlk' /proc/self/status");
  program d(tmp, runFlags("@every 1s"));
  ASSERT_GT(d.Pid(), 0);
  ASSERT_TRUE(eventually([&] { return !filesIn(backupDir, ".dump.pqenc").empty(); })) << d.Stderr();
  EXPECT_EQ(httpStatusLine(port, "/healthz"), "HTTP/1.1 200 OK");

  d.Signal(SIGTERM);
  ASSERT_TRUE(exitedWith(d.Wait(), 0)) << d.Stderr();
  const std::string err = d.Stderr();
  EXPECT_EQ(matching(err, std::string(stamp) + "INFO graceful shutdown complete$").size(), 1u)
      << err;
  EXPECT_THAT(err, Not(HasSubstr("backup job failed")));
  EXPECT_EQ(httpStatusLine(port, "/healthz"), "") << "port still open after the shutdown";

  for (const std::string& file : filesIn(backupDir, ".dump.pqenc")) {
    SCOPED_TRACE(file);
    EXPECT_THAT(fs::path(file).filename().string(),
                ::testing::MatchesRegex(R"(corvane-[0-9]{8}-[0-9]{6}\.dump\.pqenc)"));
    auto plain = tests::DecryptFile(file, keys);
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(*plain, "-- fake dump\nSigBlk:\t0000000000000000\n");
  }
}

// A backup that outlasts the shutdown timeout: the daemon gives up after
// the timeout, exits 0 and leaves the unfinished temporary file. A second
// signal during the shutdown neither shortens nor breaks it.
TEST_F(DaemonProcessTest, SignalDuringLongBackupForcesExitZero) {
  tests::FakePgDump dump(tmp.Path(), slowDump());
  program d(tmp, runFlags("@every 1s", "1s"));
  ASSERT_GT(d.Pid(), 0);
  ASSERT_TRUE(eventually([&] { return !pidsIn(tmp.Join("pids")).empty(); })) << d.Stderr();
  ASSERT_TRUE(eventually([&] { return !filesIn(backupDir, ".tmp").empty(); }));

  d.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  d.Signal(SIGINT);
  const auto st = d.Wait();
  ASSERT_TRUE(exitedWith(st, 0)) << (st ? *st : -1) << "\n" << d.Stderr();
  const std::string err = d.Stderr();
  EXPECT_EQ(
      matching(err, std::string(stamp) + "WARN forcing exit, backup job still running$").size(), 1u)
      << err;
  EXPECT_THAT(err, Not(HasSubstr("graceful shutdown complete")));
  EXPECT_FALSE(filesIn(backupDir, ".dump.pqenc.tmp").empty());
  EXPECT_TRUE(filesIn(backupDir, ".dump.pqenc").empty());
}

// A taken health port: one ERROR record and status 1, without the entry's
// error line or usage. A rejected cron expression is reported first, on the
// entry's error path, and the port is never tried.
TEST_F(DaemonProcessTest, StartFailures) {
  auto [holder, takenPort] = listenOn(0);
  ASSERT_TRUE(holder);
  port = takenPort;

  program bind(tmp, runFlags("@every 1h"));
  ASSERT_TRUE(exitedWith(bind.Wait(), 1)) << bind.Stderr();
  std::string err = bind.Stderr();
  EXPECT_EQ(matching(err, " ERROR ").size(), 1u) << err;
  EXPECT_EQ(matching(err, std::string(stamp) +
                              "ERROR failed to bind healthz server error=\"failed to create "
                              "listener: .+\"$")
                .size(),
            1u)
      << err;
  EXPECT_THAT(err, Not(HasSubstr("Usage:")));
  EXPECT_THAT(err, Not(HasSubstr("Error:")));

  program cron(tmp, runFlags("61 * * * *"));
  ASSERT_TRUE(exitedWith(cron.Wait(), 1)) << cron.Stderr();
  err = cron.Stderr();
  EXPECT_THAT(err, HasSubstr("Error: invalid cron expression \"61 * * * *\": "));
  EXPECT_THAT(err, HasSubstr("Usage:\n  pgvaulter run [flags]"));
  EXPECT_THAT(err, Not(HasSubstr("failed to bind healthz server")));
}

// Failed backups are logged, with pg_dump's own words, and the daemon goes
// on scheduling and answering health checks.
TEST_F(DaemonProcessTest, FailingBackupsAreLoggedAndDaemonKeepsServing) {
  tests::FakePgDump dump(tmp.Path(),
                         "echo 'pg_dump: error: connection to server failed' >&2\nexit 1");
  program d(tmp, runFlags("@every 1s"));
  const std::string failed =
      std::string(stamp) +
      R"(ERROR backup job failed error="backup pipeline failed: pg_dump failed with exit code 1: )"
      R"(pg_dump: error: connection to server failed" )"
      R"(pg_dump_stderr="pg_dump: error: connection to server failed\\n" )"
      R"(run_id=[0-9a-f-]{36} duration_seconds=[0-9.e+-]+$)";
  ASSERT_TRUE(eventually([&] { return matching(d.Stderr(), failed).size() >= 2; })) << d.Stderr();
  EXPECT_EQ(httpStatusLine(port, "/healthz"), "HTTP/1.1 200 OK");
  EXPECT_TRUE(filesIn(backupDir, ".tmp").empty()) << "failed runs leave no temporary file";

  d.Signal(SIGTERM);
  ASSERT_TRUE(exitedWith(d.Wait(), 0)) << d.Stderr();
}

// alive reports whether pid is a process that has not been reaped (a zombie
// counts: it has not been waited for).
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A blocked database: a due time that finds the previous backup still
// running starts no second pg_dump; it is logged with the due time and the
// running backup's ID.
TEST_F(DaemonProcessTest, NoSecondBackupWhileOneRuns) {
  tests::FakePgDump dump(tmp.Path(), slowDump());
  program d(tmp, runFlags("@every 1s", "1s"));
  const std::string skipped =
      std::string(stamp) +
      R"(WARN backup skipped, previous backup still running due_time=\S+Z run_id=[0-9a-f-]{36}$)";
  ASSERT_TRUE(eventually([&] { return matching(d.Stderr(), skipped).size() >= 3; })) << d.Stderr();
  EXPECT_EQ(pidsIn(tmp.Join("pids")).size(), 1u) << d.Stderr();
  EXPECT_EQ(filesIn(backupDir, ".tmp").size(), 1u);
  d.Signal(SIGTERM);
  ASSERT_TRUE(exitedWith(d.Wait(), 0)) << d.Stderr();
}

// backup.timeout: a run that outlasts it has its pg_dump killed and reaped,
// its temporary file removed, and is logged as failed; the daemon goes on.
TEST_F(DaemonProcessTest, BackupTimeoutKillsTheDumpAndRemovesTheTemporaryFile) {
  tests::FakePgDump dump(tmp.Path(), slowDump());
  auto args = runFlags("@every 3s");
  args.insert(args.end(), {"--backup-timeout", "1s"});
  program d(tmp, args);
  const std::string timedOut =
      std::string(stamp) + R"(ERROR backup job failed error="backup timed out after 1s: )";
  ASSERT_TRUE(eventually([&] { return !matching(d.Stderr(), timedOut).empty(); })) << d.Stderr();
  const auto pids = pidsIn(tmp.Join("pids"));
  ASSERT_FALSE(pids.empty());
  EXPECT_TRUE(eventually([&] { return !alive(pids.front()); }, 2s))
      << "pg_dump " << pids.front() << " still there (running or unreaped)";
  // The next run is two seconds away: the temporary file must be gone
  // before it, removed by the run that was cut off.
  EXPECT_TRUE(eventually([&] { return filesIn(backupDir, ".tmp").empty(); }, 1500ms));
  EXPECT_EQ(pidsIn(tmp.Join("pids")).size(), 1u);
  EXPECT_EQ(httpStatusLine(port, "/healthz"), "HTTP/1.1 200 OK");
  d.Signal(SIGTERM);
  ASSERT_TRUE(exitedWith(d.Wait(), 0)) << d.Stderr();
}

// A closing terminal (SIGHUP) stops the daemon like SIGTERM: the running
// backup is finished and stored, nothing is left behind.
TEST_F(DaemonProcessTest, SighupShutsDownGracefully) {
  tests::FakePgDump dump(
      tmp.Path(), "echo $$ >> '" + tmp.Join("pids") + "'\necho '-- start'\nsleep 1\necho '-- end'");
  program d(tmp, runFlags("@every 1s"));
  ASSERT_TRUE(eventually([&] { return !pidsIn(tmp.Join("pids")).empty(); })) << d.Stderr();
  d.Signal(SIGHUP);
  const auto st = d.Wait();
  ASSERT_TRUE(exitedWith(st, 0)) << (st ? *st : -1) << "\n" << d.Stderr();
  const std::string err = d.Stderr();
  EXPECT_EQ(matching(err, std::string(stamp) + "INFO graceful shutdown complete$").size(), 1u)
      << err;
  EXPECT_TRUE(filesIn(backupDir, ".tmp").empty());
  const auto stored = filesIn(backupDir, ".dump.pqenc");
  ASSERT_EQ(stored.size(), 1u) << err;
  auto plain = tests::DecryptFile(stored.front(), keys);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "-- start\n-- end\n");
}

// What every backup needs is checked at start: a missing key or backup
// directory ends the daemon with the entry's error line and status 1 before
// the health port is bound.
TEST_F(DaemonProcessTest, MissingKeyOrBackupDirectoryFailsAtStart) {
  struct Case {
    const char* name;
    std::string flag, value, want;
  };
  const Case cases[] = {
      {"pq key", "--pq-public-key-path", tmp.Join("nope.pem"), "Error: load pq public key: "},
      {"classical key", "--classical-public-key-path", tmp.Join("nope.pem"),
       "Error: load classical public key: "},
      {"backup directory", "--backup-dir", tmp.Join("missing"),
       "Error: check backup directory \"" + tmp.Join("missing") + "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = runFlags("@every 1h");
    auto at = std::find(args.begin(), args.end(), c.flag);
    ASSERT_NE(at, args.end());
    *(at + 1) = c.value;
    program d(tmp, args);
    ASSERT_TRUE(exitedWith(d.Wait(5s), 1)) << d.Stderr();
    EXPECT_THAT(d.Stderr(), HasSubstr(c.want));
    EXPECT_THAT(d.Stderr(), Not(HasSubstr(" ERROR "))) << "the port must not be tried";
  }
}

// A due time whose thread cannot be made (the user's process limit is
// reached) is logged as a failed backup, and the daemon goes on.
TEST_F(DaemonProcessTest, LostRunIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as nobody";
  if (::system("setpriv --reuid=nobody --regid=nogroup --clear-groups -- true") != 0) {
    GTEST_SKIP() << "cannot switch to nobody";
  }
  // nobody must reach the binary, the keys and the backup directory.
  if (::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups -- test -x " +
                std::string(PGV_BINARY_DIR "/bin/pgvaulter"))
                   .c_str()) != 0) {
    GTEST_SKIP() << "nobody cannot run the built program";
  }
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(backupDir.c_str(), 65534, 65534), 0);
  tests::FakePgDump dump(tmp.Path(), "exit 0");
  std::vector<std::string> args{"/usr/bin/setpriv",
                                "--reuid=nobody",
                                "--regid=nogroup",
                                "--clear-groups",
                                "--",
                                PGV_BINARY_DIR "/bin/pgvaulter"};
  auto f = runFlags("@every 1s");
  args.insert(args.end(), f.begin(), f.end());
  // A leak check at exit needs a thread of its own, which the limit denies.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string savedAsan = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (savedAsan + (savedAsan.empty() ? "" : ":") + "detect_leaks=0").c_str(),
           1);
  program d(tmp, args, true);
  if (asan) {
    ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(eventually([&] { return httpStatusLine(port, "/healthz") == "HTTP/1.1 200 OK"; }))
      << d.Stderr();
  // From now on no thread of nobody's can be made. Only a process of the
  // same user may lower the limit without CAP_SYS_RESOURCE.
  ASSERT_EQ(::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups -- prlimit --pid " +
                      std::to_string(d.Pid()) + " --nproc=0:0")
                         .c_str()),
            0);
  const std::string lost = std::string(stamp) +
                           R"(ERROR backup job failed error="start run thread: Resource )"
                           R"(temporarily unavailable" due_time=\S+Z$)";
  ASSERT_TRUE(eventually([&] { return matching(d.Stderr(), lost).size() >= 2; })) << d.Stderr();
  // Health checks need no thread of their own.
  EXPECT_EQ(httpStatusLine(port, "/healthz"), "HTTP/1.1 200 OK");
  d.Signal(SIGTERM);
  ASSERT_TRUE(exitedWith(d.Wait(), 0)) << d.Stderr();
}

// The one-off command installs no handler: SIGTERM ends it by the signal.
TEST_F(DaemonProcessTest, BackupCommandDiesBySigterm) {
  tests::FakePgDump dump(tmp.Path(), slowDump());
  std::vector<std::string> args{"backup"};
  auto f = flags("@every 1h");
  args.insert(args.end(), f.begin(), f.end());
  program b(tmp, args);
  ASSERT_TRUE(eventually([&] { return !pidsIn(tmp.Join("pids")).empty(); })) << b.Stderr();
  b.Signal(SIGTERM);
  const auto st = b.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st)) << *st;
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
}

}  // namespace
}  // namespace pgvaulter::cmd::pgvaulter

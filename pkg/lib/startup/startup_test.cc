#include "pkg/lib/startup/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pgvaulter::lib::startup {
namespace {

std::string fdTarget(int fd) {
  char buf[256];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "(closed)" : std::string(buf, static_cast<size_t>(n));
}

void (*disposition(int sig))(int) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// inChild runs Init in a child process started in the state `prepare` makes
// and returns what `check` found wrong there, one line per fault. The child
// reports through a pipe: its standard streams may be closed.
template <typename Prepare, typename Check>
std::string inChild(Prepare prepare, Check check) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(report[0]);
    prepare();
    Init();
    const std::string faults = check();
    (void)!::write(report[1], faults.data(), faults.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    got += "child ended with wait status " + std::to_string(status) + "\n";
  }
  return got;
}

TEST(StartupTest, ClosedStandardDescriptorsBecomeTheNullDevice) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"0, 1 and 2 closed", {0, 1, 2}},
      {"only 2 closed", {2}},
      {"only 0 closed", {0}},
      {"none closed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fd 1 is a pipe of the test's own when left open, so "kept" is visible.
    int keep[2];
    ASSERT_EQ(::pipe(keep), 0);
    const std::string keptTarget = "pipe:";
    const std::string faults = inChild(
        [&] {
          ::dup2(keep[1], 1);
          for (int fd : c.closed) ::close(fd);
        },
        [&] {
          std::string f;
          for (int fd = 0; fd <= 2; ++fd) {
            const bool wasClosed =
                std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
            const std::string t = fdTarget(fd);
            if (wasClosed && t != "/dev/null") f += "fd " + std::to_string(fd) + " is " + t + "\n";
            if (!wasClosed && fd == 1 && t.rfind(keptTarget, 0) != 0)
              f += "fd 1 replaced: " + t + "\n";
          }
          const int next = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
          if (next <= 2) f += "a new file got fd " + std::to_string(next) + "\n";
          return f;
        });
    ::close(keep[0]);
    ::close(keep[1]);
    EXPECT_EQ(faults, "");
  }
}

TEST(StartupTest, SignalsAndCoreDumps) {
  const std::string faults = inChild(
      [] {
        // As a careless parent leaves them: SIGPIPE at its default,
        // SIGCHLD ignored, core files as large as allowed.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_IGN);
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      },
      [] {
        std::string f;
        if (disposition(SIGPIPE) != SIG_IGN) f += "SIGPIPE not ignored\n";
        if (disposition(SIGCHLD) != SIG_DFL) f += "SIGCHLD not at its default\n";
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) f += "still dumpable\n";
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        if (core.rlim_cur != 0 || core.rlim_max != 0) f += "core limit not 0\n";
        // A pipe without a reader: an error, not a death.
        int p[2];
        if (::pipe(p) == 0) {
          ::close(p[0]);
          errno = 0;
          if (::write(p[1], "x", 1) != -1 || errno != EPIPE)
            f += "no EPIPE from a readerless pipe\n";
        }
        // A child is still there to be waited for.
        const pid_t c = ::fork();
        if (c == 0) ::_exit(7);
        int st = 0;
        if (::waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st) != 7) {
          f += "child lost to the wait\n";
        }
        return f;
      });
  EXPECT_EQ(faults, "");
}

}  // namespace
}  // namespace pgvaulter::lib::startup

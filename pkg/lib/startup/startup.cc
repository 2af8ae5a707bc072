#include "pkg/lib/startup/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::lib::startup {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

[[noreturn]] void die(const std::string& what, int err) {
  if (isOpen(STDERR_FILENO)) {
    const std::string line = "cannot start: " + errors::Errno(what, "", err).Message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  ::_exit(1);
}

// fillStandardFds opens /dev/null on every closed descriptor among 0, 1, 2.
// Going up from 0, open returns the lowest free number, which is the closed
// one; the dup2 only guards against a surprise.
void fillStandardFds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (isOpen(fd)) continue;
    const int got = ::open("/dev/null", O_RDWR);
    if (got < 0) die("open /dev/null", errno);
    if (got != fd) {
      if (::dup2(got, fd) < 0) die("dup2 /dev/null", errno);
      ::close(got);
    }
  }
}

void setDisposition(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(sig, &sa, nullptr);  // cannot fail for these signals
}

}  // namespace

void Init() {
  fillStandardFds();
  setDisposition(SIGPIPE, SIG_IGN);
  setDisposition(SIGCHLD, SIG_DFL);
  // Both are hardening: a system that refuses them (a seccomp filter, say)
  // leaves the program working as before.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace pgvaulter::lib::startup

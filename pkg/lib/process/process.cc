#include "pkg/lib/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include "pkg/lib/cleanup/cleanup.h"
#include "pkg/lib/thread/thread.h"

extern char** environ;

namespace pgvaulter::lib::process {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // never retried: on Linux the descriptor is gone either way
    fd = -1;
  }
}

// fdReader reads the parent's end of the child's standard output.
class fdReader final : public io::Reader {
 public:
  int fd = -1;
  ~fdReader() override { closeFd(fd); }

  io::IoResult Read(io::ByteSpan buf) override {
    if (fd < 0) return {0, io::ErrClosedPipe};
    if (buf.empty()) return {0, Error()};
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) return {static_cast<std::size_t>(n), Error()};
      if (n == 0) return {0, io::ErrEOF};
      if (errno == EINTR) continue;
      return {0, errors::Errno("read child output", "", errno)};
    }
  }
};

// killGuard lets a cancellation kill the child only while its process ID is
// still ours: reaped is set, under mu, before the ID is released.
struct killGuard {
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;   // the child leads a process group of its own
  bool reaped = false;  // guarded by mu

  void kill() {
    std::lock_guard lk(mu);
    // Until the leader is reaped its ID cannot name another group.
    if (!reaped) ::kill(group ? -pid : pid, SIGKILL);
  }
};

// tailBuffer keeps the last `limit` bytes appended to it.
class tailBuffer {
 public:
  explicit tailBuffer(std::size_t limit) : limit_(limit) {}
  void Append(const char* p, std::size_t n) {
    std::lock_guard lk(mu_);
    if (n >= limit_) {
      buf_.assign(p + (n - limit_), limit_);
      return;
    }
    buf_.append(p, n);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }
  std::string Get() const {
    std::lock_guard lk(mu_);
    return buf_;
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// drainStderr reads the child's standard error until it ends, so the child
// never blocks on it. Once the child has been reaped, stopFd becomes
// readable: what is still in the pipe is taken without blocking and the
// drain ends, even when a grandchild keeps the pipe open.
void drainStderr(int fd, int stopFd, tailBuffer& tail) {
  char buf[4096];
  auto readOnce = [&]() -> bool {  // false once the stream is over
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      tail.Append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    return false;
  };
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      if (!readOnce()) return;
      continue;
    }
    if (fds[1].revents != 0) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      while (readOnce()) {
      }
      return;
    }
  }
}

void wipe(std::vector<std::string>& v) {
  for (std::string& s : v) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
  }
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  fdReader out;
  int errFd = -1;
  int stopFd = -1;
  std::shared_ptr<killGuard> guard = std::make_shared<killGuard>();
  context::Registration onCancel;
  tailBuffer tail;
  std::jthread drain;
  std::optional<Result<ExitStatus>> result;

  explicit State(std::size_t tailSize) : tail(tailSize) {}

  // finishDrain stops the standard error thread and releases its pipe.
  void finishDrain() {
    if (drain.joinable()) {
      std::uint64_t one = 1;
      ssize_t rc;
      do {
        rc = ::write(stopFd, &one, sizeof one);
      } while (rc < 0 && errno == EINTR);
      drain.join();
    }
    closeFd(errFd);
    closeFd(stopFd);
  }

  ~State() { finishDrain(); }
};

std::string ExitStatus::String() const {
  if (signal_ != 0) return fmt::format("killed by signal {}", signal_);
  return fmt::format("exit status {}", code_);
}

Command CommandContext(const context::Context& ctx, std::string program,
                       std::vector<std::string> args) {
  Command cmd;
  cmd.Ctx = ctx;
  cmd.Program = std::move(program);
  cmd.Args = std::move(args);
  return cmd;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Process::Process(std::unique_ptr<State> st) : st_(std::move(st)) {}
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (!st_) return;
  if (!st_->result) {
    st_->guard->kill();
    (void)Wait();
  }
  st_.reset();
}

pid_t Process::Pid() const { return st_->pid; }
io::Reader& Process::Stdout() { return st_->out; }
void Process::CloseStdout() { closeFd(st_->out.fd); }
std::string Process::StderrTail() const { return st_->tail.Get(); }

Result<ExitStatus> Process::Wait() {
  if (st_->result) return *st_->result;
  const pid_t pid = st_->pid;
  // Wait without reaping first: until the child is reaped its ID cannot be
  // reused, so a concurrent cancellation can still kill it safely.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    Error err = errors::Errno("wait", "", errno);
    // The child is out of our hands (for instance SIGCHLD is ignored and the
    // system reaped it); stop watching it.
    {
      std::lock_guard lk(st_->guard->mu);
      st_->guard->reaped = true;
    }
    st_->onCancel.Release();
    st_->finishDrain();
    CloseStdout();
    st_->result = errors::Unexpected(err);
    return *st_->result;
  }
  int status = 0;
  {
    std::lock_guard lk(st_->guard->mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    st_->guard->reaped = true;
  }
  st_->onCancel.Release();
  st_->finishDrain();
  CloseStdout();
  if (WIFSIGNALED(status)) {
    st_->result = ExitStatus::Signaled(WTERMSIG(status));
  } else {
    st_->result = ExitStatus::Exited(WEXITSTATUS(status));
  }
  return *st_->result;
}

namespace {

// spawnParts holds everything posix_spawnp needs, released on every path.
struct spawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false;
  bool haveAttr = false;
  ~spawnParts() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

// prepareSpawn sets up the child's standard streams (input from /dev/null,
// output and error into the given pipe ends) and its signal state.
Error prepareSpawn(spawnParts& parts, const Command& cmd, int outFd, int errFd) {
  int rc = posix_spawn_file_actions_init(&parts.actions);
  if (rc != 0) return errors::Errno("start " + cmd.Program, "", rc);
  parts.haveActions = true;
  rc = posix_spawn_file_actions_addopen(&parts.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&parts.actions, outFd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&parts.actions, errFd, STDERR_FILENO);
  if (rc != 0) return errors::Errno("start " + cmd.Program, "", rc);

  rc = posix_spawnattr_init(&parts.attr);
  if (rc != 0) return errors::Errno("start " + cmd.Program, "", rc);
  parts.haveAttr = true;
  // The parent may block or ignore signals (a daemon waits for SIGTERM on a
  // thread of its own, SIGPIPE is often ignored); the child must start clean
  // so that it ends on SIGPIPE when its reader goes away.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  rc = posix_spawnattr_setsigmask(&parts.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&parts.attr, &all);
  if (rc == 0 && cmd.NewProcessGroup) rc = posix_spawnattr_setpgroup(&parts.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &parts.attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        (cmd.NewProcessGroup ? POSIX_SPAWN_SETPGROUP : 0)));
  }
  if (rc != 0) return errors::Errno("start " + cmd.Program, "", rc);
  return {};
}

// argvOf is the child's argument vector: the program, its arguments, null.
// The pointers point into cmd, which must outlive the spawn.
std::vector<char*> argvOf(Command& cmd) {
  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(cmd.Program.data());
  for (std::string& a : cmd.Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// envpOf is env as a null-terminated environment vector pointing into env.
std::vector<char*> envpOf(std::vector<std::string>& env) {
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

Result<Process> Start(Command cmd) {
  auto wipeEnv = cleanup::Cleanup([&env = cmd.Env] {
    if (env) wipe(*env);
  });
  if (Error err = cmd.Ctx.Err()) return errors::Unexpected(err);

  auto st = std::make_unique<Process::State>(cmd.StderrTailSize);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closePipes = cleanup::Cleanup([&] {
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
  });

  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return errors::Unexpected(errors::Errno("create stdout pipe", "", errno));
  if (cmd.StdoutPipeSize > 0 && cmd.StdoutPipeSize <= static_cast<std::size_t>(INT_MAX)) {
    (void)::fcntl(outPipe[0], F_SETPIPE_SZ, static_cast<int>(cmd.StdoutPipeSize));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    return errors::Unexpected(errors::Errno("create stderr pipe", "", errno));
  st->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (st->stopFd < 0) return errors::Unexpected(errors::Errno("create eventfd", "", errno));

  spawnParts parts;
  if (Error err = prepareSpawn(parts, cmd, outPipe[1], errPipe[1])) return errors::Unexpected(err);
  std::vector<char*> argv = argvOf(cmd);
  std::vector<char*> envp;
  char** envArg = environ;
  if (cmd.Env) {
    envp = envpOf(*cmd.Env);
    envArg = envp.data();
  }

  // The reader of standard error starts before the child: should the system
  // refuse the thread, there is no child yet to kill, and a child never runs
  // with nobody reading its standard error. If the spawn fails, the reader
  // is stopped and joined when st is dropped.
  st->errFd = errPipe[0];
  errPipe[0] = -1;
  Process::State* raw = st.get();
  auto drain = thread::StartThread("stderr reader",
                                   [raw] { drainStderr(raw->errFd, raw->stopFd, raw->tail); });
  if (!drain) return errors::Unexpected(errors::Wrap("start " + cmd.Program, drain.error()));
  raw->drain = std::move(*drain);

  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, cmd.Program.c_str(), &parts.actions, &parts.attr, argv.data(), envArg);
  if (rc != 0) return errors::Unexpected(errors::Errno("start " + cmd.Program, "", rc));

  st->pid = pid;
  st->guard->pid = pid;
  st->guard->group = cmd.NewProcessGroup;
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  st->out.fd = outPipe[0];
  outPipe[0] = -1;
  std::weak_ptr<killGuard> guard = raw->guard;
  raw->onCancel = cmd.Ctx.OnDone([guard] {
    if (auto g = guard.lock()) g->kill();
  });
  return Process(std::move(st));
}

}  // namespace pgvaulter::lib::process

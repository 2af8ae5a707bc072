// Child processes started from an argument list (never through a shell),
// with standard output on a pipe the parent reads, standard input on the null
// device, standard error collected on a thread of its own (the last bytes
// kept), and a cancellation context that kills the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::lib::process {

using errors::Error;
using errors::Result;

// Command describes a child to start. A plain value record.
struct Command {
  // Ctx bounds the child: once it is done the child is killed with SIGKILL.
  context::Context Ctx = context::Background();
  // Program is the file to run; a name without '/' is looked up on the PATH
  // of this process.
  std::string Program;
  // Args are the arguments after argv[0] (which is Program), passed as they
  // are.
  std::vector<std::string> Args;
  // Env is the child's whole environment as "NAME=value" entries; nullopt
  // gives the child a copy of this process's environment. Start wipes these
  // strings once the child has its copy (they may carry passwords).
  std::optional<std::vector<std::string>> Env;
  // StderrTailSize bounds what is kept of the child's standard error: only
  // the last StderrTailSize bytes; the rest is read and dropped.
  std::size_t StderrTailSize = 4096;
  // StdoutPipeSize, when not 0, asks for a standard output pipe of this many
  // bytes, so the child can run ahead of a reader that takes large blocks.
  // The system may round it up or refuse it (above its limit); then the
  // pipe keeps its default size.
  std::size_t StdoutPipeSize = 0;
  // NewProcessGroup starts the child as the leader of a process group of
  // its own, and the kill on cancellation (or on dropping an unwaited
  // Process) then reaches everything the child started in that group.
  bool NewProcessGroup = false;
};

// CommandContext returns a Command for program and args bound to ctx, with
// the defaults of Command for everything else.
Command CommandContext(const context::Context& ctx, std::string program,
                       std::vector<std::string> args);

// Environ returns a copy of this process's environment, in order.
std::vector<std::string> Environ();

// ExitStatus is how a child ended: with an exit status or by a signal.
class ExitStatus {
 public:
  static ExitStatus Exited(int code) { return ExitStatus(code, 0); }
  static ExitStatus Signaled(int sig) { return ExitStatus(-1, sig); }
  // Success reports exit status 0.
  bool Success() const { return signal_ == 0 && code_ == 0; }
  // ExitCode returns the exit status (0 to 255), or -1 when a signal ended
  // the child.
  int ExitCode() const { return code_; }
  // Signal returns the signal that ended the child, or 0 when it exited.
  int Signal() const { return signal_; }
  // String returns "exit status N" or "killed by signal N".
  std::string String() const;

 private:
  ExitStatus(int code, int sig) : code_(code), signal_(sig) {}
  int code_;
  int signal_;
};

// Process is a started child. Move-only; one owner. Dropping a Process that
// was never waited for kills the child (SIGKILL) and reaps it. Stdout,
// CloseStdout and Wait are meant for the owner's thread; the kill on
// cancellation may come from any thread.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Pid returns the child's process ID.
  pid_t Pid() const;
  // Stdout returns the read end of the child's standard output: io::ErrEOF
  // once the child (and everything that inherited the pipe) has closed it,
  // io::ErrClosedPipe after CloseStdout or Wait.
  io::Reader& Stdout();
  // CloseStdout closes the read end of the child's standard output, so a
  // child still writing to it gets SIGPIPE. Closing twice is harmless.
  void CloseStdout();
  // Wait waits for the child to end, retrying on EINTR, finishes collecting
  // its standard error and releases both pipes. Read Stdout to its end or
  // close it first: a child blocked on a full pipe never ends. Later calls
  // return the first result. Fails only if the system refuses the wait.
  [[nodiscard]] Result<ExitStatus> Wait();
  // StderrTail returns the last bytes the child wrote on standard error (at
  // most Command::StderrTailSize); complete once Wait has returned.
  std::string StderrTail() const;

  struct State;

 private:
  explicit Process(std::unique_ptr<State> st);
  friend Result<Process> Start(Command cmd);
  void release();

  std::unique_ptr<State> st_;
};

// Start starts the child cmd describes. It fails with cmd.Ctx's error when
// the context is already done, or with an errors::SystemError when a pipe cannot be
// made or the program cannot be started ("start <program>: <reason>", for
// instance when it is not on the PATH), or with "start <program>: start
// stderr reader: <reason>" matching thread::ErrThreadStart when the system
// refuses the thread that reads standard error; no child is started then.
// Every descriptor it opens is close-on-exec, so children of concurrent
// Starts inherit only their own standard streams. The child starts with an
// empty signal mask and every signal at its default action.
[[nodiscard]] Result<Process> Start(Command cmd);

}  // namespace pgvaulter::lib::process

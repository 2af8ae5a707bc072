/*
 * Runs real programs through Start and checks what the parent sees of them: output, standard error
 * tail, exit status, signals and descriptors. The usual path is to start the child, read its
 * standard output to the end, Wait, and then take the tail, which is complete only after Wait.
 * Other tests leave that path to cancel, close the output early or drop the child. Several change
 * state of the whole test process, such as an environment variable, signal handling or forced
 * thread failures, and put it back so that later tests are not affected.
 */
#include "pkg/lib/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "pkg/lib/thread/thread.h"

namespace pgvaulter::lib::process {
namespace {

using namespace std::chrono_literals;

// A Process kills and reaps its child when dropped unwaited, so a second copy would act on a child
// that is no longer its own.
static_assert(!std::is_copy_constructible_v<Process>);
static_assert(std::is_nothrow_move_constructible_v<Process>);

Command cmdOf(std::string program, std::vector<std::string> args) {
  return CommandContext(context::Background(), std::move(program), std::move(args));
}

struct Outcome {
  // A run that could not start or be waited for returns this default, which a caller expecting
  // success also rejects.
  ExitStatus status = ExitStatus::Exited(255);
  std::string out;
  std::string errTail;
};

// Drains standard output before Wait, since a child blocked on a full pipe would never end. Uses
// EXPECT and early returns because ASSERT needs a function that returns void.
Outcome runToEnd(Command cmd) {
  auto p = Start(std::move(cmd));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // Result that holds a value.
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return {};
  io::BytesWriter out;
  io::IoResult copied = io::Copy(out, p->Stdout());
  EXPECT_FALSE(copied.err) << copied.err.Message();
  auto st = p->Wait();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  if (!st) return {};
  return {*st, std::string(out.Data().begin(), out.Data().end()), p->StderrTail()};
}

TEST(ProcessTest, ReportsExitStatusOrTheSignal) {
  struct Case {
    const char* name;
    std::string script;
    bool success;
    int code;
    int sig;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", "exit 0", true, 0, 0, "exit status 0"},
      {"exit 3", "exit 3", false, 3, 0, "exit status 3"},
      {"exit 255", "exit 255", false, 255, 0, "exit status 255"},
      {"SIGTERM", "kill -TERM $$", false, -1, SIGTERM, "killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runToEnd(cmdOf("sh", {"-c", c.script}));
    EXPECT_EQ(o.status.Success(), c.success);
    EXPECT_EQ(o.status.ExitCode(), c.code);
    EXPECT_EQ(o.status.Signal(), c.sig);
    EXPECT_EQ(o.status.String(), c.text);
  }
}

TEST(ProcessTest, PassesArgumentsAsTheyAreWithoutAShell) {
  // printf repeats its format for each argument, so the bars show where one argument ends. A shell
  // would have expanded $HOME and * and run the exit.
  Outcome o = runToEnd(cmdOf("printf", {"%s|", "a b", "$HOME", "*", "'q'", ";exit 1"}));
  EXPECT_TRUE(o.status.Success());
  EXPECT_EQ(o.out, "a b|$HOME|*|'q'|;exit 1|");
}

TEST(ProcessTest, GivesTheChildExactlyTheEnvironmentAsked) {
  Command cmd = cmdOf("env", {});
  // This environment has no PATH, yet env is found: the lookup uses the PATH of the parent.
  cmd.Env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(runToEnd(std::move(cmd)).out, "A=1\nB=two words\n");

  ASSERT_EQ(::setenv("PGV_PROCESS_TEST_INHERITED", "yes", 1), 0);
  Outcome inherited = runToEnd(cmdOf("env", {}));
  ::unsetenv("PGV_PROCESS_TEST_INHERITED");
  // The newlines on both sides make the search match a whole entry, not part of a longer one.
  EXPECT_NE(inherited.out.find("\nPGV_PROCESS_TEST_INHERITED=yes\n"), std::string::npos);
}

TEST(ProcessTest, StdinIsTheNullDevice) {
  Outcome o = runToEnd(cmdOf("readlink", {"/proc/self/fd/0"}));
  EXPECT_EQ(o.out, "/dev/null\n");
}

TEST(ProcessTest, DrainsStderrAndKeepsOnlyItsTail) {
  // A megabyte on stderr would block a child whose stderr is not drained.
  Command cmd =
      cmdOf("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' x >&2; printf END >&2; echo done"});
  Outcome o = runToEnd(std::move(cmd));
  EXPECT_TRUE(o.status.Success());
  EXPECT_EQ(o.out, "done\n");
  // The default tail is 4096 bytes: the 3 of "END" leave room for 4093 of the x characters.
  EXPECT_EQ(o.errTail, std::string(4093, 'x') + "END");

  Command small = cmdOf("sh", {"-c", "printf 'warning: one' >&2"});
  small.StderrTailSize = 8;
  // "warning: one" has 12 bytes, so a limit of 8 drops "warn".
  EXPECT_EQ(runToEnd(std::move(small)).errTail, "ing: one");
}

TEST(ProcessTest, StdoutPipeCanHoldALargeBlock) {
  // The child writes a megabyte nobody reads yet; it finishes only if the
  // pipe holds it all.
  Command cmd = cmdOf("sh", {"-c", "head -c 1000000 /dev/zero; echo written >&2"});
  // 1,048,576 bytes have room for the 1,000,000 written; the usual Linux default of 64 KiB would
  // leave head blocked.
  cmd.StdoutPipeSize = 1024 * 1024;
  auto p = Start(std::move(cmd));
  ASSERT_TRUE(p.has_value());
  // Polls the tail for up to 5 seconds. Reading standard output here would make room in the pipe
  // and defeat the test.
  for (int i = 0; i < 500 && p->StderrTail() != "written\n"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p->StderrTail(), "written\n");
  io::DiscardWriter sink;
  io::IoResult copied = io::Copy(sink, p->Stdout());
  EXPECT_EQ(copied.n, 1000000u);
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
}

TEST(ProcessTest, CancellationKillsTheChild) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto p = Start(CommandContext(ctx, "sleep", {"1000"}));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  io::DiscardWriter sink;
  // The copy blocks until the kill closes the child's end of the pipe, which reads as a normal end
  // of stream, not as an error.
  EXPECT_FALSE(io::Copy(sink, p->Stdout()).err);
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Signal(), SIGKILL);
  EXPECT_EQ(st->ExitCode(), -1);
}

// alive reports whether pid names a process that has not ended (a zombie
// waiting for an absent reaper counts as ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file means the process has ended and been reaped.
  if (!std::getline(stat, line)) return false;
  // The state letter stands two characters after the parenthesis that closes the program name. The
  // name may itself contain parentheses, hence the search from the right: in "42 (sleep) S 1" the
  // parenthesis is at index 9 and the state at 11.
  std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST(ProcessTest, CancellationKillsTheWholeProcessGroupWhenAsked) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "own group" : "no group");
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // The shell prints the process ID of its background sleep, then stays alive in wait so that
    // there is a parent to kill.
    Command cmd = CommandContext(ctx, "sh", {"-c", "sleep 30 & echo $!; wait"});
    cmd.NewProcessGroup = group;
    auto p = Start(std::move(cmd));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::string line;
    char c;
    // Reads one byte at a time up to the newline. Reading to the end of the stream would last as
    // long as sleep holds the pipe open.
    while (p->Stdout().Read(io::ByteSpan(reinterpret_cast<unsigned char*>(&c), 1)).n == 1 &&
           c != '\n') {
      line += c;
    }
    const pid_t grandchild = std::stoi(line);
    ASSERT_TRUE(alive(grandchild));
    // A group leader's group ID equals its process ID; without the option the child stays in the
    // group of this test.
    EXPECT_EQ(::getpgid(p->Pid()) == p->Pid(), group);
    cancel();
    p->CloseStdout();
    // In the case without a group, the surviving sleep still holds the standard error pipe. Wait
    // must return all the same, because the drain is told to stop once the shell is reaped.
    auto st = p->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Signal(), SIGKILL);
    bool gone = false;
    // The orphaned sleep ends on its own schedule, so allow it up to 2 seconds. Without a group
    // the loop runs its full length, to show that the sleep survives.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !alive(grandchild);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(gone, group);
    // Ends the survivor, which would otherwise outlive the test for the rest of its 30 seconds.
    if (!gone) ::kill(grandchild, SIGKILL);
  }
}

TEST(ProcessTest, AContextAlreadyDoneStartsNothing) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  // The program would succeed if it ran, so an error here can come only from the context.
  auto p = Start(CommandContext(ctx, "true", {}));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().SameAs(context::ErrCanceled));
}

TEST(ProcessTest, AMissingProgramFailsToStart) {
  auto p = Start(cmdOf("pgv-no-such-program", {}));
  ASSERT_FALSE(p.has_value());
  // A failed exec comes back through posix_spawnp as an error of Start, not as an exit status of a
  // child.
  EXPECT_EQ(errors::ErrnoCode(p.error()), ENOENT);
  EXPECT_EQ(p.error().Message(), "start pgv-no-such-program: No such file or directory");
}

// The count includes the descriptor the iteration itself opens. It is there in each call, so
// comparing two counts is still exact.
size_t openFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The system refusing the stderr reader (a process limit) is an error of
// Start; no child runs and no descriptor stays open.
TEST(ProcessTest, AStderrReaderThatCannotStartStartsNoChild) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/pgv-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/ran";
  const size_t before = openFds();
  thread::FailNextStartsForTest(1);
  auto p = Start(cmdOf("sh", {"-c", "touch " + marker}));
  // Clears the forced failure, so the later Start works even if the first one never reached its
  // thread.
  thread::FailNextStartsForTest(0);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(errors::Is(p.error(), thread::ErrThreadStart));
  EXPECT_EQ(p.error().Message(), "start sh: start stderr reader: Resource temporarily unavailable");
  // By the time the thread is refused, both pipes and the eventfd are open, so this checks the
  // release of all of them.
  EXPECT_EQ(openFds(), before);
  // Gives a child started by mistake time to create the marker before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the child ran without a stderr reader";

  // The same command run normally does create the marker, which shows that its absence above meant
  // something.
  Outcome o = runToEnd(cmdOf("sh", {"-c", "touch " + marker}));
  EXPECT_TRUE(o.status.Success());
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, DroppingAnUnwaitedProcessKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto p = Start(cmdOf("sleep", {"1000"}));
    ASSERT_TRUE(p.has_value());
    pid = p->Pid();
    // Destroyed before p, so it kills and reaps the child; p then holds no state and its
    // destructor does nothing.
    Process moved = std::move(*p);  // the moved-from shell must not touch the child
  }
  errno = 0;
  // ECHILD means there is no such child left to wait for. WNOHANG keeps a child that is still
  // running from blocking the test for its 1000 seconds.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child was not reaped";
  EXPECT_EQ(::kill(pid, 0), -1);
}

// Lists the descriptors a child would inherit. The flags are asked of this process, so dir must be
// its own descriptor directory.
std::set<std::string> inheritableFds(const std::string& dir) {
  std::set<std::string> fds;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fds;
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    int fd = std::atoi(name.c_str());
    // Also skips a descriptor that is no longer open: fcntl then returns -1, which has the
    // FD_CLOEXEC bit set.
    if (fd == self || (::fcntl(fd, F_GETFD) & FD_CLOEXEC)) continue;
    fds.insert(name);
  }
  ::closedir(d);
  return fds;
}

TEST(ProcessTest, ChildStartsWithCleanSignalsAndOnlyItsOwnDescriptors) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  // A blocked signal and an ignored one both survive exec, so the child would inherit them unless
  // Start resets them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, oldInt{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ign, &oldInt), 0);

  Outcome sigs = runToEnd(cmdOf("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}));

  // While another child holds its pipes, a new child sees none of them: it
  // has its standard streams and whatever this process holds without
  // close-on-exec (nothing of ours). The shell lists its own descriptors
  // once it runs, so its exec has finished closing the rest.
  std::set<std::string> want = inheritableFds("/proc/self/fd");
  want.insert({"0", "1", "2"});
  // Stays alive until the end of the test, so its pipe ends and eventfd are open in this process
  // during the next Start. Dropping it then kills the sleep.
  auto other = Start(cmdOf("sleep", {"1000"}));
  ASSERT_TRUE(other.has_value());
  Outcome listed = runToEnd(cmdOf("sh", {"-c", "ls -1 /proc/$$/fd"}));
  std::set<std::string> got;
  std::istringstream in(listed.out);
  for (std::string l; std::getline(in, l);) got.insert(l);

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Starting with all bits set keeps a value that was not parsed from looking like an empty mask.
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(sigs.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << sigs.out;
  EXPECT_EQ(blocked, 0u);
  // glibc keeps its two internal signals (32 and 33) ignored in every child
  // it spawns; no program uses them.
  const unsigned long long glibcInternal = (1ULL << 31) | (1ULL << 32);
  // Signal n is bit n-1 of the mask, so an inherited ignore of SIGINT, signal 2, would show as
  // 0x2.
  EXPECT_EQ(ignored & ~glibcInternal, 0u) << sigs.out;
  EXPECT_EQ(got, want);
}

TEST(ProcessTest, ClosingStdoutEndsAWritingChildBySigpipe) {
  struct sigaction ign {
  }, oldPipe{};
  // With SIGPIPE still ignored in the child, yes would get a write error and exit with a status
  // instead of dying by the signal.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);
  auto p = Start(cmdOf("yes", {}));
  ASSERT_TRUE(p.has_value());
  std::uint8_t buf[100];
  // Receiving data proves that the child is already writing when the pipe is closed.
  EXPECT_GT(p->Stdout().Read(buf).n, 0u);
  p->CloseStdout();
  EXPECT_TRUE(p->Stdout().Read(buf).err.SameAs(io::ErrClosedPipe));
  auto st = p->Wait();
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Signal(), SIGPIPE);
}

std::atomic<int> interrupts{0};
void onUsr1(int) { interrupts.fetch_add(1); }

TEST(ProcessTest, WaitSurvivesInterruptedSystemCalls) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = onUsr1;
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
  // Must be in place before the signalling thread starts, since the default action of SIGUSR1 ends
  // the process. For the same reason it is restored only after that thread is joined.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto p = Start(cmdOf("sleep", {"0.3"}));
  ASSERT_TRUE(p.has_value());
  // The signal is aimed at this thread, the one blocked in Wait; sent to the process, it could
  // land on another thread.
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::jthread pester([&] {
    while (!done) {
      ::pthread_kill(waiter, SIGUSR1);
      // One signal about every 5 ms over a 0.3 second child gives some 60 chances to interrupt the
      // wait.
      std::this_thread::sleep_for(5ms);
    }
  });
  p->CloseStdout();
  auto st = p->Wait();
  done = true;
  pester.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->Success());
  // Shows that signals did arrive; without this the test could pass with nothing having been
  // interrupted.
  EXPECT_GT(interrupts.load(), 0);
}

}  // namespace
}  // namespace pgvaulter::lib::process

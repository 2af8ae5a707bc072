#include "pkg/lib/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace pgvaulter::lib::signals {
namespace {

using namespace std::chrono_literals;

// unregisteredScenario sends sig with nothing registered and another
// thread running; that thread inherited the blocked mask, so the signal
// reaches the watcher.
[[noreturn]] void unregisteredScenario(int sig) {
  Watcher watcher = Init();
  std::jthread worker([] { std::this_thread::sleep_for(10s); });
  ::kill(::getpid(), sig);
  std::this_thread::sleep_for(5s);
  std::_Exit(3);
}

// registeredScenario: the first signal ends the context, later ones are
// absorbed, and after Release the default action is back. Exit codes name
// the check that failed.
[[noreturn]] void registeredScenario() {
  Watcher watcher = Init();
  auto [ctx, reg] = NotifyContext(context::Background(), {SIGTERM, SIGINT});
  if (!Notified(SIGTERM) || !Notified(SIGINT)) std::_Exit(10);
  ::kill(::getpid(), SIGINT);
  if (!ctx.WaitFor(5s)) std::_Exit(11);
  if (!errors::Is(ctx.Err(), context::ErrCanceled)) std::_Exit(12);
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(300ms);
  std::fprintf(stderr, "still alive after absorbed signals\n");
  reg.Release();
  if (Notified(SIGTERM)) std::_Exit(13);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(5s);
  std::_Exit(14);
}

// oneSignalScenario registers SIGTERM only (Init done lazily) and sends
// SIGINT, which must keep its default action.
[[noreturn]] void oneSignalScenario() {
  auto [ctx, reg] = NotifyContext(context::Background(), {SIGTERM});
  if (Notified(SIGINT)) std::_Exit(10);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(5s);
  std::_Exit(ctx.Done() ? 11 : 12);
}

// taskCount is the number of threads in this process.
std::size_t taskCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// watcherScenario: the Watcher from Init owns the one watcher thread and
// joins it when dropped; afterwards the signals have their default action
// again.
[[noreturn]] void watcherScenario() {
  // A sanitizer runtime may start a helper thread with the first thread.
  std::thread([] {}).join();
  const std::size_t before = taskCount();
  {
    Watcher watcher = Init();
    if (!watcher.Owner()) std::_Exit(10);
    if (taskCount() != before + 1) std::_Exit(11);
    if (Init().Owner()) std::_Exit(12);  // one watcher at a time
  }
  // The kernel lists a joined thread for a moment after the join.
  for (int i = 0; i < 1000 && taskCount() != before; ++i) std::this_thread::sleep_for(1ms);
  if (taskCount() != before) std::_Exit(13);
  std::fprintf(stderr, "watcher joined\n");
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(5s);
  std::_Exit(14);
}

// The scenarios send real signals to the process, so each runs in a child
// that re-executes the test binary: a child of fork would lack the watcher
// thread of a parent that already started it.
class SignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsDeathTest, UnregisteredSignalEndsProcessByDefaultAction) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(unregisteredScenario(sig), ::testing::KilledBySignal(sig), "");
  }
}

TEST_F(SignalsDeathTest, RegisteredSignalsAreCaughtThenDefaultAfterRelease) {
  EXPECT_EXIT(registeredScenario(), ::testing::KilledBySignal(SIGTERM),
              "still alive after absorbed signals");
}

TEST_F(SignalsDeathTest, RegistrationForOneSignalLeavesTheOtherAlone) {
  EXPECT_EXIT(oneSignalScenario(), ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(SignalsDeathTest, DroppedWatcherIsJoinedAndSignalsActByDefault) {
  EXPECT_EXIT(watcherScenario(), ::testing::KilledBySignal(SIGTERM), "watcher joined");
}

TEST(Signals, ContextEndsWithParentAndOnRelease) {
  auto [parent, cancelParent] = context::WithCancel(context::Background());
  auto [ctx, reg] = NotifyContext(parent, {SIGTERM});
  EXPECT_FALSE(ctx.Done());
  cancelParent();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Notified(SIGTERM));  // still registered until released
  reg.Release();
  EXPECT_FALSE(Notified(SIGTERM));

  auto [ctx2, reg2] = NotifyContext(context::Background(), {SIGINT, SIGUSR1});
  EXPECT_FALSE(Notified(SIGUSR1));
  {
    Registration moved = std::move(reg2);
    EXPECT_TRUE(Notified(SIGINT));
    reg2.Release();  // moved-from: nothing to release
    EXPECT_TRUE(Notified(SIGINT));
  }
  EXPECT_FALSE(Notified(SIGINT));
  EXPECT_TRUE(ctx2.Done());
}

}  // namespace
}  // namespace pgvaulter::lib::signals

#include "pkg/lib/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "pkg/lib/thread/thread.h"

namespace pgvaulter::lib::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  EXPECT_FALSE(Background().Done());
  EXPECT_FALSE(Background().Err());
  EXPECT_FALSE(Background().WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::atomic<int> calls{0};
  Registration reg = child.OnDone([&] { ++calls; });
  std::thread waiter([&, c = child] { c.Wait(); });
  cancelParent();
  waiter.join();
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  cancelChild();
  cancelParent();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a finished context runs the callback at once.
  Registration late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));  // first error stays
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    Registration reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DroppingATimedContextEarlyDoesNotHang) {
  auto start = Clock::now();
  {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    (void)ctx;
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

// Without its timer thread a deadline could never fire: the context ends at
// once with the start error, so the work it guards fails instead of running
// unbounded (and nothing throws).
TEST(Context, DeadlineWithoutATimerThreadEndsAtOnce) {
  thread::FailNextStartsForTest(1);
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  thread::FailNextStartsForTest(0);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(ctx.Err(), thread::ErrThreadStart));
  EXPECT_EQ(ctx.Err().Message(), "start deadline timer: Resource temporarily unavailable");
  cancel();
}

// taskCount is the number of threads in this process.
std::size_t taskCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// tasksDropTo waits until at most n threads are left: the kernel lists a
// joined thread for a moment after the join has returned.
bool tasksDropTo(std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (taskCount() <= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// However a timed context ends, its deadline thread has been joined by the
// time the call that ended it returns (the deadline itself: by the time the
// handle is called), and a dropped handle cancels.
TEST(Context, EndingATimedContextJoinsItsTimerThread) {
  struct Case {
    const char* name;
    void (*end)(std::optional<CancelHandle>& cancel, CancelHandle& cancelParent);
    const Error& want;
  };
  const Case cases[] = {
      {"cancel", [](auto& cancel, auto&) { (*cancel)(); }, ErrCanceled},
      {"handle dropped", [](auto& cancel, auto&) { cancel.reset(); }, ErrCanceled},
      {"handle replaced", [](auto& cancel, auto&) { *cancel = WithCancel(Background()).second; },
       ErrCanceled},
      {"parent cancelled", [](auto&, auto& cancelParent) { cancelParent(); }, ErrCanceled},
  };
  // A sanitizer runtime may start a helper thread with the first thread.
  std::thread([] {}).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = WithCancel(Background());
    const std::size_t before = taskCount();
    auto [ctx, handle] = WithTimeout(parent, 10s);
    std::optional<CancelHandle> cancel(std::move(handle));
    EXPECT_GT(taskCount(), before);
    c.end(cancel, cancelParent);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(errors::Is(ctx.Err(), c.want)) << ctx.Err().Message();
    EXPECT_TRUE(tasksDropTo(before)) << "timer thread still there";
  }

  // The deadline ends the context on the timer thread, which cannot join
  // itself: calling the handle afterwards does.
  const std::size_t before = taskCount();
  auto [ctx, cancel] = WithTimeout(Background(), 1ms);
  ASSERT_TRUE(ctx.WaitFor(5s));
  cancel();
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(tasksDropTo(before)) << "timer thread still there";
}

// The last handle and context may go from a callback that the deadline runs
// on the timer thread: that thread still ends, and nothing waits for it.
TEST(Context, LastReferenceDroppedOnTheDeadline) {
  std::thread([] {}).join();
  const std::size_t before = taskCount();
  struct owned {
    std::optional<Context> ctx;
    CancelHandle cancel;
    Registration reg;
  };
  auto* o = new owned;
  {
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    o->ctx = ctx;
    o->cancel = std::move(cancel);
  }
  std::atomic<bool> armed{false};
  std::promise<std::thread::id> dropped;
  auto droppedOn = dropped.get_future();
  o->reg = o->ctx->OnDone([o, &armed, &dropped] {
    armed.wait(false);
    delete o;
    dropped.set_value(std::this_thread::get_id());
  });
  armed = true;
  armed.notify_all();
  ASSERT_EQ(droppedOn.wait_for(5s), std::future_status::ready);
  EXPECT_NE(droppedOn.get(), std::this_thread::get_id());
  EXPECT_TRUE(tasksDropTo(before)) << "timer thread still there";
}

// A plain child is cancelled when its handle goes, also when the handle
// was moved on first; a default or moved-from handle does nothing.
TEST(Context, DroppedHandleCancels) {
  Context kept = Background();
  {
    auto [ctx, cancel] = WithCancel(Background());
    kept = ctx;
    CancelHandle moved = std::move(cancel);
    cancel();  // moved-from: nothing
    EXPECT_FALSE(kept.Done());
  }
  EXPECT_TRUE(errors::Is(kept.Err(), ErrCanceled));
  CancelHandle none;
  none();
}

TEST(Context, WrappingHandleRunsItsActionOnce) {
  int runs = 0;
  {
    CancelHandle h([&] { ++runs; });
    h();
    h();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
  {
    CancelHandle dropped([&] { ++runs; });
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace pgvaulter::lib::context

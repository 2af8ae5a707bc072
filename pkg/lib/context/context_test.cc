#include "pkg/lib/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace pgvaulter::lib::context

/*
 * Checks StartThread on its three outcomes: a thread that runs, one the system refuses and one
 * refused by the injected count. The real refusal needs a lowered process limit, so it is provoked
 * in a forked child that reports through its exit status. The injected count is shared by the
 * whole process, so a test that sets it has to use it up.
 */
#include "pkg/lib/thread/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

namespace pgvaulter::lib::thread {
namespace {

TEST(StartThreadTest, RunsTheFunctionWithOrWithoutAStopToken) {
  std::atomic<int> ran{0};
  auto plain = StartThread("plain", [&] { ran += 1; });
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  auto stoppable = StartThread("stoppable", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
    ran += 10;
  });
  ASSERT_TRUE(stoppable.has_value()) << stoppable.error().Message();
  // The second thread spins until its stop is requested, so the request must precede its join.
  // Both joins come before the load, which then sees 1 + 10 = 11.
  plain->join();
  stoppable->request_stop();
  stoppable->join();
  EXPECT_EQ(ran.load(), 11);
}

// In a child process whose user may not have another thread (RLIMIT_NPROC
// below what the user already runs), the real pthread_create refuses.
TEST(StartThreadTest, ARefusedThreadIsAnErrorNotAnAbort) {
  // The changed user and limit die with the child, and each failed check there leaves with its own
  // code for the parent to read.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root is not held to the limit: become nobody first.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(11);
    auto token = std::make_shared<int>(0);
    bool ran = false;
    auto t = StartThread("stderr reader", [&ran, token] { ran = true; });
    if (t.has_value()) ::_exit(12);
    if (!errors::Is(t.error(), ErrThreadStart)) ::_exit(13);
    if (t.error().Message() != "start stderr reader: Resource temporarily unavailable") ::_exit(14);
    if (ran) ::_exit(15);
    // The lambda held a second reference, so a count of 1 shows that no copy of it survived the
    // call.
    if (token.use_count() != 1) ::_exit(16);  // the function was destroyed here
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 setresuid, 11 setrlimit, 12 started anyway, 13 identity, 14 message, 15 ran, "
         "16 function kept";
}

TEST(StartThreadTest, InjectedFailuresCountDown) {
  FailNextStartsForTest(2);
  bool ran = false;
  for (int i = 0; i < 2; ++i) {
    auto t = StartThread("worker", [&] { ran = true; });
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(errors::Is(t.error(), ErrThreadStart));
    EXPECT_EQ(t.error().Message(), "start worker: Resource temporarily unavailable");
  }
  // The loop took the count from 2 to 0, so this third start reaches the system.
  auto t = StartThread("worker", [&] { ran = true; });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace pgvaulter::lib::thread

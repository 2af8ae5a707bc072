/*
 * Runs the daemon behind runWithConfig against a fake scheduler, a fake health server and
 * hand-fired timers, and checks its order of work, its log records and its return value. The
 * fixture swaps the factories for lambdas that record each step in one journal, then starts the
 * daemon on a second thread. A test waits until the daemon has registered for signals, drives it
 * by calling the captured job, cancelling the parent context or firing a timer, and then collects
 * the result. Log text is compared only after run IDs, durations and next due times are masked.
 * The last test goes through Execute instead, to cover configuration loading and the log level.
 */
#include "cmd/pgvaulter/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/healthz/healthz.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/lib/log/log.h"
#include "pkg/lib/signals/signals.h"
#include "tests/support/support.h"

namespace pgvaulter::cmd::pgvaulter {
namespace {

namespace errors = lib::errors;
namespace context = lib::context;
namespace log = lib::log;
using adapters::config::Config;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// lockedBuffer collects log lines written from any thread.
class lockedBuffer final : public lib::io::Writer {
 public:
  lib::io::IoResult Write(lib::io::ConstByteSpan buf) override {
    std::lock_guard lk(mu_);
    // One call appends its whole span under the lock, so records written from the daemon thread
    // and the serving thread cannot mix inside a single Write.
    text_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), errors::Error()};
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// journal records what the daemon did to its parts, in order.
class journal {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  bool Has(const std::string& e) const {
    // Events() takes mu_ itself and returns a copy. Locking mu_ here as well would deadlock, since
    // std::mutex is not recursive.
    auto ev = Events();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

// firstDue is the due time the tests hand the daemon's job: 2024-01-01T03:00:00Z.
const lib::cronexpr::TimePoint firstDue =
    lib::cronexpr::TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) + 3h;

// Polls pred about once a millisecond until it holds or limit has passed on the steady clock. pred
// is tried at least once, even with a zero limit, and it runs on the calling thread, so it has to
// take whatever locks the state it reads needs.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// fakeScheduler hands its job to the test and ends its stop context when
// the test says the runs are over.
struct schedulerState {
  // Points at the fixture's journal; reset() sets it before a daemon can use this state.
  journal* events = nullptr;
  std::mutex mu;
  adapters::scheduler::cron::Handlers job;  // guarded by mu
  std::string expr;                         // guarded by mu
  // Starts out true so that a check for false passes only if Start() really ran and found no
  // SIGTERM registration.
  bool registeredAtStart = true;
  // What Stop() hands the daemon to wait on. It ends when the test calls finishRuns, which stands
  // for the last backup having finished.
  context::Context drained = context::Background();
  context::CancelHandle finishRuns;
};

// Shares its state with the test through a shared_ptr, so the test can still read the state and
// end the runs after the daemon has destroyed the scheduler.
class fakeScheduler final : public domain::Scheduler {
 public:
  explicit fakeScheduler(std::shared_ptr<schedulerState> st) : st_(std::move(st)) {}
  void Start() override {
    st_->registeredAtStart = lib::signals::Notified(SIGTERM);
    st_->events->Add("scheduler.Start");
  }
  context::Context Stop() override {
    // Stopping does not wait here: the caller gets a context that may still be open, and the
    // waiting is left to the daemon.
    st_->events->Add("scheduler.Stop");
    return st_->drained;
  }

 private:
  std::shared_ptr<schedulerState> st_;
};

// fakeHealth serves until stopped, or ends at once with startResult.
class fakeHealth final : public healthServer {
 public:
  fakeHealth(journal& events, std::optional<errors::Error> startResult)
      : events_(events), startResult_(std::move(startResult)) {}
  errors::Error Start() override {
    events_.Add("health.Start");
    if (startResult_) {
      // Recorded just before the return, so a test that sees this event knows the server is
      // ending, but not yet that the daemon has handled the result.
      events_.Add("health.Start returned");
      return *startResult_;
    }
    std::unique_lock lk(mu_);
    // The predicate covers a Stop() that comes before this wait: stopped_ is then already true and
    // Start() returns at once instead of missing the notification.
    cv_.wait(lk, [&] { return stopped_; });
    return adapters::healthz::ErrServerClosed;
  }
  errors::Error Stop(const context::Context& ctx) override {
    // Kept so that a test can check which context the daemon passed. It is written without the
    // lock and read only after the daemon has returned.
    stopCtx = ctx;
    events_.Add("health.Stop");
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
    return errors::Error();
  }
  std::string Addr() const override { return "127.0.0.1:8123"; }
  void Handle(std::string path, adapters::healthz::Server::RouteHandler handler) override {
    events_.Add("health.Handle " + path);
    routes[path] = std::move(handler);
  }
  std::optional<context::Context> stopCtx;
  std::map<std::string, adapters::healthz::Server::RouteHandler> routes;  // set before Start

 private:
  journal& events_;
  std::optional<errors::Error> startResult_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

// timerCall is one use of withTimeoutFunc: the duration asked for, the
// context handed out, and how the test fires it.
struct timerCall {
  context::Clock::duration timeout;
  context::Context ctx;
  std::function<void()> fire;
};

// The fixture replaces every factory and the default logger, and runs the
// daemon on a thread of its own; cancelling `parent` stands in for the
// signal.
class RunWithConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    preflightFunc = [this](const Config&) {
      events.Add("preflight");
      return preflightErr;
    };
    // Saved before the replacement, because TearDown puts this logger back. From here on default
    // log output lands in logs.
    savedLogger_ = log::Default();
    log::SetDefault(std::make_shared<log::Logger>(std::make_shared<log::DefaultHandler>(logs)));

    reset();
    newScheduler =
        [this](const std::string& expr,
               adapters::scheduler::cron::Handlers job) -> errors::Result<domain::SchedulerPtr> {
      std::lock_guard lk(sched->mu);
      // The expression and job are stored before schedulerErr is looked at, so a test can see what
      // the daemon passed even when the factory refuses it.
      sched->expr = expr;
      sched->job = std::move(job);
      if (schedulerErr) return errors::Unexpected(schedulerErr);
      return std::make_unique<fakeScheduler>(sched);
    };
    newHealthz = [this](int port) -> errors::Result<healthServerPtr> {
      events.Add("newHealthz " + std::to_string(port));
      if (bindErr) return errors::Unexpected(bindErr);
      // The fixture keeps a share of the server, so stopCtx and routes stay readable after the
      // daemon has let go of its own.
      health = std::make_shared<fakeHealth>(events, healthStartResult);
      return health;
    };
    // Unlike a real exit this returns, so the daemon's code after the call runs too, and its
    // clean-up can be checked.
    osExitFunc = [this](int status) { events.Add("exit " + std::to_string(status)); };
    // Hands out a context that does not expire by itself: it ends when the parent ends, when the
    // test fires it or when the daemon releases it. The requested duration is only recorded, so a
    // 30 second timeout costs a test no time. Timers are numbered by creation order; in a shutdown
    // the first is the shutdown context and the second the drain timer.
    withTimeoutFunc = [this](const context::Context& parent, context::Clock::duration d) {
      auto [c, handle] = context::WithCancel(parent);
      // The test's fire and the daemon's release both need this one handle, and std::function
      // requires a copyable callable, so the handle is shared by pointer.
      auto cancel = std::make_shared<context::CancelHandle>(std::move(handle));
      std::lock_guard lk(timersMu_);
      const std::size_t n = timers_.size();
      timers_.push_back({d, c, [cancel] { (*cancel)(); }});
      events.Add("timer " + std::to_string(n));
      return std::pair<context::Context, context::CancelHandle>(
          c, context::CancelHandle([this, n, cancel] {
            events.Add("release timer " + std::to_string(n));
            (*cancel)();
          }));
    };
    cfg.Backup.Cron = "@every 1m";
    cfg.Backup.Dir = "/var/backups/corvane";
    cfg.Healthz.Port = 8123;
    cfg.ShutdownTimeout = 7s;
  }

  void TearDown() override {
    // result() empties the future with get(), so this branch is for tests that end with their
    // daemon still up, such as OneBackupAtATime and LostRunIsLogged. Tests that never called
    // startDaemon skip it too.
    if (daemon_.valid()) {
      cancelParent_();
      fireTimers();
      daemon_.wait();
    }
    // Comes after the wait, because a daemon still running would otherwise log its last records to
    // the restored logger.
    log::SetDefault(savedLogger_);
  }

  // reset forgets what an earlier run in the same test did.
  void reset() {
    events.Clear();
    logs.Clear();
    health.reset();
    // A new state object rather than a cleared one: a context that has ended cannot be reopened,
    // so each run needs its own drained context. The factory lambda reads sched when called and so
    // picks up the new object. Call this only while no daemon is running, since sched is replaced
    // without a lock. Recorded timers, cfg and the injected errors are left as they were.
    sched = std::make_shared<schedulerState>();
    sched->events = &events;
    auto [drained, finish] = context::WithCancel(context::Background());
    sched->drained = drained;
    sched->finishRuns = std::move(finish);
  }

  // startDaemon runs runWithConfig until it has registered for the signals.
  void startDaemon() {
    auto [parent, cancel] = context::WithCancel(context::Background());
    cancelParent_ = std::move(cancel);
    daemon_ = std::async(std::launch::async, [this, parent] { return runWithConfig(parent, cfg); });
    // The fake scheduler's Start() comes before the registration, so once this holds the job is in
    // place and job() can be used. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(eventually([] { return lib::signals::Notified(SIGTERM); }));
  }
  void signal() { cancelParent_(); }
  bool returned() { return daemon_.wait_for(0s) == std::future_status::ready; }
  // Takes the daemon's return value and may be called once per startDaemon(), because get() leaves
  // the future invalid. A daemon that takes over 5 seconds fails the expectation, yet get() still
  // blocks until it ends.
  errors::Error result() {
    EXPECT_EQ(daemon_.wait_for(5s), std::future_status::ready);
    return daemon_.get();
  }

  // Returns a copy so that callers fire timers without holding timersMu_. The copies share the
  // cancel handle, so firing a copy ends the context the daemon holds.
  std::vector<timerCall> timers() {
    std::lock_guard lk(timersMu_);
    return timers_;
  }
  void fireTimers() {
    for (auto& t : timers()) t.fire();
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::string text = logs.Text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    // After the loop start is just past the last newline. For "a\nb\n" it goes 0, 2, 4 and matches
    // the size of 4; for "a\nb" it stops at 2 while the size is 3. An empty log gives 0 and
    // passes.
    EXPECT_EQ(start, text.size()) << "partial line in the log";
    return out;
  }
  // messages strips the date and time from each record, and writes run
  // IDs, durations and next due times as <id>, D and T.
  std::vector<std::string> messages() {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    // Accepts only the version 4 UUID form, with a 4 opening the third group and 8, 9, a or b the
    // fourth. An ID of another shape stays unmasked and fails the comparison in the test.
    static const std::regex runID(
        R"(run_id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    static const std::regex took(R"(duration_seconds=[0-9.e+-]+)");
    // Only next_run is masked. due_time stays as it is, because the tests choose those times
    // themselves and compare them exactly.
    static const std::regex due(R"(next_run=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    std::vector<std::string> out;
    for (const auto& line : logLines()) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      std::string m = std::regex_replace(line, stamp, "");
      m = std::regex_replace(m, runID, "run_id=<id>");
      m = std::regex_replace(m, took, "duration_seconds=D");
      out.push_back(std::regex_replace(m, due, "next_run=T"));
    }
    return out;
  }
  // The record expected from a normal start, in the masked form messages() gives. Its values come
  // from cfg in SetUp and from fakeHealth::Addr(), so it has to change along with them.
  static constexpr const char* started =
      "INFO daemon started schedule=\"@every 1m\" next_run=T healthz_addr=127.0.0.1:8123 "
      "backup_dir=/var/backups/corvane";
  // job returns the job the daemon handed its scheduler.
  adapters::scheduler::cron::Handlers job() {
    std::lock_guard lk(sched->mu);
    return sched->job;
  }

  Config cfg;
  journal events;
  lockedBuffer logs;
  std::shared_ptr<schedulerState> sched = std::make_shared<schedulerState>();
  std::shared_ptr<fakeHealth> health;
  // An empty Error means the step succeeds; a set one makes the matching factory or the preflight
  // fail with it.
  errors::Error schedulerErr, bindErr, preflightErr;
  // Has three states: no value means serve until stopped, an empty Error means end at once without
  // an error, and a set Error means end at once with it.
  std::optional<errors::Error> healthStartResult;

 private:
  // The daemon is stopped in TearDown, before these put the factories back.
  tests::ScopedOverride<decltype(newScheduler)> schedulerOverride_{newScheduler};
  tests::ScopedOverride<decltype(newHealthz)> healthzOverride_{newHealthz};
  tests::ScopedOverride<decltype(runOnceFunc)> runOnceOverride_{runOnceFunc};
  tests::ScopedOverride<decltype(osExitFunc)> exitOverride_{osExitFunc};
  tests::ScopedOverride<decltype(withTimeoutFunc)> timeoutOverride_{withTimeoutFunc};
  tests::ScopedOverride<decltype(preflightFunc)> preflightOverride_{preflightFunc};
  std::shared_ptr<log::Logger> savedLogger_;
  std::mutex timersMu_;
  // Not cleared by reset(), so numbering goes on across several runs in one test.
  std::vector<timerCall> timers_;  // guarded by timersMu_
  context::CancelHandle cancelParent_;
  // Declared last and so destroyed first. A future from std::async waits for its thread in its
  // destructor, so the members above outlive the daemon.
  std::future<errors::Error> daemon_;
};

// Follows one clean run from preflight to the released contexts, with a stop in the middle to show
// that the daemon really waits for running backups.
TEST_F(RunWithConfigTest, GracefulShutdownStopsPartsInOrderAndWaitsForRuns) {
  startDaemon();
  ASSERT_TRUE(eventually([&] { return events.Has("health.Start"); }));
  {
    std::lock_guard lk(sched->mu);
    EXPECT_EQ(sched->expr, "@every 1m");
  }
  EXPECT_TRUE(events.Has("newHealthz 8123"));
  EXPECT_FALSE(sched->registeredAtStart) << "signals caught before the scheduler started";
  EXPECT_FALSE(returned());

  signal();
  // Draining: the scheduler's runs have not finished, so the daemon waits.
  ASSERT_TRUE(eventually([&] { return events.Has("timer 1"); }));
  // The drain has begun, as timer 1 exists. The pause gives a daemon that does not wait for its
  // runs the time to return and so fail the next check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned());
  EXPECT_THAT(messages(), ElementsAre(started));

  sched->finishRuns();
  EXPECT_FALSE(result());

  std::vector<std::string> ev = events.Events();
  std::erase(ev, "health.Start");  // its own thread: no fixed place
  // The health server is stopped before the scheduler, both after the shutdown context (timer 0)
  // is made, and the drain timer exists only once the scheduler has been told to stop. The
  // contexts are released in reverse order of creation.
  EXPECT_THAT(ev, ElementsAre("preflight", "newHealthz 8123", "health.Handle /metrics",
                              "health.Handle /status", "health.Handle /readyz", "scheduler.Start",
                              "timer 0", "health.Stop", "scheduler.Stop", "timer 1",
                              "release timer 1", "release timer 0"));
  auto t = timers();
  ASSERT_EQ(t.size(), 2u);
  ASSERT_TRUE(health->stopCtx.has_value());
  // Compares the shared state behind the two contexts, which shows they are the same context and
  // not merely two that look alike.
  EXPECT_EQ(health->stopCtx->state(), t[0].ctx.state()) << "Stop must get the shutdown context";
  EXPECT_THAT(messages(), ElementsAre(started, "INFO graceful shutdown complete"));
  EXPECT_FALSE(lib::signals::Notified(SIGTERM)) << "signal registration not released";
  EXPECT_FALSE(lib::signals::Notified(SIGINT));
}

TEST_F(RunWithConfigTest, ShutdownTimeoutDefaultsToThirtySeconds) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds configured;
    context::Clock::duration want;
  };
  const Case cases[] = {
      {"zero", 0ns, 30s},
      {"negative", -5s, 30s},
      {"positive", 1500ms, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    cfg.ShutdownTimeout = c.configured;
    // Timers pile up over the loop, two for each run, so the cases find theirs at indexes 0 and 1,
    // 2 and 3, 4 and 5.
    const std::size_t before = timers().size();
    startDaemon();
    // With the runs finished before the signal, the daemon can return without a timer being fired,
    // yet it still asks for both and their durations can be checked.
    sched->finishRuns();
    signal();
    EXPECT_FALSE(result());
    auto t = timers();
    ASSERT_EQ(t.size(), before + 2);
    EXPECT_EQ(t[before].timeout, c.want) << "shutdown context";
    EXPECT_EQ(t[before + 1].timeout, c.want) << "drain timer";
  }
}

// A backup that outlasts the drain timer ends the process with status 0 and a warning, not with an
// error.
TEST_F(RunWithConfigTest, ForcedShutdownExitsZeroAndStillReleases) {
  startDaemon();
  signal();
  ASSERT_TRUE(eventually([&] { return timers().size() == 2; }));
  EXPECT_FALSE(returned());
  timers()[1].fire();  // the drain timer expires with the run still going

  // osExitFunc returns here, so the daemon must clean up and return nil.
  EXPECT_FALSE(result());
  EXPECT_THAT(messages(), ElementsAre(started, "WARN forcing exit, backup job still running"));
  std::vector<std::string> ev = events.Events();
  auto warnExit = std::find(ev.begin(), ev.end(), "exit 0");
  ASSERT_NE(warnExit, ev.end());
  // Searching from the exit event onwards proves the order: a release recorded earlier would not
  // be found.
  EXPECT_NE(std::find(warnExit, ev.end(), "release timer 0"), ev.end())
      << "shutdown context released before the exit";
  EXPECT_TRUE(timers()[0].ctx.Done());
  EXPECT_FALSE(lib::signals::Notified(SIGTERM));
  EXPECT_FALSE(events.Has("exit 1"));
}

TEST_F(RunWithConfigTest, EarlyFailures) {
  // A rejected cron expression comes back unchanged; the port stays closed.
  schedulerErr = errors::New("invalid cron expression \"x\": bad");
  // Called directly on the test's thread, since these failures return before the daemon would wait
  // for a signal.
  errors::Error err = runWithConfig(context::Background(), cfg);
  EXPECT_TRUE(err.SameAs(schedulerErr)) << err.Message();
  // The scheduler factory records no event of its own, so an empty journal means that neither the
  // preflight nor the health factory was reached. The cron expression is therefore checked first.
  EXPECT_THAT(events.Events(), ElementsAre());
  EXPECT_THAT(messages(), ElementsAre());

  // A port that cannot be bound: one record, exit status 1, and should
  // that exit return, nil without starting the scheduler.
  schedulerErr = errors::Error();
  bindErr = errors::New("failed to create listener: bind: Address already in use");
  err = runWithConfig(context::Background(), cfg);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(events.Events(), ElementsAre("preflight", "newHealthz 8123", "exit 1"));
  EXPECT_THAT(messages(),
              ElementsAre("ERROR failed to bind healthz server "
                          "error=\"failed to create listener: bind: Address already in use\""));
  EXPECT_FALSE(lib::signals::Notified(SIGTERM));

  // A port number beyond int must not wrap around to a valid port.
  events.Clear();
  // The value is 4294975419, and keeping just its low 32 bits would give 8123, a valid port. The
  // daemon has to pass -1 instead; bindErr is still set, so the factory refuses it and the exit
  // path follows.
  cfg.Healthz.Port = (std::int64_t{1} << 32) + 8123;
  EXPECT_FALSE(runWithConfig(context::Background(), cfg));
  EXPECT_THAT(events.Events(), ElementsAre("preflight", "newHealthz -1", "exit 1"));

  // What every backup needs is checked before the port is bound; its
  // failure comes back unchanged, with nothing logged.
  events.Clear();
  logs.Clear();
  bindErr = errors::Error();
  preflightErr = errors::Wrap("load pq public key", errors::New("open /k.pem: No such file"));
  err = runWithConfig(context::Background(), cfg);
  EXPECT_TRUE(err.SameAs(preflightErr)) << err.Message();
  EXPECT_THAT(events.Events(), ElementsAre("preflight"));
  EXPECT_THAT(messages(), ElementsAre());
}

TEST_F(RunWithConfigTest, HealthServerEndingEarlyIsLoggedOnlyForRealErrors) {
  struct Case {
    const char* name;
    errors::Error result;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"failure",
       errors::New("accept: Too many open files"),
       {"ERROR healthz server error error=\"accept: Too many open files\"", started,
        "INFO graceful shutdown complete"}},
      {"closed result, wrapped",
       errors::Wrap("serve", adapters::healthz::ErrServerClosed),
       {started, "INFO graceful shutdown complete"}},
      {"no error", errors::Error(), {started, "INFO graceful shutdown complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty Error still counts as a value here, so the "no error" case also ends the server at
    // once instead of letting it serve.
    healthStartResult = c.result;
    startDaemon();
    sched->finishRuns();
    ASSERT_TRUE(eventually([&] { return events.Has("health.Start returned"); }));
    // Time for the daemon to react to the ended server; one that took this for a reason to stop
    // would have returned by the check below.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned()) << "the daemon goes on without its health server";
    signal();
    EXPECT_FALSE(result());
    // The serving thread's record races the start record.
    EXPECT_THAT(messages(), ::testing::UnorderedElementsAreArray(c.want));
    // Stop is called even though the server has already ended by itself.
    EXPECT_TRUE(events.Has("health.Stop"));
    reset();
  }
}

// Sends a success, two kinds of failure and one late due time through the job, then checks the log
// records, the metrics and the status page against each other.
TEST_F(RunWithConfigTest, EachFailedBackupIsLoggedAndRunsNeverSeeTheShutdown) {
  const errors::Error keyErr = errors::Wrap(
      "load pq public key", errors::New("read public key file: open /k.pem: No such file"));
  const errors::Error dumpErr = errors::Wrap(
      "backup pipeline failed",
      domain::pgdump::ErrPgDumpFailed(1, "pg_dump: error: role \"corvane\" does not exist\n"));
  std::mutex mu;
  // Handed out from the front, one per backup. The last entry is left over when the late due time
  // starts nothing; a backup started by mistake would take it and show up in seen.
  std::vector<errors::Error> results{errors::Error(), keyErr, dumpErr, keyErr};  // guarded by mu
  std::vector<std::pair<bool, std::string>> seen;                                // guarded by mu
  runOnceFunc = [&](const context::Context& ctx, const Config& c, domain::backup::RunReport& rep) {
    std::lock_guard lk(mu);
    seen.emplace_back(ctx.Done(), c.Backup.Dir);
    errors::Error r = results.front();
    results.erase(results.begin());
    rep.File = "corvane-20261220-030000.dump.pqenc";
    rep.Bytes = r ? 0 : 2048;
    return r;
  };
  startDaemon();
  // A copy of the callback, which is why it can still be called after the daemon has returned.
  auto run = job().Run;
  run(firstDue);
  run(firstDue + 1min);
  run(firstDue + 2min);
  sched->finishRuns();
  signal();
  EXPECT_FALSE(result());
  // A due time after the signal (the daemon's own copy of the settings is
  // all it has left) starts no backup.
  run(firstDue + 3min);

  EXPECT_THAT(
      messages(),
      ElementsAre(started,
                  "INFO backup job completed run_id=<id> file=corvane-20261220-030000.dump.pqenc "
                  "byte_count=2048 duration_seconds=D next_run=T",
                  "ERROR backup job failed error=\"load pq public key: read public key file: "
                  "open /k.pem: No such file\" run_id=<id> duration_seconds=D",
                  "ERROR backup job failed error=\"backup pipeline failed: pg_dump failed with "
                  "exit code 1\" pg_dump_stderr=\"pg_dump: error: role \\\"corvane\\\" does not "
                  "exist\\n\" run_id=<id> duration_seconds=D",
                  "INFO graceful shutdown complete",
                  "WARN backup skipped, shutdown in progress due_time=2024-01-01T03:03:00.000Z"));
  // The routes the daemon registered tell the same story.
  ASSERT_TRUE(health->routes.count("/metrics") && health->routes.count("/status") &&
              health->routes.count("/readyz"));
  const std::string metrics = health->routes["/metrics"]().body;
  EXPECT_THAT(metrics, HasSubstr("pgvaulter_backups_total{result=\"success\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("pgvaulter_backups_total{result=\"failure\"} 2\n"));
  EXPECT_THAT(metrics, HasSubstr("pgvaulter_backups_total{result=\"skipped\"} 1\n"));
  // The two failed runs reported 0 bytes after this success, so the gauge keeps the size of the
  // last successful backup.
  EXPECT_THAT(metrics, HasSubstr("pgvaulter_backup_last_bytes 2048\n"));
  // The last backup that ran had failed, and the skipped due time after it does not replace that
  // result.
  EXPECT_THAT(health->routes["/status"]().body, HasSubstr("\"result\": \"failure\""));
  EXPECT_EQ(health->routes["/readyz"]().status, 200);  // no freshness limit configured

  std::lock_guard lk(mu);
  // Four due times but three entries: the one after the signal never reached runOnceFunc.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [done, dir] : seen) {
    EXPECT_FALSE(done);
    EXPECT_EQ(dir, "/var/backups/corvane");
  }
}

// A due time that finds the previous backup still running starts none: it
// is logged with the due time and the running backup's ID, the same ID that
// backup's own records carry. Once it has ended, the next due time runs.
TEST_F(RunWithConfigTest, OneBackupAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;       // guarded by mu
  bool release = false;  // guarded by mu
  runOnceFunc = [&](const context::Context&, const Config&, domain::backup::RunReport&) {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return errors::New("pg_dump failed with exit code 1");
  };
  startDaemon();
  auto run = job().Run;
  std::thread first([&] { run(firstDue); });
  {
    std::unique_lock lk(mu);
    // Waits until the first backup is inside runOnceFunc. Without this the next due time could
    // come first and run as a backup itself.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered == 1; }));
  }
  run(firstDue + 1min);  // returns at once
  run(firstDue + 2min);
  {
    std::lock_guard lk(mu);
    // Stays true, so the backup started by the last due time passes the wait without blocking this
    // thread.
    release = true;
    cv.notify_all();
  }
  first.join();
  run(firstDue + 3min);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(entered, 2);
  }
  EXPECT_THAT(messages(),
              ElementsAre(started,
                          "WARN backup skipped, previous backup still running "
                          "due_time=2024-01-01T03:01:00.000Z run_id=<id>",
                          "WARN backup skipped, previous backup still running "
                          "due_time=2024-01-01T03:02:00.000Z run_id=<id>",
                          "ERROR backup job failed error=\"pg_dump failed with exit code 1\" "
                          "run_id=<id> duration_seconds=D",
                          "ERROR backup job failed error=\"pg_dump failed with exit code 1\" "
                          "run_id=<id> duration_seconds=D"));
  std::vector<std::string> ids;
  static const std::regex idRe(R"(run_id=(\S+))");
  // Uses the raw lines because messages() masks the IDs. The start record has none, so the four
  // found are the two skips, then the first backup's failure, then the last backup's.
  for (const auto& line : logLines()) {
    std::smatch m;
    if (std::regex_search(line, m, idRe)) ids.push_back(m[1]);
  }
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ids[2]) << "the skip names the running backup";
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_NE(ids[2], ids[3]) << "each run has an ID of its own";
  sched->finishRuns();
}

// backup.timeout ends a run's context when it passes; the failure says so.
// Without a timeout the context never ends.
TEST_F(RunWithConfigTest, BackupTimeoutCancelsTheRun) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"50ms",
       50ms,
       {started,
        "ERROR backup job failed error=\"backup timed out after 50ms: backup pipeline failed: "
        "context deadline exceeded\" run_id=<id> duration_seconds=D"}},
      {"none",
       0ns,
       {started,
        "ERROR backup job failed error=\"still running after 300ms\" run_id=<id> "
        "duration_seconds=D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    cfg.Backup.Timeout = c.timeout;
    runOnceFunc = [](const context::Context& ctx, const Config&, domain::backup::RunReport&) {
      // WaitFor gives true when the context ends within 300ms. A 50ms timeout ends it well inside
      // that, so the run reports the context's error; with a timeout of 0 the full wait passes and
      // the other error comes back.
      if (!ctx.WaitFor(300ms)) return errors::New("still running after 300ms");
      return errors::Wrap("backup pipeline failed", ctx.Err());
    };
    startDaemon();
    // Run returns only when the backup has ended and been logged, so the messages can be read
    // straight away.
    job().Run(firstDue);
    EXPECT_EQ(messages(), c.want);
    sched->finishRuns();
    signal();
    EXPECT_FALSE(result());
  }
}

// A due time for which no run could be started is a failed backup.
TEST_F(RunWithConfigTest, LostRunIsLogged) {
  startDaemon();
  // The record carries the due time in place of a run ID and a duration, as no run ever began.
  job().Lost(firstDue, errors::New("start run thread: Resource temporarily unavailable"));
  EXPECT_THAT(messages(),
              ElementsAre(started,
                          "ERROR backup job failed error=\"start run thread: Resource "
                          "temporarily unavailable\" due_time=2024-01-01T03:00:00.000Z"));
  sched->finishRuns();
}

// run itself: the loader's error is returned as it is, and log.level sets
// the default logger's minimum before the daemon starts.
TEST_F(RunWithConfigTest, RunLoadsConfigAndAppliesLogLevel) {
  lockedBuffer quiet;
  // Points the config package's output at a throwaway buffer for the length of this test.
  tests::ScopedOverride<lib::io::Writer*> configOut(adapters::config::outputWriter, &quiet);

  ::setenv("APP_CONFIG_LOCATION", "/nonexistent/pgvaulter.yaml", 1);
  lib::io::BytesWriter out, err;
  EXPECT_EQ(Execute({"run"}, out, err), 1);
  ::unsetenv("APP_CONFIG_LOCATION");
  const std::string errText(err.Data().begin(), err.Data().end());
  EXPECT_THAT(errText, HasSubstr("Error: config file specified in APP_CONFIG_LOCATION not found: "
                                 "/nonexistent/pgvaulter.yaml"));
  // The loader's message has to reach the user without a "load config" prefix wrapped around it.
  EXPECT_THAT(errText, Not(HasSubstr("load config")));

  struct Case {
    const char* level;
    log::Level lowestOn;
  };
  const Case cases[] = {
      {"debug", log::Level::Debug},
      {"info", log::Level::Info},
      {"warn", log::Level::Warn},
      {"error", log::Level::Error},
  };
  // Makes the scheduler factory fail, which ends the command after the level is set but before a
  // daemon starts, so Execute returns 1 by design in each case.
  schedulerErr = errors::New("stop here");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Puts the level back to a known value, so a case cannot pass on what the previous one left
    // behind.
    log::Default()->SetLevel(log::Level::Info);
    lib::io::BytesWriter o, e;
    EXPECT_EQ(Execute({"run", "--log-level", c.level, "--backup-cron", "@every 5m"}, o, e), 1);
    const std::string eText(e.Data().begin(), e.Data().end());
    EXPECT_THAT(eText, HasSubstr("Error: stop here\n"));
    std::lock_guard lk(sched->mu);
    // Shows that the command-line flag reached the scheduler factory.
    EXPECT_EQ(sched->expr, "@every 5m");
    for (log::Level l :
         {log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
      // Relies on levels being ordered by severity: for "warn", Debug and Info must be off while
      // Warn and Error are on.
      EXPECT_EQ(log::Default()->Enabled(l), l >= c.lowestOn) << log::LevelName(l);
    }
  }
  log::Default()->SetLevel(log::Level::Info);
}

}  // namespace
}  // namespace pgvaulter::cmd::pgvaulter

/*
 * Drives a Monitor through runs, skips and clock moves, reads back what its routes answer, and
 * checks CronNext, NewestBackup and Redact beside it. Tests that depend on the time build Options
 * around a fake clock standing at t0 and pass them to make. A run is told as Started followed by
 * Finished, whose argument report assembles. Metrics pages go through samples, which turns the
 * text into a map, while status pages are parsed as JSON. The last test does the same from several
 * threads at once and checks the totals after joining them.
 */
#include "pkg/adapters/monitor/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

namespace pgvaulter::adapters::monitor {
namespace {

using namespace std::chrono_literals;
using domain::backup::RunReport;
using json = nlohmann::json;

// t0 is 2026-12-20T03:00:00Z.
const TimePoint t0 = TimePoint(std::chrono::seconds(1797735600));

// fakeClock is a clock the test moves.
struct fakeClock {
  // The count sits behind a shared_ptr so that the function from Func, once copied into Options,
  // still sees what Set stores later. A plain member would be frozen in the copy.
  std::shared_ptr<std::atomic<TimePoint::rep>> now =
      std::make_shared<std::atomic<TimePoint::rep>>(t0.time_since_epoch().count());
  void Set(TimePoint t) const { now->store(t.time_since_epoch().count()); }
  std::function<TimePoint()> Func() const {
    return [n = now] { return TimePoint(TimePoint::duration(n->load())); };
  }
};

// samples reads the sample lines of a text exposition into name{labels} ->
// value, and checks that every family has its HELP and TYPE lines.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  // Counts the HELP and TYPE lines seen so far for a family. Both must come before its first
  // sample, because the total is compared as soon as a sample is read.
  std::map<std::string, int> described;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      // Both prefixes are 7 characters long, so the name runs from index 7 to the next space.
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      described[name]++;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, as a label value may hold spaces of its own.
    std::size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    // Cuts the labels off: pgvaulter_backups_total{result="success"} belongs to the family
    // pgvaulter_backups_total.
    std::string family = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(described[family], 2) << "HELP and TYPE for " << family;
  }
  return out;
}

// EXPECT_TRUE records a failure but goes on, so a failed New yields nullptr here instead of a read
// of an absent value.
std::unique_ptr<Monitor> make(Options o) {
  auto m = Monitor::New(std::move(o));
  EXPECT_TRUE(m.has_value());
  return m ? std::move(*m) : nullptr;
}

// Builds the argument of Finished. Leaving err out gives an empty error, which the monitor counts
// as a success.
RunReport report(std::string id, TimePoint start, std::chrono::seconds took, std::string file,
                 std::int64_t bytes, std::int64_t pruned, lib::errors::Error err = {}) {
  RunReport r;
  r.RunID = std::move(id);
  r.Start = start;
  r.End = start + took;
  r.File = std::move(file);
  r.Bytes = bytes;
  r.Pruned = pruned;
  r.Err = std::move(err);
  return r;
}

// Whole seconds of this size are exact in a double, so the timestamp metrics can be compared with
// EXPECT_EQ.
double unix(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

TEST(MonitorTest, MetricsFollowTheRuns) {
  fakeClock clock;
  Options o;
  o.Version = "1.2.3";
  o.Now = clock.Func();
  auto next = CronNext("TZ=UTC 0 3 * * *");
  ASSERT_TRUE(next.has_value());
  o.Next = *next;
  auto m = make(o);
  ASSERT_TRUE(m);

  auto s = samples(m->Metrics().body);
  EXPECT_EQ(s["pgvaulter_build_info{version=\"1.2.3\"}"], 1);
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"success\"}"], 0);
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"failure\"}"], 0);
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"skipped\"}"], 0);
  EXPECT_EQ(s["pgvaulter_backup_last_success_timestamp_seconds"], 0);
  // At 03:00:00 exactly the due time is strictly later: tomorrow.
  EXPECT_EQ(s["pgvaulter_backup_next_run_timestamp_seconds"], unix(t0 + 24h));

  // The due time is reported first and the clock then moved one second past it, so the next run is
  // the following 03:00, t0 + 48h.
  m->Started("run-1", t0 + 24h);
  clock.Set(t0 + 24h + 1s);
  s = samples(m->Metrics().body);
  EXPECT_EQ(s["pgvaulter_backup_running"], 1);
  EXPECT_EQ(s["pgvaulter_backup_next_run_timestamp_seconds"], unix(t0 + 48h));

  m->Finished(report("run-1", t0 + 24h, 90s, "corvane-a.dump.pqenc", 4096, 2));
  m->Started("run-2", t0 + 48h);
  m->Finished(report("run-2", t0 + 48h, 5s, "corvane-b.dump.pqenc", 0, 0,
                     lib::errors::New("backup pipeline failed: boom")));
  // The clock still reads t0 + 24h + 1s, so the next run of t0 + 96h checked below has to come
  // from the time given here: the first 03:00 strictly after t0 + 72h.
  m->Skipped(t0 + 72h);
  s = samples(m->Metrics().body);
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"success\"}"], 1);
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"failure\"}"], 1);
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"skipped\"}"], 1);
  EXPECT_EQ(s["pgvaulter_backup_running"], 0);
  // Successes and failures are stamped with the end of the run, not its start: run-1 began at t0 +
  // 24h and took 90 s.
  EXPECT_EQ(s["pgvaulter_backup_last_success_timestamp_seconds"], unix(t0 + 24h + 90s));
  EXPECT_EQ(s["pgvaulter_backup_last_failure_timestamp_seconds"], unix(t0 + 48h + 5s));
  EXPECT_EQ(s["pgvaulter_backup_last_duration_seconds"], 5);  // the last run, failed or not
  EXPECT_EQ(s["pgvaulter_backup_last_bytes"], 4096);          // the last stored file
  // Adds up over the runs: 2 from run-1 and 0 from run-2.
  EXPECT_EQ(s["pgvaulter_retention_pruned_files_total"], 2);
  EXPECT_EQ(s["pgvaulter_backup_next_run_timestamp_seconds"], unix(t0 + 96h));

  const std::string body = m->Metrics().body;
  EXPECT_NE(body.find("# TYPE pgvaulter_backups_total counter"), std::string::npos);
  EXPECT_NE(body.find("# TYPE pgvaulter_backup_running gauge"), std::string::npos);
  EXPECT_EQ(m->Metrics().contentType, "text/plain; version=0.0.4; charset=utf-8");
}

TEST(MonitorTest, NextRunMovesOnWhenADueTimePassesUnreported) {
  fakeClock clock;
  Options o;
  o.Now = clock.Func();
  // With six fields the first one is seconds, so this falls due at second 0 of minutes 0, 10, 20
  // and so on.
  o.Next = *CronNext("TZ=UTC 0 */10 * * * *");
  auto m = make(o);
  EXPECT_EQ(m->NextRun(), t0 + 10min);
  clock.Set(t0 + 25min);  // two due times went by with no run reported
  // The due times at 10 and 20 minutes are dropped, not handed out late: the answer is the first
  // one after now.
  EXPECT_EQ(m->NextRun(), t0 + 30min);

  // Without a NextFunc the due time is simply unknown, which does not stop New.
  Options none;
  none.Now = clock.Func();
  EXPECT_EQ(make(none)->NextRun(), std::nullopt);
  EXPECT_FALSE(CronNext("not a cron").has_value());
}

// Reads the document before any run, after a failed one and after a good one. last_run follows the
// latest run whatever its result, while last_success waits for a good one.
TEST(MonitorTest, StatusDocument) {
  fakeClock clock;
  Options o;
  o.Version = "1.2.3";
  o.Schedule = "0 3 * * *";
  o.Now = clock.Func();
  o.Next = *CronNext("TZ=UTC 0 3 * * *");
  o.Secrets = {"hunter2", ""};
  auto m = make(o);

  json before = json::parse(m->Status().body);
  EXPECT_EQ(before["version"], "1.2.3");
  EXPECT_EQ(before["start_time"], "2026-12-20T03:00:00.000Z");
  EXPECT_EQ(before["schedule"], "0 3 * * *");
  EXPECT_EQ(before["next_run"], "2026-12-21T03:00:00.000Z");
  EXPECT_TRUE(before["last_run"].is_null());
  EXPECT_TRUE(before["last_success"].is_null());
  EXPECT_EQ(m->Status().contentType, "application/json");

  m->Started("11111111-2222-4333-8444-555555555555", t0 + 1s);
  // The message holds a secret and the byte 0xFF, which never occurs in valid UTF-8. The space
  // after the escape matters too, since a hex escape in a literal takes in all the hex digits that
  // follow it.
  m->Finished(report("11111111-2222-4333-8444-555555555555", t0 + 1s, 3s, "corvane-x.dump.pqenc", 0,
                     0,
                     lib::errors::New("backup pipeline failed: password hunter2 \xff rejected")));
  const std::string body = m->Status().body;
  EXPECT_EQ(body.find("hunter2"), std::string::npos);
  json after = json::parse(body);  // bad UTF-8 was replaced, not fatal
  const json& last = after["last_run"];
  EXPECT_EQ(last["run_id"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(last["start"], "2026-12-20T03:00:01.000Z");
  EXPECT_EQ(last["end"], "2026-12-20T03:00:04.000Z");
  EXPECT_EQ(last["result"], "failure");
  // EF BF BD is U+FFFD, the replacement character, standing where the 0xFF was.
  EXPECT_EQ(last["error"], "backup pipeline failed: password *** \xef\xbf\xbd rejected");
  EXPECT_EQ(last["file"], "corvane-x.dump.pqenc");
  EXPECT_EQ(last["bytes"], 0);
  EXPECT_TRUE(after["last_success"].is_null());

  m->Started("run-b", t0 + 10s);
  m->Finished(report("run-b", t0 + 10s, 2s, "corvane-y.dump.pqenc", 77, 0));
  json ok = json::parse(m->Status().body);
  EXPECT_EQ(ok["last_run"]["result"], "success");
  EXPECT_TRUE(ok["last_run"]["error"].is_null());
  EXPECT_EQ(ok["last_run"]["bytes"], 77);
  // The end of the run again: 03:00:10 plus 2 s.
  EXPECT_EQ(ok["last_success"], "2026-12-20T03:00:12.000Z");
}

TEST(MonitorTest, Readiness) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds maxAge;
    std::optional<TimePoint> onDisk;
    std::optional<std::chrono::seconds> succeededAgo;  // a run of this daemon
    int status;
    const char* body;
  };
  // The age is t0 minus the newest success and must exceed the limit to give 503: 27h is over 26h,
  // but 1h against a limit of 1h still passes. When the disk and this daemon both supply a success
  // the newer one counts, so 1h ago beats 27h ago.
  const Case cases[] = {
      {"off", 0s, std::nullopt, std::nullopt, 200, "ok\n"},
      {"nothing known", 26h, std::nullopt, std::nullopt, 503, "no successful backup yet\n"},
      {"fresh file on disk", 26h, t0 - 2h, std::nullopt, 200, "ok\n"},
      {"stale file on disk", 26h, t0 - 27h, std::nullopt, 503,
       "newest backup is 27h0m0s old, more than healthz.max_backup_age 26h0m0s\n"},
      {"own success beats a stale file", 26h, t0 - 27h, 1h, 200, "ok\n"},
      {"own success gone stale", 1h, std::nullopt, 90min, 503,
       "newest backup is 1h30m0s old, more than healthz.max_backup_age 1h0m0s\n"},
      {"exactly the limit", 1h, t0 - 1h, std::nullopt, 200, "ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeClock clock;
    Options o;
    o.Now = clock.Func();
    o.MaxBackupAge = c.maxAge;
    o.NewestOnDisk = c.onDisk;
    auto m = make(o);
    if (c.succeededAgo) {
      // Starting one second early and taking one second makes the run end exactly succeededAgo
      // before t0. With 90min the age is therefore 1h30m0s to the second.
      m->Started("r", t0 - *c.succeededAgo - 1s);
      m->Finished(report("r", t0 - *c.succeededAgo - 1s, 1s, "f", 1, 0));
    }
    Route r = m->Ready();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // A failed run does not make stale backups fresh.
  fakeClock clock;
  Options o;
  o.Now = clock.Func();
  o.MaxBackupAge = 1h;
  auto m = make(o);
  m->Started("r", t0);
  m->Finished(report("r", t0, 1s, "", 0, 0, lib::errors::New("load pq public key: nope")));
  // No file was found at start and the one run failed, so there is still no success to measure an
  // age from.
  EXPECT_EQ(m->Ready().status, 503);
}

// The clock keeps its default here, because neither figure checked depends on the current time.
TEST(MonitorTest, SeededLastSuccessFromDisk) {
  Options o;
  o.NewestOnDisk = t0 - 5h;
  auto m = make(o);
  auto s = samples(m->Metrics().body);
  EXPECT_EQ(s["pgvaulter_backup_last_success_timestamp_seconds"], unix(t0 - 5h));
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"success\"}"], 0);  // counts this daemon only
}

TEST(NewestBackupTest, PicksTheNewestCommittedFile) {
  tests::TempDir dir;
  // A failing ASSERT_EQ returns from the function around it, which must return void. Inside this
  // lambda it ends put, not the test.
  auto put = [&](const std::string& name, TimePoint mtime) {
    tests::WriteFile(dir.Join(name), "x");
    timespec ts[2];
    auto s = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch());
    // Entry 0 is the access time and entry 1 the modification time, the one NewestBackup compares.
    ts[0] = ts[1] = timespec{static_cast<time_t>(s.count()), 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  EXPECT_EQ(NewestBackup(dir.Path()), std::nullopt);
  put("corvane-20261218-030000.dump.pqenc", t0 - 48h);
  put("corvane-20261219-030000.dump.pqenc", t0 - 24h);
  // Newer, but not committed backups.
  put("corvane-20261220-030000.dump.pqenc.tmp", t0);
  put("notes.txt", t0);
  // The directory and the link below carry well-formed backup names, so it is their file type that
  // has to rule them out.
  ASSERT_EQ(::mkdir(dir.Join("corvane-20261220-040000.dump.pqenc").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/hostname", dir.Join("corvane-20261220-050000.dump.pqenc").c_str()), 0);
  EXPECT_EQ(NewestBackup(dir.Path()), t0 - 24h);
  // A directory that cannot be read gives the same answer as an empty one.
  EXPECT_EQ(NewestBackup(dir.Join("missing")), std::nullopt);
}

TEST(RedactTest, ReplacesEverySecret) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
    const char* want;
  };
  // Matches do not overlap and replaced text is not searched again. In "aaaa" the secret "aa" is
  // found twice, giving six stars, and the secret "*" becomes "***" once although the mask
  // contains it.
  const Case cases[] = {
      {"pw=abc and abc", {"abc"}, "pw=*** and ***"},
      {"nothing here", {"abc", ""}, "nothing here"},
      {"aaaa", {"aa"}, "******"},
      {"a*b", {"*"}, "a***b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Redact(c.text, c.secrets), c.want);
  }
}

// Runs report from their own threads while the routes are scraped.
TEST(MonitorTest, ConcurrentRunsAndScrapes) {
  Options o;
  o.Next = *CronNext("@every 1s");
  o.MaxBackupAge = 1h;
  auto m = make(o);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; m is shared by
    // reference and outlives them.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        m->Started("r", start);
        m->Finished(report("r", start, 0s, "f", i, 1,
                           (i + t) % 2 ? lib::errors::New("x") : lib::errors::Error()));
        // True for i = 0, 50, 100 and 150, so four threads report 16 skips.
        if (i % 50 == 0) m->Skipped(Clock::now());
      }
    });
  }
  threads.emplace_back([&m] {
    for (int i = 0; i < 200; ++i) {
      (void)m->Metrics();
      (void)m->Status();
      (void)m->Ready();
    }
  });
  // Destroying a jthread joins it, so the counters below are final when they are read.
  threads.clear();
  auto s = samples(m->Metrics().body);
  // The split depends on the parity of i + t, but 4 threads times 200 runs must add up to 800.
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"success\"}"] +
                s["pgvaulter_backups_total{result=\"failure\"}"],
            800);
  EXPECT_EQ(s["pgvaulter_backups_total{result=\"skipped\"}"], 16);
  // Failed runs report one pruned file as well, and those count too.
  EXPECT_EQ(s["pgvaulter_retention_pruned_files_total"], 800);
  EXPECT_EQ(s["pgvaulter_backup_running"], 0);
}

}  // namespace
}  // namespace pgvaulter::adapters::monitor

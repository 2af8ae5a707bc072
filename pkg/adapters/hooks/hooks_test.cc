/*
 * Runs real shell commands through RunAfter and Run and checks what the child process saw, what
 * came back in the Outcome and what reached the log. Each test that needs files works in its own
 * temporary directory, which the hook writes to and the test reads afterwards. Log records go to
 * an in-memory writer, so their text can be compared directly. The commands rely on ordinary tools
 * such as env, readlink, sleep and tr, and on /proc.
 */
#include "pkg/adapters/hooks/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "pkg/lib/io/io.h"
#include "tests/support/support.h"

namespace pgvaulter::adapters::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string text(const lib::io::BytesWriter& w) { return {w.Data().begin(), w.Data().end()}; }

// envFile reads the NAME=value lines `env` wrote (values without newlines).
std::map<std::string, std::string> envFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The split is at the first equals sign, so a value may contain more of them: A=b=c gives the
    // name A and the value b=c. A line without one is skipped.
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// File and Bytes keep their defaults, an empty path and 0, as for a run that stored nothing.
Event failedEvent() {
  Event ev;
  ev.Success = false;
  ev.RunID = "0d6f3c4e-5a8b-4c1d-9e2f-3a4b5c6d7e8f";
  ev.Error = "backup pipeline failed: pg_dump: exit status 1";
  ev.Duration = 2500ms;
  return ev;
}

// A real hook script sees the run in its environment, no password, and
// /dev/null on standard input; what it prints on either stream becomes
// one record.
TEST(HooksTest, ScriptSeesTheRunAndNoPassword) {
  tests::TempDir dir;
  const std::string script = dir.Join("hook.sh");
  tests::WriteFile(script,
                   "#!/bin/sh\n"
                   "env > \"$1\"\n"
                   "readlink /proc/self/fd/0 > \"$1.stdin\"\n"
                   "echo \"notified $PGVAULTER_RESULT\"\n"
                   "echo 'on stderr' >&2\n",
                   true);
  Event ev;
  ev.Success = true;
  ev.RunID = "0d6f3c4e-5a8b-4c1d-9e2f-3a4b5c6d7e8f";
  ev.File = "/srv/backups/corvane-20261220-030000.dump.pqenc";
  ev.Bytes = 123456;
  // This is 12.345678 seconds, which three decimals round to the 12.346 expected below.
  ev.Duration = 12345678us;
  Options opts;
  // A non-empty Base replaces the process's environment entirely, so PATH has to be given for the
  // script to find env and readlink. The three password names differ in case and position to
  // exercise the name filter, the stale PGVAULTER_FILE must give way to the event's path, and
  // KEEP_ME shows that other variables pass through.
  opts.Base = {"PATH=/usr/bin:/bin",     "PGPASSWORD=hunter2",    "APP_PG_PASSWORD=hunter2",
               "my_db_Password=hunter2", "PGVAULTER_FILE=/stale", "KEEP_ME=1"};

  lib::io::BytesWriter logs;
  lib::log::Logger logger(std::make_shared<lib::log::TextHandler>(logs));
  RunAfter(script + " " + dir.Join("env"), "echo never", ev, logger, opts);

  auto env = envFile(dir.Join("env"));
  EXPECT_EQ(env["PGVAULTER_RESULT"], "success");
  EXPECT_EQ(env["PGVAULTER_RUN_ID"], ev.RunID);
  EXPECT_EQ(env["PGVAULTER_FILE"], ev.File);
  EXPECT_EQ(env["PGVAULTER_BYTES"], "123456");
  EXPECT_EQ(env["PGVAULTER_ERROR"], "");
  EXPECT_EQ(env["PGVAULTER_DURATION_SECONDS"], "12.346");
  EXPECT_EQ(env["KEEP_ME"], "1");
  // Values are searched under every name, so a password carried over in some other variable would
  // be caught too.
  for (const auto& [name, value] : env) {
    SCOPED_TRACE(name);
    EXPECT_THAT(value, Not(HasSubstr("hunter2")));
  }
  EXPECT_EQ(env.count("PGPASSWORD"), 0u);
  EXPECT_EQ(tests::ReadFile(dir.Join("env.stdin")), "/dev/null\n");

  const std::string got = text(logs);
  // The line break inside the hook's output is written as an escaped \n, so a single real newline
  // means a single record.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  EXPECT_THAT(got, HasSubstr("level=INFO msg=\"hook completed\" hook=on_success run_id=" +
                             ev.RunID + " duration_seconds="));
  // Both streams share one descriptor, which keeps the lines in the order they were written. The
  // final newline has been trimmed.
  EXPECT_THAT(got, HasSubstr("output=\"notified success\\non stderr\""));
  EXPECT_THAT(got, Not(HasSubstr("never")));
}

TEST(HooksTest, FailuresAreReportedNotRaised) {
  // A null error means the hook must succeed, and a null output means the text is not compared, as
  // for the shell's own wording of a syntax error.
  struct Case {
    const char* name;
    std::string line;
    Options opts;
    const char* error;  // prefix of the outcome's error
    const char* output;
  };
  Options quick;
  quick.Timeout = 300ms;
  Options noShell;
  noShell.Shell = "/nonexistent/sh";
  Options small;
  // The last 16 bytes are twelve letters a plus "end" and its newline. Trimming the newline leaves
  // the 15 characters expected below.
  small.OutputLimit = 16;
  const Case cases[] = {
      {"exit status",
       "echo 'no route to host' >&2; exit 3",
       {},
       "exit status 3",
       "no route to host"},
      {"syntax error", "if then", {}, "exit status 2", nullptr},
      {"time limit", "echo started; sleep 30", quick, "timed out after 300ms, killed", "started"},
      {"no shell", "true", noShell, "start /nonexistent/sh: No such file or directory", ""},
      {"bounded output", "head -c 100000 /dev/zero | tr '\\0' a; echo end", small, nullptr,
       "aaaaaaaaaaaaend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    Outcome o = hooks::Run(c.line, failedEvent(), c.opts);
    // The bound lies well under the 30 second sleep, so the time limit case passes only if the
    // hook was really cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    if (c.error) {
      ASSERT_TRUE(o.Err);
      EXPECT_THAT(o.Err.Message(), ::testing::StartsWith(c.error));
    } else {
      EXPECT_FALSE(o.Err) << o.Err.Message();
    }
    if (c.output) {
      EXPECT_EQ(o.Output, c.output);
    }
  }
}

// The time limit reaches what the hook started, not only the shell.
TEST(HooksTest, TimeLimitKillsTheHooksChildren) {
  tests::TempDir dir;
  Options opts;
  opts.Timeout = 300ms;
  // The background sleep's process id goes to a file, and wait keeps the shell alive until the
  // limit strikes, so both processes exist when the kill comes.
  Outcome o = hooks::Run("sleep 30 & echo $! > " + dir.Join("pid") + "; wait", failedEvent(), opts);
  ASSERT_TRUE(o.Err);
  const pid_t child = std::stoi(tests::ReadFile(dir.Join("pid")));
  bool gone = false;
  // Death is not visible at once, so the loop polls up to 200 times, 10 ms apart, about two
  // seconds. A missing stat entry or state Z, a zombie not yet reaped by its parent, counts as
  // gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Keeps a surviving sleep from outliving a failed test.
  if (!gone) ::kill(child, SIGKILL);
}

TEST(HooksTest, FailedHookRecordAndChoiceOfHook) {
  tests::TempDir dir;
  lib::io::BytesWriter logs;
  lib::log::Logger logger(std::make_shared<lib::log::TextHandler>(logs));
  Event ev = failedEvent();
  // The success line would leave a file behind, so the absence of that file proves it was not run.
  RunAfter("touch " + dir.Join("wrong"), "echo \"$PGVAULTER_ERROR\"; exit 4", ev, logger);
  const std::string got = text(logs);
  EXPECT_THAT(got, HasSubstr("level=WARN msg=\"hook failed\" hook=on_failure run_id=" + ev.RunID));
  EXPECT_THAT(got, HasSubstr("error=\"exit status 4\""));
  EXPECT_THAT(got, HasSubstr("output=\"backup pipeline failed: pg_dump: exit status 1\""));
  EXPECT_FALSE(std::ifstream(dir.Join("wrong")).good());

  lib::io::BytesWriter none;
  lib::log::Logger quiet(std::make_shared<lib::log::TextHandler>(none));
  // With an empty line nothing runs and nothing is logged. The second call shows that a successful
  // run does not fall back to the failure hook.
  RunAfter("", "", ev, quiet);
  ev.Success = true;
  RunAfter("", "exit 1", ev, quiet);
  EXPECT_EQ(text(none), "");
}

}  // namespace
}  // namespace pgvaulter::adapters::hooks

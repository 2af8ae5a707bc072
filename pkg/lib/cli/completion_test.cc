/*
 * Generates the bash, zsh and fish completion scripts, loads them into the real shells and
 * compares what they offer with expected lists. The fixture builds a tree, runs its root once so
 * that the standard commands join it, and keeps the scripts in a temporary directory that TearDown
 * removes. sh() runs a shell and captures its output, and lines() makes that output comparable
 * regardless of order. Checks that need a shell are skipped where it is not installed. The last
 * test takes the other route, a command without subcommands that writes its scripts through a
 * --completion flag.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/lib/cli/cli.h"

namespace pgvaulter::lib::cli {
namespace {

namespace fs = std::filesystem;

// status is the exit code, or -1 if the shell could not be started or did not exit normally.
struct shellResult {
  int status = -1;
  std::string out;
};

// sh runs a command line under /bin/sh and collects its standard output.
shellResult sh(const std::string& cmdline) {
  shellResult r;
  // The pipe carries standard output only, so callers that want errors captured as well add 2>&1
  // to the command line.
  FILE* p = ::popen(cmdline.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// prog goes into the command line unquoted, so it must be a plain program name.
bool have(const std::string& prog) {
  return sh("command -v " + prog + " >/dev/null 2>&1").status == 0;
}

// Sorting means the order of the offers is not checked, but duplicates and blank lines stay:
// "b\na\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync.Flags().String("host", "", "Server host");
    // The colon in this help text checks that a description may contain the character that
    // separates names from descriptions in the zsh tables.
    sync.Flags().Int64("port", 0, "Server port: the TCP one", 'p');
    sync.Flags().StringListFlag("exclude", {}, "Tables to leave out");
    sync.Flags().Bool("verbose", false, "Talk more");
    // This is the flag with a fixed set of values; host, port and exclude have none, so their
    // values complete as file names.
    sync.Flags().String("level", "", "Log level").SetChoices({"debug", "info"});
    root.AddCommand(&sync);
    root.AddCommand(&db);
    db.AddCommand(&init);
    io::DiscardWriter discard;
    root.SetOut(&discard);
    // The standard help and completion commands join the tree on first run.
    ASSERT_FALSE(root.Execute({}));
    // discard is local to SetUp, so the root must let go of it before it is destroyed.
    root.SetOut(nullptr);

    // The process ID keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("cli-completion-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string save(const std::string& name, const std::string& script) {
    fs::path p = dir / name;
    // The temporary stream is closed at the end of this statement, so the script is fully written
    // before a shell reads it.
    std::ofstream(p) << script;
    return p.string();
  }

  // complete sources the bash script and asks it to complete the words;
  // the last word is the one under the cursor.
  std::vector<std::string> complete(const std::vector<std::string>& words) {
    std::string script = save("app.bash", BashCompletion(root));
    std::string arr;
    // Words are wrapped in single quotes, so they must not contain one. Filling COMP_WORDS
    // directly bypasses bash's own splitting, which is why some cases list "=" as a word of its
    // own.
    for (const auto& w : words) arr += " '" + w + "'";
    std::string prog = "source '" + script + "'; COMP_WORDS=(" + arr +
                       "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                       "; _app; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The quoted PROG delimiter keeps /bin/sh from expanding the $ signs meant for bash. The cd
    // makes file name completion look in the test's directory.
    shellResult r =
        sh("cd '" + dir.string() + "' && bash -c \"$(cat <<'PROG'\n" + prog + "\nPROG\n)\"");
    EXPECT_EQ(r.status, 0);
    auto got = lines(r.out);
    // With an empty COMPREPLY, printf still prints one blank line; dropping it lets "nothing
    // offered" compare equal to {}.
    got.erase(std::remove(got.begin(), got.end(), ""), got.end());
    return got;
  }

  Command root{"app", "App tool"};
  Command sync{"sync", "Copy things",
               [](Command&, const std::vector<std::string>&) { return Error(); }};
  Command db{"db", "Database commands"};
  Command init{"init", "Create the schema",
               [](Command&, const std::vector<std::string>&) { return Error(); }};
  fs::path dir;
};

TEST_F(CompletionTest, BashScriptParsesAndCompletes) {
  if (!have("bash")) GTEST_SKIP() << "bash not installed";
  std::string script = save("check.bash", BashCompletion(root));
  // The -n option makes the shell parse the script without running it, so a syntax error shows up
  // before the cases start.
  ASSERT_EQ(sh("bash -n '" + script + "' 2>&1").status, 0);

  // This gives file name completion something to find: the "fi" cases expect it.
  std::ofstream(dir / "file1") << "x";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // For --level, "=" and "i" the walk meets the "=" after the flag, notes that the cursor is on
  // the value of --level and offers "info"; --level=d as a single word is split by the script
  // itself. After "extra" the walk has passed the last command, so nothing is offered, and after
  // "--" a dash no longer brings up flags. help offers its siblings but not itself.
  const Case cases[] = {
      {{"app", ""}, {"completion", "db", "help", "sync"}},
      {{"app", "sy"}, {"sync"}},
      {{"app", "db", ""}, {"init"}},
      {{"app", "completion", "b"}, {"bash"}},
      {{"app", "sync", "--ho"}, {"--host"}},
      {{"app", "sync", "-"},
       {"--exclude", "--help", "--host", "--level", "--port", "--verbose", "-h", "-p"}},
      {{"app", "help", ""}, {"completion", "db", "sync"}},
      {{"app", "help", "d"}, {"db"}},
      {{"app", "sync", "--level", ""}, {"debug", "info"}},
      {{"app", "sync", "--level", "=", "i"}, {"info"}},
      {{"app", "sync", "--level=d"}, {"debug"}},
      {{"app", "sync", "--level", "debug", "--ho"}, {"--host"}},
      {{"app", "sync", "--port", "5", "--ex"}, {"--exclude"}},
      {{"app", "sync", "--host", "fi"}, {"file1"}},
      {{"app", "sync", "--host", "=", "fi"}, {"file1"}},
      {{"app", "sync", "extra", ""}, {}},
      {{"app", "sync", "--", "-"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(complete(c.words), c.want);
  }
}

TEST_F(CompletionTest, ZshScriptParsesAndOffersItems) {
  if (!have("zsh")) GTEST_SKIP() << "zsh not installed";
  std::string script = save("_app", ZshCompletion(root));
  ASSERT_EQ(sh("zsh -n '" + script + "' 2>&1").status, 0);

  // Stand-ins for the completion system's helpers print what the script
  // hands them, so the word walk can be checked without a terminal.
  struct Case {
    std::string words;
    int current;
    std::vector<std::string> want;
  };
  // current counts from 1 and includes the program name, so 2 is the word after app. "--ex" still
  // expects the full flag list, because narrowing it down is left to zsh's _describe, which is
  // replaced here.
  const Case cases[] = {
      {"app ''",
       2,
       {"completion:Generate the autocompletion script for the specified shell",
        "db:Database commands", "help:Help about any command", "sync:Copy things"}},
      {"app db ''", 3, {"init:Create the schema"}},
      {"app sync --ex",
       3,
       {"--exclude:Tables to leave out", "--help:help for sync", "--host:Server host",
        "--level:Log level", "--port:Server port: the TCP one", "--verbose:Talk more",
        "-h:help for sync", "-p:Server port: the TCP one"}},
      {"app sync --level ''", 4, {"debug", "info"}},
      {"app sync --level=", 3, {"debug", "info"}},
      {"app help ''",
       3,
       {"completion:Generate the autocompletion script for the specified shell",
        "db:Database commands", "sync:Copy things"}},
      {"app sync -p ''", 4, {"FILES"}},
      {"app sync --host=x", 3, {"FILES"}},
      {"app sync -p 1 ''", 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // compdef has to exist before the script is sourced, since loading it calls compdef. The
    // script calls _describe with -t, a tag, a title and an array name, so the replacement prints
    // the array named by its fourth argument.
    std::string prog = "compdef() { :; }; source '" + script +
                       "'; _describe() { print -rl -- \"${(@P)4}\"; }; _files() { print FILES; };"
                       " compset() { :; }; words=(" +
                       c.words + "); CURRENT=" + std::to_string(c.current) + "; _app";
    shellResult r = sh("zsh -f -c \"$(cat <<'PROG'\n" + prog + "\nPROG\n)\"");
    // The exit status is not compared, because _app ends with a failed test when it has no items,
    // as in the last case.
    EXPECT_EQ(lines(r.out), c.want);
  }
}

TEST_F(CompletionTest, FishScriptParsesAndFindsTheCommand) {
  if (!have("fish")) GTEST_SKIP() << "fish not installed";
  std::string script = save("app.fish", FishCompletion(root));
  ASSERT_EQ(sh("fish -n '" + script + "' 2>&1").status, 0);
  // complete -C asks fish for the completions of a given command line, so no terminal is needed.
  shellResult r = sh("fish -c \"source '" + script + "'; complete -C'app sync --ho'\"");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--host"), std::string::npos) << r.out;
  r = sh("fish -c \"source '" + script + "'; complete -C'app sync --level '\"");
  // Fish prints a candidate and its description with a tab between them; the values of a flag
  // share that flag's help text.
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"debug\tLog level", "info\tLog level"}));
  r = sh("fish -c \"source '" + script + "'; complete -C'app help '\"");
  EXPECT_NE(r.out.find("sync\tCopy things"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("help\t"), std::string::npos) << r.out;
}

TEST(CompletionFlag, ACommandWithoutSubcommandsWritesItsScripts) {
  if (!have("bash")) GTEST_SKIP() << "bash not installed";
  bool ran = false;
  Command tool{"tool", "A tool", [&](Command&, const std::vector<std::string>&) {
                 ran = true;
                 return Error();
               }};
  tool.Flags().String("out-dir", "", "Where to write");
  // With this flag and no subcommands, the loading hint in the script reads "tool --completion
  // bash" and not "tool completion bash".
  tool.EnableCompletionFlag();
  io::BytesWriter out, err;
  tool.SetOut(&out);
  tool.SetErr(&err);
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    out.Data().clear();
    ASSERT_FALSE(tool.Execute({"--completion", shell}));
    // Asking for a script takes the place of the tool's own action.
    EXPECT_FALSE(ran);
    const std::string script(out.Data().begin(), out.Data().end());
    EXPECT_NE(script.find("tool --completion " + std::string(shell)), std::string::npos) << script;
    // The script text has been checked by now; only the parse needs the shell.
    if (!have(shell)) continue;
    const fs::path p = fs::temp_directory_path() / ("cli-tool-" + std::to_string(::getpid()));
    std::ofstream(p) << script;
    EXPECT_EQ(sh(std::string(shell) + " -n '" + p.string() + "' 2>&1").status, 0);
    if (std::string(shell) == "bash") {
      // The backslashes keep the quotes and the $ intact through /bin/sh, so that bash expands
      // COMPREPLY. Two completions run in one shell: "--o" gives --out-dir and the empty value of
      // --completion gives the three shell names, which lines() merges into one sorted list.
      shellResult r = sh("bash -c \"source '" + p.string() +
                         "'; COMP_WORDS=(tool --o); COMP_CWORD=1; _tool; "
                         "printf '%s\\n' \\\"\\${COMPREPLY[@]}\\\"; "
                         "COMP_WORDS=(tool --completion ''); COMP_CWORD=2; _tool; "
                         "printf '%s\\n' \\\"\\${COMPREPLY[@]}\\\"\"");
      EXPECT_EQ(lines(r.out), (std::vector<std::string>{"--out-dir", "bash", "fish", "zsh"}));
    }
    fs::remove(p);
  }
  // An unsupported shell name gives an error that lists the accepted ones, and the action still
  // does not run.
  Error bad = tool.Execute({"--completion", "tcsh"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "unknown shell \"tcsh\" for --completion (want bash, zsh or fish)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pgvaulter::lib::cli

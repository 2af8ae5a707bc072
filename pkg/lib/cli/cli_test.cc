/*
 * Builds a small command tree, runs it with argument lists, and checks the four things a run
 * leaves behind: the returned Error, the text on stdout, the text on stderr, and the flag values
 * and positional arguments the action saw. TreeTest owns the commands and both writers, and run()
 * clears the captured output before calling Execute, so a table of cases can share one tree. That
 * sharing also relies on Execute putting flags back to their defaults, because values are read
 * from sync.Flags() after the run. An Error that tests true means failure. The last test needs no
 * run and formats the flags of a lone command.
 */
#include "pkg/lib/cli/cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pgvaulter::lib::cli {
namespace {

using namespace std::chrono_literals;

// The bytes are copied, so the string stays valid after run() clears the writer.
std::string text(const io::BytesWriter& w) { return {w.Data().begin(), w.Data().end()}; }

// A small tree: app (no action) with a runnable "sync" carrying one flag of
// every type, and a group "db" with one runnable child "init".
class TreeTest : public ::testing::Test {
 protected:
  // Commands and flags are added out of alphabetical order, while the expected usage texts list
  // them sorted, so those texts check the sorting too.
  TreeTest() {
    root.SetOut(&out);
    root.SetErr(&errOut);
    sync.Flags().String("host", "", "Server host");
    sync.Flags().Int64("port", 0, "Server port", 'p');
    sync.Flags().Uint16("scheme", 0, "Scheme ID");
    sync.Flags().DurationFlag("timeout", Duration::zero(), "How long to wait");
    sync.Flags().StringListFlag("exclude", {}, "Tables to leave out");
    sync.Flags().Bool("verbose", false, "Talk more", 'v');
    root.AddCommand(&sync);
    root.AddCommand(&db);
    db.AddCommand(&init);
  }

  // The arguments leave out the program name: "app sync" is run({"sync"}). gotArgs is not reset
  // here, so it means something only once ran is known to be true; actionErr is also kept, which
  // lets a test set it before the call.
  Error run(std::vector<std::string> args) {
    out.Data().clear();
    errOut.Data().clear();
    ran = false;
    return root.Execute(args);
  }

  // The tree holds pointers to these members. The writers come before the commands so that they
  // are destroyed after them.
  io::BytesWriter out, errOut;
  bool ran = false;
  std::vector<std::string> gotArgs;
  Error actionErr;
  Command root{"app", "App tool"};
  // The action reads actionErr when it is called, so a test can choose the result after the tree
  // is built. Left at its default, it reports success.
  Command sync{"sync", "Copy things", [this](Command&, const std::vector<std::string>& args) {
                 ran = true;
                 gotArgs = args;
                 return actionErr;
               }};
  Command db{"db", "Database commands"};
  Command init{"init", "Create the schema", [this](Command&, const std::vector<std::string>&) {
                 ran = true;
                 return Error();
               }};
};

// The fixture never adds completion, help or the -h flag; the library supplies them, so they
// belong in the expected text.
constexpr const char* rootUsage =
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  db          Database commands\n"
    "  help        Help about any command\n"
    "  sync        Copy things\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for app\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

// The description column follows the longest entry, "--timeout duration", plus three spaces. Flags
// without a shorthand are indented so that their names line up with the others. Zero and empty
// defaults are not mentioned, and a boolean shows no value type.
constexpr const char* syncUsage =
    "Usage:\n"
    "  app sync [flags]\n"
    "\n"
    "Flags:\n"
    "      --exclude strings    Tables to leave out\n"
    "  -h, --help               help for sync\n"
    "      --host string        Server host\n"
    "  -p, --port int           Server port\n"
    "      --scheme uint16      Scheme ID\n"
    "      --timeout duration   How long to wait\n"
    "  -v, --verbose            Talk more\n";

TEST_F(TreeTest, HelpGoesToStdoutAndSkipsTheAction) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Help is the short description, a blank line and the usage; the error cases further down expect
  // the usage without that description.
  const std::string rootHelp = std::string("App tool\n\n") + rootUsage;
  const std::string syncHelp = std::string("Copy things\n\n") + syncUsage;
  // Help wins wherever it stands: after a flag that takes a value, or ahead of the command name,
  // where "-h sync" still explains sync and not app. A command with no action, such as app or db,
  // prints its help when run bare, and that counts as success.
  const Case cases[] = {
      {{}, rootHelp},
      {{"-h"}, rootHelp},
      {{"--help"}, rootHelp},
      {{"help"}, rootHelp},
      {{"sync", "--help"}, syncHelp},
      {{"sync", "--port", "1", "-h"}, syncHelp},
      {{"-h", "sync"}, syncHelp},
      {{"help", "sync"}, syncHelp},
      {{"db"},
       "Database commands\n\nUsage:\n  app db [command]\n\nAvailable Commands:\n"
       "  init  Create the schema\n\nFlags:\n  -h, --help   help for db\n\n"
       "Use \"app db [command] --help\" for more information about a command.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(run(c.args));
    EXPECT_EQ(text(out), c.want);
    EXPECT_EQ(text(errOut), "");
    EXPECT_FALSE(ran);
  }
}

TEST_F(TreeTest, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    std::int64_t port;
    std::uint16_t scheme;
    Duration timeout;
    StringList exclude;
    bool verbose;
    std::vector<std::string> positional;
  };
  // Integers follow their prefix: 0x10 is 16, 010 is 8 and 0b111 is 7. A flag that needs a value
  // takes the next word even if it starts with a dash, and only the first "=" separates, so
  // --host=a=b gives "a=b". In -vp=-3 the boolean v is set and p gets -3. Lists are read as CSV
  // and grow with repetition. Flags may follow positional words until "--", and a lone "-" is
  // positional.
  const Case cases[] = {
      {{"sync"}, "", 0, 0, 0s, {}, false, {}},
      {{"sync", "--host", "db1", "--port=5433"}, "db1", 5433, 0, 0s, {}, false, {}},
      {{"sync", "--host="}, "", 0, 0, 0s, {}, false, {}},
      {{"sync", "--host", "-x"}, "-x", 0, 0, 0s, {}, false, {}},
      {{"sync", "--host=a=b"}, "a=b", 0, 0, 0s, {}, false, {}},
      {{"sync", "-p", "0x10"}, "", 16, 0, 0s, {}, false, {}},
      {{"sync", "-p010"}, "", 8, 0, 0s, {}, false, {}},
      {{"sync", "-vp=-3"}, "", -3, 0, 0s, {}, true, {}},
      {{"sync", "--scheme", "0b111", "--timeout", "1m30s"}, "", 0, 7, 90s, {}, false, {}},
      {{"sync", "--exclude", "a,b", "--exclude=c"}, "", 0, 0, 0s, {"a", "b", "c"}, false, {}},
      {{"sync", "--exclude", R"("x,y",z)"}, "", 0, 0, 0s, {"x,y", "z"}, false, {}},
      {{"sync", "--exclude="}, "", 0, 0, 0s, {}, false, {}},
      {{"sync", "--verbose=false"}, "", 0, 0, 0s, {}, false, {}},
      {{"sync", "extra", "--port", "2", "more"}, "", 2, 0, 0s, {}, false, {"extra", "more"}},
      {{"sync", "--", "--port", "-h"}, "", 0, 0, 0s, {}, false, {"--port", "-h"}},
      {{"sync", "-", "sync"}, "", 0, 0, 0s, {}, false, {"-", "sync"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Stopping here matters: had the action not run, gotArgs would still hold the words of an
    // earlier case.
    ASSERT_FALSE(run(c.args)) << text(errOut);
    ASSERT_TRUE(ran);
    const FlagSet& fs = sync.Flags();
    EXPECT_EQ(fs.Lookup("host")->GetString(), c.host);
    EXPECT_EQ(fs.Lookup("port")->GetInt64(), c.port);
    EXPECT_EQ(fs.Lookup("scheme")->GetUint16(), c.scheme);
    EXPECT_EQ(fs.Lookup("timeout")->GetDuration(), c.timeout);
    EXPECT_EQ(fs.Lookup("exclude")->GetStringList(), c.exclude);
    EXPECT_EQ(fs.Lookup("verbose")->GetBool(), c.verbose);
    EXPECT_EQ(gotArgs, c.positional);
  }
}

TEST_F(TreeTest, ChangedTracksExplicitSettingsAcrossRuns) {
  // Both values equal their defaults, yet the flags count as changed, because Changed records that
  // a flag was given and not that its value differs.
  ASSERT_FALSE(run({"sync", "--port", "0", "--host="}));
  EXPECT_TRUE(sync.Flags().Lookup("port")->Changed());
  EXPECT_TRUE(sync.Flags().Lookup("host")->Changed());
  EXPECT_FALSE(sync.Flags().Lookup("scheme")->Changed());

  // A second run of the same tree starts from the defaults again.
  ASSERT_FALSE(run({"sync", "--exclude", "a"}));
  // Repeating --exclude within one run appends, so without the reset between runs this list would
  // be {"a", "b"}.
  ASSERT_FALSE(run({"sync", "--exclude", "b"}));
  EXPECT_FALSE(sync.Flags().Lookup("port")->Changed());
  EXPECT_EQ(sync.Flags().Lookup("exclude")->GetStringList(), StringList{"b"});
}

TEST_F(TreeTest, BadFlagsPrintErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // An unknown long flag is named without its value, while an unknown letter is shown with the
  // whole cluster it came from. Value errors name the flag by its shorthand too, if it has one.
  // 65536 is one more than a uint16 holds, and the twenty nines exceed the int64 range, so both
  // give a range error and not a syntax error.
  const Case cases[] = {
      {{"sync", "--nope"}, "unknown flag: --nope"},
      {{"sync", "--nope=1"}, "unknown flag: --nope"},
      {{"sync", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"sync", "-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"sync", "---port"}, "bad flag syntax: ---port"},
      {{"sync", "--port"}, "flag needs an argument: --port"},
      {{"sync", "-p"}, "flag needs an argument: 'p' in -p"},
      {{"sync", "--port", "abc"},
       R"(invalid argument "abc" for "-p, --port" flag: invalid integer)"},
      {{"sync", "--port="}, R"(invalid argument "" for "-p, --port" flag: invalid integer)"},
      {{"sync", "--port", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-p, --port" flag: value out of range)"},
      {{"sync", "--scheme", "65536"},
       R"(invalid argument "65536" for "--scheme" flag: value out of range)"},
      {{"sync", "--timeout", "45"},
       R"(invalid argument "45" for "--timeout" flag: time: missing unit in duration "45")"},
      {{"sync", "--exclude", R"(a"b)"},
       R"(invalid argument "a\"b" for "--exclude" flag: bare " in unquoted field)"},
      {{"sync", "--verbose=maybe"},
       R"(invalid argument "maybe" for "-v, --verbose" flag: invalid boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Error err = run(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.msg);
    EXPECT_FALSE(ran);
    EXPECT_EQ(text(out), "");
    // The usage is that of sync, the command whose flags failed to parse, and a blank line closes
    // it.
    EXPECT_EQ(text(errOut), "Error: " + c.msg + "\n" + syncUsage + "\n");
  }
}

TEST_F(TreeTest, UnknownCommandSuggestsCloseNames) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
    std::string hint;
  };
  // synk and int are one edit away from sync and init, and DB differs from db only in case; zzzzzz
  // is close to nothing, so its message has no suggestion. In the last case the unknown name is
  // reported although --help was given, and the hint names the command reached so far, app db.
  const Case cases[] = {
      {{"synk"},
       "unknown command \"synk\" for \"app\"\n\nDid you mean this?\n\tsync\n",
       "Run 'app --help' for usage.\n"},
      {{"DB", "init"},
       "unknown command \"DB\" for \"app\"\n\nDid you mean this?\n\tdb\n",
       "Run 'app --help' for usage.\n"},
      {{"zzzzzz"}, "unknown command \"zzzzzz\" for \"app\"", "Run 'app --help' for usage.\n"},
      {{"db", "--help", "int"},
       "unknown command \"int\" for \"app db\"\n\nDid you mean this?\n\tinit\n",
       "Run 'app db --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Error err = run(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.msg);
    // The hint goes to stderr only and is not part of the returned message. A message with
    // suggestions already ends in a newline, so a blank line comes before the hint.
    EXPECT_EQ(text(errOut), "Error: " + c.msg + "\n" + c.hint);
    EXPECT_EQ(text(out), "");
    EXPECT_FALSE(ran);
  }
}

TEST_F(TreeTest, FlagsOfASubcommandBeforeItsNameAreRefused) {
  // The root has no such flags: with or without "=", the flag is named and
  // nothing runs (never the subcommand with the value, never the value
  // taken for a command name).
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const Case cases[] = {
      {{"--host=early", "sync"}, "unknown flag: --host"},
      {{"--host", "early", "sync"}, "unknown flag: --host"},
      {{"-p", "1", "sync"}, "unknown shorthand flag: 'p' in -p"},
      {{"db", "--host=x", "init"}, "unknown flag: --host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Error err = run(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.msg);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the text
    // after the first line is left unchecked.
    EXPECT_EQ(text(errOut).rfind("Error: " + c.msg + "\n", 0), 0u) << text(errOut);
    EXPECT_FALSE(ran);
  }
  // What the root does know still works there.
  EXPECT_FALSE(run({"--help", "sync"}));
  EXPECT_EQ(text(out).rfind("Copy things\n", 0), 0u) << text(out);
}

TEST_F(TreeTest, ActionErrorIsPrintedAndReturned) {
  actionErr = errors::New("sync: disk full");
  Error err = run({"sync", "leftover"});
  // SameAs goes further than comparing messages: the caller must get back the action's own error.
  // The usage is printed for a failing action just as for a bad flag.
  EXPECT_TRUE(err.SameAs(actionErr));
  EXPECT_TRUE(ran);
  EXPECT_EQ(text(errOut), std::string("Error: sync: disk full\n") + syncUsage + "\n");
}

TEST_F(TreeTest, NestedCommandRunsWithTheGivenContext) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // An empty optional tells "the action never ran" apart from "the context was not done".
  std::optional<bool> doneBefore, doneAfter;
  // This replaces the fixture's action for init. It refers to locals of the test, which is fine
  // because ExecuteContext calls it before returning. Cancelling from inside shows that
  // self.Context() follows the context passed in: Done() is false before the call and true after
  // it.
  init.SetAction([&](Command& self, const std::vector<std::string>&) {
    doneBefore = self.Context().Done();
    cancel();
    doneAfter = self.Context().Done();
    return Error();
  });
  ASSERT_FALSE(root.ExecuteContext(ctx, {"db", "init"}));
  ASSERT_TRUE(doneBefore.has_value() && doneAfter.has_value());
  EXPECT_FALSE(*doneBefore);
  EXPECT_TRUE(*doneAfter);
}

// An unknown help topic is an error and not a fallback to the root's help, with the same kind of
// suggestion as an unknown command.
TEST_F(TreeTest, HelpForUnknownTopicFails) {
  Error err = run({"help", "synk"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unknown help topic \"synk\" for \"app\"\n\nDid you mean this?\n\tsync\n");
  EXPECT_TRUE(text(errOut).starts_with("Error: unknown help topic"));
}

// Non-zero defaults are appended to the help text: strings in quotes, lists joined by commas in
// brackets, durations with their unit. The help flag is listed although the command has never been
// executed.
TEST(FlagUsages, ShowsNonZeroDefaults) {
  Command c("x", "X");
  c.Flags().String("name", "bob", "Who");
  c.Flags().Int64("n", 3, "How many");
  c.Flags().StringListFlag("tags", {"a", "b"}, "Tags");
  c.Flags().DurationFlag("wait", 30s, "Wait");
  EXPECT_EQ(c.Flags().Usages(),
            "  -h, --help            help for x\n"
            "      --n int           How many (default 3)\n"
            "      --name string     Who (default \"bob\")\n"
            "      --tags strings    Tags (default [a,b])\n"
            "      --wait duration   Wait (default 30s)\n");
}

}  // namespace
}  // namespace pgvaulter::lib::cli

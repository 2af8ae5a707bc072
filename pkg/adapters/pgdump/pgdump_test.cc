/*
 * Each test installs a shell script named pg_dump in a temporary directory at the front of PATH,
 * so the script decides what the child prints and how it ends. Dump is then called through the
 * public constructor, and its returned error, the bytes in the output and files the script left in
 * that directory are compared with what is expected. The fixture changes the environment of the
 * whole test process and restores it afterwards, so its tests cannot share a process at the same
 * time. The masking tests are plain string comparisons and need no child.
 */
#include "pkg/adapters/pgdump/pgdump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/lib/pipe/pipe.h"
#include "tests/support/files.h"

namespace pgvaulter::adapters::pgdump {
namespace {

namespace fs = std::filesystem;
namespace io = lib::io;
using namespace std::chrono_literals;
using domain::pgdump::ErrPgDumpFailed;
using domain::pgdump::Options;
using lib::errors::Is;

// A final newline adds no empty entry: "a\nb\n" gives {"a", "b"}. An empty line in the middle is
// kept.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// FakePgDumpTest puts a directory in front of PATH where each test writes its
// own pg_dump script, and gives every test the same PG* environment.
class FakePgDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pgv-fake-pgdump-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // PATH must be saved first, because the new search path below is built from saved_[0].
    save("PATH");
    // Settings of the machine running the tests would otherwise reach the child and show up in the
    // expected PG* lists. A name that was unset is saved too, so that a value set by a test is
    // removed again.
    for (const char* v : {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGSSLMODE"}) {
      save(v);
      ::unsetenv(v);
    }
    // The old PATH stays behind the new directory because the scripts themselves need cat, head,
    // tr and sleep.
    std::string path = dir_.string() + ":" + (saved_[0].second ? *saved_[0].second : "");
    ::setenv("PATH", path.c_str(), 1);
  }

  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }

  // The temporary stream is destroyed at the end of its statement, which closes the file before it
  // is made executable and run; executing a file still open for writing can fail. A second call
  // replaces the previous script.
  void install(const std::string& body) {
    fs::path p = dir_ / "pg_dump";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // Adding i / 13 shifts the letters, so the sequence repeats after 338 bytes instead of 26: byte
  // 0 is 'a', while byte 26 is (182 + 2) % 26 = 2, a 'c'. Blocks of 4096 bytes swapped on the way
  // would therefore compare unequal.
  fs::path writeData(std::size_t n) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    fs::path p = dir_ / "data";
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

  void save(const std::string& name) {
    // The value is copied into a string at once, since a later setenv may invalidate the pointer
    // getenv returned.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// recordingWriter is a plain closable output that records what it got.
class recordingWriter final : public io::WriteCloser {
 public:
  io::IoResult Write(io::ConstByteSpan buf) override {
    data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), lib::errors::Error()};
  }
  [[nodiscard]] lib::errors::Error Close() override {
    // Counting, instead of setting a flag, lets the tests catch a second close as well as a
    // missing one.
    ++closes;
    return lib::errors::Error();
  }
  std::string data;
  int closes = 0;
};

TEST_F(FakePgDumpTest, PassesArgumentsAndConnectionEnvironment) {
  // /proc/$$/environ is the environment exactly as the program received it,
  // in order (a shell's own env builtin would reorder it).
  install("printf '%s\\n' \"$@\" > " + (dir_ / "argv").string() +
          "\ntr '\\0' '\\n' < /proc/$$/environ > " + (dir_ / "env").string());
  ::setenv("PGPORT", "6543", 1);
  ::setenv("PGPASSWORD", "inherited-pw", 1);

  struct Case {
    const char* name;
    Options opts;
    std::vector<std::string> wantArgs;
    // Order matters: inherited entries keep their place and configured ones follow. In the second
    // case PGPORT therefore moves from before PGPASSWORD to the end, with 5432 in place of 6543.
    std::vector<std::string> wantPgEnv;  // PG* entries, in order
  };
  Options full;
  full.Host = "db.example";
  full.Port = 5432;
  full.Database = "corvane";
  full.User = "backup";
  full.Password = "s3cret pass";
  full.SSLMode = "require";
  // The key concerns the stored object, so no expected argument or variable carries it.
  full.Key = "corvane-20250131-030000.dump.pqenc";
  // The space in the second name shows that a table stays one argument and is not split by a
  // shell.
  full.ExcludeTables = {"audit_log", "public.big table"};
  Options hostPort;
  hostPort.Host = "h";
  hostPort.Port = 5432;
  const Case cases[] = {
      {"nothing set keeps the inherited values",
       Options{},
       {"--format=plain", "--exclude-table=e2e_one_time_keys_json"},
       {"PGPORT=6543", "PGPASSWORD=inherited-pw"}},
      {"host and port set",
       hostPort,
       {"--format=plain", "--exclude-table=e2e_one_time_keys_json"},
       {"PGPASSWORD=inherited-pw", "PGHOST=h", "PGPORT=5432"}},
      {"everything set",
       full,
       {"--format=plain", "--exclude-table=audit_log", "--exclude-table=public.big table"},
       {"PGPASSWORD=s3cret pass", "PGHOST=db.example", "PGPORT=5432", "PGUSER=backup",
        "PGDATABASE=corvane", "PGSSLMODE=require"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordingWriter out;
    lib::errors::Error err = New()->Dump(lib::context::Background(), c.opts, out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out.closes, 1);
    EXPECT_EQ(lines(tests::ReadFile(dir_ / "argv")), c.wantArgs);
    std::vector<std::string> pg;
    for (const std::string& l : lines(tests::ReadFile(dir_ / "env"))) {
      if (l.rfind("PG", 0) == 0) pg.push_back(l);
    }
    EXPECT_EQ(pg, c.wantPgEnv);
    EXPECT_EQ(tests::ReadFile(dir_ / "argv").find("s3cret"), std::string::npos);
  }
  // The leading newline ties the match to the start of an entry, so a variable whose name merely
  // ends in PATH does not satisfy it.
  EXPECT_NE(tests::ReadFile(dir_ / "env").find("\nPATH=" + dir_.string() + ":"), std::string::npos)
      << "the rest of the environment is inherited";
}

TEST_F(FakePgDumpTest, StreamsOutputAndReportsHowPgDumpEnded) {
  // 300 KiB is less than CopyBufferSize, so this also covers a last block that is shorter than the
  // buffer.
  const fs::path data = writeData(300 * 1024);
  const std::string full = tests::ReadFile(data);
  struct Case {
    const char* name;
    const char* script;  // nullptr: pg_dump is not installed
    std::string wantOut;
    std::optional<std::int64_t> wantCode;  // nullopt: success
    int wantErrno;
    std::string wantStderr;
    std::string wantWhy = "";  // after the exit code in the message
  };
  // In the masking case the unquoted value runs up to the next whitespace, so the closing double
  // quote after hunter2 disappears with it. The message skips both the empty line and the line of
  // two spaces, while the kept stderr still has them.
  const Case cases[] = {
      {"complete dump", "cat DATA", full, std::nullopt, 0, ""},
      {"warnings on stderr are dropped", "echo 'pg_dump: warning: x' >&2\ncat DATA", full,
       std::nullopt, 0, ""},
      {"partial dump then exit 1", "head -c 1000 DATA\nexit 1", full.substr(0, 1000), 1, 0, ""},
      {"stderr tail travels with the failure",
       "echo 'pg_dump: error: connection to server failed' >&2\nexit 2", "", 2, 0,
       "pg_dump: error: connection to server failed\n",
       ": pg_dump: error: connection to server failed"},
      {"first non-empty line in the message, passwords masked everywhere",
       "printf '\\n  \\npg_dump: error: missing \"=\" after \"dbname=x password=hunter2\"\\nmore "
       "password=hunter2\\n' >&2\nexit 1",
       "", 1, 0,
       "\n  \npg_dump: error: missing \"=\" after \"dbname=x password=***\nmore password=***\n",
       ": pg_dump: error: missing \"=\" after \"dbname=x password=***"},
      {"killed by a signal", "head -c 10 DATA\nkill -KILL $$", full.substr(0, 10), -1, 0, ""},
      {"not installed", nullptr, "", std::nullopt, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the script of the previous case would still be found when nothing is to be
    // installed.
    fs::remove(dir_ / "pg_dump");
    // The branch without a script cuts PATH down for the rest of the test, and later scripts would
    // no longer find cat or head, so that case has to stay last.
    if (c.script) {
      std::string body = c.script;
      if (auto at = body.find("DATA"); at != std::string::npos) body.replace(at, 4, data.string());
      install(body);
    } else {
      ::setenv("PATH", dir_.c_str(), 1);  // the real pg_dump must not be found either
    }
    lib::pipe::Pipe p = lib::pipe::New();
    std::string got;
    lib::errors::Error end;
    // The pipe hands data over synchronously, so reading needs its own thread: Dump would
    // otherwise block on its first write.
    std::jthread reader([&] {
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        io::IoResult r = p.Reader->Read(buf);
        // Bytes are appended before the error is looked at, so data arriving together with the end
        // is not lost.
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
          end = r.err;
          return;
        }
      }
    });
    lib::errors::Error err = New()->Dump(lib::context::Background(), Options{}, *p.Writer);
    // The reader owns got and end until it is joined. The join also depends on Dump having closed
    // the pipe; otherwise the reader would keep waiting.
    reader.join();
    EXPECT_EQ(got.size(), c.wantOut.size());
    EXPECT_TRUE(got == c.wantOut);
    if (c.wantCode) {
      lib::errors::Error wrapped =
          lib::errors::Wrap("backup", lib::errors::Wrap("run pipeline", err));
      EXPECT_TRUE(Is(wrapped, ErrPgDumpFailed(*c.wantCode))) << err.Message();
      // The exit code takes part in the comparison, so an error with a neighbouring code must not
      // match.
      EXPECT_FALSE(Is(wrapped, ErrPgDumpFailed(*c.wantCode + 1)));
      EXPECT_EQ(err.Message(),
                "pg_dump failed with exit code " + std::to_string(*c.wantCode) + c.wantWhy);
      EXPECT_EQ(domain::pgdump::PgDumpStderr(err), c.wantStderr);
    } else if (c.wantErrno) {
      EXPECT_EQ(lib::errors::ErrnoCode(err), c.wantErrno) << err.Message();
      EXPECT_EQ(err.Message(), "start pg_dump: No such file or directory");
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // The reader gets the dump's own result in place of further data.
    if (err) {
      EXPECT_TRUE(end.SameAs(err)) << end.Message();
    } else {
      EXPECT_TRUE(end.SameAs(io::ErrEOF)) << end.Message();
    }
  }
}

TEST_F(FakePgDumpTest, KeepsOnlyTheLastBytesOfStderr) {
  // The script writes 100004 bytes to stderr, more than a default Linux pipe holds, so it reaches
  // its exit only if stderr is drained while it runs.
  install("head -c 100000 /dev/zero | tr '\\0' n >&2\nprintf LAST >&2\nexit 1");
  io::DiscardWriter out;
  lib::errors::Error err = New()->Dump(lib::context::Background(), Options{}, out);
  ASSERT_TRUE(Is(err, ErrPgDumpFailed(1)));
  // The last 4096 bytes are 4092 times 'n' plus the four of LAST.
  EXPECT_EQ(domain::pgdump::PgDumpStderr(err), std::string(4092, 'n') + "LAST");
  // The cut first line is a fragment, not pg_dump's first words.
  EXPECT_EQ(err.Message(), "pg_dump failed with exit code 1");
}

TEST(MaskPasswords, HidesEveryFormOfPassword) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // The URI case has an '@' inside the password: the value ends at the last one, before the host,
  // and the port's colon is left alone. An empty value still becomes "***", while the word without
  // an equals sign is untouched.
  const Case cases[] = {
      {"nothing to hide", "pg_dump: error: connection refused",
       "pg_dump: error: connection refused"},
      {"keyword", "dbname=x password=y host=h", "dbname=x password=*** host=h"},
      {"spaces around the equals sign", "password = y host=h", "password = *** host=h"},
      {"quoted with escapes", R"(password='a \' b' host=h)", "password=*** host=h"},
      {"unterminated quote", "password='abc", "password=***"},
      {"any letter case and prefix", "PGPASSWORD=y sslpassword=z",
       "PGPASSWORD=*** sslpassword=***"},
      {"at the end", "password=", "password=***"},
      {"word without a value", "password authentication failed for user \"u\"",
       "password authentication failed for user \"u\""},
      {"uri", "postgresql://ops:s3cr@t@db:5432/corvane", "postgresql://ops:***@db:5432/corvane"},
      {"short uri scheme", "\"postgres://u:p@h/d\"", "\"postgres://u:***@h/d\""},
      {"uri without password", "postgres://u@h/d and postgres://h/d",
       "postgres://u@h/d and postgres://h/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskPasswords(c.in), c.want);
  }
}

TEST_F(FakePgDumpTest, CancellationKillsPgDump) {
  const fs::path pidFile = dir_ / "pid";
  // Renaming the finished file means that once it exists it holds the whole pid. With exec, sleep
  // takes over the shell's pid, so the recorded number is the process that has to die.
  install("echo $$ > " + pidFile.string() + ".tmp\nmv " + pidFile.string() + ".tmp " +
          pidFile.string() + "\nexec sleep 1000");
  auto [ctx, cancel] = lib::context::WithCancel(lib::context::Background());
  std::jthread canceller([&, cancel = std::move(cancel)] {
    // The wait is limited to about 5 seconds (1000 times 5 ms); after that the cancel happens
    // anyway, so a child that failed to start does not hang the test.
    for (int i = 0; i < 1000 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  recordingWriter out;
  lib::errors::Error err = New()->Dump(ctx, Options{}, out);
  canceller.join();
  EXPECT_TRUE(Is(err, ErrPgDumpFailed(-1))) << err.Message();
  EXPECT_EQ(out.closes, 1);
  pid_t pid = std::stoi(tests::ReadFile(pidFile));
  // Signal 0 delivers nothing and merely checks that the pid exists. A killed child that has not
  // been waited for still counts as existing, so this also proves that Dump reaped it.
  EXPECT_EQ(::kill(pid, 0), -1) << "pg_dump still exists";
}

// failingWriter takes the first write and refuses the rest.
class failingWriter final : public io::Writer {
 public:
  explicit failingWriter(lib::errors::Error err) : err_(std::move(err)) {}
  io::IoResult Write(io::ConstByteSpan buf) override {
    // Accepting the first block makes the failure arrive in mid-stream, after copying has begun.
    if (writes_++ == 0) return {buf.size(), lib::errors::Error()};
    return {0, err_};
  }

 private:
  lib::errors::Error err_;
  int writes_ = 0;
};

TEST_F(FakePgDumpTest, ARefusedWriteEndsAPgDumpThatWouldWriteForever) {
  // The child never stops writing: only losing its reader ends it.
  install("exec cat /dev/zero");
  const lib::errors::Error refused = lib::errors::New("sink refused");
  failingWriter out(refused);
  lib::errors::Error err = New()->Dump(lib::context::Background(), Options{}, out);
  // The child also ends abnormally here, yet the writer's own error must be returned and not
  // ErrPgDumpFailed.
  EXPECT_TRUE(err.SameAs(refused)) << err.Message();
}

TEST_F(FakePgDumpTest, ClosesAPlainOutputOnEveryPath) {
  // Neither script prints anything, so the close has to happen without a preceding write, on
  // success and on failure alike.
  for (const char* script : {"exit 0", "exit 3"}) {
    SCOPED_TRACE(script);
    install(script);
    recordingWriter out;
    (void)New()->Dump(lib::context::Background(), Options{}, out);
    EXPECT_EQ(out.closes, 1);
  }
}

}  // namespace
}  // namespace pgvaulter::adapters::pgdump

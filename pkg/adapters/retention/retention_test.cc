/*
 * These tests run the prune against real directory trees under /tmp: each builds a tree, sets the
 * files' times relative to the fixed kNow, prunes, then compares the removed names, the error, the
 * paths left on disk and, in some tests, the log. The fixture gives each test its own directory
 * and puts a capturing logger in place of the process-wide default until TearDown. Most tests call
 * PruneByAge; the one that needs failures on demand calls pruneByAge with a table of system
 * operations it has altered. The mount test prunes in a forked child and reads its report through
 * a pipe.
 */
#include "pkg/adapters/retention/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "pkg/adapters/retention/prune_ops.h"
#include "pkg/domain/naming.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/log/log.h"

namespace pgvaulter::adapters::retention {
namespace {

namespace fs = std::filesystem;
namespace errors = lib::errors;
namespace context = lib::context;
namespace log = lib::log;
using namespace std::chrono;
using Names = std::vector<std::string>;

// Reference time of every run: 2025-03-10 12:00:00 UTC.
const system_clock::time_point kNow = sys_days{2025y / March / 10} + 12h;
// 68.5 days before kNow, or 5918400 seconds, which is the age the leftover test expects in the log
// as 5.9184e+06.
const system_clock::time_point kOld = sys_days{2025y / January / 1};

// The dates ascend because the expected removal lists rely on these names sorting kA, kB, kC, the
// order in which the walk meets them.
const std::string kA = domain::BackupObjectName(sys_days{2025y / January / 1});
const std::string kB = domain::BackupObjectName(sys_days{2025y / January / 2});
const std::string kC = domain::BackupObjectName(sys_days{2025y / January / 3});

// filesUnder lists every path below dir, relative, directories marked with "/".
std::set<std::string> filesUnder(const std::string& dir) {
  // A sorted set makes the comparison independent of the order in which the file system lists
  // entries.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // fs::relative resolves links that exist, so a link to a live target outside dir would be
    // listed by its target's path. Tests with such links delete the target first; the dangling
    // link then keeps its own name.
    const std::string rel = fs::relative(it->path(), dir).string();
    // is_directory looks through a link, so the second test keeps a link to a directory from being
    // marked as a directory.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// Sets access and modification time alike, to the nanosecond. With followLink false it changes the
// link itself instead of its target. A time before 1970 with a fraction of a second would give a
// negative tv_nsec, which utimensat refuses.
void setMtime(const std::string& path, system_clock::time_point t, bool followLink = true) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, followLink ? 0 : AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pgv-prune-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    savedLogger_ = log::Default();
    captureLog(std::make_shared<log::DefaultHandler>(logOut_));
  }
  void TearDown() override {
    // The capturing handler writes into logOut_, a member of this fixture, so it must stop being
    // the process default before the fixture is destroyed.
    log::SetDefault(savedLogger_);
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  void captureLog(std::shared_ptr<log::Handler> h) {
    log::SetDefault(std::make_shared<log::Logger>(std::move(h)));
  }

  // file creates dir/rel (and its parent directories) last modified at t.
  std::string file(const std::string& rel, system_clock::time_point t) {
    const std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement. The time has to be set after
    // that, since writing the content would move it to the present.
    std::ofstream(path) << rel;
    setMtime(path, t);
    return path;
  }

  // Holds everything logged since SetUp or since the test last cleared logOut_.
  std::string logText() const {
    const auto& d = logOut_.Data();
    return std::string(d.begin(), d.end());
  }

  std::string dir_;
  lib::io::BytesWriter logOut_;
  std::shared_ptr<log::Logger> savedLogger_;
};

TEST_F(PruneTest, RemovesOldBackupsEverywhereInWalkOrder) {
  file(kA, kOld);
  file(kC, kNow - 24h);           // young
  file(kA + ".tmp", kNow - 24h);  // a young temporary file of the sink
  file("notes.txt", kOld);
  file("xcorvane-1.dump.pqenc", kOld);
  file("corvane-1.dump.pqencx", kOld);
  file("corvane-.dump.pqenc", kOld);  // '*' may be empty
  file("a/" + kB, kOld);
  file("b/" + kB, kOld);  // same base name twice
  file("corvane-dir.dump.pqenc/" + kC, kOld);
  // Set after the file inside was created, because adding an entry updates the directory's own
  // modification time.
  setMtime(dir_ + "/corvane-dir.dump.pqenc", kOld);  // a directory named like a backup

  const PruneResult r = PruneByAge(context::Background(), dir_, 7, kNow);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Directories are visited in place among the files: a/, b/, then "corvane-." before kA because
  // '.' sorts before '2', and "corvane-dir" last because 'd' sorts after the digits. Only base
  // names are reported, hence kB twice. The final kC is the old one in the subdirectory; the young
  // one at the top stays.
  EXPECT_EQ(r.removed, (Names{kB, kB, "corvane-.dump.pqenc", kA, kC}));
  EXPECT_EQ(filesUnder(dir_),
            (std::set<std::string>{"a/", "b/", "corvane-dir.dump.pqenc/", kC, kA + ".tmp",
                                   "notes.txt", "xcorvane-1.dump.pqenc", "corvane-1.dump.pqencx"}));
  // One record per removal, in the same order.
  const std::string text = logText();
  const std::regex fileAttr(R"( file=(\S+) )");
  std::string names;
  for (std::sregex_iterator it(text.begin(), text.end(), fileAttr), end; it != end; ++it) {
    names += (*it)[1].str() + ",";
  }
  EXPECT_EQ(names, kB + "," + kB + ",corvane-.dump.pqenc," + kA + "," + kC + ",");
}

TEST_F(PruneTest, CutoffIsStrictToTheNanosecond) {
  // The odd 500ns puts the cutoff at 12:00:00.000000500 on 3 March. kA sits exactly on it and
  // stays, kB at .000000499 goes; a comparison in whole seconds or microseconds could not tell
  // them apart.
  const auto now = kNow + 500ns;
  const auto cutoff = now - 7 * 24h;
  file(kA, cutoff);
  file(kB, cutoff - 1ns);
  const PruneResult r = PruneByAge(context::Background(), dir_, 7, now);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.removed, Names{kB});
  EXPECT_EQ(filesUnder(dir_), std::set<std::string>{kA});
}

TEST_F(PruneTest, LogsEachRemovalWithItsAge) {
  struct Case {
    const char* name;
    std::int64_t days;
    system_clock::time_point mtime;
    const char* wantAge;
  };
  // Measured against noon on 10 March: 3 March 11:59:59 is 7 * 86400 + 1 = 604801 seconds, and 14
  // days are 1209600, which the log prints as 1.2096e+06.
  const Case cases[] = {
      {"a second past a week", 7, sys_days{2025y / March / 3} + 11h + 59min + 59s, "604801"},
      {"two weeks, exponent form", 7, kNow - 14 * 24h, "1.2096e+06"},
      {"fraction of a second", 7, kNow - 7 * 24h - 500ms, "604800.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // regex_match below must cover the whole log, so the previous case's record has to go.
    logOut_.Data().clear();
    file(kA, c.mtime);
    const PruneResult r = PruneByAge(context::Background(), dir_, c.days, kNow);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.removed, Names{kA});
    // The inner replace puts a backslash before '.' and '+', turning 1.2096e+06 into 1\.2096e\+06,
    // so that they match literally.
    const std::regex want(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO prune retention: removed old dump file=)" + kA +
        " age_seconds=" + std::regex_replace(c.wantAge, std::regex(R"([.+])"), R"(\$&)") + "\n");
    EXPECT_TRUE(std::regex_match(logText(), want)) << logText();
  }
}

TEST_F(PruneTest, SymbolicLinksAreRemovedNotFollowed) {
  char tmpl[] = "/tmp/pgv-prune-out-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  const std::string outsideBackup = outside + "/" + kB;
  const std::string target = outside + "/target";
  std::ofstream(outsideBackup) << "x";
  std::ofstream(target) << "x";
  setMtime(outsideBackup, kOld);
  setMtime(target, kOld);
  // The old kB behind this link is the bait: a walk that followed the link would remove it and
  // list it in r.removed.
  fs::create_directory_symlink(outside, dir_ + "/linkdir");
  fs::create_symlink(target, dir_ + "/" + kA);
  setMtime(dir_ + "/" + kA, kNow, false);  // the link is young, its target old

  const PruneResult r = PruneByAge(context::Background(), dir_, 7, kNow);
  // Recorded before the cleanup and asserted after it, so that a failed assertion cannot leave the
  // outside directory behind; TearDown removes only dir_.
  const bool targetKept = fs::exists(target), outsideKept = fs::exists(outsideBackup);
  fs::remove_all(outside);

  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.removed, Names{kA});  // aged by its target, removed as a link
  EXPECT_EQ(filesUnder(dir_), std::set<std::string>{"linkdir"});
  EXPECT_TRUE(targetKept);
  EXPECT_TRUE(outsideKept) << "walked into a linked directory";
}

TEST_F(PruneTest, DanglingLinkIsReportedAndTheWalkGoesOn) {
  file(kA, kOld);
  // The link itself is present but its target is not, so the stat that follows it fails with
  // ENOENT. This must count as a failure, unlike an entry that vanished. Being between kA and kC,
  // it also shows that the walk goes on.
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/" + kB);
  file(kC, kOld);
  const PruneResult r = PruneByAge(context::Background(), dir_, 7, kNow);
  EXPECT_EQ(r.err.Message(), "stat " + dir_ + "/" + kB + ": No such file or directory");
  EXPECT_EQ(r.removed, (Names{kA, kC}));
  EXPECT_EQ(filesUnder(dir_), (std::set<std::string>{kB}));
}

// Failures that permissions cannot produce for root, injected by name.
struct injected {
  // Name of the directory whose opening fails with EACCES; null lets every opening through to the
  // system.
  const char* failOpen = nullptr;
  // Name whose removal fails with EPERM, in whatever directory it is met; null injects nothing.
  const char* failRemove = nullptr;
};
// The replacement operations capture nothing and read the fault from here, so it has to be set
// before the run and cleared after it.
injected inj;

// Starts from the real operations and replaces two of them. Each fails the way a system call does,
// with -1 and errno set, and passes other names on, so the rest of the walk works on the real
// tree.
pruneOps failingOps() {
  pruneOps ops = systemPruneOps();
  ops.openDir = [](int parent, const char* name, bool follow) {
    if (inj.failOpen && std::string_view(name) == inj.failOpen) {
      errno = EACCES;
      return -1;
    }
    return systemPruneOps().openDir(parent, name, follow);
  };
  ops.remove = [](int dirFd, const char* name) {
    if (inj.failRemove && std::string_view(name) == inj.failRemove) {
      errno = EPERM;
      return -1;
    }
    return systemPruneOps().remove(dirFd, name);
  };
  return ops;
}

TEST_F(PruneTest, FailuresDoNotStopTheWalk) {
  struct Case {
    const char* name;
    injected fault;
    std::string wantErr;
    std::string wantCause;  // the first failure, kept as the cause; empty when not wrapped
    Names wantRemoved;
  };
  // The walk meets kA, kB, locked, z in that order. With both faults, the removal of kB therefore
  // fails before the opening of locked and is the one quoted and wrapped.
  const std::string removeB = "remove " + dir_ + "/" + kB + ": Operation not permitted";
  const Case cases[] = {
      {"unreadable subdirectory",
       {"locked", nullptr},
       "open " + dir_ + "/locked: Permission denied",
       "",
       Names{kA, kB, kC}},
      {"failed removal", {nullptr, kB.c_str()}, removeB, "", Names{kA, kC, kC}},
      {"two failures",
       {"locked", kB.c_str()},
       "2 entries failed, first: " + removeB,
       removeB,
       Names{kA, kC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the full tree again, since the previous run removed most of it.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    file(kA, kOld);
    file(kB, kOld);
    file("locked/" + kC, kOld);
    file("z/" + kC, kOld);
    inj = c.fault;
    const PruneResult r = pruneByAge(failingOps(), context::Background(), dir_, 7, kNow);
    inj = {};
    EXPECT_EQ(r.err.Message(), c.wantErr);
    EXPECT_EQ(r.err.Cause().Message(), c.wantCause);
    EXPECT_EQ(r.removed, c.wantRemoved);
    // The file in locked survives exactly when that directory could not be opened.
    EXPECT_EQ(fs::exists(dir_ + "/locked/" + kC), c.fault.failOpen != nullptr);
    EXPECT_FALSE(fs::exists(dir_ + "/z/" + kC)) << "the walk stopped at the failure";
  }
}

// A writer's temporary file: created and held with an exclusive flock, as
// the sink holds it while it writes.
struct heldTemp {
  int fd;
  // flock locks belong to the open file description, so a second open of the same file conflicts
  // even within one process. That lets the test be writer and pruner at once. O_EXCL requires that
  // the file does not exist yet.
  explicit heldTemp(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  }
  // Closing the only descriptor releases the lock; the file itself stays.
  ~heldTemp() { ::close(fd); }
};

TEST_F(PruneTest, RemovesOldLeftoverTemporaryFilesNoWriterHolds) {
  char tmpl[] = "/tmp/pgv-prune-out-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = std::string(tmpl) + "/target";
  std::ofstream(outside) << "x";
  setMtime(outside, kOld);

  file(kA + ".tmp", kOld);                           // left by a killed run
  file("sub/" + kA + ".tmp", kOld);                  // in a subdirectory
  file(kB + ".tmp", kNow - 24h);                     // young: perhaps still being written
  file("notes.tmp", kOld);                           // not of the backup naming scheme
  fs::create_directories(dir_ + "/" + kC + ".tmp");  // a directory of that name
  setMtime(dir_ + "/" + kC + ".tmp", kOld);
  fs::create_symlink(outside, dir_ + "/corvane-link.dump.pqenc.tmp");
  // Both the link and its target are old, so age cannot be what spares it: it stays because it is
  // not a regular file.
  setMtime(dir_ + "/corvane-link.dump.pqenc.tmp", kOld, false);
  heldTemp writer(dir_ + "/corvane-20250104-000000.dump.pqenc.tmp");
  // Old enough to be pruned, so only the lock held by writer keeps it.
  setMtime(dir_ + "/corvane-20250104-000000.dump.pqenc.tmp", kOld);  // a writer stalled for weeks

  const PruneResult r = PruneByAge(context::Background(), dir_, 7, kNow);
  const bool outsideKept = fs::exists(outside);
  // Must come before filesUnder, which lists the link under its own name only once the target is
  // gone.
  fs::remove_all(tmpl);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.removed, (Names{kA + ".tmp", kA + ".tmp"}));
  EXPECT_EQ(
      filesUnder(dir_),
      (std::set<std::string>{kB + ".tmp", "notes.tmp", kC + ".tmp/", "corvane-link.dump.pqenc.tmp",
                             "corvane-20250104-000000.dump.pqenc.tmp", "sub/"}));
  EXPECT_TRUE(outsideKept);
  const std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO prune retention: removed leftover temporary file file=)" +
      kA + R"(\.tmp age_seconds=5\.9184e\+06\n)");
  const std::string text = logText();
  // Both leftovers have the same base name and age, so one pattern has to match twice.
  const auto lines =
      std::distance(std::sregex_iterator(text.begin(), text.end(), want), std::sregex_iterator());
  EXPECT_EQ(lines, 2) << text;
}

// The prune runs in a child process with mounts of its own (a tmpfs and a
// bind mount of a directory on the same file system) and reports what it
// removed, its error and what vanished.
TEST_F(PruneTest, StaysOnTheBackupDirectorysFileSystem) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a file system inside the backup directory needs root";
  char tmpl[] = "/tmp/pgv-prune-bind-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // A bind mount of this directory shows the same device number as dir_, so comparing device
  // numbers alone would not reveal it; the tmpfs covers the case where they differ.
  const std::string sameFs = tmpl;  // on the backup directory's file system
  file(kA, kOld);
  fs::create_directories(dir_ + "/tmpfs");
  fs::create_directories(dir_ + "/bind");
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never returns into the test framework, where TearDown
  // would delete the parent's dir_.
  if (pid == 0) {
    ::close(report[0]);
    // Mounts made here vanish with this process's mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("pgv-prune", (dir_ + "/tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0 ||
        ::mount(sameFs.c_str(), (dir_ + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    std::string out;
    const std::vector<std::string> mounted{"tmpfs/" + kB, "tmpfs/" + kB + ".tmp", "bind/" + kC};
    for (const std::string& rel : mounted) {
      const std::string path = dir_ + "/" + rel;
      std::ofstream(path) << "x";
      // One second after the start of 1970, far beyond the seven days, so these files would be
      // removed if the walk reached them.
      timespec t[2] = {{1, 0}, {1, 0}};
      if (::utimensat(AT_FDCWD, path.c_str(), t, 0) != 0) out += "cannot age " + rel + "\n";
    }
    const PruneResult r = PruneByAge(context::Background(), dir_, 7, kNow);
    if (r.err) out += "error: " + r.err.Message() + "\n";
    for (const auto& n : r.removed) out += "removed " + n + "\n";
    for (const std::string& rel : mounted) {
      if (!fs::exists(dir_ + "/" + rel)) out += "gone: " + rel + "\n";
    }
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  // Reads to end of file, which comes only because the parent closed its own write end above.
  // Draining the pipe before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // What the child wrote through the bind mount landed in this directory and is visible here
  // without the mount.
  const bool sameFsFileKept = fs::exists(sameFs + "/" + kC);
  fs::remove_all(sameFs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 77 is the child's exit status when the namespace or one of the mounts could not be set up; no
  // prune has run then.
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no private mount namespace with a tmpfs and a bind mount here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The exact text also proves that there was no error, that every mounted file could be aged and
  // that none is gone.
  EXPECT_EQ(got, "removed " + kA + "\n");
  EXPECT_TRUE(sameFsFileKept) << "pruned through a bind mount";
}

TEST_F(PruneTest, UnreadableSubdirectoryByPermissions) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads any directory; FirstFailureStopsTheWalk covers this path";
  }
  file("locked/" + kA, kOld);
  // Mode 0 makes the opening fail with EACCES for an ordinary user. The mode is restored right
  // after the run so that the directory can be emptied again.
  ASSERT_EQ(::chmod((dir_ + "/locked").c_str(), 0), 0);
  const PruneResult r = PruneByAge(context::Background(), dir_, 7, kNow);
  ::chmod((dir_ + "/locked").c_str(), 0700);
  EXPECT_EQ(r.err.Message(), "open " + dir_ + "/locked: Permission denied");
  EXPECT_TRUE(r.removed.empty());
}

// cancelingHandler writes each record, then cancels the run's context.
class cancelingHandler final : public log::Handler {
 public:
  cancelingHandler(lib::io::Writer& w, std::function<void()> cancel)
      : inner_(w), cancel_(std::move(cancel)) {}
  // The record is written first, then the context ends, all before Handle returns; the removal is
  // thus in the log when the walk next looks at the context.
  void Handle(const log::Record& r) override {
    inner_.Handle(r);
    cancel_();
  }

 private:
  log::DefaultHandler inner_;
  std::function<void()> cancel_;
};

TEST_F(PruneTest, CancellationStopsTheWalk) {
  file(kA, kOld);
  file("sub/" + kB, kOld);
  file(kC, kOld);
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    const PruneResult r = PruneByAge(ctx, dir_, 7, kNow);
    EXPECT_TRUE(errors::Is(r.err, context::ErrCanceled)) << r.err.Message();
    EXPECT_TRUE(r.removed.empty());
    EXPECT_EQ(filesUnder(dir_), (std::set<std::string>{kA, kC, "sub/", "sub/" + kB}));
  }
  {
    // Cancelled while the first removal is being logged.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // std::function needs a callable that can be copied, so the lambda holds the handle through a
    // shared pointer, which also keeps it alive as long as the handler.
    auto shared = std::make_shared<context::CancelHandle>(std::move(cancel));
    captureLog(std::make_shared<cancelingHandler>(logOut_, [shared] { (*shared)(); }));
    const PruneResult r = PruneByAge(ctx, dir_, 7, kNow);
    EXPECT_TRUE(errors::Is(r.err, context::ErrCanceled)) << r.err.Message();
    // kA was already deleted when the cancellation came, so it is still reported along with the
    // error; kC, next in order, is untouched.
    EXPECT_EQ(r.removed, Names{kA});
    EXPECT_EQ(filesUnder(dir_), (std::set<std::string>{kC, "sub/", "sub/" + kB}));
  }
}

TEST_F(PruneTest, DirectoryAndPeriodChecks) {
  const std::string missing = dir_ + "/missing";
  const std::string plain = file("plain", kNow);
  file(kA, kOld);
  struct Case {
    const char* name;
    std::string dir;
    std::int64_t days;
    std::string wantErr;
  };
  // With retention 0 the missing directory gives no error, while the same path with 7 days does.
  // 106751 is the last period accepted and 106752 the first refused; the longest one puts the
  // cutoff some 292 years before kNow, so kA is kept in every row.
  const Case cases[] = {
      {"pruning off, directory never looked at", missing, 0, ""},
      {"missing directory", missing, 7, "stat " + missing + ": No such file or directory"},
      {"not a directory", plain, 7, "open " + plain + ": Not a directory"},
      {"negative period", dir_, -1, "retention period of -1 days is outside 0..106751"},
      {"period too long", dir_, 106752, "retention period of 106752 days is outside 0..106751"},
      {"longest period", dir_, 106751, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PruneResult r = PruneByAge(context::Background(), c.dir, c.days, kNow);
    EXPECT_EQ(r.err.Message(), c.wantErr);
    EXPECT_TRUE(r.removed.empty());
    EXPECT_TRUE(fs::exists(dir_ + "/" + kA));
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(logText(), "");
}

TEST_F(PruneTest, EmptyDirectoryMeansTheWorkingDirectory) {
  file(kA, kOld);
  file("sub/" + kB, kOld);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const PruneResult r = PruneByAge(context::Background(), "", 7, kNow);
  // The working directory belongs to the whole process. It is put back before the assertions, so a
  // failed one cannot leave the process in a directory that TearDown deletes.
  fs::current_path(cwd);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.removed, (Names{kA, kB}));
  EXPECT_EQ(filesUnder(dir_), std::set<std::string>{"sub/"});
}

}  // namespace
}  // namespace pgvaulter::adapters::retention

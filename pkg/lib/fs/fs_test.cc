/*
 * Exercises the descriptor owner, the small-file reader and the atomic writer on real files in a
 * fresh directory under /tmp. The larger tests walk a table of cases: plant some state, run one
 * operation, then compare the error text and often a listing of the whole directory, so a stray
 * temporary file fails a test just as wrong contents do. Failures that are hard to provoke are
 * made by replacing single entries of the options' ops with lambdas. Cases that give a file to
 * another user are skipped unless the tests run as root.
 */
#include "pkg/lib/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "tests/support/files.h"

namespace pgvaulter::lib::fs {
namespace {

namespace stdfs = std::filesystem;

// listing maps each entry of dir to its content, "-> target" for a link.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The link test has to come first: is_directory and is_regular_file follow links, so a link to
    // a regular file would otherwise be listed with its target's contents and a dangling one as
    // "<special>".
    if (e.is_symlink()) {
      out[name] = "-> " + stdfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "<dir>";
    } else if (!e.is_regular_file()) {
      // Special files are marked and not read, since opening a FIFO for reading would wait for a
      // writer.
      out[name] = "<special>";
    } else {
      out[name] = tests::TryReadFile(e.path().string()).value_or("<unreadable>");
    }
  }
  return out;
}

io::ConstByteSpan bytes(std::string_view s) { return io::AsBytes(s); }

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pgv-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST(Fd, ClosesOnceAndReleases) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    // The move constructor takes the descriptor through Release and leaves -1 behind, so of the
    // two destructors just b's closes it.
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
  }
  // F_GETFD fails on a number that is not open. The check holds because nothing has opened a
  // descriptor, and so reused the number, since the block ended.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed by the owner";

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd c(raw);
    EXPECT_EQ(c.Release(), raw);
  }
  EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "released, so left open";
  ::close(raw);
}

TEST_F(FsTest, ReadSmallRegularFileReadsOnlyWhatItShould) {
  tests::WriteFile(at("small"), "hello");
  // One byte more than the limit of 100 passed below, the smallest size that must be refused.
  tests::WriteFile(at("big"), std::string(101, 'x'));
  // This FIFO never gets a writer, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  // A relative target is resolved from the link's own directory, so "small" means the file planted
  // above.
  ASSERT_EQ(::symlink("small", at("link").c_str()), 0);
  stdfs::create_directory(at("sub"));
  struct Case {
    const char* name;
    std::string path;
    ReadOptions opts;
    std::string want;  // contents, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"regular file", at("small"), {}, "hello", true},
      {"symlink followed", at("link"), {}, "hello", true},
      {"symlink refused",
       at("link"),
       {.noFollow = true},
       "open " + at("link") + ": Too many levels of symbolic links",
       false},
      {"missing", at("none"), {}, "open " + at("none") + ": No such file or directory", false},
      {"directory", at("sub"), {}, "read " + at("sub") + ": is a directory", false},
      {"fifo does not block", at("fifo"), {}, "read " + at("fifo") + ": not a regular file", false},
      {"device", "/dev/zero", {}, "read /dev/zero: not a regular file", false},
      {"over the limit",
       at("big"),
       {},
       "read " + at("big") + ": file is larger than 100 bytes",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadSmallRegularFile(c.path, 100, c.opts);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Message());
    // The expected outcome was asserted on the line above, so the branch taken here reads the
    // value or the error that r really holds.
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want);
  }
}

TEST_F(FsTest, TrustedReadRefusesFilesOthersCouldHaveWritten) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;          // -1: the running user
    std::string wantErr;  // "" to read it
  };
  // No real user is expected to have uid -1; chown, too, takes it to mean "leave unchanged". It
  // marks the cases that need no change of owner and so run without root.
  const uid_t me = static_cast<uid_t>(-1);
  const std::string p = at("config");
  // Mode 0666 has both write bits of 0022 set, and the message names others, not the group. Mode
  // 01646 has just the one for others; the sticky bit earns no exemption and shows up in the
  // printed mode.
  const Case cases[] = {
      {"own 0644", 0644, me, ""},
      {"own 0600", 0600, me, ""},
      {"own, group-writable", 0664, me, "refusing " + p + ": writable by group (mode 0664)"},
      {"own, world-writable", 0666, me, "refusing " + p + ": writable by others (mode 0666)"},
      {"own, sticky and world-writable", 01646, me,
       "refusing " + p + ": writable by others (mode 1646)"},
      {"root's", 0644, 0, ""},
      {"another user's", 0644, 65534,
       "refusing " + p + ": owned by uid 65534, not by root or the running user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != me && !root) continue;  // only root can give a file away
    // A new file for each case keeps the owner and mode set by the previous one from carrying
    // over.
    stdfs::remove(p);
    tests::WriteFile(p, "data");
    // The mode is set explicitly because the umask trims the mode of a newly created file: under
    // 022, a requested 0666 would become 0644 and pass as trusted.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (c.owner != me) {
      ASSERT_EQ(::chown(p.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    auto r = ReadSmallRegularFile(p, 100, {.trusted = true});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, "data");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
    // Without the option the same file reads.
    EXPECT_TRUE(ReadSmallRegularFile(p, 100).has_value());
  }
}

// With a fixed temporary name the tests can list a directory's exact contents; the default name
// ends in random characters.
AtomicFileOptions fixedTemp(const std::string& tempName) {
  AtomicFileOptions o;
  o.tempName = tempName;
  return o;
}

TEST_F(FsTest, NamedTemporaryFileIsPublishedOnlyByCommit) {
  auto f = AtomicFile::Create(dir_, "obj", fixedTemp("obj.tmp"));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ((*f)->TempPath(), at("obj.tmp"));
  EXPECT_EQ((*f)->Path(), at("obj"));
  ASSERT_FALSE((*f)->Write(bytes("abc")).err);
  // An empty write has nothing to take, so it must succeed and not be mistaken for a short write.
  ASSERT_FALSE((*f)->Write(bytes("")).err);
  // The bytes are already in the file under its temporary name, so Write holds nothing back for
  // Commit.
  EXPECT_EQ(listing(dir_), (std::map<std::string, std::string>{{"obj.tmp", "abc"}}));
  // The writer holds the file locked, as a leftover check sees it.
  Fd probe(::open(at("obj.tmp").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(probe.Valid());
  // A flock lock belongs to the open file description, so the probe's separate open conflicts with
  // the writer even within one process.
  EXPECT_NE(::flock(probe.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);

  ASSERT_FALSE((*f)->Commit());
  EXPECT_EQ(listing(dir_), (std::map<std::string, std::string>{{"obj", "abc"}}));
  EXPECT_EQ((*f)->Fd(), -1);
  // A finished file refuses both calls, and the listing below shows that they left the published
  // file alone.
  EXPECT_TRUE((*f)->Write(bytes("x")).err);
  EXPECT_TRUE((*f)->Commit());
  f->reset();  // committed: the destructor removes nothing
  EXPECT_EQ(listing(dir_), (std::map<std::string, std::string>{{"obj", "abc"}}));
}

// What may already hold a fixed temporary name, and what Create does then.
TEST_F(FsTest, ExistingTemporaryNameIsReplacedOnlyWhenItIsALeftoverOfOurs) {
  // Declared outside the table so that the lock taken by a plant lambda outlasts the lambda and is
  // still held when Create runs.
  Fd holder;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string wantErr;  // "" when Create removes the leftover and succeeds
    bool needsRoot = false;
  };
  const std::string tmp = at("obj.tmp");
  const Case cases[] = {
      {"own unlocked leftover", [&] { tests::WriteFile(tmp, "old"); }, ""},
      {"symlink", [&] { ASSERT_EQ(::symlink("victim", tmp.c_str()), 0); },
       "refusing " + tmp + ": not a regular file"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); },
       "refusing " + tmp + ": not a regular file"},
      {"locked by a writer",
       [&] {
         tests::WriteFile(tmp, "busy");
         // Opened separately from whatever Create opens, so the two locks conflict although both
         // belong to this process.
         holder.Reset(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
       },
       "lock " + tmp + ": another backup is writing this file"},
      {"another user's",
       [&] {
         tests::WriteFile(tmp, "theirs");
         ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
       },
       "refusing " + tmp + ": owned by uid 65534, not by the running user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // The planted link points at this regular file. Following the link would therefore find
    // something that looks acceptable, and any harm done to the target would show in the listing.
    tests::WriteFile(at("victim"), "victim");
    c.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(tmp.c_str(), &before), 0);
    const auto was = listing(dir_);

    // A reader's descriptor on what is there now: a reused file would show
    // the new writer's bytes through it.
    Fd old(::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    auto f = AtomicFile::Create(dir_, "obj", fixedTemp("obj.tmp"));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      ASSERT_FALSE((*f)->Write(bytes("new")).err);
      struct stat oldSt {};
      ASSERT_EQ(::fstat(old.Get(), &oldSt), 0);
      // The open descriptor keeps the removed file's inode alive, so its link count can still be
      // read; zero means that no name refers to it any more.
      EXPECT_EQ(oldSt.st_nlink, 0u) << "the leftover was removed, not reused";
      // The leftover still has the three bytes of "old", so it was unlinked without being
      // truncated first.
      EXPECT_EQ(oldSt.st_size, 3);
      EXPECT_EQ(tests::TryReadFile(tmp), "new");
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), c.wantErr);
      EXPECT_EQ(listing(dir_), was);
      struct stat now {};
      ASSERT_EQ(::lstat(tmp.c_str(), &now), 0);
      // Equal listings could also come from a file removed and written again; the inode number
      // ties the name to the very file that was planted.
      EXPECT_EQ(now.st_ino, before.st_ino);
    }
    // Closing the descriptor drops the lock before the next case.
    holder.Reset();
    // The directory is made anew under the same path, because the strings in the table were built
    // from it.
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
  }
}

TEST_F(FsTest, CommitChecksTheNameAndNeverReplaces) {
  struct Case {
    const char* name;
    std::function<void()> meddle;  // between Write and Commit
    std::string wantErr;
    std::map<std::string, std::string> want;
    bool keepFailed = false;
  };
  // In the plain "final name taken" case obj.tmp is absent from the result, as the failed Commit
  // removes it; keepFailed makes it stay. A dangling link counts as a taken name although stat,
  // which follows links, would find nothing there.
  const Case cases[] = {
      {"swapped for another file",
       [&] {
         // The writer's open descriptor keeps the unlinked file's inode in use, so the stranger
         // must get a different inode number and the two files can be told apart.
         ASSERT_EQ(::unlink(at("obj.tmp").c_str()), 0);
         tests::WriteFile(at("obj.tmp"), "stranger");
       },
       "commit " + at("obj.tmp") + ": the name no longer holds the file that was written",
       {{"obj.tmp", "stranger"}}},
      {"removed",
       [&] { ASSERT_EQ(::unlink(at("obj.tmp").c_str()), 0); },
       "commit " + at("obj.tmp") + ": the name no longer holds the file that was written",
       {}},
      {"final name taken",
       [&] { tests::WriteFile(at("obj"), "earlier"); },
       "file already exists: " + at("obj"),
       {{"obj", "earlier"}}},
      {"final name taken, temporary kept",
       [&] { tests::WriteFile(at("obj"), "earlier"); },
       "file already exists: " + at("obj"),
       {{"obj", "earlier"}, {"obj.tmp", "ours"}},
       true},
      {"final name is a dangling link",
       [&] { ASSERT_EQ(::symlink("nowhere", at("obj").c_str()), 0); },
       "file already exists: " + at("obj"),
       {{"obj", "-> nowhere"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicFileOptions o = fixedTemp("obj.tmp");
    o.keepFailed = c.keepFailed;
    auto f = AtomicFile::Create(dir_, "obj", o);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_FALSE((*f)->Write(bytes("ours")).err);
    c.meddle();
    const errors::Error err = (*f)->Commit();
    EXPECT_EQ(err.Message(), c.wantErr);
    // The message carries the path as well, so callers have to recognise this failure by identity
    // and not by comparing text.
    if (c.wantErr.starts_with("file already exists")) {
      EXPECT_TRUE(errors::Is(err, ErrExists));
    }
    // Destroying the object after a failed Commit must not touch the directory again: the
    // stranger, or a temporary file kept on request, has to survive it.
    f->reset();
    EXPECT_EQ(listing(dir_), c.want);
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
  }
}

TEST_F(FsTest, DiscardAndDestructionRemoveOnlyOurFile) {
  {
    auto f = AtomicFile::Create(dir_, "obj", fixedTemp("obj.tmp"));
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE((*f)->Write(bytes("partial")).err);
  }
  EXPECT_TRUE(listing(dir_).empty());
  {
    auto f = AtomicFile::Create(dir_, "obj", fixedTemp("obj.tmp"));
    ASSERT_TRUE(f.has_value());
    // From here on the name belongs to another file, so neither Discard nor the destructor after
    // it may unlink by name alone.
    ASSERT_EQ(::unlink(at("obj.tmp").c_str()), 0);
    tests::WriteFile(at("obj.tmp"), "stranger");
    (*f)->Discard();
  }
  EXPECT_EQ(listing(dir_), (std::map<std::string, std::string>{{"obj.tmp", "stranger"}}));
}

AtomicFileOptions unnamed(mode_t mode, bool replace = false) {
  AtomicFileOptions o;
  o.unnamed = true;
  o.mode = mode;
  o.replace = replace;
  return o;
}

TEST_F(FsTest, UnnamedFileHasNoNameUntilCommit) {
  // Mode 0600 grants nothing to group or others, so the usual umasks leave it intact and the
  // permission check below can expect it exactly.
  auto f = AtomicFile::Create(dir_, "out.sql", unnamed(0600));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Holds where the file system under /tmp supports O_TMPFILE; with the named fallback there would
  // be a path here.
  EXPECT_EQ((*f)->TempPath(), "");
  ASSERT_FALSE((*f)->Write(bytes("plaintext")).err);
  EXPECT_TRUE(listing(dir_).empty()) << "nothing on disk under any name before commit";
  ASSERT_FALSE((*f)->Commit());
  EXPECT_EQ(listing(dir_), (std::map<std::string, std::string>{{"out.sql", "plaintext"}}));
  struct stat st {};
  ASSERT_EQ(::stat(at("out.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unfinished one leaves nothing at all.
  {
    auto g = AtomicFile::Create(dir_, "other.sql", unnamed(0600));
    ASSERT_TRUE(g.has_value());
    ASSERT_FALSE((*g)->Write(bytes("x")).err);
  }
  EXPECT_EQ(listing(dir_).size(), 1u);
}

TEST_F(FsTest, UnnamedFileReplacesOnlyARegularFile) {
  tests::WriteFile(at("out.sql"), "old");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  // The link leads to a regular file, so a check that followed it would allow the replacement.
  ASSERT_EQ(::symlink("out.sql", at("link").c_str()), 0);
  struct Case {
    const char* name;
    bool replace;
    std::string wantErr;
    std::string wantContent;  // of out.sql afterwards
  };
  // The cases share one directory and depend on their order: the first leaves "old", the second
  // replaces it with "new", and the two refusals after it must leave that "new" in place.
  const Case cases[] = {
      {"out.sql", false, "file already exists: " + at("out.sql"), "old"},
      {"out.sql", true, "", "new"},
      {"pipe", true, "refusing to replace " + at("pipe") + ": not a regular file", "new"},
      {"link", true, "refusing to replace " + at("link") + ": not a regular file", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.replace ? " replace" : ""));
    auto f = AtomicFile::Create(dir_, c.name, unnamed(0600, c.replace));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_FALSE((*f)->Write(bytes("new")).err);
    // Success is compared through the message too: a nil error has to yield the empty string.
    EXPECT_EQ((*f)->Commit().Message(), c.wantErr);
    f->reset();
    EXPECT_EQ(tests::TryReadFile(at("out.sql")), c.wantContent);
    // The three entries are out.sql, pipe and link.
    EXPECT_EQ(listing(dir_).size(), 3u) << "no temporary name left behind";
  }
  struct stat st {};
  // lstat looks at the name itself; stat would follow the link and report a regular file.
  ASSERT_EQ(::lstat(at("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(at("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FsTest, UnnamedFallsBackToANamedTemporaryFile) {
  AtomicFileOptions o = unnamed(0600);
  o.ops.openat = [](int dirfd, const char* name, int flags, mode_t mode) {
    // On Linux O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a test for
    // any common bit would also catch a plain directory open.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::openat(dirfd, name, flags, mode);
  };
  auto f = AtomicFile::Create(dir_, "out.sql", o);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  const std::string temp = (*f)->TempPath();
  // The end of the name is random, so just the prefix can be checked.
  EXPECT_TRUE(temp.starts_with(at(".out.sql.tmp-"))) << temp;
  ASSERT_FALSE((*f)->Write(bytes("plaintext")).err);
  struct stat st {};
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE((*f)->Commit());
  EXPECT_EQ(listing(dir_), (std::map<std::string, std::string>{{"out.sql", "plaintext"}}));

  // Another error than "not supported" is reported, not worked around.
  o.ops.openat = [](int, const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  auto g = AtomicFile::Create(dir_, "other.sql", o);
  ASSERT_FALSE(g.has_value());
  // No temporary file came to exist, so the error names the final path.
  EXPECT_EQ(g.error().Message(), "create " + at("other.sql") + ": Permission denied");
}

TEST_F(FsTest, FailedDirectoryFsyncSaysTheFileIsInPlace) {
  AtomicFileOptions o = fixedTemp("obj.tmp");
  // Fails for directories alone. The fsync of the data goes through, so Commit gets past the
  // rename before it meets the error.
  o.ops.fsync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  auto f = AtomicFile::Create(dir_, "obj", o);
  ASSERT_TRUE(f.has_value());
  ASSERT_FALSE((*f)->Write(bytes("data")).err);
  EXPECT_EQ((*f)->Commit().Message(),
            "fsync " + dir_ + ": Input/output error; " + at("obj") +
                " is complete under its final name, its durability unknown");
  f->reset();
  EXPECT_EQ(listing(dir_), (std::map<std::string, std::string>{{"obj", "data"}}));
}

TEST_F(FsTest, WriteTakesEverythingOrSaysWhy) {
  AtomicFileOptions o = fixedTemp("obj.tmp");
  // Zero is neither progress nor a failure with an errno, so retrying it like a partial write
  // could go on forever.
  o.ops.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
  auto f = AtomicFile::Create(dir_, "obj", o);
  ASSERT_TRUE(f.has_value());
  auto r = (*f)->Write(bytes("data"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(errors::Is(r.err, io::ErrShortWrite));
  EXPECT_EQ(r.err.Message(), "write " + at("obj.tmp") + ": short write");

  // A slash would lead out of the directory that was opened, so such a name is refused with a
  // message of its own and not a system error.
  auto bad = AtomicFile::Create(dir_, "a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid file name \"a/b\"");
}

}  // namespace
}  // namespace pgvaulter::lib::fs

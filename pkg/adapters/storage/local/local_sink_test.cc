/*
 * Drives the local directory sink against a real file system and checks the disk after commits,
 * aborts, drops and refused begins. A transaction writes to a ".tmp" name that it holds locked,
 * and Commit renames that file to its final name; tests compare whole directory listings, so a
 * stray file fails them too. Later fixtures swap the sink's system calls for versions steered by
 * globals, which inject errors, record whether a write used O_DIRECT, and pause writes in flight.
 * Those globals must be reset between tests, because hooks capture locals of the test body.
 */
#include "pkg/adapters/storage/local/local_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/adapters/storage/local/fs_ops.h"
#include "tests/support/files.h"

namespace pgvaulter::adapters::storage::local {
namespace {

namespace fs = std::filesystem;
namespace errors = lib::errors;
namespace io = lib::io;

// Shared by nearly all the tests, so a leftover lock or file under this name would disturb the
// next case in a loop. That is why loops abort or remove the object at their end.
constexpr const char* kKey = "corvane-20250131-030000.dump.pqenc";

// dirContents maps every entry of dir to its content ("<dir>" for directories).
std::map<std::string, std::string> dirContents(const std::string& dir) {
  // Returning a map lets a test state the full expected directory in one comparison: a missing,
  // extra or altered entry shows up alike. Symbolic links are followed here, so a link to a file
  // appears with its target's content; lstatOf is what tells the two apart.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    out[name] =
        e.is_directory() ? "<dir>" : tests::TryReadFile(e.path().string()).value_or("<unreadable>");
  }
  return out;
}

// openFdsOn returns this process's descriptors that refer to path.
std::vector<int> openFdsOn(const std::string& path) {
  // Asks the kernel through /proc instead of the sink, so a descriptor the sink forgot is still
  // found. Links there show a file's current name, so after a rename the descriptor appears under
  // the new path.
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // The error_code overload avoids an exception when an entry vanishes between being listed and
    // being read.
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    // Linux appends " (deleted)" to the link target once the file is unlinked, so a descriptor
    // leaked by an abort is caught by the second comparison.
    if (target == path || target == path + " (deleted)") {
      fds.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return fds;
}

io::ConstByteSpan bytes(std::string_view s) { return io::AsBytes(s); }

// Gives a test its own empty directory, so listings hold nothing but what the test and the sink
// put there, and parallel runs cannot meet on kKey.
class LocalSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/pgv-sink-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    final_ = dir_ + "/" + kKey;
    // The tests rely on this exact naming: they plant files here before Begin and inspect the
    // unfinished object here afterwards.
    tmp_ = final_ + ".tmp";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Begins on kKey and records a failure without stopping, since a fatal assertion needs a void
  // function. It then returns null, so callers follow it with ASSERT_TRUE(tx). Tests that expect a
  // refusal call Begin directly instead.
  domain::SinkTxPtr begin(domain::Sink& sink) {
    auto tx = sink.Begin(kKey);
    EXPECT_TRUE(tx.has_value()) << tx.error().Message();
    return tx ? std::move(*tx) : nullptr;
  }

  // Set in SetUp from one another: directory, published path, and the path used while writing.
  std::string dir_, final_, tmp_;
};

TEST_F(LocalSinkTest, CommitPublishesTheWholeObjectAtOnce) {
  auto sink = NewLocalSink(dir_);
  auto tx = begin(*sink);
  ASSERT_TRUE(tx);
  // The empty middle piece checks that a zero-length write succeeds with a count of 0 and does not
  // disturb the bytes around it.
  for (std::string_view part : {"hello ", "", "world"}) {
    auto r = tx->Write(bytes(part));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, part.size());
  }
  // Written straight through, yet nothing under the final name.
  EXPECT_EQ(dirContents(dir_),
            (std::map<std::string, std::string>{{std::string(kKey) + ".tmp", "hello world"}}));

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the commit
  // succeeded.
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(dirContents(dir_), (std::map<std::string, std::string>{{kKey, "hello world"}}));
  // Checked while the transaction object still exists, so the descriptors must have been closed by
  // Commit and not by the destructor. Both names are searched because the rename changes what
  // /proc reports.
  EXPECT_TRUE(openFdsOn(tmp_).empty());
  EXPECT_TRUE(openFdsOn(final_).empty());
}

TEST_F(LocalSinkTest, NewFilesGet0644LessTheUmask) {
  // The wanted mode is 0644 with the mask's bits cleared: 0644 & ~022 stays 0644, 0644 & ~0 stays
  // 0644, and 0644 & ~077 gives 0600.
  struct Case {
    mode_t mask;
    mode_t want;
  };
  // Even under umask 000 no other user may write to a backup.
  for (const Case c : {Case{022, 0644}, Case{0, 0644}, Case{077, 0600}}) {
    SCOPED_TRACE(c.mask);
    // The umask belongs to the whole process, so it is restored right after Begin, ahead of the
    // assertions that could leave the test early.
    const mode_t old = ::umask(c.mask);
    // The sink handle is a temporary that is gone at the end of this statement, so the transaction
    // has to keep working without its caller holding the sink.
    auto tx = begin(*NewLocalSink(dir_));
    ::umask(old);
    ASSERT_TRUE(tx);
    struct stat st {};
    ASSERT_EQ(::stat(tmp_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want);
    // Removes the temporary file so that the next mask is tested on a newly created one.
    ASSERT_FALSE(tx->Abort());
  }
}

TEST_F(LocalSinkTest, BeginInMissingDirectoryCreatesNothing) {
  const std::string missing = dir_ + "/missing";
  // Begin is where the missing directory is reported; the message names the temporary path,
  // because that is the file being created. The last check makes sure the sink does not create the
  // directory on its own.
  auto tx = NewLocalSink(missing)->Begin(kKey);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().Message(),
            "open " + missing + "/" + kKey + ".tmp: No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LocalSinkTest, PathsAreJoinedAndCleaned) {
  fs::create_directory(dir_ + "/sub");
  // The doubled slash, "." and ".." reduce to dir_/sub, and the trailing slash must not produce an
  // empty component when the key is joined on.
  auto sink = NewLocalSink(dir_ + "//sub/./../sub/");
  auto tx = sink->Begin(kKey);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_TRUE(fs::exists(dir_ + "/sub/" + kKey));
}

// Uses lstat so that a planted symlink is described itself and not its target. On failure the
// check is recorded and a zeroed struct is returned.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(LocalSinkTest, OwnUnlockedLeftoverIsReplacedByANewFile) {
  // Longer than the new content, so any reuse of the file without truncation would leave a visible
  // tail.
  tests::WriteFile(tmp_, "a much longer leftover from a failed commit");
  // Mode 0666 differs from what the sink creates, so the 0644 seen later proves the mode was not
  // inherited from the leftover.
  ASSERT_EQ(::chmod(tmp_.c_str(), 0666), 0);
  // Whoever kept a descriptor on the leftover must not reach the new backup.
  const int kept = ::open(tmp_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  auto tx = begin(*NewLocalSink(dir_));
  ASSERT_TRUE(tx);
  // Already empty after Begin, before any Write: the name now belongs to a different file.
  EXPECT_EQ(tests::TryReadFile(tmp_), "");
  EXPECT_EQ(lstatOf(tmp_).st_mode & 0777, 0644u);
  ASSERT_FALSE(tx->Write(bytes("new")).err);
  // Truncating through the old descriptor must hit only the old inode. If Begin had reused that
  // inode, this would wipe the "new" just written and the final listing would fail as well.
  ASSERT_EQ(::ftruncate(kept, 0), 0);
  struct stat keptSt {};
  ASSERT_EQ(::fstat(kept, &keptSt), 0);
  // A link count of 0 shows that the leftover was unlinked and lives on only through the kept
  // descriptor.
  EXPECT_EQ(keptSt.st_nlink, 0u) << "the leftover was emptied and reused";
  ::close(kept);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(dirContents(dir_), (std::map<std::string, std::string>{{kKey, "new"}}));
}

// Whatever else holds the temporary name refuses the Begin and is left as it
// was: a link is never followed, another user's file never reused, a file
// that a writer holds locked never emptied.
TEST_F(LocalSinkTest, HostileTemporaryNameIsRefusedAndLeftAlone) {
  // Lies beside dir_ and not in it, so dirContents(dir_) does not cover it. Its content is
  // compared separately and the loop removes it itself.
  const std::string outside = dir_ + "-outside";
  struct Case {
    const char* name;
    // Puts the obstacle at tmp_. A failed ASSERT inside the lambda returns from the lambda alone,
    // not from the test.
    std::function<void()> plant;
    std::string wantErr;
    bool needsRoot;
  };
  // Shared between the last case, which opens it, and the loop's cleanup, which closes it; -1
  // means no lock is held.
  int lockFd = -1;
  const Case cases[] = {
      {"symlink to a file outside",
       [&] {
         tests::WriteFile(outside, "precious");
         ASSERT_EQ(::symlink(outside.c_str(), tmp_.c_str()), 0);
       },
       "refusing " + tmp_ + ": not a regular file", false},
      {"symlink to an older backup",
       [&] {
         tests::WriteFile(dir_ + "/older.dump.pqenc", "older backup");
         // A relative link target is resolved against the directory of the link, so this points at
         // the older backup in dir_.
         ASSERT_EQ(::symlink("older.dump.pqenc", tmp_.c_str()), 0);
       },
       "refusing " + tmp_ + ": not a regular file", false},
      {"dangling symlink",
       [&] { ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), tmp_.c_str()), 0); },
       "refusing " + tmp_ + ": not a regular file", false},
      {"directory", [&] { ASSERT_EQ(::mkdir(tmp_.c_str(), 0755), 0); },
       "refusing " + tmp_ + ": not a regular file", false},
      {"another user's file",
       [&] {
         tests::WriteFile(tmp_, "theirs");
         ASSERT_EQ(::chmod(tmp_.c_str(), 0666), 0);
         // Giving a file away with chown needs privileges, hence needsRoot on this case. The file
         // is world-writable, so permissions alone would let the sink reuse it and ownership has
         // to be what stops it.
         ASSERT_EQ(::chown(tmp_.c_str(), 65534, 65534), 0);
       },
       "refusing " + tmp_ + ": owned by uid 65534, not by the running user", true},
      {"file held locked by a writer",
       [&] {
         tests::WriteFile(tmp_, "being written");
         lockFd = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(lockFd, 0);
         // A flock lock belongs to the open file description, so it conflicts with a second open
         // even within the same process. It lasts until lockFd is closed after the checks.
         ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
       },
       "lock " + tmp_ + ": another backup is writing this file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.plant();
    const auto before = dirContents(dir_);
    // Content alone would not reveal a file that was deleted and written again with the same
    // bytes, so inode, mode and owner are recorded too.
    const struct stat planted = lstatOf(tmp_);
    // Cases that do not create the outside file compare two absent results, which also shows that
    // Begin did not create it through a link.
    const auto outsideBefore = tests::TryReadFile(outside);

    auto tx = NewLocalSink(dir_)->Begin(kKey);
    ASSERT_FALSE(tx.has_value());
    EXPECT_EQ(tx.error().Message(), c.wantErr);

    EXPECT_EQ(dirContents(dir_), before);
    EXPECT_EQ(tests::TryReadFile(outside), outsideBefore);
    const struct stat after = lstatOf(tmp_);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);

    // Closing drops the lock; resetting to -1 keeps a later pass from closing a descriptor number
    // that may belong to something else.
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
    // Rebuilds the directory so that the next obstacle is planted in an empty one, whatever kind
    // of entry the last case left.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::remove(outside);
  }
}

TEST_F(LocalSinkTest, FileSwappedInUnderTheTemporaryNameIsNotCommitted) {
  // The transaction keeps its descriptor on the original file after the unlink below, so its
  // writes stay valid while the name points elsewhere. Commit therefore has to compare the name
  // with the file it holds before renaming.
  auto tx = begin(*NewLocalSink(dir_));
  ASSERT_TRUE(tx);
  ASSERT_FALSE(tx->Write(bytes("ours")).err);
  // Someone with write access to the directory replaces the file.
  ASSERT_EQ(::unlink(tmp_.c_str()), 0);
  tests::WriteFile(tmp_, "a stranger's file");

  EXPECT_EQ(tx->Commit().Message(),
            "commit " + tmp_ + ": the name no longer holds the file that was written");
  // The foreign file is neither published under the final name nor deleted.
  EXPECT_EQ(
      dirContents(dir_),
      (std::map<std::string, std::string>{{std::string(kKey) + ".tmp", "a stranger's file"}}));
}

TEST_F(LocalSinkTest, CommitNeverReplacesAnExistingObject) {
  auto sink = NewLocalSink(dir_);
  auto first = begin(*sink);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Write(bytes("earlier backup")).err);
  ASSERT_FALSE(first->Commit());

  // A second run in the same second gets the same name.
  auto second = begin(*sink);
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->Write(bytes("later backup")).err);
  // The second Begin succeeded because the first commit had freed the temporary name; the clash
  // with the final name is found here, at the rename.
  const errors::Error err = second->Commit();
  EXPECT_EQ(err.Message(), "backup file already exists: " + final_);
  EXPECT_EQ(tests::TryReadFile(final_), "earlier backup");
  EXPECT_EQ(tests::TryReadFile(tmp_), "later backup");  // as after any failed rename
  // The failed commit keeps its file but not its descriptors, even though the transaction object
  // is still alive.
  EXPECT_TRUE(openFdsOn(tmp_).empty());
}

TEST_F(LocalSinkTest, AbortAndDroppingRemoveTheTemporaryFile) {
  auto sink = NewLocalSink(dir_);
  {
    auto tx = begin(*sink);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(tx->Write(bytes("partial")).err);
    // Abort is called and checked inside the scope, so the removal seen on the next line is its
    // work and not the destructor's.
    EXPECT_FALSE(tx->Abort());
    EXPECT_TRUE(dirContents(dir_).empty());
  }
  {
    auto tx = begin(*sink);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(tx->Write(bytes("partial")).err);
  }  // dropped unfinished
  EXPECT_TRUE(dirContents(dir_).empty());
  EXPECT_TRUE(openFdsOn(tmp_).empty());
}

TEST_F(LocalSinkTest, FinishedTransactionIgnoresCommitAndAbortAndRefusesWrite) {
  enum class Op { Write, Commit, Abort };
  struct Case {
    // Labels the failing row through SCOPED_TRACE.
    const char* name;
    bool commitFirst;  // else abort first
    Op then;
  };
  const Case cases[] = {
      {"write after commit", true, Op::Write},   {"commit after commit", true, Op::Commit},
      {"abort after commit", true, Op::Abort},   {"write after abort", false, Op::Write},
      {"commit after abort", false, Op::Commit}, {"abort after abort", false, Op::Abort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = begin(*NewLocalSink(dir_));
    ASSERT_TRUE(tx);
    ASSERT_FALSE(tx->Write(bytes("data")).err);
    ASSERT_FALSE(c.commitFirst ? tx->Commit() : tx->Abort());
    // Captured while the finished transaction still exists. The same listing is taken after the
    // extra call and the destruction, and both must equal the expected state.
    const auto before = dirContents(dir_);

    switch (c.then) {
      case Op::Write: {
        auto r = tx->Write(bytes("more"));
        EXPECT_EQ(r.n, 0u);
        EXPECT_TRUE(errors::Is(r.err, ErrTransactionFinished));
        EXPECT_EQ(r.err.Message(), "transaction already finished");
        break;
      }
      case Op::Commit:
        // Repeating Commit or Abort reports success even when the other one finished the
        // transaction, so callers may clean up without tracking what was done.
        EXPECT_FALSE(tx->Commit());
        break;
      case Op::Abort:
        EXPECT_FALSE(tx->Abort());
        break;
    }
    // Destroyed before the last listing so that the destructor is tested too: it must not remove a
    // committed object or do an abort's work twice.
    tx.reset();
    const auto want = c.commitFirst ? std::map<std::string, std::string>{{kKey, "data"}}
                                    : std::map<std::string, std::string>{};
    EXPECT_EQ(before, want);
    EXPECT_EQ(dirContents(dir_), want);
    // Commit refuses to replace an existing object, so the published file has to go before the
    // next case. After an aborted case there is nothing to remove, which fs::remove does not treat
    // as an error.
    fs::remove(final_);
  }
}

TEST_F(LocalSinkTest, SecondBeginOnAnOpenKeyIsRefused) {
  auto sink = NewLocalSink(dir_);
  auto first = begin(*sink);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Write(bytes("first writer")).err);

  // Same sink, same process: the lock must also exclude a second transaction here, not just one
  // from another process.
  auto second = sink->Begin(kKey);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "lock " + tmp_ + ": another backup is writing this file");
  EXPECT_EQ(tests::TryReadFile(tmp_), "first writer");

  // The refused Begin must not have emptied the file, moved its position or released the first
  // writer's lock, so writing goes on where it stopped.
  ASSERT_FALSE(first->Write(bytes(", still")).err);
  ASSERT_FALSE(first->Commit());
  EXPECT_EQ(dirContents(dir_), (std::map<std::string, std::string>{{kKey, "first writer, still"}}));

  // Finishing releases the key, by commit as by abort.
  auto third = begin(*sink);
  ASSERT_TRUE(third);
  ASSERT_FALSE(third->Abort());
  auto fourth = begin(*sink);
  ASSERT_TRUE(fourth);
  ASSERT_FALSE(fourth->Abort());
}

TEST_F(LocalSinkTest, SecondBeginFromAnotherProcessIsRefused) {
  auto tx = begin(*NewLocalSink(dir_));
  ASSERT_TRUE(tx);
  ASSERT_FALSE(tx->Write(bytes("parent bytes")).err);

  const std::string want = "lock " + tmp_ + ": another backup is writing this file";
  // The child inherits the parent's descriptors, but its own Begin opens the file anew. That gives
  // it a separate open file description, against which the parent's lock still counts.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code: 0 for the expected refusal, 2 for a Begin that
  // succeeded, 3 for a different error. A gtest failure recorded in the child would never reach
  // the parent's results.
  if (pid == 0) {
    auto other = NewLocalSink(dir_)->Begin(kKey);
    // _exit: a transaction begun here by mistake must not run its clean-up.
    if (other.has_value()) ::_exit(2);
    ::_exit(other.error().Message() == want ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: child's Begin succeeded, 3: other error";

  // Read after the child has exited, so nothing it did, including closing its inherited
  // descriptors, damaged the file or ended the parent's transaction.
  EXPECT_EQ(tests::TryReadFile(tmp_), "parent bytes");
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(tests::TryReadFile(final_), "parent bytes");
}

TEST_F(LocalSinkTest, WritesAndCommitMayComeFromOtherThreads) {
  auto sink = NewLocalSink(dir_);
  auto tx = begin(*sink);
  ASSERT_TRUE(tx);
  // Pieces of about a mebibyte from a writer thread, the commit from a third
  // thread: the transaction belongs to no thread.
  std::string want;
  {
    // The jthread joins at the closing brace, so the writes and the updates of want are finished
    // before Commit starts and no lock is needed.
    std::jthread writer([&] {
      for (int i = 0; i < 20; ++i) {
        // Sizes are 1048576 + i, so from the second piece on they are not whole blocks. Together
        // the 20 pieces make 20971710 bytes, and the differing letters expose lost or swapped
        // ones.
        const std::string piece((1 << 20) + i, static_cast<char>('a' + i));
        auto r = tx->Write(bytes(piece));
        EXPECT_FALSE(r.err) << r.err.Message();
        want += piece;
      }
    });
  }
  errors::Error err;
  std::jthread([&] { err = tx->Commit(); }).join();
  ASSERT_FALSE(err) << err.Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 20 MiB.
  EXPECT_TRUE(tests::TryReadFile(final_) == want);
  EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(LocalSinkTest, DescriptorsAreCloseOnExec) {
  auto tx = begin(*NewLocalSink(dir_));
  ASSERT_TRUE(tx);
  const auto fds = openFdsOn(tmp_);
  // Without this check the loop below would pass even if no descriptor was found.
  ASSERT_FALSE(fds.empty());
  for (int fd : fds) {
    SCOPED_TRACE(fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  ASSERT_FALSE(tx->Abort());
}

TEST_F(LocalSinkTest, ListAndRemoveCommittedObjects) {
  auto sink = NewLocalSink(dir_);
  // Committed out of name order, so the sorted result expected below has to come from List and not
  // from the order of creation.
  for (const char* key : {"corvane-20250102-000000.dump.pqenc",
                          "corvane-20250101-000000.dump.pqenc", "other-20250101.dump.pqenc"}) {
    auto tx = sink->Begin(key);
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE((*tx)->Commit());
  }
  auto open = begin(*sink);  // its ".tmp" file is not a committed object
  ASSERT_TRUE(open);
  // Shares the "corvane-" prefix with real objects, so List has to leave it out by its type and
  // not by its name.
  fs::create_directory(dir_ + "/corvane-dir");

  // An empty prefix matches all committed objects; the open transaction's file and the directory
  // must still be absent.
  auto all = sink->List("");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<std::string>{"corvane-20250101-000000.dump.pqenc",
                                            "corvane-20250102-000000.dump.pqenc",
                                            "other-20250101.dump.pqenc"}));
  ASSERT_FALSE(sink->Remove("corvane-20250101-000000.dump.pqenc"));
  auto backups = sink->List("corvane-");
  ASSERT_TRUE(backups.has_value());
  EXPECT_EQ(*backups, (std::vector<std::string>{"corvane-20250102-000000.dump.pqenc"}));

  // Removing the same key again reports the missing file instead of passing silently.
  EXPECT_EQ(sink->Remove("corvane-20250101-000000.dump.pqenc").Message(),
            "remove " + dir_ + "/corvane-20250101-000000.dump.pqenc: No such file or directory");
  auto missing = NewLocalSink(dir_ + "/missing")->List("");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/missing: No such file or directory");
  ASSERT_FALSE(open->Abort());
}

// --- Fault injection through the transaction's file operations. ---

struct faults {
  // With 0 no step fails. The value stays in force until it is changed, so it also affects a
  // transaction begun later in the same test.
  int failStep = 0;  // step to fail: 4 fsync, 5 close, 6 rename, 7 open dir (Begin), 8 dir fsync
  // Paths handed to openDir, noted before any injected failure, so refused attempts are included.
  std::vector<std::string> openedDirs;
  // Directory descriptors that were really opened, kept so that a test can check later that they
  // were closed.
  std::vector<int> dirFds;
  // Runs after the real close of a regular file and before the sink gets the result, which lets a
  // test act at a point inside Commit.
  std::function<void()> afterFileClose;
  // When set, takes the place of the real write, and setFlags likewise; when empty, the call goes
  // through to the system.
  std::function<ssize_t(int, const void*, std::size_t)> write;
  std::function<int(int, int)> setFlags;
};
// Global because the replacement operations are lambdas without captures and have no other way to
// reach the running test. LocalSinkFaultTest resets it before and after a test.
faults g;

// Tells the directory's descriptor from the file's, since both pass through the same fsync and
// close hooks. An invalid descriptor counts as not a directory.
bool isDir(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

fsOps faultyOps() {
  // Starts from the real operations, so whatever is not replaced below behaves as in production.
  fsOps ops = systemFsOps();
  ops.write = [](int fd, const void* buf, std::size_t n) -> ssize_t {
    return g.write ? g.write(fd, buf, n) : systemFsOps().write(fd, buf, n);
  };
  ops.fsync = [](int fd) {
    // One hook serves both fsync calls: a directory is compared with step 8 and a file with step
    // 4, so the file's sync can succeed while the later directory sync fails.
    if (g.failStep == (isDir(fd) ? 8 : 4)) {
      errno = EIO;
      return -1;
    }
    return systemFsOps().fsync(fd);
  };
  ops.close = [](int fd) {
    // Has to be asked before the close, because fstat no longer works on the descriptor
    // afterwards.
    const bool file = !isDir(fd);
    const int r = systemFsOps().close(fd);
    if (file && g.afterFileClose) g.afterFileClose();
    if (file && g.failStep == 5) {
      errno = EIO;  // as on Linux, the descriptor is gone even though close failed
      return -1;
    }
    return r;
  };
  ops.renameat2 = [](int olddir, const char* from, int newdir, const char* to, unsigned flags) {
    if (g.failStep == 6) {
      // Surfaces as "Invalid cross-device link" in the expected message. The real rename is not
      // called, so the file keeps its temporary name.
      errno = EXDEV;
      return -1;
    }
    return systemFsOps().renameat2(olddir, from, newdir, to, flags);
  };
  ops.setFlags = [](int fd, int flags) {
    return g.setFlags ? g.setFlags(fd, flags) : systemFsOps().setFlags(fd, flags);
  };
  ops.openDir = [](const char* path) {
    g.openedDirs.emplace_back(path);
    if (g.failStep == 7) {
      errno = EACCES;
      return -1;
    }
    const int fd = systemFsOps().openDir(path);
    if (fd >= 0) {
      g.dirFds.push_back(fd);
      // Checked at the moment of opening, so any test that uses these operations also checks the
      // directory's close-on-exec flag.
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    return fd;
  };
  return ops;
}

class LocalSinkFaultTest : public LocalSinkTest {
 protected:
  // The base class makes the directory first, then the globals are cleared of anything left
  // behind.
  void SetUp() override {
    LocalSinkTest::SetUp();
    g = faults{};
  }
  void TearDown() override {
    // Drops the hooks before the base clean-up: they capture locals of a test body that has
    // already ended, so calling one later would touch dead objects.
    g = faults{};
    LocalSinkTest::TearDown();
  }
};

TEST_F(LocalSinkFaultTest, FailedCommitLeavesWhatItsStepAllows) {
  struct Case {
    int step;
    const char* wantErr;  // after the directory's path
    bool completeUnderFinalName;
  };
  // The rows follow the order of work in Commit. A failure at steps 4 to 6 comes before the rename
  // takes effect and leaves the temporary file; step 8 comes after it, so the object is already
  // published.
  const Case cases[] = {
      {4, "fsync <tmp>: Input/output error", false},
      {5, "close <tmp>: Input/output error", false},
      {6, "rename <tmp> <final>: Invalid cross-device link", false},
      {8,
       "fsync <dir>: Input/output error; <final> is complete under its final name, its "
       "durability unknown",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    g.failStep = c.step;
    // Descriptor numbers are reused, so those of the last case must not be checked again in this
    // one.
    g.dirFds.clear();
    auto sink = newLocalSink(dir_, faultyOps());
    auto tx = begin(*sink);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(tx->Write(bytes("complete object")).err);

    std::string want = c.wantErr;
    // Fills the placeholders with this run's paths, replacing the first occurrence of each. For
    // step 8, "<dir>" and "<final>" are filled in and "<tmp>" is not found.
    for (auto [from, to] : {std::pair<std::string, std::string>{"<tmp>", tmp_},
                            {"<final>", final_},
                            {"<dir>", dir_}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(tx->Commit().Message(), want);

    // Finished all the same: a later Abort removes nothing and Write refuses.
    EXPECT_FALSE(tx->Abort());
    EXPECT_TRUE(errors::Is(tx->Write(bytes("x")).err, ErrTransactionFinished));
    const auto want_files =
        c.completeUnderFinalName
            ? std::map<std::string, std::string>{{kKey, "complete object"}}
            : std::map<std::string, std::string>{{std::string(kKey) + ".tmp", "complete object"}};
    EXPECT_EQ(dirContents(dir_), want_files);

    // No handle outlives the commit, whichever step failed.
    EXPECT_TRUE(openFdsOn(tmp_).empty());
    EXPECT_TRUE(openFdsOn(final_).empty());
    // fcntl returns -1 for a number that is no longer open, which shows that the directory was
    // closed as well.
    for (int fd : g.dirFds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "directory fd " << fd;

    // The key is free again: the next Begin reuses the leftover file.
    g.failStep = 0;
    // For steps 4 to 6 a leftover is in the way, for step 8 the published object exists; Begin has
    // to succeed in both situations.
    auto next = begin(*sink);
    ASSERT_TRUE(next);
    // Clears the temporary file, while the remove below covers the object published in step 8, so
    // the next case starts empty.
    ASSERT_FALSE(next->Abort());
    fs::remove(final_);
  }
}

TEST_F(LocalSinkFaultTest, DirectoryThatCannotBeOpenedFailsTheBegin) {
  // The directory is opened once, before anything is written, so a commit
  // can no longer fail for want of it.
  g.failStep = 7;
  auto tx = newLocalSink(dir_, faultyOps())->Begin(kKey);
  ASSERT_FALSE(tx.has_value());
  // The message names the temporary file although it was the directory that could not be opened.
  EXPECT_EQ(tx.error().Message(), "open " + tmp_ + ": Permission denied");
  // One entry shows that the directory was tried once, with no second attempt after the failure.
  EXPECT_EQ(g.openedDirs, std::vector<std::string>{dir_});
  EXPECT_TRUE(dirContents(dir_).empty());
}

TEST_F(LocalSinkFaultTest, KeyStaysLockedBetweenCloseAndRename) {
  auto sink = newLocalSink(dir_, faultyOps());
  // Empty until the hook has run, so the test can tell "no rival was tried" from "the rival was
  // refused".
  std::optional<errors::Result<domain::SinkTxPtr>> intruder;
  // Starts a rival Begin from inside the file's close, on the committing thread, when the written
  // descriptor is gone and the rename has not happened. Something other than that descriptor must
  // carry the lock, or the rival could replace the finished file before it is published.
  g.afterFileClose = [&] {
    if (!intruder) intruder.emplace(sink->Begin(kKey));
  };
  auto tx = begin(*sink);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(tx->Write(bytes("finished backup")).err);
  ASSERT_FALSE(tx->Commit());

  ASSERT_TRUE(intruder.has_value());
  ASSERT_FALSE(intruder->has_value()) << "a Begin got in between close and rename";
  EXPECT_EQ(intruder->error().Message(), "lock " + tmp_ + ": another backup is writing this file");
  EXPECT_EQ(dirContents(dir_), (std::map<std::string, std::string>{{kKey, "finished backup"}}));
}

TEST_F(LocalSinkFaultTest, WriteRetriesInterruptsAndPartialWrites) {
  struct Case {
    const char* name;
    std::function<ssize_t(int, const void*, std::size_t)> write;
    std::size_t wantN;
    std::string wantErr;  // "" for success
    std::string wantFile;
  };
  // Counts calls for the write lambdas, which take it by reference; the loop sets it back to 0 for
  // each case.
  int calls = 0;
  const std::string data = "0123456789";
  // In the first row odd calls are interrupted and even calls take up to three bytes, so ten bytes
  // need 3 + 3 + 3 + 1 over eight calls. In the second, four bytes are taken before the disk is
  // full, so the count is 4 along with the error. In the third, a return of 0 must end in an
  // error, not in an endless loop.
  const Case cases[] = {
      {"three bytes at a time with interrupts",
       [&](int fd, const void* buf, std::size_t n) -> ssize_t {
         if (++calls % 2 == 1) {
           errno = EINTR;
           return -1;
         }
         return ::write(fd, buf, std::min<std::size_t>(n, 3));
       },
       10, "", data},
      {"disk full after four bytes",
       [&](int fd, const void* buf, std::size_t n) -> ssize_t {
         if (++calls > 1) {
           errno = ENOSPC;
           return -1;
         }
         return ::write(fd, buf, std::min<std::size_t>(n, 4));
       },
       4, "write <tmp>: No space left on device", "0123"},
      {"nothing taken", [&](int, const void*, std::size_t) -> ssize_t { return 0; }, 0,
       "write <tmp>: short write", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    g.write = c.write;
    auto tx = begin(*newLocalSink(dir_, faultyOps()));
    ASSERT_TRUE(tx);
    auto r = tx->Write(bytes(data));
    EXPECT_EQ(r.n, c.wantN);
    std::string wantErr = c.wantErr;
    // The successful row has an empty expected message, so there may be no placeholder to replace.
    if (auto at = wantErr.find("<tmp>"); at != std::string::npos) wantErr.replace(at, 5, tmp_);
    EXPECT_EQ(r.err.Message(), wantErr);
    if (c.name == std::string("nothing taken")) {
      EXPECT_TRUE(errors::Is(r.err, io::ErrShortWrite));
    }
    // The file must hold exactly the bytes that the returned count claims, even after a failure.
    EXPECT_EQ(tests::TryReadFile(tmp_), c.wantFile);
    ASSERT_FALSE(tx->Abort());
  }
}

// --- Direct I/O: whole aligned blocks bypass the page cache. ---

bool isDirect(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

// alignedBuffer is page-aligned memory holding pattern bytes.
struct alignedBuffer {
  // Page alignment satisfies direct I/O, and adding a small skew to data makes it unaligned on
  // purpose. The i / 509 term keeps blocks apart: i * 13 alone repeats every 256 bytes, so byte 0
  // and byte 8192 would both be 0, while with it the second is 16. Swapped blocks therefore show
  // up.
  explicit alignedBuffer(std::size_t n)
      : data(static_cast<std::uint8_t*>(::operator new[](n + 4096, std::align_val_t{4096}))),
        size(n) {
    for (std::size_t i = 0; i < n + 4096; ++i)
      data[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  }
  // Memory from an aligned new has to be released by the delete with the same alignment.
  ~alignedBuffer() { ::operator delete[](data, std::align_val_t{4096}); }
  // A copy would share the pointer and free it twice.
  alignedBuffer(const alignedBuffer&) = delete;
  alignedBuffer& operator=(const alignedBuffer&) = delete;
  std::uint8_t* data;
  std::size_t size;
};

// dioAccepted reports whether the file system of dir takes O_DIRECT at all
// (tmpfs does only since Linux 6.6).
bool dioAccepted(const std::string& dir) {
  const std::string probe = dir + "/probe";
  // File systems without direct I/O refuse the flag at open, so opening is enough and nothing
  // needs to be written. Any other failure also counts as not accepted.
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return fd >= 0;
}

TEST_F(LocalSinkFaultTest, AlignedPiecesGoDirectTheRestBufferedSameBytes) {
  // A second directory on tmpfs, where direct I/O may be missing. It lies outside dir_, so the
  // test removes it at the end.
  char shm[] = "/dev/shm/pgv-sink-XXXXXX";
  ASSERT_NE(::mkdtemp(shm), nullptr);
  const std::string tmpfs = shm;
  const bool tmpfsDirect = dioAccepted(tmpfs);
  // Where the simulated file system rejects O_DIRECT: not at all, when the flag is set, or when
  // the first direct write arrives.
  enum refusal { none, atSwitch, atFirstWrite };
  struct Case {
    const char* name;
    std::string dir;
    refusal refuse;
    std::size_t skew;                 // bytes the input starts past a page boundary
    std::vector<std::size_t> pieces;  // sizes of the successive writes
    std::vector<bool> wantDirect;     // per write call reaching the file
  };
  // Three pieces of whole 4096-byte blocks, 32768 bytes in all, then a tail of 1000 that cannot go
  // direct.
  const std::vector<std::size_t> ringLike = {8192, 8192, 16384, 1000};
  // A refusal at the first write gives five calls for four pieces: the direct attempt fails, the
  // same piece is repeated buffered, and the rest stay buffered. After a short first piece the
  // file position is 1000, so the later pieces cannot go direct despite their size.
  const Case cases[] = {
      {"disk file", dir_, none, 0, ringLike, {true, true, true, false}},
      {"tmpfs", tmpfs, none, 0, ringLike,
       tmpfsDirect ? std::vector<bool>{true, true, true, false}
                   : std::vector<bool>{false, false, false, false}},
      {"refused when switched on", dir_, atSwitch, 0, ringLike, {false, false, false, false}},
      {"refused at the first write",
       dir_,
       atFirstWrite,
       0,
       ringLike,
       {true, false, false, false, false}},
      {"unaligned memory", dir_, none, 16, ringLike, {false, false, false, false}},
      {"short piece first", dir_, none, 0, {1000, 8192, 8192}, {false, false, false}},
      {"only a short piece", dir_, none, 0, {1000}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> direct;
    g.write = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
      // Recorded before the refusal, so failed attempts appear in the list as well.
      direct.push_back(isDirect(fd));
      if (c.refuse == atFirstWrite && isDirect(fd)) {
        errno = EINVAL;
        return -1;
      }
      return ::write(fd, buf, n);
    };
    g.setFlags = [&](int fd, int flags) {
      // Refuses only switching the flag on; switching it off still works.
      if (c.refuse == atSwitch && (flags & O_DIRECT) != 0) {
        errno = EINVAL;
        return -1;
      }
      return ::fcntl(fd, F_SETFL, flags);
    };
    std::size_t total = 0;
    for (std::size_t n : c.pieces) total += n;
    alignedBuffer in(total + c.skew);
    // With a skew of 16 the data starts 16 bytes past a page boundary, which is enough to rule out
    // direct writes.
    const std::uint8_t* from = in.data + c.skew;

    auto tx = newLocalSink(c.dir, faultyOps())->Begin(kKey);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    std::size_t off = 0;
    for (std::size_t n : c.pieces) {
      auto r = (*tx)->Write(io::ConstByteSpan(from + off, n));
      ASSERT_FALSE(r.err) << r.err.Message();
      ASSERT_EQ(r.n, n);
      off += n;
    }
    ASSERT_FALSE((*tx)->Commit());
    EXPECT_EQ(direct, c.wantDirect);
    // Whatever mix of direct and buffered writes was used, the object must hold the same bytes.
    EXPECT_EQ(tests::TryReadFile(c.dir + "/" + kKey),
              std::string(reinterpret_cast<const char*>(from), total));
    fs::remove(c.dir + "/" + kKey);
  }
  fs::remove_all(tmpfs);
}

TEST_F(LocalSinkFaultTest, DirectWriteFailuresKeepTheirErrors) {
  struct Case {
    const char* name;
    int directErrno;    // what a write with O_DIRECT fails with
    int bufferedErrno;  // what a buffered write fails with (0: succeeds)
    bool clearFails;    // turning O_DIRECT off fails
    std::vector<std::size_t> pieces;
    std::string wantErr;  // of the last write
    std::size_t wantN;    // of the last write
    std::vector<bool> wantDirect;
  };
  // A full disk is not a refusal of direct I/O, so it is reported without a buffered retry. EINVAL
  // is retried buffered, and the error is reported when that fails too. In the last row 8192 bytes
  // go direct, then the 100-byte piece needs the flag off; that fails, so no second write is
  // recorded.
  const Case cases[] = {
      {"disk full", ENOSPC, 0, false, {8192}, "write <tmp>: No space left on device", 0, {true}},
      {"refused buffered too",
       EINVAL,
       EINVAL,
       false,
       {8192},
       "write <tmp>: Invalid argument",
       0,
       {true, false}},
      {"O_DIRECT cannot be turned off",
       0,
       0,
       true,
       {8192, 100},
       "fcntl <tmp>: Input/output error",
       0,
       {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> direct;
    g.write = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
      const bool d = isDirect(fd);
      direct.push_back(d);
      if (const int e = d ? c.directErrno : c.bufferedErrno; e != 0) {
        errno = e;
        return -1;
      }
      return ::write(fd, buf, n);
    };
    g.setFlags = [&](int fd, int flags) {
      // Matches any flag set without O_DIRECT, which is what switching back to buffered mode asks
      // for.
      if (c.clearFails && (flags & O_DIRECT) == 0) {
        errno = EIO;
        return -1;
      }
      return ::fcntl(fd, F_SETFL, flags);
    };
    alignedBuffer in(8192);
    auto tx = begin(*newLocalSink(dir_, faultyOps()));
    ASSERT_TRUE(tx);
    io::IoResult r;
    // Keeps the last result alone; in the two-piece row the first write succeeds and the second
    // one is judged.
    for (std::size_t n : c.pieces) r = tx->Write(io::ConstByteSpan(in.data, n));
    std::string wantErr = c.wantErr;
    wantErr.replace(wantErr.find("<tmp>"), 5, tmp_);
    EXPECT_EQ(r.err.Message(), wantErr);
    EXPECT_EQ(r.n, c.wantN);
    EXPECT_EQ(direct, c.wantDirect);
    ASSERT_FALSE(tx->Abort());
    EXPECT_TRUE(dirContents(dir_).empty());
  }
}

TEST_F(LocalSinkFaultTest, EmptyDirectoryMeansTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so results are gathered in variables and
  // it is restored before the first assertion. A failure then cannot leave later tests inside a
  // directory that TearDown deletes.
  fs::current_path(dir_);
  auto tx = newLocalSink("", faultyOps())->Begin(kKey);
  const bool begun = tx.has_value();
  const bool tmpInCwd = fs::exists(dir_ + "/" + kKey + ".tmp");
  // The && keeps Commit from being called on a failed Begin.
  const bool committed = begun && !(*tx)->Commit();
  fs::current_path(cwd);

  ASSERT_TRUE(begun) << tx.error().Message();
  EXPECT_TRUE(tmpInCwd);
  EXPECT_TRUE(committed);
  // The empty name reaches the directory open as ".", since an empty path cannot be opened.
  EXPECT_EQ(g.openedDirs, std::vector<std::string>{"."});
  EXPECT_EQ(dirContents(dir_), (std::map<std::string, std::string>{{kKey, ""}}));
}

// --- Writes at offsets: whole aligned pieces side by side. ---

using namespace std::chrono_literals;

// pwriteHook and fallocateHook, when set, stand in for pwrite and
// fallocate in positionalOps.
std::function<ssize_t(int, const void*, std::size_t, off_t)> pwriteHook;
// Like g, these are globals because the operations capture nothing; LocalSinkWriteAtTest clears
// both in TearDown.
std::function<int(int, int, off_t, off_t)> fallocateHook;

fsOps positionalOps() {
  // Built on the faulty operations, so g.write, g.setFlags and failStep work together with the two
  // hooks added here.
  fsOps ops = faultyOps();
  ops.pwrite = [](int fd, const void* buf, std::size_t n, off_t off) -> ssize_t {
    return pwriteHook ? pwriteHook(fd, buf, n, off) : ::pwrite(fd, buf, n, off);
  };
  ops.fallocate = [](int fd, int mode, off_t off, off_t len) {
    return fallocateHook ? fallocateHook(fd, mode, off, len) : ::fallocate(fd, mode, off, len);
  };
  return ops;
}

class LocalSinkWriteAtTest : public LocalSinkFaultTest {
 protected:
  void TearDown() override {
    // Cleared for the same reason as g: the hooks refer to locals of the finished test.
    pwriteHook = nullptr;
    fallocateHook = nullptr;
    LocalSinkFaultTest::TearDown();
  }
  // Begin hands out a plain SinkTx, so offset writes are reached by asking the object whether it
  // is a WriterAt too.
  static io::WriterAt& at(domain::SinkTx& tx) {
    auto* w = dynamic_cast<io::WriterAt*>(&tx);
    EXPECT_NE(w, nullptr);
    return *w;
  }
};

TEST_F(LocalSinkWriteAtTest, PiecesAtOffsetsGoDirectTheRestBufferedSameBytes) {
  struct piece {
    // For an appended piece off is not passed to the sink; it picks the source bytes and states
    // where the append is expected to land.
    std::size_t off, n;
    bool append = false;  // through Write, after the pieces before it
  };
  struct Case {
    const char* name;
    std::vector<piece> pieces;  // in the order written
    bool refuseDirect;          // every write with O_DIRECT fails with EINVAL
    std::vector<bool> wantDirect;
    bool refuseAllocate = false;  // the file system has no fallocate
  };
  // The rows show that buffered mode is final: once the 1000-byte piece is written, the aligned
  // 8192 bytes at offset 8192 go buffered too. A refused direct write costs one extra call, so
  // three pieces make four entries. In the last row Write follows pieces at 8192 and 0 and must
  // land at 16384, the furthest end and not the end of the latest piece.
  const Case cases[] = {
      {"in order",
       {{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 1000}},
       false,
       {true, true, true, false}},
      {"no room allocated ahead",
       {{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 1000}},
       false,
       {true, true, true, false},
       true},
      {"out of order, the short piece before the last whole one",
       {{16384, 8192}, {0, 8192}, {24576, 1000}, {8192, 8192}},
       false,
       {true, true, false, false}},
      {"refused at the first write",
       {{0, 8192}, {8192, 8192}, {16384, 1000}},
       true,
       {true, false, false, false}},
      {"unaligned offset", {{0, 100}, {100, 8192}}, false, {false, false}},
      {"Writes between them append at the end",
       {{0, 8192}, {8192, 8192, true}, {16384, 8192}, {24576, 1000, true}},
       false,
       {true, true, true, false}},
      {"a Write after them appends at the end",
       {{8192, 8192}, {0, 8192}, {16384, 1000, true}},
       false,
       {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> direct;
    // Shared by both write hooks so that WriteAt and Write calls land in one list in their true
    // order. It returns false after setting errno when the write is to be refused.
    auto note = [&](int fd) {
      direct.push_back(isDirect(fd));
      if (c.refuseDirect && direct.back()) {
        errno = EINVAL;
        return false;
      }
      return true;
    };
    pwriteHook = [&](int fd, const void* buf, std::size_t n, off_t off) -> ssize_t {
      return note(fd) ? ::pwrite(fd, buf, n, off) : -1;
    };
    g.write = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
      return note(fd) ? ::write(fd, buf, n) : -1;
    };
    int allocations = 0;
    // Counts requests, including refused ones, so a retry after a refusal would be noticed.
    fallocateHook = [&](int fd, int mode, off_t off, off_t len) {
      ++allocations;
      if (c.refuseAllocate) {
        errno = EOPNOTSUPP;
        return -1;
      }
      return ::fallocate(fd, mode, off, len);
    };
    std::size_t end = 0;
    // The expected size is the furthest end of any piece, whatever the order: 24576 + 1000 = 25576
    // in the first row.
    for (const piece& p : c.pieces) end = std::max(end, p.off + p.n);
    alignedBuffer in(end);
    auto tx = begin(*newLocalSink(dir_, positionalOps()));
    ASSERT_TRUE(tx);
    for (const piece& p : c.pieces) {
      // Source and file offsets are equal, so the finished file can be compared with the buffer as
      // a whole.
      const io::ConstByteSpan buf(in.data + p.off, p.n);
      if (p.append) {
        auto r = tx->Write(buf);
        ASSERT_FALSE(r.err) << r.err.Message();
        ASSERT_EQ(r.n, p.n);
      } else {
        errors::Error err = at(*tx).WriteAt(buf, p.off);
        ASSERT_FALSE(err) << err.Message();
      }
    }
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(direct, c.wantDirect);
    // Room allocated ahead is cut off again: the file is what was written.
    EXPECT_EQ(fs::file_size(final_), end);
    EXPECT_TRUE(tests::TryReadFile(final_) ==
                std::string(reinterpret_cast<const char*>(in.data), end));
    // Rows that begin buffered or have direct writes refused are left out, as the count is checked
    // only where direct writing took hold.
    if (c.wantDirect.front() && !c.refuseDirect) {
      EXPECT_EQ(allocations, 1)
          << "room is allocated once per 64 MiB, and not retried once refused";
    }
    fs::remove(final_);
  }
}

TEST_F(LocalSinkWriteAtTest, DirectPiecesRunTogetherAndCommitWaitsForThem) {
  alignedBuffer in(3 * 8192);
  auto tx = begin(*newLocalSink(dir_, positionalOps()));
  ASSERT_TRUE(tx);
  // The first write decides the mode; only after it do pieces run side by
  // side.
  ASSERT_FALSE(at(*tx).WriteAt(io::ConstByteSpan(in.data, 8192), 0));

  // Guards inside and released, and with cv lines up the two writers and the test.
  std::mutex mu;
  std::condition_variable cv;
  std::set<off_t> inside;
  bool together = false, released = false;
  // Installed after the first write, so only the two concurrent pieces pass through it.
  pwriteHook = [&](int fd, const void* buf, std::size_t n, off_t off) -> ssize_t {
    std::unique_lock lk(mu);
    inside.insert(off);
    cv.notify_all();
    // Each piece waits for the other one to be in flight beside it; the
    // second one stays until released.
    if (cv.wait_for(lk, 10s, [&] { return inside.size() == 2; })) together = true;
    // Holds the piece at 16384 in flight while the other goes on, so that Commit can be started
    // with exactly one write outstanding.
    if (off == 16384) cv.wait_for(lk, 10s, [&] { return released; });
    // Released before the real write, so the lock does not itself force the two pieces into
    // sequence.
    lk.unlock();
    return ::pwrite(fd, buf, n, off);
  };
  std::jthread a(
      [&] { EXPECT_FALSE(at(*tx).WriteAt(io::ConstByteSpan(in.data + 8192, 8192), 8192)); });
  std::jthread b(
      [&] { EXPECT_FALSE(at(*tx).WriteAt(io::ConstByteSpan(in.data + 16384, 8192), 16384)); });
  // Once this piece is done, the held one is all that Commit has to wait for.
  a.join();
  std::atomic<bool> committed{false};
  std::jthread commit([&] {
    EXPECT_FALSE(tx->Commit());
    committed = true;
  });
  // Gives Commit time to overtake the held write if it does not wait. A Commit that waits cannot
  // set the flag before the release below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(committed.load()) << "Commit went ahead of a write in flight";
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  b.join();
  // Both threads are joined before the file and the plain bool together are read.
  commit.join();
  EXPECT_TRUE(together) << "the two pieces never were in flight together";
  EXPECT_TRUE(tests::TryReadFile(final_) ==
              std::string(reinterpret_cast<const char*>(in.data), 3 * 8192));
}

TEST_F(LocalSinkWriteAtTest, FailedPieceKeepsItsErrorAndTheAbortLeavesNothing) {
  struct Case {
    const char* name;
    // pwrite for call number `call` (1-based) of the piece that fails
    std::function<ssize_t(int call, int fd, const void*, std::size_t, off_t)> pwrite;
    std::string wantErr;  // of the second piece; "" for success
    std::vector<bool> wantDirect;
  };
  // In the interrupted row call 1 takes nothing, call 2 takes 4096 of 8192 bytes, and call 3
  // writes the other 4096 at offset 12288. That rest is still aligned, so all three calls are
  // direct. The last row shows EINVAL leading to one buffered attempt, whose error is then
  // reported.
  const Case cases[] = {
      {"disk full",
       [](int, int, const void*, std::size_t, off_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       },
       "write <tmp>: No space left on device",
       {true}},
      {"interrupted, then half taken",
       [](int call, int fd, const void* buf, std::size_t n, off_t off) -> ssize_t {
         if (call == 1) {
           errno = EINTR;
           return -1;
         }
         return ::pwrite(fd, buf, call == 2 ? n / 2 : n, off);
       },
       "",
       {true, true, true}},
      {"nothing taken",
       [](int, int, const void*, std::size_t, off_t) -> ssize_t { return 0; },
       "write <tmp>: short write",
       {true}},
      {"refused buffered too",
       [](int, int, const void*, std::size_t, off_t) -> ssize_t {
         errno = EINVAL;
         return -1;
       },
       "write <tmp>: Invalid argument",
       {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alignedBuffer in(3 * 8192);
    auto tx = begin(*newLocalSink(dir_, positionalOps()));
    ASSERT_TRUE(tx);
    // Written before the hook is installed, so direct mode is already settled and the failure hits
    // a later piece.
    ASSERT_FALSE(at(*tx).WriteAt(io::ConstByteSpan(in.data, 8192), 0));
    int calls = 0;
    std::vector<bool> direct;
    pwriteHook = [&](int fd, const void* buf, std::size_t n, off_t off) -> ssize_t {
      direct.push_back(isDirect(fd));
      return c.pwrite(++calls, fd, buf, n, off);
    };
    errors::Error err = at(*tx).WriteAt(io::ConstByteSpan(in.data + 8192, 8192), 8192);
    // Removed so that the third piece is written for real and its result does not depend on the
    // injected error.
    pwriteHook = nullptr;
    std::string wantErr = c.wantErr;
    if (auto p = wantErr.find("<tmp>"); p != std::string::npos) wantErr.replace(p, 5, tmp_);
    EXPECT_EQ(err.Message(), wantErr);
    if (c.name == std::string("nothing taken")) {
      EXPECT_TRUE(errors::Is(err, io::ErrShortWrite));
    }
    EXPECT_EQ(direct, c.wantDirect);
    // The piece after it is not held back by the failure.
    EXPECT_FALSE(at(*tx).WriteAt(io::ConstByteSpan(in.data + 16384, 8192), 16384));
    // Without an error all three pieces are committed and compared; after a failed piece the
    // transaction is aborted, even though the third piece was written.
    if (!err) {
      ASSERT_FALSE(tx->Commit());
      EXPECT_TRUE(tests::TryReadFile(final_) ==
                  std::string(reinterpret_cast<const char*>(in.data), 3 * 8192));
      fs::remove(final_);
    } else {
      ASSERT_FALSE(tx->Abort());
    }
    // Holds on both paths: the success branch has removed the published file, and Abort must have
    // removed the temporary one.
    EXPECT_TRUE(dirContents(dir_).empty());
  }
}

}  // namespace
}  // namespace pgvaulter::adapters::storage::local

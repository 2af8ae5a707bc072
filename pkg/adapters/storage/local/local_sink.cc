#include "pkg/adapters/storage/local/local_sink.h"

#include "pkg/lib/fspath/fspath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/adapters/storage/local/fs_ops.h"

namespace pgvaulter::adapters::storage::local {
namespace {

namespace errors = lib::errors;
namespace io = lib::io;
using errors::Error;

constexpr std::string_view tmpSuffix = ".tmp";




std::string parentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

ssize_t sysWrite(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysClose(int fd) { return ::close(fd); }
int sysRename(const char* from, const char* to) { return ::rename(from, to); }
int sysOpenDir(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// closeQuietly is for descriptors whose close result nobody can act on.
void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// localSinkTx writes one object. `file_` is the descriptor all data goes
// through; `lock_` is a second descriptor on the same open file description
// that keeps the advisory lock from Begin until the temporary file has been
// renamed or removed, so a Begin on the same key in the gap between closing
// `file_` and the rename cannot empty the finished file.
class localSinkTx final : public domain::SinkTx {
 public:
  localSinkTx(int file, int lock, std::string tmpPath, std::string finalPath, fsOps ops)
      : file_(file),
        lock_(lock),
        tmpPath_(std::move(tmpPath)),
        finalPath_(std::move(finalPath)),
        ops_(ops) {}

  ~localSinkTx() override {
    // A transaction dropped unfinished leaves nothing behind.
    (void)Abort();
    closeQuietly(lock_);
  }

  localSinkTx(const localSinkTx&) = delete;
  localSinkTx& operator=(const localSinkTx&) = delete;

  Error Abort() override {
    std::lock_guard g(mu_);
    if (committed_ || aborted_) return Error();
    aborted_ = true;
    // Remove while the lock is still held: once it is released another
    // transaction may own the name.
    ::unlink(tmpPath_.c_str());
    if (file_ >= 0) (void)ops_.close(file_);
    file_ = -1;
    closeQuietly(lock_);
    return Error();
  }

  Error Commit() override {
    std::lock_guard g(mu_);
    if (committed_ || aborted_) return Error();
    committed_ = true;

    if (ops_.fsync(file_) != 0) {
      const int e = errno;
      // Nothing else will ever close this handle: the transaction is finished.
      (void)ops_.close(file_);
      file_ = -1;
      closeQuietly(lock_);
      return lib::fspath::PathError("fsync", tmpPath_, e);
    }
    const int fd = std::exchange(file_, -1);
    if (ops_.close(fd) != 0) {
      const int e = errno;
      closeQuietly(lock_);
      return lib::fspath::PathError("close", tmpPath_, e);
    }
    const int renamed = ops_.rename(tmpPath_.c_str(), finalPath_.c_str());
    const int renameErr = errno;
    closeQuietly(lock_);
    if (renamed != 0) {
      return errors::New("rename " + tmpPath_ + " " + finalPath_ + ": " +
                         std::generic_category().message(renameErr));
    }

    const std::string dir = parentDir(tmpPath_);
    const int dfd = ops_.openDir(dir.c_str());
    if (dfd < 0) return lib::fspath::PathError("open", dir, errno);
    const int synced = ops_.fsync(dfd);
    const int syncErr = errno;
    (void)ops_.close(dfd);
    if (synced != 0) return lib::fspath::PathError("fsync", dir, syncErr);
    return Error();
  }

  io::IoResult Write(io::ConstByteSpan buf) override {
    std::lock_guard g(mu_);
    if (committed_ || aborted_) return {0, ErrTransactionFinished};
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ops_.write(file_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, lib::fspath::PathError("write", tmpPath_, errno)};
      }
      if (n == 0) {
        return {done, errors::WithCause("write " + tmpPath_ + ": " + io::ErrShortWrite.Message(),
                                        io::ErrShortWrite)};
      }
      done += static_cast<std::size_t>(n);
    }
    startWriteback(done);
    return {done, Error()};
  }

 private:
  // startWriteback asks the kernel to begin writing out each completed
  // stretch of the file while the backup is still being produced, so the
  // fsync at commit finds little left to do. Purely advisory: failures are
  // ignored and durability still rests on that fsync.
  void startWriteback(std::size_t n) {
    written_ += n;
    if (written_ - kicked_ < writebackChunk) return;
    (void)::sync_file_range(file_, static_cast<off_t>(kicked_),
                            static_cast<off_t>(written_ - kicked_), SYNC_FILE_RANGE_WRITE);
    kicked_ = written_;
  }

  static constexpr std::uint64_t writebackChunk = 8u << 20;
  std::uint64_t written_ = 0;  // guarded by mu_
  std::uint64_t kicked_ = 0;   // guarded by mu_
  int file_;  // guarded by mu_
  int lock_;  // guarded by mu_
  const std::string tmpPath_;
  const std::string finalPath_;
  bool committed_ = false;  // guarded by mu_
  bool aborted_ = false;    // guarded by mu_
  std::mutex mu_;
  const fsOps ops_;
};

class localSink final : public domain::Sink {
 public:
  localSink(std::string dir, fsOps ops) : dir_(std::move(dir)), ops_(ops) {}

  errors::Result<domain::SinkTxPtr> Begin(const std::string& key) override {
    std::string finalPath = lib::fspath::JoinPath(dir_, key);
    std::string tmpPath = lib::fspath::JoinPath(dir_, key + std::string(tmpSuffix));
    // A holder that finishes between our open and our lock renames or removes
    // the file we opened; we then start again on whatever the name holds now.
    // Each retry means another transaction finished, so a few are plenty.
    constexpr int maxAttempts = 8;
    Error last;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
      bool created = true;
      int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(tmpPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
          last = lib::fspath::PathError("open", tmpPath, errno);
          continue;
        }
      }
      if (fd < 0) return errors::Unexpected(lib::fspath::PathError("open", tmpPath, errno));

      // Undo what this attempt did; only a file this attempt created and
      // still holds locked is ours to remove.
      auto fail = [&](Error err, bool removeCreated) {
        if (created && removeCreated) ::unlink(tmpPath.c_str());
        ::close(fd);
        return errors::Unexpected(std::move(err));
      };

      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
          return fail(errors::New("lock " + tmpPath + ": another backup is writing this file"),
                      false);
        }
        return fail(lib::fspath::PathError("lock", tmpPath, e), true);
      }
      struct stat opened {};
      struct stat named {};
      if (::fstat(fd, &opened) != 0) return fail(lib::fspath::PathError("stat", tmpPath, errno), true);
      if (::stat(tmpPath.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
          named.st_ino != opened.st_ino) {
        ::close(fd);
        last = errors::New("lock " + tmpPath + ": another backup is writing this file");
        continue;
      }
      if (::ftruncate(fd, 0) != 0) return fail(lib::fspath::PathError("truncate", tmpPath, errno), true);
      const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock < 0) return fail(lib::fspath::PathError("dup", tmpPath, errno), true);
      return std::make_unique<localSinkTx>(fd, lock, std::move(tmpPath), std::move(finalPath),
                                           ops_);
    }
    return errors::Unexpected(last);
  }

  // List returns the names of the regular files in the directory that start
  // with prefix, sorted, leaving out temporary files of unfinished
  // transactions.
  errors::Result<std::vector<std::string>> List(const std::string& prefix) override {
    const std::string dir = dir_.empty() ? "." : dir_;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errors::Unexpected(lib::fspath::PathError("open", dir, errno));
    DIR* dp = ::fdopendir(fd);
    if (dp == nullptr) {
      const int e = errno;
      ::close(fd);
      return errors::Unexpected(lib::fspath::PathError("open", dir, e));
    }
    std::vector<std::string> names;
    Error err;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(dp);
      if (de == nullptr) {
        if (errno != 0) err = lib::fspath::PathError("readdirent", dir, errno);
        break;
      }
      const std::string_view name = de->d_name;
      if (!name.starts_with(prefix) || name.ends_with(tmpSuffix)) continue;
      bool regular = de->d_type == DT_REG;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st {};
        regular = ::fstatat(::dirfd(dp), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      if (regular) names.emplace_back(name);
    }
    ::closedir(dp);
    if (err) return errors::Unexpected(err);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Remove deletes the committed object under key.
  Error Remove(const std::string& key) override {
    const std::string path = lib::fspath::JoinPath(dir_, key);
    if (::unlink(path.c_str()) != 0) return lib::fspath::PathError("remove", path, errno);
    return Error();
  }

 private:
  const std::string dir_;
  const fsOps ops_;
};

}  // namespace

fsOps systemFsOps() { return fsOps{sysWrite, sysFsync, sysClose, sysRename, sysOpenDir}; }

domain::SinkPtr newLocalSink(std::string dir, fsOps ops) {
  return std::make_shared<localSink>(std::move(dir), ops);
}

domain::SinkPtr NewLocalSink(std::string dir) {
  return newLocalSink(std::move(dir), systemFsOps());
}

}  // namespace pgvaulter::adapters::storage::local

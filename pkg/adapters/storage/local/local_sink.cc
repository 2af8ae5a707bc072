#include "pkg/adapters/storage/local/local_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/adapters/storage/local/fs_ops.h"
#include "pkg/lib/cleanup/cleanup.h"
#include "pkg/lib/fs/fs.h"
#include "pkg/lib/fspath/fspath.h"

namespace pgvaulter::adapters::storage::local {
namespace {

namespace errors = lib::errors;
namespace io = lib::io;
using errors::Error;

constexpr std::string_view tmpSuffix = ".tmp";

// directAlign is the alignment of memory, offset and length that a write
// with O_DIRECT keeps: the page size, a multiple of every common block size.
constexpr std::size_t directAlign = 4096;

// localSinkTx writes one object through an AtomicFile, which holds the
// temporary file locked from Begin until it has been renamed or removed, so
// that a Begin on the same key can never empty or replace it meanwhile.
// Write, Commit and Abort may come from different threads; mu_ serialises
// them.
//
// Writes of whole aligned blocks at aligned offsets (the stream's writer
// hands over 1 MiB pieces from aligned buffers) go to the file with
// O_DIRECT, so the backup costs no copy into the page cache and no
// writeback of it. Everything else goes through the page cache: the last,
// shorter piece, any unaligned write (and every write after it), and every
// write on a file system that refuses O_DIRECT, at the switch or at the
// first write. The commit's fsync is the same either way.
class localSinkTx final : public domain::SinkTx {
 public:
  localSinkTx(std::unique_ptr<lib::fs::AtomicFile> file, fsOps ops)
      : file_(std::move(file)), ops_(ops) {}

  ~localSinkTx() override {
    // A transaction dropped unfinished leaves nothing behind.
    (void)Abort();
  }

  localSinkTx(const localSinkTx&) = delete;
  localSinkTx& operator=(const localSinkTx&) = delete;

  Error Abort() override {
    std::lock_guard g(mu_);
    if (committed_ || aborted_) return Error();
    aborted_ = true;
    file_->Discard();
    return Error();
  }

  Error Commit() override {
    std::lock_guard g(mu_);
    if (committed_ || aborted_) return Error();
    committed_ = true;
    Error err = file_->Commit();
    if (errors::Is(err, lib::fs::ErrExists)) {
      return errors::WithCause("backup file already exists: " + file_->Path(), err);
    }
    return err;
  }

  io::IoResult Write(io::ConstByteSpan buf) override {
    std::lock_guard g(mu_);
    if (committed_ || aborted_) return {0, ErrTransactionFinished};
    if (mode_ != ioMode::buffered && !fitsDirect(buf)) {
      if (Error err = leaveDirect()) return {0, err};
    }
    if (mode_ == ioMode::undecided) enterDirect();
    if (mode_ != ioMode::direct) return writeBuffered(buf);
    io::IoResult r = file_->Write(buf);
    written_ += r.n;
    kicked_ = written_;  // nothing of it waits in the page cache
    if (!r.err || errors::ErrnoCode(r.err) != EINVAL) return r;
    // Refused at the first write (or a partial write left the rest
    // unaligned): what is left goes through the page cache.
    if (Error err = leaveDirect()) return {r.n, err};
    io::IoResult rest = writeBuffered(buf.subspan(r.n));
    return {r.n + rest.n, rest.err};
  }

 private:
  enum class ioMode { undecided, direct, buffered };

  bool fitsDirect(io::ConstByteSpan buf) const {
    return reinterpret_cast<std::uintptr_t>(buf.data()) % directAlign == 0 &&
           buf.size() % directAlign == 0 && written_ % directAlign == 0;
  }

  // enterDirect turns O_DIRECT on; a file system that refuses it leaves the
  // file buffered, which is no error.
  void enterDirect() {
    const int flags = ::fcntl(file_->Fd(), F_GETFL);
    mode_ = flags >= 0 && ops_.setFlags(file_->Fd(), flags | O_DIRECT) == 0 ? ioMode::direct
                                                                            : ioMode::buffered;
  }

  // leaveDirect turns O_DIRECT off for good, if it was on.
  Error leaveDirect() {
    const ioMode was = mode_;
    mode_ = ioMode::buffered;
    if (was != ioMode::direct) return Error();
    const int flags = ::fcntl(file_->Fd(), F_GETFL);
    if (flags < 0 || ops_.setFlags(file_->Fd(), flags & ~O_DIRECT) != 0) {
      return errors::Errno("fcntl", file_->TempPath(), errno);
    }
    return Error();
  }

  io::IoResult writeBuffered(io::ConstByteSpan buf) {
    io::IoResult r = file_->Write(buf);
    startWriteback(r.n);
    return r;
  }

  // startWriteback asks the kernel to begin writing out each completed
  // stretch of the file while the backup is still being produced, so the
  // fsync at commit finds little left to do. Purely advisory: failures are
  // ignored and durability still rests on that fsync.
  void startWriteback(std::size_t n) {
    written_ += n;
    if (written_ - kicked_ < writebackChunk) return;
    (void)::sync_file_range(file_->Fd(), static_cast<off_t>(kicked_),
                            static_cast<off_t>(written_ - kicked_), SYNC_FILE_RANGE_WRITE);
    kicked_ = written_;
  }

  static constexpr std::uint64_t writebackChunk = 8u << 20;
  std::mutex mu_;
  const std::unique_ptr<lib::fs::AtomicFile> file_;  // calls guarded by mu_
  const fsOps ops_;
  ioMode mode_ = ioMode::undecided;  // guarded by mu_
  std::uint64_t written_ = 0;        // guarded by mu_
  std::uint64_t kicked_ = 0;         // guarded by mu_
  bool committed_ = false;           // guarded by mu_
  bool aborted_ = false;             // guarded by mu_
};

class localSink final : public domain::Sink {
 public:
  localSink(std::string dir, fsOps ops) : dir_(std::move(dir)), ops_(ops) {}

  errors::Result<domain::SinkTxPtr> Begin(const std::string& key) override {
    lib::fs::AtomicFileOptions opts;
    opts.mode = 0644;
    opts.tempName = key + std::string(tmpSuffix);
    // A temporary file left by a failed commit holds a complete object; it
    // stays for the operator to look at.
    opts.keepFailed = true;
    opts.ops = ops_;
    auto file = lib::fs::AtomicFile::Create(dir_, key, std::move(opts));
    if (!file) return errors::Unexpected(file.error());
    return std::make_unique<localSinkTx>(std::move(*file), ops_);
  }

  // List returns the names of the regular files in the directory that start
  // with prefix, sorted, leaving out temporary files of unfinished
  // transactions.
  errors::Result<std::vector<std::string>> List(const std::string& prefix) override {
    const std::string dir = dir_.empty() ? "." : dir_;
    lib::fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return errors::Unexpected(errors::Errno("open", dir, errno));
    DIR* dp = ::fdopendir(fd.Get());
    if (dp == nullptr) return errors::Unexpected(errors::Errno("open", dir, errno));
    (void)fd.Release();  // the stream owns it now
    auto closeDir = lib::cleanup::Cleanup([dp] { ::closedir(dp); });
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(dp);
      if (de == nullptr) {
        if (errno != 0) return errors::Unexpected(errors::Errno("readdirent", dir, errno));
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
    std::sort(names.begin(), names.end());
    return names;
  }

  // Remove deletes the committed object under key.
  Error Remove(const std::string& key) override {
    const std::string path = lib::fspath::JoinPath(dir_, key);
    if (::unlink(path.c_str()) != 0) return errors::Errno("remove", path, errno);
    return Error();
  }

 private:
  const std::string dir_;
  const fsOps ops_;
};

}  // namespace

domain::SinkPtr newLocalSink(std::string dir, fsOps ops) {
  return std::make_shared<localSink>(std::move(dir), ops);
}

domain::SinkPtr NewLocalSink(std::string dir) {
  return newLocalSink(std::move(dir), systemFsOps());
}

}  // namespace pgvaulter::adapters::storage::local

#include "pkg/adapters/storage/local/local_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
// Write, WriteAt, Commit and Abort may come from different threads.
//
// Writes of whole aligned blocks at aligned offsets (the stream's writer
// hands over 1 MiB pieces from aligned buffers) go to the file with
// O_DIRECT, so the backup costs no copy into the page cache and no
// writeback of it; such writes at offsets (WriteAt) run side by side. A
// file system serialises writes that extend a file, so room for them is
// allocated ahead (fallocate, 64 MiB at a time) and the file is cut back
// to what was written before the commit's fsync.
// Everything else goes through the page cache, one write at a time: the
// last, shorter piece, any unaligned write (and every write after it), and
// every write on a file system that refuses O_DIRECT, at the switch or at
// the first write. The commit's fsync is the same either way.
class localSinkTx final : public domain::SinkTx, public io::WriterAt {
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
    std::unique_lock g(mu_);
    if (committed_ || aborted_) return Error();
    aborted_ = true;
    file_->Discard();
    return Error();
  }

  // Commit holds mu_ exclusively, so it starts only after every write in
  // flight has returned.
  Error Commit() override {
    std::unique_lock g(mu_);
    if (committed_ || aborted_) return Error();
    committed_ = true;
    if (allocTried_ && ::ftruncate(file_->Fd(), static_cast<off_t>(end_.load())) != 0) {
      // The file ends in allocated room that is not part of the object.
      Error err = errors::Errno("truncate", file_->TempPath(), errno);
      file_->Discard();
      return err;
    }
    Error err = file_->Commit();
    if (errors::Is(err, lib::fs::ErrExists)) {
      return errors::WithCause("backup file already exists: " + file_->Path(), err);
    }
    return err;
  }

  // Write appends after the furthest byte written so far.
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::unique_lock g(mu_);
    if (committed_ || aborted_) return {0, ErrTransactionFinished};
    const std::uint64_t off = end_.load();
    if (seek_) {
      // A WriteAt left the file position elsewhere.
      if (::lseek(file_->Fd(), static_cast<off_t>(off), SEEK_SET) < 0) {
        return {0, errors::Errno("seek", file_->TempPath(), errno)};
      }
      seek_ = false;
    }
    return put(buf, off, false);
  }

  // WriteAt writes buf at off. Whole aligned blocks, once the file is in
  // direct mode, go out under a shared hold of mu_, so several of them are
  // in flight together; everything else holds mu_ exclusively, as Write.
  Error WriteAt(io::ConstByteSpan buf, std::uint64_t off) override {
    bool refused = false;
    {
      std::shared_lock g(mu_);
      if (committed_ || aborted_) return ErrTransactionFinished;
      seek_ = true;
      if (mode_ == ioMode::direct && fitsDirect(buf, off)) {
        allocateFor(off + buf.size());
        io::IoResult r = sysWrite(buf, off, true);
        if (!r.err || errors::ErrnoCode(r.err) != EINVAL) return r.err;
        // Refused, or a partial write left the rest unaligned: what is
        // left goes through the page cache.
        refused = true;
        buf = buf.subspan(r.n);
        off += r.n;
      }
    }
    std::unique_lock g(mu_);
    if (committed_ || aborted_) return ErrTransactionFinished;
    if (refused) {
      if (Error err = leaveDirect()) return err;
    }
    return put(buf, off, true).err;
  }

 private:
  enum class ioMode { undecided, direct, buffered };

  bool fitsDirect(io::ConstByteSpan buf, std::uint64_t off) const {
    return reinterpret_cast<std::uintptr_t>(buf.data()) % directAlign == 0 &&
           buf.size() % directAlign == 0 && off % directAlign == 0;
  }

  // put writes buf at off (at the file position unless positional),
  // choosing between direct and buffered I/O. Called with mu_ held
  // exclusively.
  io::IoResult put(io::ConstByteSpan buf, std::uint64_t off, bool positional) {
    if (mode_ != ioMode::buffered && !fitsDirect(buf, off)) {
      if (Error err = leaveDirect()) return {0, err};
    }
    if (mode_ == ioMode::undecided) enterDirect();
    if (mode_ != ioMode::direct) return writeBuffered(buf, off, positional);
    if (positional) allocateFor(off + buf.size());
    io::IoResult r = sysWrite(buf, off, positional);
    if (!r.err || errors::ErrnoCode(r.err) != EINVAL) return r;
    // Refused at the first write (or a partial write left the rest
    // unaligned): what is left goes through the page cache.
    if (Error err = leaveDirect()) return {r.n, err};
    io::IoResult rest = writeBuffered(buf.subspan(r.n), off + r.n, positional);
    return {r.n + rest.n, rest.err};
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
    kicked_ = end_.load();  // nothing before it waits in the page cache
    const int flags = ::fcntl(file_->Fd(), F_GETFL);
    if (flags < 0 || ops_.setFlags(file_->Fd(), flags & ~O_DIRECT) != 0) {
      return errors::Errno("fcntl", file_->TempPath(), errno);
    }
    return Error();
  }

  // allocateFor makes sure the file has room up to end, so that writes
  // below it do not extend the file and can run together. Purely an aid:
  // once the file system refuses (no support, or no space for the room
  // ahead), the writes go on without it.
  void allocateFor(std::uint64_t end) {
    std::lock_guard a(allocMu_);
    while (allocOk_ && allocated_ < end) {
      allocTried_ = true;
      if (ops_.fallocate(file_->Fd(), 0, static_cast<off_t>(allocated_),
                         static_cast<off_t>(allocChunk)) != 0) {
        allocOk_ = false;
        break;
      }
      allocated_ += allocChunk;
    }
  }

  // sysWrite writes all of buf at off (with pwrite) or at the file
  // position (through the AtomicFile), retrying partial writes and
  // interrupts, and notes how far the file now reaches.
  io::IoResult sysWrite(io::ConstByteSpan buf, std::uint64_t off, bool positional) {
    io::IoResult r;
    if (positional) {
      while (r.n < buf.size()) {
        const ssize_t n = ops_.pwrite(file_->Fd(), buf.data() + r.n, buf.size() - r.n,
                                      static_cast<off_t>(off + r.n));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          r.err = n == 0 ? errors::WithCause(
                               "write " + file_->TempPath() + ": " + io::ErrShortWrite.Message(),
                               io::ErrShortWrite)
                         : errors::Errno("write", file_->TempPath(), errno);
          break;
        }
        r.n += static_cast<std::size_t>(n);
      }
    } else {
      r = file_->Write(buf);
    }
    for (std::uint64_t e = end_.load();
         e < off + r.n && !end_.compare_exchange_weak(e, off + r.n);) {
    }
    return r;
  }

  io::IoResult writeBuffered(io::ConstByteSpan buf, std::uint64_t off, bool positional) {
    io::IoResult r = sysWrite(buf, off, positional);
    startWriteback();
    return r;
  }

  // startWriteback asks the kernel to begin writing out each completed
  // stretch of the file while the backup is still being produced, so the
  // fsync at commit finds little left to do. Purely advisory: failures are
  // ignored and durability still rests on that fsync.
  void startWriteback() {
    const std::uint64_t end = end_.load();
    if (end < kicked_ || end - kicked_ < writebackChunk) return;
    (void)::sync_file_range(file_->Fd(), static_cast<off_t>(kicked_),
                            static_cast<off_t>(end - kicked_), SYNC_FILE_RANGE_WRITE);
    kicked_ = end;
  }

  static constexpr std::uint64_t writebackChunk = 8u << 20;
  static constexpr std::uint64_t allocChunk = 64u << 20;
  // Held shared by direct writes at offsets, exclusively by everything else
  // (every other write, a change of mode, Commit, Abort).
  std::shared_mutex mu_;
  const std::unique_ptr<lib::fs::AtomicFile> file_;  // calls guarded by mu_
  const fsOps ops_;
  ioMode mode_ = ioMode::undecided;    // written under mu_ held exclusively
  std::atomic<std::uint64_t> end_{0};  // the furthest byte written, plus one
  std::uint64_t kicked_ = 0;           // guarded by mu_ (exclusively)
  std::mutex allocMu_;
  std::uint64_t allocated_ = 0;    // the file's room; guarded by allocMu_
  bool allocOk_ = true;            // allocation ahead still works; guarded by allocMu_
  bool allocTried_ = false;        // written under allocMu_, read under mu_ held exclusively
  std::atomic<bool> seek_{false};  // a WriteAt left the file position behind
  bool committed_ = false;         // written under mu_ held exclusively
  bool aborted_ = false;           // written under mu_ held exclusively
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

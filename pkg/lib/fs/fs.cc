#include "pkg/lib/fs/fs.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include "pkg/lib/fspath/fspath.h"
#include "pkg/lib/secret/secret.h"

namespace pgvaulter::lib::fs {

using errors::Error;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

void wipe(std::string& s, std::size_t n) {
  secret::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), std::min(n, s.size())));
}

std::string octalMode(mode_t mode) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Error CheckTrusted(const struct stat& st, const std::string& path) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return errors::New("refusing " + path + ": owned by uid " + std::to_string(st.st_uid) +
                       ", not by root or the running user");
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return errors::New("refusing " + path + ": writable by others (mode " + octalMode(st.st_mode) +
                       ")");
  }
  if ((st.st_mode & S_IWGRP) != 0) {
    return errors::New("refusing " + path + ": writable by group (mode " + octalMode(st.st_mode) +
                       ")");
  }
  return Error();
}

errors::Result<std::string> ReadSmallRegularFile(const std::string& path, std::size_t limit,
                                                 ReadOptions opts) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (opts.noFollow ? O_NOFOLLOW : 0);
  Fd f(::open(path.c_str(), flags));
  if (!f.Valid()) return errors::Unexpected(errors::Errno("open", path, errno));
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return errors::Unexpected(errors::Errno("stat", path, errno));
  if (S_ISDIR(st.st_mode))
    return errors::Unexpected(errors::New("read " + path + ": is a directory"));
  if (!S_ISREG(st.st_mode)) {
    return errors::Unexpected(errors::New("read " + path + ": not a regular file"));
  }
  if (opts.trusted) {
    if (Error err = CheckTrusted(st, path)) return errors::Unexpected(err);
  }
  const std::string tooLarge =
      "read " + path + ": file is larger than " + std::to_string(limit) + " bytes";
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
    return errors::Unexpected(errors::New(tooLarge));
  }
  // One byte of room beyond the size tells a file that grew after fstat.
  std::string buf(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (buf.size() > limit) {
        wipe(buf, got);
        return errors::Unexpected(errors::New(tooLarge));
      }
      // The file grew: take one more step up to the limit, wiping the old
      // buffer so that no copy of its bytes is left in freed memory.
      std::string bigger(std::min(buf.size() * 2, limit + 1), '\0');
      std::copy(buf.begin(), buf.end(), bigger.begin());
      wipe(buf, buf.size());
      buf.swap(bigger);
    }
    const ssize_t n = ::read(f.Get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      wipe(buf, got);
      return errors::Unexpected(errors::Errno("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

namespace {

int sysOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  return ::openat(dirfd, name, flags, mode);
}
ssize_t sysWrite(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysClose(int fd) { return ::close(fd); }
int sysRenameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                 unsigned flags) {
  return ::renameat2(olddirfd, oldname, newdirfd, newname, flags);
}
int sysOpenDir(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int sysSetFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }

// randomSuffix returns six characters for a temporary name. They only need
// to make a clash unlikely: the exclusive create settles any clash.
std::string randomSuffix() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> raw{};
  if (::getrandom(raw.data(), raw.size(), GRND_NONBLOCK) != static_cast<ssize_t>(raw.size())) {
    static unsigned counter = 0;
    const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
    for (std::size_t i = 0; i < raw.size(); ++i)
      raw[i] = static_cast<std::uint8_t>(seed >> (i * 5));
  }
  std::string out;
  for (std::uint8_t b : raw) out += alphabet[b % (sizeof alphabet - 1)];
  return out;
}

constexpr std::string_view busyMessage = ": another backup is writing this file";

}  // namespace

Ops SystemOps() {
  return Ops{sysOpenat, sysWrite, sysFsync, sysClose, sysRenameat2, sysOpenDir, sysSetFlags};
}

AtomicFile::AtomicFile(AtomicFileOptions opts, std::string dir, std::string name)
    : opts_(std::move(opts)),
      dirArg_(dir),
      dirPath_(dir.empty() ? std::string(".") : fspath::CleanPath(dir)),
      name_(std::move(name)),
      path_(fspath::JoinPath(dir, name_)) {}

errors::Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::string& dir,
                                                               const std::string& name,
                                                               AtomicFileOptions opts) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return errors::Unexpected(errors::New("invalid file name \"" + name + "\""));
  }
  std::unique_ptr<AtomicFile> f(new AtomicFile(std::move(opts), dir, name));
  const Ops& ops = f->opts_.ops;
  // A failure here is reported for the file that could not be made.
  const std::string wanted =
      f->opts_.tempName.empty() ? f->path_ : fspath::JoinPath(dir, f->opts_.tempName);
  const int d = ops.openDir(f->dirPath_.c_str());
  if (d < 0) return errors::Unexpected(errors::Errno("open", wanted, errno));
  f->dir_.Reset(d);

  if (f->opts_.unnamed) {
    const int fd = ops.openat(d, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, f->opts_.mode);
    if (fd >= 0) {
      f->file_.Reset(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return errors::Unexpected(errors::Errno("stat", f->path_, errno));
      f->dev_ = st.st_dev;
      f->ino_ = st.st_ino;
      return f;
    }
    // Refused by the file system (or an old kernel): fall back to a named
    // temporary file. Anything else is a real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return errors::Unexpected(errors::Errno("create", f->path_, errno));
    }
  }

  if (!f->opts_.tempName.empty()) {
    if (Error err = f->createNamed(f->opts_.tempName, true)) return errors::Unexpected(err);
    return f;
  }
  Error err;
  for (int attempt = 0; attempt < 100; ++attempt) {
    err = f->createNamed("." + name + ".tmp-" + randomSuffix(), false);
    if (errors::ErrnoCode(err) != EEXIST) break;
  }
  if (err) return errors::Unexpected(err);
  return f;
}

bool AtomicFile::nameHoldsUs(const std::string& name) const {
  struct stat st {};
  return ::fstatat(dir_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
         st.st_ino == ino_;
}

Error AtomicFile::createNamed(const std::string& tempName, bool fixed) {
  const Ops& ops = opts_.ops;
  tempName_ = tempName;
  tempPath_ = fspath::JoinPath(dirArg_, tempName);
  // Each retry means another process made or removed the name meanwhile;
  // a few are plenty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ops.openat(dir_.Get(), tempName.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts_.mode);
    if (fd < 0) {
      const int e = errno;
      if (e == EEXIST && fixed) {
        if (Error err = removeLeftover(tempName)) return err;
        continue;
      }
      return errors::Errno("open", tempPath_, e);
    }
    lib::fs::Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      (void)::unlinkat(dir_.Get(), tempName.c_str(), 0);
      return errors::Errno("stat", tempPath_, e);
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      // Another process looking at the name as a leftover holds it for a
      // moment and will remove it; start again.
      if (e == EWOULDBLOCK) continue;
      if (nameHoldsUs(tempName)) (void)::unlinkat(dir_.Get(), tempName.c_str(), 0);
      return errors::Errno("lock", tempPath_, e);
    }
    // Between the create and the lock the file was unlocked; if another
    // process took it for a leftover and removed it, this one is lost.
    if (!nameHoldsUs(tempName)) continue;
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0) {
      const int e = errno;
      (void)::unlinkat(dir_.Get(), tempName.c_str(), 0);
      return errors::Errno("dup", tempPath_, e);
    }
    lock_.Reset(lock);
    file_ = std::move(file);
    return Error();
  }
  return errors::New("lock " + tempPath_ + std::string(busyMessage));
}

// removeLeftover removes what holds the fixed temporary name when it is the
// remnant of a writer of this user that died, and refuses anything else.
// Nil means "try the exclusive create again".
Error AtomicFile::removeLeftover(const std::string& tempName) {
  const char* n = tempName.c_str();
  struct stat named {};
  if (::fstatat(dir_.Get(), n, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();
    return errors::Errno("stat", tempPath_, errno);
  }
  if (!S_ISREG(named.st_mode)) return errors::New("refusing " + tempPath_ + ": not a regular file");
  if (named.st_uid != ::geteuid()) {
    return errors::New("refusing " + tempPath_ + ": owned by uid " + std::to_string(named.st_uid) +
                       ", not by the running user");
  }
  lib::fs::Fd f(::openat(dir_.Get(), n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.Valid()) {
    if (errno == ENOENT) return Error();
    if (errno == ELOOP) return errors::New("refusing " + tempPath_ + ": not a regular file");
    return errors::Errno("open", tempPath_, errno);
  }
  if (::flock(f.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return errors::New("lock " + tempPath_ + std::string(busyMessage));
    return errors::Errno("lock", tempPath_, errno);
  }
  struct stat opened {};
  if (::fstat(f.Get(), &opened) != 0) return errors::Errno("stat", tempPath_, errno);
  struct stat now {};
  // Replaced since the first look: decide again about whatever is there now.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
      ::fstatat(dir_.Get(), n, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    return Error();
  }
  if (::unlinkat(dir_.Get(), n, 0) != 0 && errno != ENOENT) {
    return errors::Errno("remove", tempPath_, errno);
  }
  return Error();
}

AtomicFile::~AtomicFile() { Discard(); }

io::IoResult WriteFull(int fd, io::ConstByteSpan buf, const std::string& name,
                       ssize_t (*write)(int, const void*, std::size_t)) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = write != nullptr ? write(fd, buf.data() + done, buf.size() - done)
                                       : ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errors::Errno("write", name, errno)};
    }
    if (n == 0) {
      return {done, errors::WithCause("write " + name + ": " + io::ErrShortWrite.Message(),
                                      io::ErrShortWrite)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

io::IoResult AtomicFile::Write(io::ConstByteSpan buf) {
  const std::string& shown = tempPath_.empty() ? path_ : tempPath_;
  if (state_ != state::open || !file_.Valid()) {
    return {0, errors::New("write " + shown + ": file already finished")};
  }
  return WriteFull(file_.Get(), buf, shown, opts_.ops.write);
}

Error AtomicFile::Commit() {
  if (state_ != state::open) return errors::New("commit " + path_ + ": file already finished");
  Error err = publish();
  closeAll();
  return err;
}

void AtomicFile::Discard() {
  if (state_ != state::open) return;
  state_ = state::discarded;
  // Removed while the lock is still held: once it is released another
  // writer may own the name.
  removeTemp();
  closeAll();
}

void AtomicFile::removeTemp() {
  if (!tempName_.empty() && dir_.Valid() && nameHoldsUs(tempName_)) {
    (void)::unlinkat(dir_.Get(), tempName_.c_str(), 0);
  }
}

void AtomicFile::closeAll() {
  file_.Reset();
  lock_.Reset();
  dir_.Reset();
}

// linkUnnamed gives the unnamed file the name `to` in the directory. Linking
// through the descriptor itself needs a capability that ordinary users lack;
// the /proc link to the open file works for them.
Error AtomicFile::linkUnnamed(const std::string& to) {
  if (::linkat(file_.Get(), "", dir_.Get(), to.c_str(), AT_EMPTY_PATH) == 0) return Error();
  if (errno != ENOENT && errno != EPERM) return errors::Errno("link", path_, errno);
  const std::string self = "/proc/self/fd/" + std::to_string(file_.Get());
  if (::linkat(AT_FDCWD, self.c_str(), dir_.Get(), to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return Error();
  }
  return errors::Errno("link", path_, errno);
}

Error AtomicFile::publish() {
  const Ops& ops = opts_.ops;
  const std::string& shown = tempPath_.empty() ? path_ : tempPath_;
  auto failBefore = [&](Error err, bool ours = true) {
    state_ = state::discarded;
    if (ours && !opts_.keepFailed) removeTemp();
    return err;
  };
  auto exists = [&] { return errors::WithCause("file already exists: " + path_, ErrExists); };

  if (ops.fsync(file_.Get()) != 0) return failBefore(errors::Errno("fsync", shown, errno));
  if (opts_.replace) {
    // Replacing is for a file of the user's: never a device, link or
    // directory that happens to carry the name.
    struct stat st {};
    if (::fstatat(dir_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
      return failBefore(errors::New("refusing to replace " + path_ + ": not a regular file"));
    }
  }

  if (tempName_.empty()) {
    Error err = linkUnnamed(name_);
    if (err && errors::ErrnoCode(err) == EEXIST) {
      if (!opts_.replace) return failBefore(exists());
      // Replacing: link under a fresh name, then rename over the old file.
      std::string tmp;
      for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = "." + name_ + ".tmp-" + randomSuffix();
        err = linkUnnamed(tmp);
        if (errors::ErrnoCode(err) != EEXIST) break;
      }
      if (err) return failBefore(err);
      if (ops.renameat2(dir_.Get(), tmp.c_str(), dir_.Get(), name_.c_str(), 0) != 0) {
        const int e = errno;
        (void)::unlinkat(dir_.Get(), tmp.c_str(), 0);
        return failBefore(errors::Errno("rename", path_, e));
      }
    } else if (err) {
      return failBefore(err);
    }
  } else {
    const int fd = file_.Release();
    if (ops.close(fd) != 0) return failBefore(errors::Errno("close", shown, errno));
    // Someone with write access to the directory may have put another file
    // under the temporary name: that one is not ours to publish or remove.
    if (!nameHoldsUs(tempName_)) {
      return failBefore(errors::New("commit " + tempPath_ +
                                    ": the name no longer holds the file that was written"),
                        false);
    }
    const unsigned flags = opts_.replace ? 0 : RENAME_NOREPLACE;
    if (ops.renameat2(dir_.Get(), tempName_.c_str(), dir_.Get(), name_.c_str(), flags) != 0) {
      const int e = errno;
      if (e == EEXIST) return failBefore(exists());
      if (flags == 0 || (e != EINVAL && e != ENOSYS)) {
        return failBefore(errors::Errno("rename", tempPath_ + " " + path_, e));
      }
      // A file system without RENAME_NOREPLACE: a hard link refuses an
      // existing name too.
      if (::linkat(dir_.Get(), tempName_.c_str(), dir_.Get(), name_.c_str(), 0) != 0) {
        const int le = errno;
        if (le == EEXIST) return failBefore(exists());
        return failBefore(errors::Errno("link", tempPath_ + " " + path_, le));
      }
      (void)::unlinkat(dir_.Get(), tempName_.c_str(), 0);
    }
  }

  state_ = state::committed;
  lock_.Reset();
  file_.Reset();
  if (ops.fsync(dir_.Get()) != 0) {
    const int e = errno;
    return errors::WithCause(errors::Errno("fsync", dirPath_, e).Message() + "; " + path_ +
                                 " is complete under its final name, its durability unknown",
                             errors::Errno("fsync", dirPath_, e));
  }
  return Error();
}

}  // namespace pgvaulter::lib::fs

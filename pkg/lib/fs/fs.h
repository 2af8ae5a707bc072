// File-system helpers for files that others may be able to reach: an owning
// descriptor, a bounded reader for small settings and key files, and a file
// that appears under its final name only once it is complete and flushed.
//
// Every name is treated as possibly hostile: files are created exclusively
// and without following links, relative to a directory descriptor opened
// once, and nothing is removed or published unless it still is the file this
// process wrote.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::lib::fs {

// Fd owns a file descriptor: it closes it when destroyed (ignoring the
// result). Move-only; -1 means none. Not thread-safe.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  // Get returns the descriptor, or -1.
  [[nodiscard]] int Get() const { return fd_; }
  // Valid reports whether a descriptor is held.
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  // Release gives up ownership and returns the descriptor (or -1).
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Reset closes the held descriptor, if any, and takes fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// WriteFull writes all of buf to fd (which it does not own) through write
// (::write by default), retrying partial writes and interrupts. Errors name
// `name`: "write <name>: <system error>", or io::ErrShortWrite when a write
// takes nothing. Returns the bytes written and the error.
io::IoResult WriteFull(int fd, io::ConstByteSpan buf, const std::string& name,
                       ssize_t (*write)(int, const void*, std::size_t) = nullptr);

// ReadOptions adjusts ReadSmallRegularFile.
struct ReadOptions {
  // NoFollow refuses a symbolic link as the last element of the path.
  bool noFollow = false;
  // Trusted refuses a file that is writable by group or others, or owned
  // by a user other than root or the running user (see CheckTrusted).
  bool trusted = false;
};

// ReadSmallRegularFile returns the whole of the regular file at path, at most
// limit bytes. The open does not block on a FIFO and a device is refused
// before any read. Buffers that held part of the contents are wiped before
// they are freed, so the reader suits private keys; the caller wipes the
// result when it is secret.
//
// Failures name the path: "open <path>: <system error>", "read <path>: is a
// directory", "read <path>: not a regular file", "read <path>: file is
// larger than <limit> bytes", and CheckTrusted's messages.
[[nodiscard]] errors::Result<std::string> ReadSmallRegularFile(const std::string& path,
                                                               std::size_t limit,
                                                               ReadOptions opts = {});

// CheckTrusted returns an error when st describes a file that users other
// than root and the running user could have written: "refusing <path>:
// writable by others (mode 0666)", "refusing <path>: writable by group (mode
// 0664)" or "refusing <path>: owned by uid 1000, not by root or the running
// user". Nil otherwise.
[[nodiscard]] errors::Error CheckTrusted(const struct stat& st, const std::string& path);

// Ops are the system calls AtomicFile makes, replaceable so that tests can
// make any step fail. Each behaves like the call of the same name: -1 and
// errno on failure.
struct Ops {
  int (*openat)(int dirfd, const char* name, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* buf, std::size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat2)(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                   unsigned flags);
  // openDir opens a directory read-only (close-on-exec, O_DIRECTORY).
  int (*openDir)(const char* path);
  // setFlags sets the status flags of an open file (fcntl F_SETFL), which
  // is how a writer turns O_DIRECT on and off on the file's descriptor.
  int (*setFlags)(int fd, int flags);
};

// SystemOps returns the running system's calls.
Ops SystemOps();

// ErrExists is the identity of the error Commit returns when the final name
// is already taken and replacing was not asked for.
inline const errors::Error ErrExists = errors::New("file already exists");

// AtomicFileOptions says how an AtomicFile is made.
struct AtomicFileOptions {
  // Mode is the permission of the new file before the umask.
  mode_t mode = 0644;
  // Unnamed writes to an unnamed file (O_TMPFILE) that gets its name only
  // at Commit; where the file system refuses O_TMPFILE a named temporary
  // file is used instead.
  bool unnamed = false;
  // TempName is the fixed name of the temporary file in the directory;
  // empty means a fresh random name ".<name>.tmp-XXXXXX".
  std::string tempName;
  // Replace lets Commit replace an existing regular file under the final
  // name; anything else there (a link, a device, a directory) is refused.
  bool replace = false;
  // KeepFailed leaves the temporary file in place when Commit fails before
  // the file got its name; otherwise such a failure removes it.
  bool keepFailed = false;
  Ops ops = SystemOps();
};

// AtomicFile is a file written in full under a temporary identity and then
// published under its final name. The temporary file is created in a
// directory descriptor opened once, exclusively (O_CREAT|O_EXCL|O_NOFOLLOW),
// and held locked with flock(LOCK_EX) for as long as it is written: a named
// temporary file that nobody holds locked is a leftover of a process that
// died.
//
// A fixed TempName that already exists is removed and created anew only when
// it is a regular file owned by the running user that nobody holds locked;
// anything else refuses Create with an error naming the path and leaves the
// name untouched.
//
// Unless committed, the temporary file is removed when the AtomicFile is
// destroyed or discarded, and only while its name still holds this file.
// Not thread-safe: the caller serialises all calls; any one thread may make
// them.
class AtomicFile {
 public:
  // Create opens dir (empty: the working directory) and creates the
  // temporary file for dir/name there.
  [[nodiscard]] static errors::Result<std::unique_ptr<AtomicFile>> Create(
      const std::string& dir, const std::string& name, AtomicFileOptions opts = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Write writes all of buf, retrying partial writes and interrupts. A
  // write that takes nothing fails with io::ErrShortWrite. After Commit or
  // Discard it fails.
  io::IoResult Write(io::ConstByteSpan buf);

  // Commit makes the file durable and gives it its final name: fsync, a
  // check that the temporary name still holds this file, a rename that
  // never replaces (unless Replace was asked), and an fsync of the
  // directory. After any outcome the AtomicFile is finished and holds no
  // descriptor. A failure before the file got its name removes the
  // temporary file unless KeepFailed (never a file that is not ours); a
  // failed directory fsync is reported with the file already under its
  // final name, its durability unknown. An existing final name fails with
  // an error of identity ErrExists.
  [[nodiscard]] errors::Error Commit();

  // Discard removes the temporary file now (if its name still holds this
  // file) and finishes the AtomicFile. Does nothing once finished.
  void Discard();

  // Fd is the descriptor the data goes through (-1 once finished).
  [[nodiscard]] int Fd() const { return file_.Get(); }
  // Path is the final path (the directory joined with the name).
  [[nodiscard]] const std::string& Path() const { return path_; }
  // TempPath is the temporary file's path; empty for an unnamed file.
  [[nodiscard]] const std::string& TempPath() const { return tempPath_; }

 private:
  enum class state { open, committed, discarded };
  AtomicFile(AtomicFileOptions opts, std::string dir, std::string name);
  errors::Error createNamed(const std::string& tempName, bool fixed);
  errors::Error removeLeftover(const std::string& tempName);
  errors::Error publish();
  errors::Error linkUnnamed(const std::string& to);
  bool nameHoldsUs(const std::string& name) const;
  void removeTemp();
  void closeAll();

  const AtomicFileOptions opts_;
  const std::string dirArg_;   // as given
  const std::string dirPath_;  // cleaned; "." for the working directory
  const std::string name_;
  const std::string path_;
  std::string tempName_;  // in the directory; empty for an unnamed file
  std::string tempPath_;
  lib::fs::Fd dir_;
  lib::fs::Fd file_;
  // A second descriptor on the open file description of file_: it keeps the
  // lock (and the identity for the name check) after file_ has been closed.
  lib::fs::Fd lock_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  state state_ = state::open;
};

}  // namespace pgvaulter::lib::fs

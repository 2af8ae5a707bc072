#include "pkg/adapters/retention/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "pkg/adapters/retention/prune_ops.h"
#include "pkg/domain/naming.h"
#include "pkg/lib/cleanup/cleanup.h"
#include "pkg/lib/fspath/fspath.h"
#include "pkg/lib/log/log.h"

namespace pgvaulter::adapters::retention {
namespace {

namespace errors = lib::errors;
namespace log = lib::log;
using errors::Error;

// leftoverGlob matches the temporary file of every backup name.
const std::string leftoverGlob = std::string(domain::BackupObjectGlob) + ".tmp";

// matchGlob matches name as a whole against pattern, in which '*' stands for
// any run of characters other than '/' and everything else is literal.
bool matchGlob(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos && name[starN] != '/') {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// instant is a point in time as whole seconds since the epoch plus
// nanoseconds in [0, 1e9), wide enough for any file time.
struct instant {
  std::int64_t sec;
  std::int64_t nsec;
  bool operator<(const instant& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
};

instant fromTimePoint(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto d = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto s = floor<seconds>(d);
  return {s.count(), (d - s).count()};
}

instant fromTimespec(const timespec& ts) { return {ts.tv_sec, ts.tv_nsec}; }

// secondsBetween returns later - earlier in seconds: the whole seconds plus
// the nanosecond remainder divided by 1e9.
double secondsBetween(const instant& later, const instant& earlier) {
  std::int64_t sec = 0;
  std::int64_t nsec = later.nsec - earlier.nsec;
  if (__builtin_sub_overflow(later.sec, earlier.sec, &sec)) {
    return static_cast<double>(later.sec) - static_cast<double>(earlier.sec);
  }
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

int sysOpenDir(int parentFd, const char* name, bool follow) {
  return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}
int sysStat(int dirFd, const char* name, struct stat* st) { return ::fstatat(dirFd, name, st, 0); }
int sysRemove(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0); }

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

struct entry {
  std::string name;
  unsigned char type;
};

// sameFile reports whether two attribute records describe one inode.
bool sameFile(const struct stat& a, const struct statx& b) {
  return a.st_ino == b.stx_ino && a.st_dev == makedev(b.stx_dev_major, b.stx_dev_minor);
}

class walker {
 public:
  walker(const pruneOps& ops, const lib::context::Context& ctx, std::string top, instant now,
         instant cutoff, std::shared_ptr<log::Logger> logger, std::vector<std::string>& removed)
      : ops_(ops),
        ctx_(ctx),
        top_(std::move(top)),
        now_(now),
        cutoff_(cutoff),
        logger_(std::move(logger)),
        removed_(removed) {}

  // walkTop walks the tree and returns nil, the cancellation error, or the
  // first failure of an entry (with the number of failures when there was
  // more than one).
  Error walkTop(const std::string& openPath) {
    if (ctx_.Done()) return ctx_.Err();
    const int fd = ops_.openDir(AT_FDCWD, openPath.c_str(), true);
    if (fd < 0) return lib::fspath::PathError("open", openPath, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return lib::fspath::PathError("stat", openPath, e);
    }
    topDev_ = st.st_dev;
    if (Error err = walkDir(fd, "")) return err;
    if (failures_ <= 1) return first_;
    return errors::WithCause(
        std::to_string(failures_) + " entries failed, first: " + first_.Message(), first_);
  }

 private:
  // pathOf joins the backup directory and a path relative to it.
  std::string pathOf(const std::string& rel) const {
    if (top_.empty()) return rel.empty() ? "." : rel;
    if (rel.empty()) return top_;
    return top_ == "/" ? "/" + rel : top_ + "/" + rel;
  }

  // fail notes an entry that could not be examined or removed; the walk goes
  // on with the next one.
  void fail(Error err) {
    if (!first_) first_ = std::move(err);
    ++failures_;
  }

  // elsewhere reports whether an entry lies on another file system or is the
  // root of a mount (a bind mount of the same file system, say): pruning
  // stays on the backup directory's own.
  bool elsewhere(const struct statx& sx) const {
    if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != topDev_) return true;
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }

  // walkDir visits the entries of the open directory fd (taken over), which
  // is rel below the top. It returns only the cancellation error; every
  // other failure is noted and the walk goes on.
  Error walkDir(int fd, const std::string& rel) {
    dirHandle dp(::fdopendir(fd));
    if (!dp) {
      const int e = errno;
      ::close(fd);
      fail(lib::fspath::PathError("open", pathOf(rel), e));
      return Error();
    }
    std::vector<entry> entries;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(dp.get());
      if (de == nullptr) {
        // What was listed before the failure is still pruned.
        if (errno != 0) fail(lib::fspath::PathError("readdirent", pathOf(rel), errno));
        break;
      }
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), de->d_type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });

    const int dfd = ::dirfd(dp.get());
    for (const entry& e : entries) {
      if (ctx_.Done()) return ctx_.Err();
      const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      const bool backup = matchGlob(domain::BackupObjectGlob, e.name);
      const bool leftover = !backup && matchGlob(leftoverGlob, e.name);
      if (e.type != DT_DIR && e.type != DT_UNKNOWN && !backup && !leftover) continue;

      struct statx sx {};
      if (::statx(dfd, e.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_INO | STATX_MTIME, &sx) != 0) {
        // Gone since the listing: another run pruned it, or a writer renamed it.
        if (errno != ENOENT) fail(lib::fspath::PathError("lstat", pathOf(childRel), errno));
        continue;
      }
      if (elsewhere(sx)) continue;
      if (S_ISDIR(sx.stx_mode)) {
        const int sub = ops_.openDir(dfd, e.name.c_str(), false);
        if (sub < 0) {
          if (errno != ENOENT) fail(lib::fspath::PathError("open", pathOf(childRel), errno));
          continue;
        }
        struct stat opened {};
        if (::fstat(sub, &opened) != 0 || !sameFile(opened, sx)) {
          ::close(sub);  // replaced since it was looked at; the next run sees it
          continue;
        }
        if (Error err = walkDir(sub, childRel)) return err;
        continue;
      }
      if (backup) {
        pruneBackup(dfd, e.name, childRel, S_ISLNK(sx.stx_mode));
      } else if (leftover && S_ISREG(sx.stx_mode)) {
        pruneLeftover(dfd, e.name, childRel, sx);
      }
    }
    return Error();
  }

  // pruneBackup removes the backup file (or link) `name` in dfd when it is
  // older than the cutoff, aged by what a link points to.
  void pruneBackup(int dfd, const std::string& name, const std::string& rel, bool isLink) {
    struct stat st {};
    if (ops_.stat(dfd, name.c_str(), &st) != 0) {
      // A link that points nowhere cannot be aged; a file that vanished is
      // someone else's removal.
      if (errno != ENOENT || isLink) fail(lib::fspath::PathError("stat", pathOf(rel), errno));
      return;
    }
    const instant mtime = fromTimespec(st.st_mtim);
    if (!(mtime < cutoff_)) return;
    removeAged(dfd, name, rel, mtime, "prune retention: removed old dump");
  }

  // pruneLeftover removes the temporary file `name` of a backup that never
  // completed (a killed run, a failed commit) when it is older than the
  // cutoff and no writer holds it: a writer keeps an exclusive flock on its
  // temporary file from creating it until it is renamed or removed.
  void pruneLeftover(int dfd, const std::string& name, const std::string& rel,
                     const struct statx& sx) {
    if (!(instant{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec} < cutoff_)) return;
    const int fd =
        ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // Gone, or no longer a regular file: not a leftover any more.
      if (errno != ENOENT && errno != ELOOP)
        fail(lib::fspath::PathError("open", pathOf(rel), errno));
      return;
    }
    auto closer = lib::cleanup::Cleanup([fd] { ::close(fd); });
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      fail(lib::fspath::PathError("stat", pathOf(rel), errno));
      return;
    }
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, sx)) return;  // replaced meanwhile
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) fail(lib::fspath::PathError("lock", pathOf(rel), errno));
      return;  // a writer holds it: in use
    }
    // Locked: no writer can take it now. Its age and its name are checked
    // again, since a writer may have finished with it before the lock.
    const instant mtime = fromTimespec(opened.st_mtim);
    if (!(mtime < cutoff_)) return;
    struct stat named {};
    if (::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
      return;
    }
    // Removed while still locked, so a writer that finds the name meanwhile
    // sees it in use.
    removeAged(dfd, name, rel, mtime, "prune retention: removed leftover temporary file");
  }

  // removeAged removes `name` (modified at mtime), logs what with its age and
  // records it as removed. A name already gone is someone else's removal.
  void removeAged(int dfd, const std::string& name, const std::string& rel, instant mtime,
                  std::string_view what) {
    if (ops_.remove(dfd, name.c_str()) != 0) {
      if (errno != ENOENT) fail(lib::fspath::PathError("remove", pathOf(rel), errno));
      return;
    }
    logger_->Info(
        what, {log::String("file", name), log::Float("age_seconds", secondsBetween(now_, mtime))});
    removed_.push_back(name);
  }

  const pruneOps& ops_;
  const lib::context::Context& ctx_;
  const std::string top_;  // cleaned backup directory, empty for the working directory
  const instant now_;
  const instant cutoff_;
  const std::shared_ptr<log::Logger> logger_;
  std::vector<std::string>& removed_;
  dev_t topDev_ = 0;  // the backup directory's file system
  Error first_;       // the first failure of an entry
  std::size_t failures_ = 0;
};

}  // namespace

pruneOps systemPruneOps() { return pruneOps{sysOpenDir, sysStat, sysRemove}; }

PruneResult pruneByAge(const pruneOps& ops, const lib::context::Context& ctx,
                       const std::string& dir, std::int64_t retentionDays,
                       std::chrono::system_clock::time_point now) {
  PruneResult out;
  // A negative period would put the cutoff after now and remove every backup,
  // the one just written included; a longer one does not fit the arithmetic.
  if (retentionDays < 0 || retentionDays > MaxRetentionDays) {
    out.err = errors::New("retention period of " + std::to_string(retentionDays) +
                          " days is outside 0.." + std::to_string(MaxRetentionDays));
    return out;
  }
  if (retentionDays == 0) return out;
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }
  // An empty setting is the working directory, where the sink puts the files.
  const std::string openPath = dir.empty() ? "." : dir;
  struct stat st {};
  if (ops.stat(AT_FDCWD, openPath.c_str(), &st) != 0) {
    out.err = lib::fspath::PathError("stat", openPath, errno);
    return out;
  }
  const instant ref = fromTimePoint(now);
  const instant cutoff{ref.sec - retentionDays * 86400, ref.nsec};
  walker w(ops, ctx, dir.empty() ? std::string() : lib::fspath::CleanPath(dir), ref, cutoff,
           log::Default(), out.removed);
  out.err = w.walkTop(openPath);
  return out;
}

PruneResult PruneByAge(const lib::context::Context& ctx, const std::string& dir,
                       std::int64_t retentionDays, std::chrono::system_clock::time_point now) {
  return pruneByAge(systemPruneOps(), ctx, dir, retentionDays, now);
}

}  // namespace pgvaulter::adapters::retention

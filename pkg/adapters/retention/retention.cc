#include "pkg/adapters/retention/retention.h"

#include "pkg/lib/fspath/fspath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "pkg/adapters/retention/prune_ops.h"
#include "pkg/domain/naming.h"
#include "pkg/lib/log/log.h"

namespace pgvaulter::adapters::retention {
namespace {

namespace errors = lib::errors;
namespace log = lib::log;
using errors::Error;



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

  Error walkTop(const std::string& openPath) {
    if (ctx_.Done()) return ctx_.Err();
    const int fd = ops_.openDir(AT_FDCWD, openPath.c_str(), true);
    if (fd < 0) return lib::fspath::PathError("open", openPath, errno);
    return walkDir(fd, "");
  }

 private:
  // pathOf joins the backup directory and a path relative to it.
  std::string pathOf(const std::string& rel) const {
    if (top_.empty()) return rel.empty() ? "." : rel;
    if (rel.empty()) return top_;
    return top_ == "/" ? "/" + rel : top_ + "/" + rel;
  }

  // walkDir visits the entries of the open directory fd (taken over), which
  // is rel below the top.
  Error walkDir(int fd, const std::string& rel) {
    dirHandle dp(::fdopendir(fd));
    if (!dp) {
      const int e = errno;
      ::close(fd);
      return lib::fspath::PathError("open", pathOf(rel), e);
    }
    std::vector<entry> entries;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(dp.get());
      if (de == nullptr) {
        if (errno != 0) return lib::fspath::PathError("readdirent", pathOf(rel), errno);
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
      const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (ctx_.Done()) return ctx_.Err();

      bool isDir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return lib::fspath::PathError("lstat", pathOf(childRel), errno);
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) {
        const int sub = ops_.openDir(dfd, e.name.c_str(), false);
        if (sub < 0) return lib::fspath::PathError("open", pathOf(childRel), errno);
        if (Error err = walkDir(sub, childRel)) return err;
        continue;
      }

      if (!matchGlob(domain::BackupObjectGlob, e.name)) continue;
      struct stat st {};
      if (ops_.stat(dfd, e.name.c_str(), &st) != 0)
        return lib::fspath::PathError("stat", pathOf(childRel), errno);
      const instant mtime = fromTimespec(st.st_mtim);
      if (!(mtime < cutoff_)) continue;
      const double age = secondsBetween(now_, mtime);
      if (ops_.remove(dfd, e.name.c_str()) != 0)
        return lib::fspath::PathError("remove", pathOf(childRel), errno);
      logger_->Info("prune retention: removed old dump",
                    {log::String("file", e.name), log::Float("age_seconds", age)});
      removed_.push_back(e.name);
    }
    return Error();
  }

  const pruneOps& ops_;
  const lib::context::Context& ctx_;
  const std::string top_;  // cleaned backup directory, empty for the working directory
  const instant now_;
  const instant cutoff_;
  const std::shared_ptr<log::Logger> logger_;
  std::vector<std::string>& removed_;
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
  walker w(ops, ctx, dir.empty() ? std::string() : lib::fspath::CleanPath(dir), ref, cutoff, log::Default(),
           out.removed);
  out.err = w.walkTop(openPath);
  return out;
}

PruneResult PruneByAge(const lib::context::Context& ctx, const std::string& dir,
                       std::int64_t retentionDays, std::chrono::system_clock::time_point now) {
  return pruneByAge(systemPruneOps(), ctx, dir, retentionDays, now);
}

}  // namespace pgvaulter::adapters::retention

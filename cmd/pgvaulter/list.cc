// pgvaulter list: the backups of the configured target, newest first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/config/config.h"
#include "pkg/adapters/storage/s3/s3_sink.h"
#include "pkg/adapters/storage/s3/target.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/naming.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/text/quote.h"

namespace pgvaulter::cmd::pgvaulter {

namespace {

namespace errors = lib::errors;
namespace s3 = adapters::storage::s3;
using Clock = std::chrono::system_clock;

// The common form of a local file and a bucket object, so that one piece of code prints the table
// for both targets.
struct entry {
  std::string name;
  std::int64_t size = 0;
  Clock::time_point modified;
};

// Splits the glob at its '*', which it must contain, and compares the two ends. The length test
// keeps them from overlapping: with a glob "ab*ba" the name "aba" starts and ends correctly, but
// its three characters are fewer than the four required.
bool isBackupName(std::string_view name) {
  const std::string_view g = domain::BackupObjectGlob;
  const auto star = g.find('*');
  const auto head = g.substr(0, star), tail = g.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// listDir returns the backup files directly in dir. Links are not followed:
// a backup is a regular file the sink wrote.
errors::Result<std::vector<entry>> listDir(const std::string& dir) {
  // An empty directory setting lists the current directory.
  const std::string path = dir.empty() ? "." : dir;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Unexpected(errors::Errno("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first, since close may change errno. After a successful fdopendir the stream owns the
    // descriptor, and closedir closes both.
    const int e = errno;
    ::close(fd);
    return errors::Unexpected(errors::Errno("read", path, e));
  }
  std::vector<entry> out;
  while (const dirent* de = ::readdir(d)) {
    if (!isBackupName(de->d_name)) continue;
    struct stat st {};
    // Looked up relative to the open directory, so the answer belongs to the directory being read
    // even if its path changes. A file that has vanished since readdir is skipped without an
    // error.
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({de->d_name, static_cast<std::int64_t>(st.st_size),
                   Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                       std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)))});
  }
  ::closedir(d);
  // Files with equal times are ordered by name, descending, so the output does not depend on the
  // order readdir gives.
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  return out;
}

// age writes a duration as its two largest units ("3d4h", "5m12s").
std::string age(Clock::duration d) {
  // Smaller units are cut off, not rounded: 273600 seconds give 3 days and a remainder of 14400,
  // so "3d4h", and 7199 seconds give "1h59m".
  std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A file dated in the future, for example after a clock change, shows as "0s".
  if (s < 0) s = 0;
  const std::int64_t days = s / 86400, hours = s % 86400 / 3600, mins = s % 3600 / 60;
  if (days > 0) return std::to_string(days) + "d" + std::to_string(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h" + std::to_string(mins) + "m";
  if (mins > 0) return std::to_string(mins) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

errors::Error list(lib::cli::Command& cmd, const std::vector<std::string>& /*args*/) {
  auto cfg = adapters::config::Load(&cmd);
  if (!cfg) return errors::Wrap("load config", cfg.error());

  std::vector<entry> entries;
  if (domain::backup::ToS3(*cfg)) {
    auto c = s3::Client::New(domain::backup::S3Settings(*cfg));
    if (!c) return errors::Wrap("list backups", c.error());
    auto objs = s3::ListBackups(**c);
    if (!objs) return errors::Wrap("list backups", objs.error());
    // Objects stay in the order ListBackups returned them; only the local listing is sorted here.
    for (auto& o : *objs) entries.push_back({std::move(o.Key), o.Size, o.LastModified});
  } else {
    auto files = listDir(cfg->Backup.Dir);
    if (!files) return errors::Wrap("list backups", files.error());
    entries = std::move(*files);
  }

  // Names come from a directory or a bucket others may write: quoted when
  // they hold anything a terminal could act on.
  const auto now = Clock::now();
  std::vector<std::string> names;
  // Starts at the length of "NAME", so that the unsigned subtraction width - 4 below cannot wrap,
  // even with no entries.
  std::size_t width = 4;
  for (const entry& e : entries) {
    names.push_back(lib::text::QuoteIfNeeded(e.name));
    width = std::max(width, names.back().size());
  }
  std::string out = "NAME" + std::string(width - 4 + 2, ' ') + "SIZE          AGE\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The size column is 14 wide, like "SIZE" and its ten spaces in the heading: a size of "5" is
    // followed by 13 spaces. A number of 14 or more digits still gets one, which also keeps the
    // unsigned difference from wrapping.
    std::string size = std::to_string(entries[i].size);
    out += names[i] + std::string(width - names[i].size() + 2, ' ') + size +
           std::string(size.size() < 14 ? 14 - size.size() : 1, ' ') +
           age(now - entries[i].modified) + "\n";
  }
  // The table is written only once it is complete, so a failed listing prints no heading. An empty
  // target prints the heading alone.
  return lib::io::WriteAll(cmd.Out(), lib::io::AsBytes(out));
}

}  // namespace

configCommand listCmd("list", "List the backups of the configured target, newest first", list);

}  // namespace pgvaulter::cmd::pgvaulter

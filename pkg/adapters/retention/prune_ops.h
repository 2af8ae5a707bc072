// The file operations of the retention walk, replaceable so tests can make
// the steps fail that file permissions cannot make fail for root.
#pragma once

#include <sys/stat.h>

#include "pkg/adapters/retention/retention.h"

namespace pgvaulter::adapters::retention {

// pruneOps behave like the system calls they stand for: -1 and errno on
// failure.
struct pruneOps {
  // openDir opens the directory `name` relative to parentFd (AT_FDCWD for
  // the top) for reading; follow says whether a symbolic link may be
  // followed.
  int (*openDir)(int parentFd, const char* name, bool follow);
  // stat reads the attributes of `name` relative to dirFd, following links.
  int (*stat)(int dirFd, const char* name, struct stat* st);
  // remove unlinks the non-directory `name` relative to dirFd.
  int (*remove)(int dirFd, const char* name);
};

// systemPruneOps returns the operations of the running system.
pruneOps systemPruneOps();

// pruneByAge is PruneByAge with the walk's file operations given.
[[nodiscard]] PruneResult pruneByAge(const pruneOps& ops, const lib::context::Context& ctx,
                                     const std::string& dir, std::int64_t retentionDays,
                                     std::chrono::system_clock::time_point now);

}  // namespace pgvaulter::adapters::retention

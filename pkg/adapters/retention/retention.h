// Retention pruning: deletes backup files older than a number of days from a
// backup directory and everything below it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::retention {

// MaxRetentionDays is the longest retention period whose length in
// nanoseconds fits a signed 64-bit integer.
inline constexpr std::int64_t MaxRetentionDays = 106751;

// PruneResult is the outcome of PruneByAge: the base names of the removed
// files in the order of removal, and the error that stopped the walk (nil
// when it went through). The names removed before a failure are kept.
struct PruneResult {
  std::vector<std::string> removed;
  lib::errors::Error err;
};

// PruneByAge removes every file under dir whose base name matches
// domain::BackupObjectGlob and whose modification time (symbolic links
// followed) is strictly before now minus retentionDays exact 24-hour days.
// Retention 0 turns pruning off without looking at anything; a period outside
// 0..MaxRetentionDays is refused before anything is touched. An empty dir is
// the working directory.
//
// The tree is walked depth first in lexical order of the names; symbolic
// links inside it are not followed (a link with a matching name is removed
// itself). The first failure stops the walk: a missing directory, an
// unreadable subdirectory, a cancelled context, a matching entry whose
// attributes cannot be read (a dangling link, say) or a failed removal. Errors
// are the system's, naming the path, unchanged.
//
// Each removal is logged at INFO, "prune retention: removed old dump" with
// file=<base name> and age_seconds=<age>, through the process-wide default
// logger. Runs on the caller's thread and takes no lock.
[[nodiscard]] PruneResult PruneByAge(const lib::context::Context& ctx, const std::string& dir,
                                     std::int64_t retentionDays,
                                     std::chrono::system_clock::time_point now);

}  // namespace pgvaulter::adapters::retention

// Retention pruning: deletes backup files older than a number of days from a
// backup directory and everything below it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/domain/retention.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::retention {

// MaxRetentionDays and PruneResult are the domain's; PruneResult is the
// outcome of PruneByAge.
using domain::MaxRetentionDays;
using domain::PruneResult;

// PruneByAge removes every file under dir whose base name matches
// domain::BackupObjectGlob and whose modification time (symbolic links
// followed) is strictly before now minus retentionDays exact 24-hour days,
// and every leftover temporary file of such a name (the name followed by
// ".tmp": a regular file, aged by its own time) that is as old and that no
// writer holds locked (see below). Retention 0 turns pruning off without
// looking at anything; a period outside 0..MaxRetentionDays is refused
// before anything is touched. An empty dir is the working directory.
//
// The tree is walked depth first in lexical order of the names; symbolic
// links inside it are not followed (a link with a matching name is removed
// itself), and the walk stays on the backup directory's own file system: a
// file system or bind mount inside it is neither entered nor pruned. An
// entry that fails (an unreadable subdirectory, a matching link that points
// nowhere, a removal the system refuses) does not stop the walk: everything
// else is still pruned, and the result's error is the first failure, as the
// system gave it, naming the path; when several failed it reads "<n> entries
// failed, first: <first failure>" and wraps the first. An entry that vanishes
// during the walk (another run pruned it) is no failure. A missing directory
// or a cancelled context stops at once with that error.
//
// A writer holds an exclusive flock(2) on its temporary file while it
// writes; a leftover is opened without following links and without
// blocking, and left alone when that lock cannot be had at once.
//
// Each removal is logged at INFO through the process-wide default logger,
// "prune retention: removed old dump" or "prune retention: removed leftover
// temporary file", with file=<base name> and age_seconds=<age>. Runs on the
// caller's thread and takes no lock of its own.
[[nodiscard]] PruneResult PruneByAge(const lib::context::Context& ctx, const std::string& dir,
                                     std::int64_t retentionDays,
                                     std::chrono::system_clock::time_point now);

}  // namespace pgvaulter::adapters::retention

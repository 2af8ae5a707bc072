// The scheduled backup job: one complete backup run for the daemon, built
// afresh from the configuration, reporting failure as an error value with a
// context prefix and logging nothing itself.
#pragma once

#include <string>

#include "pkg/adapters/config/config.h"
#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::domain::backup {

// DumpOptions copies the connection settings and exclusion list of cfg's PG
// section into dump options for the object named key.
pgdump::Options DumpOptions(const adapters::config::Config& cfg, std::string key);

// RunOnce performs one backup run: it loads both recipient keys, dumps,
// encrypts and stores the backup under a name taken from one clock reading,
// then prunes old backups against that same reading. Returns nil when the
// backup was stored and pruning succeeded; otherwise one of
// "register mlkem768: %w", "register x25519: %w", "load pq public key: %w",
// "load classical public key: %w", "backup pipeline failed: %w",
// "retention pruning failed: %w", the cause kept for errors::Is. May run on
// several threads at once; runs share nothing in memory.
[[nodiscard]] lib::errors::Error RunOnce(const lib::context::Context& ctx,
                                         const adapters::config::Config& cfg);

// CheckKeys loads both recipient keys as RunOnce does and drops them, so a
// daemon learns of a missing or unreadable key at start rather than at the
// first due time. Returns nil when both load; otherwise the error RunOnce
// would return for them ("register ...", "load pq public key: %w",
// "load classical public key: %w").
[[nodiscard]] lib::errors::Error CheckKeys(const adapters::config::Config& cfg);

}  // namespace pgvaulter::domain::backup

// The object storage target: the size of a stored backup and the pruning
// of old ones, each on a client of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/adapters/storage/s3/client.h"
#include "pkg/domain/retention.h"
#include "pkg/lib/context/context.h"

namespace pgvaulter::adapters::storage::s3 {

// ObjectSize returns the stored size of key (the prefix applies), or 0 when
// it cannot be found out (no such object, a server that does not answer).
std::int64_t ObjectSize(const Settings& s, const std::string& key);

// Prune is PruneBucket on a client of its own for s.
[[nodiscard]] domain::PruneResult Prune(const lib::context::Context& ctx, const Settings& s,
                                        std::int64_t retentionDays,
                                        std::chrono::system_clock::time_point now);

}  // namespace pgvaulter::adapters::storage::s3

// The object storage target as configured: whether the configuration
// selects it, and the client settings it describes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/adapters/config/config.h"
#include "pkg/adapters/retention/retention.h"
#include "pkg/adapters/storage/s3/client.h"
#include "pkg/lib/context/context.h"

namespace pgvaulter::adapters::storage::s3 {

// Selected reports whether cfg sends backups to object storage (s3.bucket
// is set) rather than to the backup directory.
bool Selected(const config::Config& cfg);

// SettingsFrom returns the client settings of cfg's S3 block: path style
// unless configured otherwise when an endpoint is given, virtual-hosted for
// AWS's own endpoint.
Settings SettingsFrom(const config::Config& cfg);

// ObjectSize returns the stored size of key (the prefix applies), or 0 when
// it cannot be found out (no such object, a server that does not answer).
std::int64_t ObjectSize(const Settings& s, const std::string& key);

// Prune is PruneBucket on a client of its own for s.
[[nodiscard]] retention::PruneResult Prune(const lib::context::Context& ctx, const Settings& s,
                                           std::int64_t retentionDays,
                                           std::chrono::system_clock::time_point now);

}  // namespace pgvaulter::adapters::storage::s3

// What pruning old backups reports, wherever they are stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::domain {

// MaxRetentionDays is the longest retention period whose length in
// nanoseconds fits a signed 64-bit integer.
inline constexpr std::int64_t MaxRetentionDays = 106751;

// PruneResult is the outcome of a pruning: the base names of the removed
// backups in the order of removal, and the error (nil when everything that
// was due could be removed).
struct PruneResult {
  std::vector<std::string> removed;
  lib::errors::Error err;
};

}  // namespace pgvaulter::domain

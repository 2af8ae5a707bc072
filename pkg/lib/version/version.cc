/*
 * Returns the PGV_VERSION macro, which the build has to define.
 */
#include "pkg/lib/version/version.h"

namespace pgvaulter::lib::version {

std::string_view Version() { return PGV_VERSION; }

}  // namespace pgvaulter::lib::version

// The release version of the programs, as the build was configured.
#pragma once

#include <string_view>

namespace pgvaulter::lib::version {

// Version returns the release version, e.g. "0.1.0". Set once by the build;
// the same text in every program of one build.
std::string_view Version();

}  // namespace pgvaulter::lib::version

// The backup object name: the sink key, the file name in the backup
// directory, and what retention pruning recognises backup files by.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pgvaulter::domain {

// BackupObjectGlob matches every name BackupObjectName produces; "*" stands
// for any run of characters other than the path separator.
inline constexpr std::string_view BackupObjectGlob = "corvane-*.dump.pqenc";

// BackupObjectName returns "corvane-YYYYMMDD-HHMMSS.dump.pqenc" for the run
// started at `start`, written in UTC whatever the machine's time zone, with
// the fraction of the second dropped. Runs started within the same UTC second
// get the same name. Pure; safe from any thread.
std::string BackupObjectName(std::chrono::system_clock::time_point start);

}  // namespace pgvaulter::domain

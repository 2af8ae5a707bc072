#include "pkg/domain/naming.h"

#include <cstdio>

namespace pgvaulter::domain {

std::string BackupObjectName(std::chrono::system_clock::time_point start) {
  using namespace std::chrono;
  // floor, not a cast: a start before 1970 must not round up into the next second.
  const auto secs = floor<seconds>(start);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "corvane-%04d%02u%02u-%02d%02d%02d.dump.pqenc",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace pgvaulter::domain

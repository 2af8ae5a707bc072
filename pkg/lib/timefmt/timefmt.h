// Timestamps as text: the few layouts the logs, the monitor and the health
// check write, each in one place.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace pgvaulter::lib::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// RFC3339Millis writes tp as RFC 3339 with exactly three fractional digits,
// truncated towards the past: "2025-03-01T23:30:05.123+02:00", or "...Z" when
// the offset is zero. utc selects UTC over the process's local zone (TZ).
// Offsets with a seconds part (old local mean times) drop the seconds.
std::string RFC3339Millis(SysTime tp, bool utc);

// LocalDateTime writes tp in the local zone as "2025/03/01 23:30:05".
std::string LocalDateTime(SysTime tp);

// HTTPDate writes t as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// independent of the locale.
std::string HTTPDate(std::time_t t);

}  // namespace pgvaulter::lib::timefmt

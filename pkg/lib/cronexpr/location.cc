#include <time.h>

#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <string>

#include "date/tz.h"
#include "pkg/lib/cronexpr/cronexpr.h"

namespace pgvaulter::lib::cronexpr {

namespace {

// findZone looks name up in the zone database; nullptr when it is unknown
// or the database cannot be read.
const date::time_zone* findZone(std::string_view name) {
  if (name.empty() || name.front() == '/') return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

namespace {

// libcOffset is the UTC offset localtime_r gives at t, zero when it cannot.
std::int64_t libcOffset(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// libcPeriod finds the next change of offset after t by days, then to the
// second. The C library offers no list of transitions, and a search of
// about a year is enough for the timetable: it asks again from the end.
Location::Period libcPeriod(std::chrono::sys_seconds t) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  constexpr std::int64_t kStep = 86400;
  constexpr int kSteps = 400;
  const std::int64_t start = t.time_since_epoch().count();
  const std::int64_t offset = libcOffset(start);
  std::int64_t same = start;
  std::int64_t end = start + kStep * kSteps;
  for (int i = 1; i <= kSteps; ++i) {
    std::int64_t probe = start + kStep * i;
    if (libcOffset(probe) != offset) {
      // The change lies in (same, probe]: narrow it down to the second.
      std::int64_t lo = same, hi = probe;
      while (hi - lo > 1) {
        std::int64_t mid = lo + (hi - lo) / 2;
        (libcOffset(mid) == offset ? lo : hi) = mid;
      }
      end = hi;
      break;
    }
    same = probe;
  }
  return Location::Period{t, sys_seconds(seconds(end)), seconds(offset)};
}

}  // namespace

Location::Period Location::PeriodAt(std::chrono::sys_seconds t) const {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  // Beyond about the year 10^11 time_t arithmetic overflows; that far out
  // the local clock is taken as UTC.
  constexpr std::int64_t kLibcLimit = std::int64_t{1} << 50;
  if (libc_ && t.time_since_epoch().count() < kLibcLimit &&
      t.time_since_epoch().count() > -kLibcLimit) {
    return libcPeriod(t);
  }
  if (zone_ != nullptr) {
    try {
      auto info = zone_->get_info(t);
      return Period{info.begin, info.end, info.offset};
    } catch (const std::exception&) {
      // An unreadable zone file is treated as UTC rather than stopping the
      // timetable.
    }
  }
  return Period{sys_seconds(seconds(std::numeric_limits<std::int64_t>::min() / 2)),
                sys_seconds(seconds(std::numeric_limits<std::int64_t>::max() / 2)), seconds(0)};
}

Result<Location> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Location();
  if (name == "Local") return Local();
  const date::time_zone* zone = findZone(name);
  if (zone == nullptr) {
    return errors::Unexpected(errors::New("unknown time zone " + std::string(name)));
  }
  return Location(std::string(name), zone);
}

Location SystemLocal() {
  ::tzset();
  return Location("Local", nullptr, true);
}

const Location& Local() {
  static const Location local = SystemLocal();
  return local;
}

}  // namespace pgvaulter::lib::cronexpr

/*
 * Resolves zone names and the TZ setting to a Location and reports which UTC offset holds at an
 * instant. LoadLocation and LocalFromTZ both look names up through findZone, and PeriodAt later
 * asks the stored zone for its offset. A null zone means UTC, so a TZ name that is not found gives
 * UTC under the name "Local", while LoadLocation returns an error.
 */
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

#include "date/tz.h"
#include "pkg/lib/cron/cron.h"

namespace pgvaulter::lib::cron {

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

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

Location::Period Location::PeriodAt(std::chrono::sys_seconds t) const {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  if (zone_ != nullptr) {
    try {
      auto info = zone_->get_info(t);
      return Period{info.begin, info.end, info.offset};
    } catch (const std::exception&) {
      // An unreadable zone file is treated as UTC rather than stopping the
      // timetable.
    }
  }
  // Half the range leaves room to add an offset to either bound without overflow.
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

Location LocalFromTZ(const char* tz) {
  const date::time_zone* zone = nullptr;
  if (tz == nullptr || std::string_view(tz) == "/etc/localtime" ||
      std::string_view(tz) == ":/etc/localtime") {
    try {
      zone = date::current_zone();
    } catch (const std::exception&) {
      zone = nullptr;
    }
  } else {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    // ":/usr/share/zoneinfo/Europe/Berlin" becomes "Europe/Berlin"; with the directory left on,
    // findZone would refuse the leading slash.
    if (name.starts_with(kZoneDir)) name.remove_prefix(kZoneDir.size());
    if (name != "UTC") zone = findZone(name);
  }
  return Location("Local", zone);
}

const Location& Local() {
  // TZ is read on the first call only; later changes to it have no effect here.
  static const Location local = LocalFromTZ(std::getenv("TZ"));
  return local;
}

}  // namespace pgvaulter::lib::cron

#include "pkg/lib/timefmt/timefmt.h"

#include <date/date.h>
#include <fmt/format.h>

namespace pgvaulter::lib::timefmt {
namespace {

// civil is tp split into calendar fields of UTC or the local zone, with the
// zone's offset in seconds east of UTC and the millisecond truncated towards
// the past.
struct civil {
  int year = 0;
  unsigned month = 0, day = 0, weekday = 0;
  int hour = 0, minute = 0, second = 0, millis = 0;
  long offset = 0;
};

// split works in seconds, so that any time_t fits; millis is the part of a
// second to report.
civil split(date::sys_seconds secs, int millis, bool utc) {
  using namespace std::chrono;
  civil c;
  c.millis = millis;
  if (utc) {
    const auto dp = floor<days>(secs);
    const date::year_month_day ymd{dp};
    const date::hh_mm_ss<seconds> hms{secs - dp};
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.weekday = date::weekday{dp}.c_encoding();
    c.hour = static_cast<int>(hms.hours().count());
    c.minute = static_cast<int>(hms.minutes().count());
    c.second = static_cast<int>(hms.seconds().count());
    return c;
  }
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  c.year = tm.tm_year + 1900;
  c.month = static_cast<unsigned>(tm.tm_mon + 1);
  c.day = static_cast<unsigned>(tm.tm_mday);
  c.weekday = static_cast<unsigned>(tm.tm_wday);
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.offset = tm.tm_gmtoff;
  return c;
}

civil split(SysTime tp, bool utc) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(tp);
  const auto secs = floor<seconds>(ms);
  return split(secs, static_cast<int>((ms - secs).count()), utc);
}

// year writes four digits for the years 0 to 9999 and the plain number
// outside them.
std::string year(int y) {
  return y >= 0 && y < 10000 ? fmt::format("{:04}", y) : fmt::format("{}", y);
}

}  // namespace

std::string RFC3339Millis(SysTime tp, bool utc) {
  const civil c = split(tp, utc);
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", year(c.year), c.month,
                                c.day, c.hour, c.minute, c.second, c.millis);
  if (c.offset == 0) {
    out.push_back('Z');
  } else {
    const long minutes = c.offset / 60;
    const long abs = minutes < 0 ? -minutes : minutes;
    out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
  }
  return out;
}

std::string LocalDateTime(SysTime tp) {
  const civil c = split(tp, false);
  return fmt::format("{}/{:02}/{:02} {:02}:{:02}:{:02}", year(c.year), c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string HTTPDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const civil c = split(date::sys_seconds(std::chrono::seconds(t)), 0, true);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

}  // namespace pgvaulter::lib::timefmt

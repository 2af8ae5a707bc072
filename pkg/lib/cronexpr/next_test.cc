#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/lib/cronexpr/cronexpr.h"

namespace pgvaulter::lib::cronexpr {
namespace {

using namespace std::chrono_literals;

// at reads "YYYY-MM-DDTHH:MM:SS[.mmm]Z".
TimePoint at(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, ms = 0;
  int n = std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &se, &ms);
  EXPECT_GE(n, 6) << s;
  auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return TimePoint(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(se) + std::chrono::milliseconds(ms);
}

std::string show(std::optional<TimePoint> t) {
  if (!t) return "never";
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  std::string out = buf;
  auto frac = *t - secs;
  if (frac != 0ns) {
    out += '+';
    out += std::to_string(frac.count());
    out += "ns";
  }
  return out;
}

struct Case {
  const char* spec;
  const char* from;  // UTC
  const char* want;  // UTC, or "never"
};

void run(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string(c->spec) + " after " + c->from);
    auto s = Parse(c->spec);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(show(Next(*s, at(c->from))), c->want);
  }
}

TEST(NextTest, Utc) {
  const Case cases[] = {
      {"TZ=UTC 0 0 3 * * *", "2024-05-01T02:59:59Z", "2024-05-01T03:00:00Z"},
      {"TZ=UTC 0 0 3 * * *", "2024-05-01T02:59:59.999Z", "2024-05-01T03:00:00Z"},
      // strictly after: a due time equal to the start is not due again
      {"TZ=UTC 0 0 3 * * *", "2024-05-01T03:00:00Z", "2024-05-02T03:00:00Z"},
      {"TZ=UTC 0 0 3 * * *", "2024-05-01T03:00:00.500Z", "2024-05-02T03:00:00Z"},
      {"TZ=UTC */15 * * * * *", "2024-05-01T12:00:00Z", "2024-05-01T12:00:15Z"},
      {"TZ=UTC */15 * * * * *", "2024-05-01T12:00:44.900Z", "2024-05-01T12:00:45Z"},
      {"TZ=UTC */15 * * * * *", "2024-05-01T12:00:45Z", "2024-05-01T12:01:00Z"},
      {"TZ=UTC 0 3 * * *", "2024-05-01T10:00:00Z", "2024-05-02T03:00:00Z"},
      {"TZ=UTC 59 59 23 31 12 *", "2024-12-31T23:59:59Z", "2025-12-31T23:59:59Z"},
      {"TZ=UTC 0 0 12 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T12:00:00Z"},
      {"TZ=UTC 0 0 0 * JAN-MAR *", "2024-04-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"TZ=UTC 0 0 0 * jan-mar *", "2024-04-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"TZ=UTC @hourly", "2024-05-01T10:59:59Z", "2024-05-01T11:00:00Z"},
      {"TZ=UTC @monthly", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"TZ=UTC @yearly", "2024-05-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"TZ=UTC @weekly", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},  // a Sunday
      {"TZ=UTC 0 0 0 31 * *", "2024-04-15T00:00:00Z", "2024-05-31T00:00:00Z"},
      // day rule: both day fields restricted, either qualifies
      {"TZ=UTC 0 0 0 1 * mon", "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"},
      {"TZ=UTC 0 0 0 1 * mon", "2024-05-27T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"TZ=UTC 0 0 0 1-31 * mon", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
      // one of them unrestricted: both must hold
      {"TZ=UTC 0 0 0 */1 * mon", "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"},
      {"TZ=UTC 0 0 0 13 * fri", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00Z"},
      {"TZ=UTC 0 0 0 13 * 5", "2024-01-05T00:00:00Z", "2024-01-12T00:00:00Z"},
      // names no existing time, or none within five years
      {"TZ=UTC 0 0 0 30 2 *", "2024-01-01T00:00:00Z", "never"},
      {"TZ=UTC 0 0 0 31 4,6,9,11 *", "2024-01-01T00:00:00Z", "never"},
      {"TZ=UTC 0 0 0 29 2 *", "2096-03-01T00:00:00Z", "never"},  // 2100 is no leap year
      {"TZ=UTC , * * * * *", "2024-01-01T00:00:00Z", "never"},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(NextTest, BerlinClockChanges) {
  const Case cases[] = {
      // 2024-03-31: 02:00 CET becomes 03:00 CEST; 02:30 does not occur that day
      {"TZ=Europe/Berlin 0 30 2 * * *", "2024-03-30T00:00:00Z", "2024-03-30T01:30:00Z"},
      {"TZ=Europe/Berlin 0 30 2 * * *", "2024-03-30T01:30:00Z", "2024-04-01T00:30:00Z"},
      {"TZ=Europe/Berlin 0 0 3 * * *", "2024-03-30T12:00:00Z", "2024-03-31T01:00:00Z"},
      {"TZ=Europe/Berlin 0 0 * * * *", "2024-03-31T00:00:00Z", "2024-03-31T01:00:00Z"},
      // 2024-10-27: 03:00 CEST becomes 02:00 CET; 02:30 occurs twice, both run
      {"TZ=Europe/Berlin 0 30 2 * * *", "2024-10-26T12:00:00Z", "2024-10-27T00:30:00Z"},
      {"TZ=Europe/Berlin 0 30 2 * * *", "2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z"},
      {"TZ=Europe/Berlin 0 30 2 * * *", "2024-10-27T00:45:00Z", "2024-10-27T01:30:00Z"},
      {"TZ=Europe/Berlin 0 30 2 * * *", "2024-10-27T01:30:00Z", "2024-10-28T01:30:00Z"},
      {"CRON_TZ=Europe/Berlin 0 0 * * * *", "2024-10-27T00:00:00Z", "2024-10-27T01:00:00Z"},
      {"CRON_TZ=Europe/Berlin 0 0 * * * *", "2024-10-27T01:00:00Z", "2024-10-27T02:00:00Z"},
      {"TZ=Europe/Berlin 0 0 3 * * *", "2024-10-26T12:00:00Z", "2024-10-27T02:00:00Z"},
      // days are local days
      {"TZ=Europe/Berlin 0 0 0 1 * *", "2024-06-15T00:00:00Z", "2024-06-30T22:00:00Z"},
      {"TZ=Europe/Berlin 0 0 0 30 2 *", "2024-01-01T00:00:00Z", "never"},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(NextTest, HalfHourOffsets) {
  const Case cases[] = {
      // Asia/Kolkata: +05:30 all year
      {"TZ=Asia/Kolkata 0 0 3 * * *", "2024-05-01T00:00:00Z", "2024-05-01T21:30:00Z"},
      {"TZ=Asia/Kolkata 0 0 * * * *", "2024-05-01T00:00:00Z", "2024-05-01T00:30:00Z"},
      // Australia/Adelaide: +10:30 in summer, +09:30 in winter.
      // 2024-04-07 03:00 ACDT becomes 02:00 ACST: 02:30 occurs twice
      {"TZ=Australia/Adelaide 0 30 2 * * *", "2024-04-06T12:00:00Z", "2024-04-06T16:00:00Z"},
      {"TZ=Australia/Adelaide 0 30 2 * * *", "2024-04-06T16:00:00Z", "2024-04-06T17:00:00Z"},
      {"TZ=Australia/Adelaide 0 30 2 * * *", "2024-04-06T17:00:00Z", "2024-04-07T17:00:00Z"},
      // 2024-10-06 02:00 ACST becomes 03:00 ACDT: 02:30 is skipped
      {"TZ=Australia/Adelaide 0 30 2 * * *", "2024-10-05T12:00:00Z", "2024-10-06T16:00:00Z"},
      {"TZ=Australia/Adelaide 0 0 3 * * *", "2024-10-05T12:00:00Z", "2024-10-05T16:30:00Z"},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(NextTest, Every) {
  const Case cases[] = {
      // the start's fraction of a second is dropped
      {"@every 90s", "2024-01-01T00:00:00.300Z", "2024-01-01T00:01:30Z"},
      {"@every 90s", "2024-01-01T00:01:30Z", "2024-01-01T00:03:00Z"},
      {"@every 500ms", "2024-01-01T00:00:00.300Z", "2024-01-01T00:00:01Z"},
      {"@every 500ms", "2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z"},
      {"TZ=Europe/Berlin @every 1h", "2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z"},
  };
  run(std::begin(cases), std::end(cases));
}

// Near the ends of the nanosecond clock (years 1677 and 2262) a due time
// that does not fit is "never", not a time wrapped to the other end.
TEST(NextTest, EdgesOfTheClock) {
  using std::chrono::hours;
  const TimePoint latest = TimePoint::max();
  const TimePoint earliest = TimePoint::min();
  struct Case {
    const char* name;
    Schedule schedule;
    TimePoint from;
    std::string want;
  };
  const Case cases[] = {
      {"@every 2562047h from 2026", IntervalSchedule{hours(2562047)}, at("2026-12-20T14:00:00Z"),
       "never"},
      {"@every 1s at the last second", IntervalSchedule{1s}, latest, "never"},
      {"@every 1s from the first second", IntervalSchedule{1s}, earliest, "1677-09-21T00:12:44Z"},
      {"@every 2000000h from 2026", IntervalSchedule{hours(2000000)}, at("2026-12-20T14:00:00Z"),
       "2255-02-16T22:00:00Z"},
      {"daily, past the last midnight", std::get<FieldSchedule>(*Parse("TZ=UTC 0 0 0 * * *")),
       latest - hours(1), "never"},
      {"daily, from the first second", std::get<FieldSchedule>(*Parse("TZ=UTC 0 0 0 * * *")),
       earliest, "1677-09-22T00:00:00Z"},
      {"Berlin hourly at the end", std::get<FieldSchedule>(*Parse("TZ=Europe/Berlin 0 0 * * * *")),
       latest - hours(2), "2262-04-11T22:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Next(c.schedule, c.from);
    EXPECT_EQ(show(n), c.want);
    if (n) {
      EXPECT_GT(*n, c.from);
    }
  }
}

// Without a prefix the schedule follows the local zone as the C library
// reads TZ; here a zone name, a POSIX rule that the zone database cannot
// express, and a fixed offset.
TEST(NextTest, LocalZone) {
  struct Case {
    const char* tz;
    const char* winter;
    const char* summer;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2024-01-01T02:00:00Z", "2024-07-01T01:00:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-01T02:00:00Z", "2024-07-01T01:00:00Z"},
      {"XYZ-3", "2024-01-01T00:00:00Z", "2024-07-01T00:00:00Z"},
  };
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    auto s = Parse("0 0 3 * * *");
    ASSERT_TRUE(s.has_value());
    auto& f = std::get<FieldSchedule>(*s);
    f.location = SystemLocal();
    EXPECT_EQ(show(Next(*s, at("2024-01-01T00:00:00Z") - 1s)), c.winter);
    EXPECT_EQ(show(Next(*s, at("2024-07-01T00:00:00Z") - 1s)), c.summer);
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// A walk through a whole year of due times in a zone with clock changes:
// each result must lie strictly after its start, on a whole second, and
// read as an allowed wall-clock time.
TEST(NextTest, SuccessiveTimesAreIncreasing) {
  auto s = Parse("TZ=Europe/Berlin 0 15,45 1-3 * * *");
  ASSERT_TRUE(s.has_value());
  TimePoint t = at("2024-01-01T00:00:00Z");
  int count = 0;
  int overlapDay = 0;
  for (;;) {
    auto n = Next(*s, t);
    ASSERT_TRUE(n.has_value());
    if (*n >= at("2025-01-01T00:00:00Z")) break;
    ASSERT_GT(*n, t);
    ASSERT_EQ(std::chrono::floor<std::chrono::seconds>(*n), *n);
    if (*n >= at("2024-10-27T00:00:00Z") && *n < at("2024-10-27T03:00:00Z")) ++overlapDay;
    t = *n;
    ++count;
  }
  // 6 a day; 2024-03-31 loses 02:15 and 02:45; 2024-10-27 has them twice.
  EXPECT_EQ(count, 366 * 6);
  // From 00:00Z: 02:15 and 02:45 CEST, 02:15 and 02:45 CET, 03:15 and 03:45 CET.
  EXPECT_EQ(overlapDay, 6);
}

}  // namespace
}  // namespace pgvaulter::lib::cronexpr

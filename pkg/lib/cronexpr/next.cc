#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "pkg/lib/cronexpr/cronexpr.h"

namespace pgvaulter::lib::cronexpr {

namespace {

using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;

struct civilDay {
  int year;
  unsigned month;
  unsigned day;
  unsigned weekday;  // 0 = Sunday
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  return sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
      .time_since_epoch()
      .count();
}

civilDay civilFromDays(std::int64_t days) {
  sys_days sd{std::chrono::days(days)};
  std::chrono::year_month_day ymd{sd};
  return civilDay{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), std::chrono::weekday(sd).c_encoding()};
}

bool has(std::uint64_t bits, unsigned v) { return ((bits >> v) & 1U) != 0; }

// nextBit returns the lowest set bit at or above from, or -1.
int nextBit(std::uint64_t bits, int from) {
  if (from >= 64) return -1;
  std::uint64_t rest = bits & (~std::uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

bool dayQualifies(const FieldSchedule& s, const civilDay& c) {
  bool dom = has(s.dayOfMonth, c.day);
  bool dow = has(s.dayOfWeek, c.weekday);
  if (s.dayOfMonthUnrestricted || s.dayOfWeekUnrestricted) return dom && dow;
  return dom || dow;
}

enum class outcome { found, exhausted, horizon };

// searchPeriod finds the earliest wall-clock second in [local, limit) that
// the schedule allows. Within one offset period wall-clock time runs evenly,
// so it can skip whole months, days, hours and minutes that do not match.
outcome searchPeriod(const FieldSchedule& s, std::int64_t& local, std::int64_t limit,
                     std::int64_t horizon) {
  std::int64_t l = local;
  for (;;) {
    if (l >= horizon) return outcome::horizon;
    if (l >= limit) return outcome::exhausted;
    std::int64_t days = floorDiv(l, kDay);
    std::int64_t dayStart = days * kDay;
    int sod = static_cast<int>(l - dayStart);
    civilDay c = civilFromDays(days);

    if (!has(s.month, c.month)) {
      int y = c.year;
      unsigned m = c.month + 1;
      if (m > 12) {
        m = 1;
        ++y;
      }
      l = daysFromCivil(y, m, 1) * kDay;
      continue;
    }
    if (!dayQualifies(s, c)) {
      l = dayStart + kDay;
      continue;
    }
    int h = sod / 3600;
    if (!has(s.hour, static_cast<unsigned>(h))) {
      int nh = nextBit(s.hour, h + 1);
      l = nh < 0 ? dayStart + kDay : dayStart + std::int64_t{nh} * 3600;
      continue;
    }
    std::int64_t hourStart = dayStart + std::int64_t{h} * 3600;
    int mi = (sod % 3600) / 60;
    if (!has(s.minute, static_cast<unsigned>(mi))) {
      int nm = nextBit(s.minute, mi + 1);
      l = nm < 0 ? hourStart + 3600 : hourStart + std::int64_t{nm} * 60;
      continue;
    }
    std::int64_t minuteStart = hourStart + std::int64_t{mi} * 60;
    int se = sod % 60;
    if (!has(s.second, static_cast<unsigned>(se))) {
      int ns = nextBit(s.second, se + 1);
      l = ns < 0 ? minuteStart + 60 : minuteStart + ns;
      continue;
    }
    local = l;
    return outcome::found;
  }
}

std::int64_t clampedLocal(sys_seconds t, seconds offset) {
  std::int64_t v = t.time_since_epoch().count();
  if (v >= kFar) return kFar;
  if (v <= -kFar) return -kFar;
  return v + offset.count();
}

std::optional<TimePoint> nextField(const FieldSchedule& s, TimePoint t) {
  if (s.second == 0 || s.minute == 0 || s.hour == 0 || s.month == 0) return std::nullopt;
  if (s.dayOfMonth == 0 && s.dayOfWeek == 0) return std::nullopt;

  sys_seconds cur = std::chrono::floor<seconds>(t) + seconds(1);
  Location::Period p = s.location.PeriodAt(cur);
  std::int64_t local = clampedLocal(cur, p.offset);
  int startYear = civilFromDays(floorDiv(local, kDay)).year;
  // Nothing later than the end of the fifth year after the start's year.
  std::int64_t horizon = daysFromCivil(startYear + 6, 1, 1) * kDay;

  for (;;) {
    std::int64_t limit = clampedLocal(p.end, p.offset);
    switch (searchPeriod(s, local, limit, horizon)) {
      case outcome::found: {
        std::int64_t utc = local - p.offset.count();
        constexpr std::int64_t kMaxSeconds =
            std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count();
        if (utc > kMaxSeconds) return std::nullopt;
        return TimePoint(sys_seconds(seconds(utc)));
      }
      case outcome::horizon:
        return std::nullopt;
      case outcome::exhausted:
        break;
    }
    // The wall-clock time of the next period may start earlier (clocks set
    // back: the repeated hour is searched again) or later (clocks set
    // forward: the skipped hour never occurs).
    if (p.end <= cur) return std::nullopt;
    cur = p.end;
    p = s.location.PeriodAt(cur);
    local = clampedLocal(cur, p.offset);
  }
}

}  // namespace

std::optional<TimePoint> Next(const Schedule& schedule, TimePoint t) {
  if (const auto* every = std::get_if<IntervalSchedule>(&schedule)) {
    // In whole seconds the sum cannot overflow (the clock spans less than
    // 2^34 s and the interval is bounded at parse time), but it may lie
    // past the last instant of the nanosecond clock: then it never comes.
    constexpr std::int64_t kMaxSeconds =
        std::chrono::floor<seconds>(TimePoint::max()).time_since_epoch().count();
    const std::int64_t base = std::chrono::floor<seconds>(t).time_since_epoch().count();
    const std::int64_t step = every->interval.count();
    if (step <= 0 || step > kMaxSeconds - base) return std::nullopt;
    return TimePoint(sys_seconds(seconds(base + step)));
  }
  return nextField(std::get<FieldSchedule>(schedule), t);
}

}  // namespace pgvaulter::lib::cronexpr

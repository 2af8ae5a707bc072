// The cron parser and the next-time search. Input: 8 bytes that choose the
// start time (little-endian), then the expression. Parse must refuse or
// accept without faults, NewCronScheduler must agree with it, and a due
// time from Next must be after the start, within the search horizon, match
// the schedule in its zone and be the first such time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/check.h"
#include "pkg/adapters/scheduler/cron/cron_scheduler.h"
#include "pkg/lib/cronexpr/cronexpr.h"

namespace cronexpr = pgvaulter::lib::cronexpr;
namespace cron = pgvaulter::adapters::scheduler::cron;
using pgvaulter::fuzz::Check;
using namespace std::chrono;

namespace {

// Start times lie between 1900 and 2200, well inside the nanosecond clock,
// unless the top bit is set: then they are within ten years of either end of
// it, where a due time may not fit.
constexpr std::int64_t kBase = -2208988800;    // 1900-01-01T00:00:00Z
constexpr std::int64_t kSpan = 9467280000;     // 300 years of 365.6 days
constexpr std::int64_t kEdgeSpan = 315576000;  // ten years

cronexpr::TimePoint startTime(const std::uint8_t* p) {
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | p[i];
  const bool edge = (raw >> 63) != 0;
  const bool top = ((raw >> 62) & 1U) != 0;
  std::int64_t nanos = static_cast<std::int64_t>((raw & ((1U << 30) - 1)) % 1000000000);
  std::uint64_t pick = (raw & ~(std::uint64_t{3} << 62)) >> 30;
  if (!edge) {
    std::int64_t secs = kBase + static_cast<std::int64_t>(pick % kSpan);
    return cronexpr::TimePoint(seconds(secs)) + nanoseconds(nanos);
  }
  auto off = seconds(static_cast<std::int64_t>(pick % kEdgeSpan)) + nanoseconds(nanos);
  return top ? cronexpr::TimePoint::max() - off : cronexpr::TimePoint::min() + off;
}

bool bit(std::uint64_t bits, unsigned v) { return v < 64 && ((bits >> v) & 1U) != 0; }

// wallYear is the year on the schedule zone's clock at t.
int wallYear(const cronexpr::FieldSchedule& s, sys_seconds t) {
  sys_seconds wall = t + s.location.PeriodAt(t).offset;
  return static_cast<int>(year_month_day{floor<days>(wall)}.year());
}

// matches checks an instant against the fields in the schedule's zone,
// independently of the search in Next.
bool matches(const cronexpr::FieldSchedule& s, sys_seconds t) {
  auto period = s.location.PeriodAt(t);
  sys_seconds wall = t + period.offset;  // wall-clock time read as if UTC
  sys_days day = floor<days>(wall);
  year_month_day ymd{day};
  hh_mm_ss tod{wall - day};
  bool dom = bit(s.dayOfMonth, static_cast<unsigned>(ymd.day()));
  bool dow = bit(s.dayOfWeek, weekday(day).c_encoding());
  bool dayOk = (s.dayOfMonthUnrestricted || s.dayOfWeekUnrestricted) ? dom && dow : dom || dow;
  return dayOk && bit(s.month, static_cast<unsigned>(ymd.month())) &&
         bit(s.hour, static_cast<unsigned>(tod.hours().count())) &&
         bit(s.minute, static_cast<unsigned>(tod.minutes().count())) &&
         bit(s.second, static_cast<unsigned>(tod.seconds().count()));
}

void checkNext(const cronexpr::Schedule& schedule, cronexpr::TimePoint t, const std::string& spec) {
  std::optional<cronexpr::TimePoint> next = cronexpr::Next(schedule, t);
  if (next) Check(*next > t, "next time not after the start: " + spec);
  if (const auto* iv = std::get_if<cronexpr::IntervalSchedule>(&schedule)) {
    Check(iv->interval >= seconds(1), "interval below one second: " + spec);
    Check(iv->interval <= cronexpr::MaxInterval, "interval above the maximum: " + spec);
    // The due time in nanoseconds, in 128 bits: it cannot overflow here.
    const __int128 ns = 1000000000;
    __int128 base = static_cast<__int128>(t.time_since_epoch().count());
    base -= ((base % ns) + ns) % ns;  // floor to the second
    const __int128 want = base + static_cast<__int128>(iv->interval.count()) * ns;
    const __int128 last =
        static_cast<__int128>(cronexpr::TimePoint::max().time_since_epoch().count());
    if (want > last) {
      Check(!next.has_value(), "interval due time past the clock's end: " + spec);
    } else {
      Check(next.has_value(), "interval schedule without a next time: " + spec);
      Check(static_cast<__int128>(next->time_since_epoch().count()) == want,
            "interval next time is off: " + spec);
    }
    return;
  }
  const auto& fs = std::get<cronexpr::FieldSchedule>(schedule);
  if (!next) return;  // nothing within the horizon, e.g. February 30
  Check(floor<seconds>(*next) == *next, "next time is not a whole second: " + spec);
  auto due = floor<seconds>(*next);
  // The search ends with the fifth calendar year after the start's year.
  Check(wallYear(fs, due) <= wallYear(fs, floor<seconds>(t)) + 5,
        "next time beyond the search horizon: " + spec);
  Check(matches(fs, due), "next time does not match the fields: " + spec);
  if (due - seconds(1) > t) {
    Check(!matches(fs, due - seconds(1)), "an earlier second matches too: " + spec);
  }
  // Every start between t and the due time leads to the same due time.
  for (cronexpr::TimePoint from : {*next - nanoseconds(1), t + (*next - t) / 2}) {
    if (from < t) continue;
    auto again = cronexpr::Next(schedule, from);
    Check(again && *again == *next, "Next depends on where the search starts: " + spec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || size > 512) return 0;
  cronexpr::TimePoint t = startTime(data);
  std::string spec(reinterpret_cast<const char*>(data) + 8, size - 8);

  auto schedule = cronexpr::Parse(spec);
  auto scheduler = cron::NewCronScheduler(spec, [] {});
  Check(schedule.has_value() == scheduler.has_value(),
        "Parse and NewCronScheduler disagree on: " + spec);
  if (!schedule) {
    Check(!schedule.error().Message().empty(), "refusal without a message");
    return 0;
  }
  checkNext(*schedule, t, spec);
  // The timetable computes each due time from the previous one; the times
  // it would launch must strictly increase.
  std::optional<cronexpr::TimePoint> prev = t;
  for (int i = 0; i < 4 && prev; ++i) {
    auto n = cronexpr::Next(*schedule, *prev);
    if (n) Check(*n > *prev, "a due time not after the previous one: " + spec);
    prev = n;
  }
  return 0;
}

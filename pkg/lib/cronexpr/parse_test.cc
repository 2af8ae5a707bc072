/*
 * Checks Parse through tables of expressions with the masks, flags, intervals or exact messages
 * they should give, and checks how time zones are loaded. The field tests unwrap results with a
 * shared helper and compare them with masks built from plain value lists. The local zone test
 * changes the process's TZ variable and puts it back after each use. It also needs the system zone
 * files and a writable /tmp.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "pkg/lib/cronexpr/cronexpr.h"

namespace pgvaulter::lib::cronexpr {
namespace {

// Builds a mask the way the parser does, so bits({0, 2}) is 1 + 4 = 5.
std::uint64_t bits(std::initializer_list<int> values) {
  std::uint64_t b = 0;
  for (int v : values) b |= std::uint64_t{1} << v;
  return b;
}

// Both ends are included: range(1, 5) sets bits 1 to 5, which is 62.
std::uint64_t range(int lo, int hi) {
  std::uint64_t b = 0;
  for (int v = lo; v <= hi; ++v) b |= std::uint64_t{1} << v;
  return b;
}

// A failed parse is recorded without stopping the test, and a default schedule comes back so that
// the caller can go on to its next case. The fatal ASSERT macros can't be used here because they
// need a function returning void.
FieldSchedule fields(const std::string& spec) {
  auto s = Parse(spec);
  EXPECT_TRUE(s.has_value()) << spec << ": " << (s ? "" : s.error().Message());
  if (!s || !std::holds_alternative<FieldSchedule>(*s)) return {};
  return std::get<FieldSchedule>(*s);
}

// fieldBits is the six value sets of s in field order: second, minute,
// hour, day of month, month, day of week.
std::array<std::uint64_t, 6> fieldBits(const FieldSchedule& s) {
  return {s.second, s.minute, s.hour, s.dayOfMonth, s.month, s.dayOfWeek};
}

// Zones are compared by name only, so two zones with the same name count as equal here whatever
// their offsets.
void expectSame(const FieldSchedule& a, const FieldSchedule& b) {
  EXPECT_EQ(fieldBits(a), fieldBits(b));
  EXPECT_EQ(a.dayOfMonthUnrestricted, b.dayOfMonthUnrestricted);
  EXPECT_EQ(a.dayOfWeekUnrestricted, b.dayOfWeekUnrestricted);
  EXPECT_EQ(a.location.Name(), b.location.Name());
}

TEST(ParseTest, FieldValues) {
  struct Case {
    const char* spec;
    std::uint64_t second, minute, hour, dom, month, dow;
  };
  const Case cases[] = {
      {"0 0 3 * * *", bits({0}), bits({0}), bits({3}), range(1, 31), range(1, 12), range(0, 6)},
      {"*/15 * * * * *", bits({0, 15, 30, 45}), range(0, 59), range(0, 23), range(1, 31),
       range(1, 12), range(0, 6)},
      // a lone value with a step runs to the maximum; a-b/n stays in a-b
      {"5/20 10-20/5 1,,3 ? 2 0", bits({5, 25, 45}), bits({10, 15, 20}), bits({1, 3}), range(1, 31),
       bits({2}), bits({0})},
      {"0 0 0 * JAN-MAR *", bits({0}), bits({0}), bits({0}), range(1, 31), range(1, 3),
       range(0, 6)},
      {"0 0 0 * dec,Jan Mon-FRI", bits({0}), bits({0}), bits({0}), range(1, 31), bits({1, 12}),
       range(1, 5)},
      {"0 0 0 * * sun,sat", bits({0}), bits({0}), bits({0}), range(1, 31), range(1, 12),
       bits({0, 6})},
      {"59 59 23 31 12 6", bits({59}), bits({59}), bits({23}), bits({31}), bits({12}), bits({6})},
      {"*/100 * * * * *", bits({0}), range(0, 59), range(0, 23), range(1, 31), range(1, 12),
       range(0, 6)},
      // five fields: minute hour dom month dow, on second 0
      {"0 3 * * *", bits({0}), bits({0}), bits({3}), range(1, 31), range(1, 12), range(0, 6)},
      {"*/30 9-17 * * mon-fri", bits({0}), bits({0, 30}), range(9, 17), range(1, 31), range(1, 12),
       range(1, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ(fieldBits(fields(c.spec)),
              (std::array{c.second, c.minute, c.hour, c.dom, c.month, c.dow}));
  }
}

TEST(ParseTest, UnrestrictedDayFields) {
  struct Case {
    const char* spec;
    bool domUnrestricted, dowUnrestricted;
  };
  const Case cases[] = {
      {"0 0 0 * * *", true, true},      {"0 0 0 ? * ?", true, true},
      {"0 0 0 */1 * mon", true, false}, {"0 0 0 1 * mon", false, false},
      {"0 0 0 */2 * *", false, true},   {"0 0 0 1-31 * 0-6", false, false},
      {"0 0 0 1,* * 1", true, false},   {"0 0 0 ?/3 * 1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    FieldSchedule s = fields(c.spec);
    EXPECT_EQ(s.dayOfMonthUnrestricted, c.domUnrestricted);
    EXPECT_EQ(s.dayOfWeekUnrestricted, c.dowUnrestricted);
  }
}

// Compares the flags as well as the masks, so "@weekly" must leave the day of month unrestricted
// and the day of week restricted, just as "* * 0" does.
TEST(ParseTest, DescriptorsEqualTheirFields) {
  struct Case {
    const char* descriptor;
    const char* fields;
  };
  const Case cases[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    expectSame(fields(c.descriptor), fields(c.fields));
  }
}

TEST(ParseTest, EveryRoundsToWholeSeconds) {
  struct Case {
    const char* spec;
    long seconds;
  };
  // Fractions are dropped, so 1.9s becomes 1 and 2.5s becomes 2. Whatever falls below one second,
  // including 0 and -5s, becomes 1. The last row is the largest interval allowed, 3153600000
  // seconds, which doesn't fit in 32 bits.
  const Case cases[] = {
      {"@every 90s", 90}, {"@every 1h30m", 5400},   {"@every 500ms", 1},
      {"@every 1.9s", 1}, {"@every 2.5s", 2},       {"@every 0", 1},
      {"@every -5s", 1},  {"TZ=UTC @every 1m", 60}, {"@every 876000h", 876000L * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto s = Parse(c.spec);
    // These two checks are fatal because the lines after them read the value and would fail on an
    // error or on the other kind of schedule.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ASSERT_TRUE(std::holds_alternative<IntervalSchedule>(*s));
    EXPECT_EQ(std::get<IntervalSchedule>(*s).interval.count(), c.seconds);
  }
}

TEST(ParseTest, ZonePrefix) {
  struct Case {
    const char* spec;
    const char* zone;
    const char* same;  // the expression without the prefix
  };
  // The descriptor row has extra blanks on both sides, which are accepted after a zone prefix.
  // Without a prefix, "@daily " with its trailing blank is an error.
  const Case cases[] = {
      {"TZ=UTC 0 0 3 * * *", "UTC", "0 0 3 * * *"},
      {"CRON_TZ=Europe/Berlin 0 30 2 * * *", "Europe/Berlin", "0 30 2 * * *"},
      {"TZ=Asia/Kolkata    @daily  ", "Asia/Kolkata", "@daily"},
      {"TZ=Local 0 3 * * *", "Local", "0 3 * * *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    FieldSchedule withZone = fields(c.spec);
    FieldSchedule plain = fields(c.same);
    EXPECT_EQ(withZone.location.Name(), c.zone);
    // The zone was checked on the line above, so it is copied over here to let expectSame compare
    // everything else.
    plain.location = withZone.location;
    expectSame(withZone, plain);
  }
  // Without a prefix the schedule runs in the local zone.
  EXPECT_EQ(fields("0 0 3 * * *").location.Name(), "Local");
}

// Each case names the first fault in the order the parser examines them.
TEST(ParseTest, Errors) {
  struct Case {
    const char* spec;
    const char* message;
  };
  // Messages are compared whole, so a change of wording in the parser has to be made here too.
  // Rows with several faults pin down the order of the checks: "70-80/0" is over the maximum and
  // has a zero step, and the maximum is reported.
  const Case cases[] = {
      {"", "empty spec string"},
      {"TZ=Nowhere/Zone 0 0 0 * * *",
       "provided bad location Nowhere/Zone: unknown time zone Nowhere/Zone"},
      {"CRON_TZ=Mars/Base x", "provided bad location Mars/Base: unknown time zone Mars/Base"},
      {"TZ=Nowhere", "provided bad location Nowhere: unknown time zone Nowhere"},
      {"TZ=UTC", "missing expression after time zone TZ=UTC"},
      {"CRON_TZ=Europe/Berlin   ", "missing expression after time zone CRON_TZ=Europe/Berlin"},
      {"@Daily", "unrecognized descriptor: @Daily"},
      {"@every", "unrecognized descriptor: @every"},
      {"@daily ", "unrecognized descriptor: @daily "},
      {"@every x", "failed to parse duration @every x: time: invalid duration \"x\""},
      {"@every  90s", "failed to parse duration @every  90s: time: invalid duration \" 90s\""},
      {"@every 10", "failed to parse duration @every 10: time: missing unit in duration \"10\""},
      // Past about 2,070,000h the next time no longer fits the clock.
      {"@every 876000h1s", "interval of @every 876000h1s above the maximum of 876000h (100 years)"},
      {"@every 2562047h", "interval of @every 2562047h above the maximum of 876000h (100 years)"},
      {"30 2 * *", "expected 5 or 6 fields, found 4: [30 2 * *]"},
      {"0 0 0 * * * *", "expected 5 or 6 fields, found 7: [0 0 0 * * * *]"},
      {"   ", "expected 5 or 6 fields, found 0: []"},
      {"x * * * * *", "failed to parse int from x: invalid syntax"},
      {"0 0 0 * foo *", "failed to parse int from foo: invalid syntax"},
      {"99999999999999999999 * * * * *",
       "failed to parse int from 99999999999999999999: value out of range"},
      {"*-5 * * * * *", "failed to parse int from *: invalid syntax"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"1-x * * * * *", "failed to parse int from x: invalid syntax"},
      {"1/2/3 * * * * *", "too many slashes: 1/2/3"},
      {"*/x * * * * *", "failed to parse int from x: invalid syntax"},
      {"*/-1 * * * * *", "negative number (-1) not allowed: -1"},
      {"0 0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 0 * 0 *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 0 1-32 * *", "end of range (32) above maximum (31): 1-32"},
      {"0 0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"5-1 * * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"1-5/0 * * * * *", "step of range should be a positive number: 1-5/0"},
      // order inside an item: start, hyphens, end, slashes, step, then the
      // minimum, maximum, order and zero-step checks
      {"x-y-z * * * * *", "failed to parse int from x: invalid syntax"},
      {"1-2-x * * * * *", "too many hyphens: 1-2-x"},
      {"1-x/2/3 * * * * *", "failed to parse int from x: invalid syntax"},
      {"1-2/x/3 * * * * *", "too many slashes: 1-2/x/3"},
      {"0 0 0 0-32 * *", "beginning of range (0) below minimum (1): 0-32"},
      {"70-80/0 * * * * *", "end of range (80) above maximum (59): 70-80/0"},
      {"5-1/0 * * * * *", "beginning of range (5) beyond end of range (1): 5-1/0"},
      // fields from seconds to day of week; items left to right
      {"0 60 24 * * 7", "end of range (60) above maximum (59): 60"},
      {"0 0 0 * 13 7", "end of range (13) above maximum (12): 13"},
      {"1,2,99,x * * * * *", "end of range (99) above maximum (59): 99"},
      // the zone comes before the rest
      {"TZ=Nowhere 0 0 0 * * 7", "provided bad location Nowhere: unknown time zone Nowhere"},
  };
  for (const Case& c : cases) {
    // The quotes make empty specs and trailing blanks visible in the failure output.
    SCOPED_TRACE(std::string("spec: \"") + c.spec + "\"");
    auto s = Parse(c.spec);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

// The outer message already repeats the cause's text. This checks that the cause can also be read
// on its own, without the prefix that the parser adds, for both places that wrap an error.
TEST(ParseTest, WrappedCausesStayReachable) {
  auto zone = Parse("TZ=Nowhere 0 0 0 * * *");
  ASSERT_FALSE(zone.has_value());
  ASSERT_TRUE(zone.error().Cause());
  EXPECT_EQ(zone.error().Cause().Message(), "unknown time zone Nowhere");

  auto every = Parse("@every x");
  ASSERT_FALSE(every.has_value());
  ASSERT_TRUE(every.error().Cause());
  EXPECT_EQ(every.error().Cause().Message(), "time: invalid duration \"x\"");
}

// withTZ runs f with the TZ variable set to tz (unset for nullptr) and puts
// the old value back afterwards.
template <typename F>
void withTZ(const char* tz, F f) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv and unsetenv may invalidate the pointer that getenv
  // returned. An empty optional records that TZ was unset, which differs from TZ being set to an
  // empty string.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (tz) {
    ::setenv("TZ", tz, 1);
  } else {
    ::unsetenv("TZ");
  }
  // There is no tzset call before this, so the code run by f has to pick up the new TZ by itself.
  f();
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The local zone is what the C library makes of TZ, whatever its form: a
// zone name, a path, a POSIX rule, or a zone file that is no part of the
// database (as a copied /etc/localtime is).
TEST(LocationTest, LoadAndLocal) {
  using std::chrono::seconds;
  // One instant in January and one in July fall on either side of the clock changes, so a zone
  // with daylight saving time shows two different offsets.
  const std::chrono::sys_seconds winter{seconds(1704067200)};  // 2024-01-01T00:00:00Z
  const std::chrono::sys_seconds summer{seconds(1719792000)};  // 2024-07-01T00:00:00Z
  // This has to be a writable array because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/cron-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path copied = std::filesystem::path(dir) / "localtime";
  std::filesystem::copy_file("/usr/share/zoneinfo/America/New_York", copied);
  // The leading colon marks the rest as a file to read. The string must outlive the table below,
  // which keeps a pointer to its characters.
  std::string copiedTZ(":");
  copiedTZ += copied.string();
  struct Case {
    const char* tz;
    long winterOffset, summerOffset;
  };
  // Offsets are in seconds east of UTC, but POSIX rules count the other way: "XYZ-3" is three
  // hours ahead, or 10800, and "EST5EDT" is five hours behind in winter, or -18000. Adelaide is in
  // the southern hemisphere, so its January offset is the larger one. An empty TZ means UTC.
  const Case cases[] = {
      {"Europe/Berlin", 3600, 7200},
      {":Europe/Berlin", 3600, 7200},
      {"/usr/share/zoneinfo/Asia/Kolkata", 19800, 19800},
      {"Australia/Adelaide", 37800, 34200},
      {"", 0, 0},
      {"UTC", 0, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200},
      {"XYZ-3", 10800, 10800},
      {"EST5EDT", -18000, -14400},
      {copiedTZ.c_str(), -18000, -14400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    withTZ(c.tz, [&] {
      // Loaded inside the callback, while TZ still has the value under test. The name stays
      // "Local" whichever zone TZ selects.
      Location l = SystemLocal();
      EXPECT_EQ(l.Name(), "Local");
      EXPECT_EQ(l.PeriodAt(winter).offset.count(), c.winterOffset);
      EXPECT_EQ(l.PeriodAt(summer).offset.count(), c.summerOffset);
    });
  }

  // The period ends at the next clock change, to the second.
  withTZ("CET-1CEST,M3.5.0,M10.5.0/3", [&] {
    // M3.5.0 is the last Sunday in March, 31 March in 2024. The change comes at 02:00 local time
    // by default, which is 01:00 UTC at an offset of one hour.
    auto p = SystemLocal().PeriodAt(winter);
    EXPECT_EQ(p.end, std::chrono::sys_seconds(seconds(1711846800)));  // 2024-03-31T01:00:00Z
  });
  // The copied zone file is deleted only after the loop, since one of its cases reads it through
  // TZ.
  std::filesystem::remove_all(dir);

  auto berlin = LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  EXPECT_EQ(berlin->Name(), "Europe/Berlin");
  auto p = berlin->PeriodAt(winter);
  // A period includes its begin and excludes its end, so the instant asked about may equal begin
  // but must come before end.
  EXPECT_LE(p.begin, winter);
  EXPECT_GT(p.end, winter);
  // The named zone must give the same change as the POSIX rule above, though it is loaded by name
  // and not through TZ.
  EXPECT_EQ(p.end, std::chrono::sys_seconds(seconds(1711846800)));  // 2024-03-31T01:00:00Z

  auto utc = LoadLocation("UTC");
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(utc->PeriodAt(summer).offset.count(), 0);

  // A relative path that leads out of the zone directory gets the same error as any unknown name.
  auto bad = LoadLocation("../../etc/passwd");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown time zone ../../etc/passwd");
}

}  // namespace
}  // namespace pgvaulter::lib::cronexpr

/*
 * Checks the duration parser and formatter against tables of inputs and expected results. One
 * table holds texts that must parse to an exact nanosecond count, another texts that must fail
 * with an exact message, and the last durations with their formatted text, which is parsed again
 * to check the round trip. Values at or just past the limits of the signed 64-bit range appear in
 * each table.
 */
#include "pkg/lib/duration/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace pgvaulter::lib::duration {
namespace {

using namespace std::chrono_literals;

TEST(DurationParse, Valid) {
  struct Case {
    const char* in;
    Duration want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Two rows pin the rounding: "1.0000000001s" loses its tenth of a nanosecond, and of the 22
  // threes in the hour fraction 18 are kept, so 333333333333333333 * 3600000000000 / 10^18 is
  // floored to 1199999999999.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1h30m", 90min},
      {"1.5h", 5400s},
      {"-1.5h", -5400s},
      {"+45m", 45min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"100ns", 100ns},
      {"2us", 2us},
      {"2\u00b5s", 2us},
      {"2\u03bcs", 2us},
      {"1.5ms", 1500us},
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"0.1s", 100ms},
      {"1.0000000001s", 1s},
      {"1.000000001s", 1000000001ns},
      {"0.3333333333333333333333h", 1199999999999ns},
      {"9223372036854775807ns", Duration{kMax}},
      {"9223372036.854775807s", Duration{kMax}},
      {"-9223372036854775808ns", Duration{kMin}},
      {"2562047h47m16.854775807s", Duration{kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    // ASSERT leaves the test at once, so the line below does not read a value that is absent; the
    // remaining rows are then skipped.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(DurationParse, Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "9223372036854775807ns1ns" each group fits by itself, but the sum reaches 2^63, which only
  // a negative duration may have. "1s-2s" shows that a sign is accepted only at the start of the
  // text.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"45", R"(time: missing unit in duration "45")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"3x", R"(time: unknown unit "x" in duration "3x")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\"q", R"(time: unknown unit "\"q" in duration "1\"q")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    // The whole text is compared, so a change of wording or quoting in the parser breaks these
    // rows.
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DurationFormat, Table) {
  struct Case {
    Duration in;
    const char* want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {1500ns, "1.5\u00b5s"},
      {1us, "1\u00b5s"},
      {500ms, "500ms"},
      {1001us, "1.001ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {168h, "168h0m0s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {Duration{kMax}, "2562047h47m16.854775807s"},
      {Duration{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Format(c.in), c.want);
    // Parsing the output must give back the same count, for the smallest and largest values and
    // for the micro sign too.
    auto back = Parse(Format(c.in));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->count(), c.in.count());
  }
}

}  // namespace
}  // namespace pgvaulter::lib::duration

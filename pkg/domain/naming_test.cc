/*
 * Checks that backup object names depend only on the UTC second of the start time. Fixed instants
 * cover padding, dropped fractions and times before 1970, and one test changes the process time
 * zone for a while.
 */
#include "pkg/domain/naming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace pgvaulter::domain {
namespace {

using namespace std::chrono;

// Nanosecond precision lets a case sit just inside a second: 1969-12-31 23:59:59 plus 500'000'000
// ns is half a second before the epoch, where truncating toward zero would give 1970.
sys_time<nanoseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(BackupObjectNameTest, WritesTheUtcSecondZeroPadded) {
  struct Case {
    const char* name;
    system_clock::time_point start;
    const char* want;
  };
  const Case cases[] = {
      {"plain", utc(2025, 1, 31, 3, 0, 0), "corvane-20250131-030000.dump.pqenc"},
      {"fraction dropped, not rounded", utc(2025, 12, 9, 23, 59, 59, 999'999'999),
       "corvane-20251209-235959.dump.pqenc"},
      {"before 1970 floors to the earlier second", utc(1969, 12, 31, 23, 59, 59, 500'000'000),
       "corvane-19691231-235959.dump.pqenc"},
      {"leap day, single digits padded", utc(2000, 2, 29, 4, 3, 2),
       "corvane-20000229-040302.dump.pqenc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackupObjectName(c.start), c.want);
  }
}

TEST(BackupObjectNameTest, IgnoresTheLocalTimeZone) {
  // 23:30:05 local time on 1 March 2025 in a zone two hours ahead of UTC.
  const char* old = std::getenv("TZ");
  // Copied now because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-2", 1);
  ::tzset();
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 23;
  local.tm_min = 30;
  local.tm_sec = 5;
  local.tm_isdst = 0;
  const std::time_t t = std::mktime(&local);
  // The zone is restored before the assertions, so a failing ASSERT cannot leave it changed for
  // later tests.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_NE(t, static_cast<std::time_t>(-1));
  EXPECT_EQ(BackupObjectName(system_clock::from_time_t(t)), "corvane-20250301-213005.dump.pqenc");
}

TEST(BackupObjectNameTest, SameSecondSameName) {
  EXPECT_EQ(BackupObjectName(utc(2025, 3, 1, 21, 30, 5, 1)),
            BackupObjectName(utc(2025, 3, 1, 21, 30, 5, 999'000'000)));
}

}  // namespace
}  // namespace pgvaulter::domain

#include "pkg/lib/timefmt/timefmt.h"

#include <gtest/gtest.h>

namespace pgvaulter::lib::timefmt {
namespace {

// RFC3339Millis and LocalDateTime are pinned by the log tests, in zones of
// their choosing; the health check's Date header is pinned here.
TEST(TimefmtHTTPDate, Table) {
  const struct {
    std::time_t t;
    const char* want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // the example of RFC 9110
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPDate(c.t), c.want) << c.t;
}

}  // namespace
}  // namespace pgvaulter::lib::timefmt

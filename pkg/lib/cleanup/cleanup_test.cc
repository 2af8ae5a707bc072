#include "pkg/lib/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <utility>

namespace pgvaulter::lib::cleanup {
namespace {

TEST(Cleanup, RunsOnceOnEveryExitUnlessCancelled) {
  int runs = 0;
  auto early = [&](bool leave) {
    auto c = Cleanup([&] { ++runs; });
    if (leave) return 1;
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(early(false), 2);
  EXPECT_EQ(runs, 2);

  {
    auto c = Cleanup([&] { ++runs; });
    c.Cancel();
  }
  EXPECT_EQ(runs, 2);

  {
    auto a = Cleanup([&] { ++runs; });
    auto b = std::move(a);  // the action moves with the guard and runs once
  }
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace pgvaulter::lib::cleanup

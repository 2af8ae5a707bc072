#include "pkg/lib/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/lib/cleanup/registration.h"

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

// book is a registry that notes what it is told to unregister.
struct book {
  std::vector<std::uint64_t> gone;
};
void Unregister(book* b, std::uint64_t id) { b->gone.push_back(id); }

TEST(Registration, UnregistersOnceOnReleaseDropOrReplacement) {
  book b;
  {
    Registration<book*> r(&b, 1);
    r.Release();
    r.Release();
    EXPECT_EQ(b.gone, std::vector<std::uint64_t>{1});
  }
  {
    Registration<book*> a(&b, 2);
    Registration<book*> moved = std::move(a);
    a.Release();  // moved-from: nothing
    EXPECT_EQ(b.gone.size(), 1u);
    moved = Registration<book*>(&b, 3);  // the one replaced goes
    EXPECT_EQ(b.gone, (std::vector<std::uint64_t>{1, 2}));
  }
  EXPECT_EQ(b.gone, (std::vector<std::uint64_t>{1, 2, 3}));
  Registration<book*> none;
  none.Release();
  EXPECT_EQ(b.gone.size(), 3u);
}

}  // namespace
}  // namespace pgvaulter::lib::cleanup

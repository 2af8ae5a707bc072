/*
 * Checks that secret buffers leave no readable bytes behind. A counting allocator sits beneath
 * WipingAllocator, so it sees a block after the wipe but before the real free, and tallies what it
 * finds in the global gFreed. The table test resets that tally before a case and reads it once the
 * case's buffers are gone. The other tests use plain Bytes to inspect a shrunk block in place and
 * to check that copies are independent.
 */
#include "pkg/lib/secret/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

namespace pgvaulter::lib::secret {
namespace {

// freed counts the blocks given back and those that still held a non-zero byte.
struct freed {
  int blocks = 0;
  int dirty = 0;
};
freed gFreed;

// checkingAlloc looks at each block as it is given back.
template <typename T>
struct checkingAlloc {
  using value_type = T;
  checkingAlloc() = default;
  template <typename U>
  checkingAlloc(const checkingAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    ++gFreed.blocks;
    // n is the block's capacity, so spare bytes past the vector's size are checked too.
    if (std::any_of(b, b + n * sizeof(T), [](std::uint8_t c) { return c != 0; })) ++gFreed.dirty;
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const checkingAlloc&, const checkingAlloc&) { return true; }
};

using Checked = BasicBytes<WipingAllocator<std::uint8_t, checkingAlloc<std::uint8_t>>>;

const std::vector<std::uint8_t> kSecret(64, 0xA5);

TEST(SecretBytes, NoBlockIsFreedHoldingTheSecret) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"destruction", [] { Checked b(kSecret); }},
      {"growth into new memory",
       [] {
         Checked b(kSecret);
         // Ten appends take the size from 64 to 704 bytes, which forces moves into larger blocks
         // and frees the old ones.
         for (int i = 0; i < 10; ++i) b.append(kSecret);
         EXPECT_EQ(b.size(), 11 * kSecret.size());
       }},
      {"move assignment over a secret",
       [] {
         Checked a(kSecret);
         Checked b(kSecret);
         a = std::move(b);
         EXPECT_EQ(a, kSecret);
         EXPECT_TRUE(b.empty());
       }},
      {"shrink then destruction",
       [] {
         Checked b(kSecret);
         b.resize(8);
         b.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gFreed = {};
    c.run();
    // With no block freed, dirty would be 0 as well and the next check would prove nothing.
    EXPECT_GT(gFreed.blocks, 0);
    EXPECT_EQ(gFreed.dirty, 0);
  }
}

TEST(SecretBytes, ShrinkWipesTheBytesCutOff) {
  Bytes b(kSecret);
  const std::uint8_t* p = b.data();
  b.resize(8);
  ASSERT_EQ(b.data(), p);  // same block: the tail is still there to look at
  EXPECT_TRUE(std::all_of(p + 8, p + kSecret.size(), [](std::uint8_t c) { return c == 0; }));
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0xA5; }));
}

TEST(SecretBytes, CopiesOnlyOnPurpose) {
  static_assert(!std::is_copy_constructible_v<Bytes> && !std::is_copy_assignable_v<Bytes>);
  Bytes a(kSecret);
  Bytes b = a.Clone();
  EXPECT_EQ(a, b);
  b[0] = 0;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a, kSecret);
}

}  // namespace
}  // namespace pgvaulter::lib::secret

// Checks the std::expected interface the code base relies on. In clang
// builds this exercises pkg/lib/errors/expected_polyfill.h; built with g++ it
// runs the same checks against the standard library, which keeps the two in
// step.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/lib/errors/errors.h"

namespace {

namespace errors = pgvaulter::lib::errors;
using errors::Result;

const errors::Error kBoom = errors::New("boom");

// counted tracks live instances, so a missed or doubled destructor shows.
struct counted {
  // Shared by all instances and changed by every constructor and the destructor. A moved-from
  // object still counts until it is destroyed.
  static inline int live = 0;
  std::string text;
  // The noexcept matters: emplace on std::expected accepts only arguments from which the value can
  // be built without throwing.
  explicit counted(std::string t) noexcept : text(std::move(t)) { ++live; }
  counted(const counted& o) : text(o.text) { ++live; }
  counted(counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  // Assignment neither creates nor destroys an instance, so the defaults rightly leave the count
  // alone.
  counted& operator=(const counted&) = default;
  counted& operator=(counted&&) noexcept = default;
  ~counted() { --live; }
};

TEST(ExpectedTest, ValueAndErrorObservers) {
  Result<std::string> v = std::string("abc");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(static_cast<bool>(v));
  EXPECT_EQ(*v, "abc");
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(v.value(), "abc");
  EXPECT_EQ(v.value_or("zzz"), "abc");

  Result<std::string> e = errors::Unexpected(kBoom);
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_TRUE(e.error().SameAs(kBoom));
  EXPECT_EQ(e.value_or("zzz"), "zzz");
  // Comes last because the rvalue overload moves the string out of v; the lvalue call above only
  // copied it.
  EXPECT_EQ(std::move(v).value_or("zzz"), "abc");
}

TEST(ExpectedTest, ValueOnErrorThrowsWithTheError) {
  Result<int> e = errors::Unexpected(kBoom);
  // A plain try block, since the test also inspects the error that the exception carries.
  try {
    (void)e.value();
    ADD_FAILURE() << "value() did not throw";
  } catch (const std::bad_expected_access<errors::Error>& ex) {
    EXPECT_TRUE(ex.error().SameAs(kBoom));
    // Only checked for being non-empty, because the wording of what() is left to the
    // implementation.
    EXPECT_NE(std::string(ex.what()), "");
  }
  Result<int> fine = 7;
  EXPECT_NO_THROW(EXPECT_EQ(fine.value(), 7));
}

TEST(ExpectedTest, UnexpectedDeducesItsErrorType) {
  std::expected<int, std::string> e = std::unexpected(std::string("why"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "why");
  std::unexpected u(std::string("x"));
  static_assert(std::is_same_v<decltype(u), std::unexpected<std::string>>);
  EXPECT_EQ(u.error(), "x");
  EXPECT_TRUE(u == std::unexpected<std::string>("x"));
}

TEST(ExpectedTest, CopyMoveAndAssignmentKeepLifetimesBalanced) {
  counted::live = 0;
  {
    std::expected<counted, std::string> a{std::in_place, "one"};
    std::expected<counted, std::string> b = a;  // copy
    EXPECT_EQ(b->text, "one");
    std::expected<counted, std::string> c = std::move(b);  // move
    EXPECT_EQ(c->text, "one");
    // A moved-from expected keeps its value state, so b still holds a live object beside a and c.
    EXPECT_EQ(counted::live, 3);

    // Changing state must destroy the old value, which takes the count from 3 to 2.
    c = std::unexpected(std::string("gone"));  // value -> error
    EXPECT_EQ(counted::live, 2);
    EXPECT_EQ(c.error(), "gone");
    c = a;  // error -> value
    EXPECT_EQ(counted::live, 3);
    EXPECT_EQ(c->text, "one");
    // The temporary raises the count to 4 until the statement ends; c assigns into its existing
    // value, so 3 remain.
    c = counted("two");  // value -> value through operator=(U&&)
    EXPECT_EQ(c->text, "two");
    EXPECT_EQ(counted::live, 3);

    std::expected<counted, std::string> d = std::unexpected(std::string("err"));
    c.swap(d);  // value <-> error
    EXPECT_EQ(c.error(), "err");
    EXPECT_EQ(d->text, "two");
    EXPECT_EQ(counted::live, 3);  // a, the moved-from b, d
    // Passes a std::string, not a literal: converting a literal could throw, which would rule this
    // emplace out. c held an error, so a new value is built and the count goes from 3 to 4.
    c.emplace(std::string("three"));
    EXPECT_EQ(c->text, "three");
    EXPECT_EQ(counted::live, 4);
  }
  // Checked after the inner block closes, when all four objects have been destroyed.
  EXPECT_EQ(counted::live, 0);
}

TEST(ExpectedTest, MoveOnlyValues) {
  Result<std::unique_ptr<int>> p = std::make_unique<int>(5);
  Result<std::unique_ptr<int>> q = std::move(p);
  ASSERT_TRUE(q);
  // The first star reaches the unique_ptr inside the Result, the second the int.
  EXPECT_EQ(**q, 5);
  std::unique_ptr<int> out = std::move(q).value();
  EXPECT_EQ(*out, 5);
  Result<std::vector<int>> v{std::in_place, {1, 2, 3}};
  EXPECT_EQ(v->size(), 3u);
}

TEST(ExpectedTest, ConvertsBetweenValueTypes) {
  std::expected<int, std::string> i = 3;
  std::expected<long, std::string> l = i;
  EXPECT_EQ(*l, 3);
  std::expected<int, std::string> bad = std::unexpected(std::string("no"));
  std::expected<long, std::string> lbad = std::move(bad);
  EXPECT_EQ(lbad.error(), "no");
  // The arguments after the tag go to the string constructor: a count of 2 and 'x' give "xx".
  std::expected<int, std::string> u{std::unexpect, 2, 'x'};
  EXPECT_EQ(u.error(), "xx");
}

TEST(ExpectedTest, VoidSpecialisation) {
  std::expected<void, std::string> ok;
  EXPECT_TRUE(ok.has_value());
  EXPECT_NO_THROW(ok.value());
  std::expected<void, std::string> bad = std::unexpected(std::string("no"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no");
  EXPECT_THROW(bad.value(), std::bad_expected_access<std::string>);
  // From here the names mislead: ok holds the error "no" and bad is the success, until the
  // assignment below makes both successes.
  ok.swap(bad);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(bad);
  ok = bad;
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ok == bad);
  bad = std::unexpected(std::string("again"));
  EXPECT_TRUE(bad == std::unexpected(std::string("again")));
  bad.emplace();
  EXPECT_TRUE(bad);
}

TEST(ExpectedTest, Equality) {
  using R = std::expected<int, std::string>;
  EXPECT_TRUE(R(1) == R(1));
  EXPECT_FALSE(R(1) == R(2));
  EXPECT_FALSE(R(1) == R(std::unexpect, "x"));
  EXPECT_TRUE(R(std::unexpect, "x") == R(std::unexpect, "x"));
  EXPECT_TRUE(R(1) == 1);
  // An error never equals a plain value, even when its text looks like the number.
  EXPECT_FALSE(R(std::unexpect, "1") == 1);
  EXPECT_TRUE(R(std::unexpect, "x") == std::unexpected(std::string("x")));
  EXPECT_FALSE(R(3) == std::unexpected(std::string("x")));
}

}  // namespace

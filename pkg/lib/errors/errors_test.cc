/*
 * Checks the error chain: messages built by wrapping, lookup by identity, by a kind's own rule and
 * by type, and the system error number. A local error kind that compares codes stands beside a
 * sentinel compared by identity.
 */
#include "pkg/lib/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pgvaulter::lib::errors {
namespace {

inline const Error ErrSentinel = New("sentinel");

// Two separately created nodes with the same code match each other, which identity alone would
// refuse.
class codeError final : public ErrorNode {
 public:
  explicit codeError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  bool Matches(const Error& target) const override {
    const auto* t = dynamic_cast<const codeError*>(target.Node());
    return t != nullptr && t->code_ == code_;
  }
  int code_;
};

Error Code(int c) { return Error(std::make_shared<codeError>(c)); }

TEST(Errors, WrapKeepsMessageAndIdentityThroughChain) {
  Error e = Wrap("outer", Wrap("inner", ErrSentinel));
  EXPECT_EQ(e.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, New("sentinel")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  EXPECT_FALSE(Wrap("x", Error()));
}

TEST(Errors, KindsMatchByTheirOwnRule) {
  Error e = Wrap("a", Wrap("b", Code(1)));
  EXPECT_TRUE(Is(e, Code(1)));
  EXPECT_FALSE(Is(e, Code(2)));
  // Equal text is not enough: the rule of the links in err is asked, and plain errors have none.
  EXPECT_FALSE(Is(Wrap("a", New("code 1")), Code(1)));
  ASSERT_NE(As<codeError>(e), nullptr);
  EXPECT_EQ(As<codeError>(e)->code_, 1);
}

TEST(Errors, WithCauseFormsAnyMessage) {
  Error e = WithCause(ErrSentinel.Message() + ": no block", ErrSentinel);
  EXPECT_EQ(e.Message(), "sentinel: no block");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_TRUE(e.Cause().SameAs(ErrSentinel));
}

TEST(Errors, ErrnoNamesTheOperationAndKeepsTheCode) {
  Error e = Errno("open", "/x/y", ENOENT);
  // The part after the colon is the C library's wording, here that of glibc.
  EXPECT_EQ(e.Message(), "open /x/y: No such file or directory");
  EXPECT_EQ(Errno("fsync", "", EIO).Message(), "fsync: Input/output error");
  EXPECT_EQ(ErrnoCode(Wrap("load", e)), ENOENT);
  // The number comes from the node's type and is not parsed from the text.
  EXPECT_EQ(ErrnoCode(New("open /x/y: No such file or directory")), 0);
  EXPECT_EQ(ErrnoCode(Error()), 0);
}

}  // namespace
}  // namespace pgvaulter::lib::errors

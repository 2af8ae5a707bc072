/*
 * Checks how a failed dump is reported: the message text, matching by exit code, and access to the
 * stderr tail. Most cases put the error under Wrap layers, because callers are expected to find it
 * through a chain.
 */
#include "pkg/domain/pgdump/pgdump.h"

#include <gtest/gtest.h>

namespace pgvaulter::domain::pgdump {
namespace {

namespace errors = lib::errors;

TEST(PgDumpFailedErrorTest, Message) {
  EXPECT_EQ(ErrPgDumpFailed(1).Message(), "pg_dump failed with exit code 1");
  EXPECT_EQ(ErrPgDumpFailed(-1).Message(), "pg_dump failed with exit code -1");
  // The stderr tail is a detail, never part of the message.
  EXPECT_EQ(ErrPgDumpFailed(2, "FATAL: role \"x\" does not exist").Message(),
            "pg_dump failed with exit code 2");
}

TEST(PgDumpFailedErrorTest, Matching) {
  const Error wrapped =
      errors::Wrap("backup pipeline failed", errors::Wrap("dump", ErrPgDumpFailed(1)));
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  };
  const Case cases[] = {
      {"wrapped twice, same code", wrapped, ErrPgDumpFailed(1), true},
      {"wrapped twice, other code", wrapped, ErrPgDumpFailed(2), false},
      {"killed matches killed", ErrPgDumpFailed(-1), ErrPgDumpFailed(-1), true},
      {"same text, other kind", errors::New("pg_dump failed with exit code 1"), ErrPgDumpFailed(1),
       false},
      {"kind does not match a plain target of the same text", ErrPgDumpFailed(1),
       errors::New("pg_dump failed with exit code 1"), false},
      {"target is not unwrapped", ErrPgDumpFailed(1), errors::Wrap("dump", ErrPgDumpFailed(1)),
       false},
      {"nil error", Error(), ErrPgDumpFailed(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Is searches the chain of c.err but takes c.target as it stands. Swapping the two would turn
    // the wrapped-target case into a match.
    EXPECT_EQ(errors::Is(c.err, c.target), c.want);
  }
}

TEST(PgDumpFailedErrorTest, StderrTailThroughTheChain) {
  const Error err =
      errors::Wrap("run", errors::Wrap("dump", ErrPgDumpFailed(3, "could not connect\n")));
  EXPECT_EQ(PgDumpStderr(err), "could not connect\n");
  const auto* kind = errors::As<pgDumpFailedError>(err);
  // A fatal assertion, because the next line dereferences kind.
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->ExitCode(), 3);
  // An unrelated error and a nil one both give an empty tail, so callers need no check of their
  // own first.
  EXPECT_EQ(PgDumpStderr(errors::New("other")), "");
  EXPECT_EQ(PgDumpStderr(Error()), "");
}

}  // namespace
}  // namespace pgvaulter::domain::pgdump

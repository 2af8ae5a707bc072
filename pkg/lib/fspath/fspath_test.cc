/*
 * Checks the path functions against tables of inputs and exact results, and the path error against
 * the system's own message. No file is touched, so the paths need not exist.
 */
#include "pkg/lib/fspath/fspath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pgvaulter::lib::fspath {
namespace {

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/../a/../../b" combines the rules: the first ".." is dropped at the root, the second removes
  // a, the third is dropped again, which leaves "/b".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"/var/backups/", "/var/backups"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"a/b/c/../../..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, OneSeparatorAndCleaned) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  // An empty dir and "/" must stay apart: one gives the relative "db.sql", the other "/db.sql".
  const Case cases[] = {
      {"/var/backups", "db.sql", "/var/backups/db.sql"},
      {"/var/backups/", "db.sql", "/var/backups/db.sql"},
      {"/", "db.sql", "/db.sql"},
      {"backups", "./db.sql", "backups/db.sql"},
      {"/a/b", "../c", "/a/c"},
      {"", "db.sql", "db.sql"},  // relative to the working directory
      {"", "./x//y", "x/y"},
      {"", "", ""},
      {"/var/backups", "", "/var/backups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}

TEST(PathError, NamesTheOperationThePathAndTheSystemMessage) {
  errors::Error err = PathError("open", "/var/backups/x", ENOENT);
  ASSERT_TRUE(err);
  // The wording comes from strerror, so the test does not depend on one C library's text.
  EXPECT_EQ(err.Message(), std::string("open /var/backups/x: ") + std::strerror(ENOENT));
  EXPECT_EQ(errors::ErrnoCode(err), ENOENT);  // callers act on the number, not the text
}

}  // namespace
}  // namespace pgvaulter::lib::fspath

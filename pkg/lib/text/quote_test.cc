#include "pkg/lib/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace pgvaulter::lib::text {
namespace {

TEST(Quote, EscapesWhatIsNotPrintableText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[1m", R"("\x1b[1m")"},
      {"\x7f", R"("\x7f")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // valid UTF-8 stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // U+1F600, printable
      // Bytes that are not valid UTF-8, each on its own: stray, truncated,
      // a surrogate, an overlong form.
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      // Valid characters that are not printable: a C1 control, a
      // no-break space, a zero-width space, a private-use character and a
      // tag beyond the basic plane.
      {"\xc2\x85", R"("\u0085")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, OnlyWhatCannotStandAsOneBareWordIsQuoted) {
  struct Case {
    std::string in;
    bool needs;
  };
  const Case cases[] = {
      {"", true},         {"abc", false}, {"a b", true},
      {"a=b", true},      {"a\"b", true}, {"a\\b", false},
      {"tab\t", true},    {"\x7f", true}, {"gr\xc3\xbc\xc3\x9f", false},
      {"\xc2\xa0", true}, {"\xff", true}, {"/var/backups", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(NeedsQuoting(c.in), c.needs);
    EXPECT_EQ(QuoteIfNeeded(c.in), c.needs ? Quote(c.in) : c.in);
  }
}

}  // namespace
}  // namespace pgvaulter::lib::text

/*
 * Runs tables of inputs through the integer and CSV parsers and checks the value or the exact
 * error message, then checks name suggestions against a fixed list. Each table row carries its
 * input, the expected value and an error text that is empty for success. SCOPED_TRACE adds the
 * row's input to a failure message, since the rows of a table share the same assertions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pkg/lib/cli/cli.h"

namespace pgvaulter::lib::cli {
namespace {

TEST(ParseInt64, FormsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
    const char* err;
  };
  // The rows around the int64 limits pin the extra negative value: 9223372036854775808 is accepted
  // with a minus sign and refused without one. "08" and "0b2" hold digits their base does not
  // have.
  const Case cases[] = {
      {"0", true, 0, ""},
      {"5432", true, 5432, ""},
      {"+7", true, 7, ""},
      {"-42", true, -42, ""},
      {"010", true, 8, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"-0x10", true, -16, ""},
      {"0o17", true, 15, ""},
      {"0b101", true, 5, ""},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"0xffffffffffffffffff", false, 0, "value out of range"},
      {"", false, 0, "invalid integer"},
      {"-", false, 0, "invalid integer"},
      {"abc", false, 0, "invalid integer"},
      {"12a", false, 0, "invalid integer"},
      {"0x", false, 0, "invalid integer"},
      {"08", false, 0, "invalid integer"},
      {"0b2", false, 0, "invalid integer"},
      {"1_000", false, 0, "invalid integer"},
      {" 1", false, 0, "invalid integer"},
      {"1.5", false, 0, "invalid integer"},
      {"--1", false, 0, "invalid integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt64(c.text);
    // Stops the test on a mismatch, because the lines below read either the value or the error and
    // need the matching one to be present.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
      // Picks the expected sentinel from the message, so a row needs no separate field for it. The
      // string_view makes this a comparison of text; two const char pointers would compare
      // addresses.
      const Error& kind =
          std::string_view(c.err) == "value out of range" ? ErrOutOfRange : ErrInvalidInteger;
      EXPECT_TRUE(errors::Is(got.error(), kind));
    }
  }
}

TEST(ParseUint16, RangeAndSign) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t want;
    const char* err;
  };
  // 65535 and 65536 sit on either side of the limit, and the 23-digit number would not fit the
  // 64-bit accumulator either, so it shows that overflow is caught before wrapping.
  const Case cases[] = {
      {"6", true, 6, ""},
      {"0x6", true, 6, ""},
      {"0", true, 0, ""},
      {"65535", true, 65535, ""},
      {"0xffff", true, 65535, ""},
      {"65536", false, 0, "value out of range"},
      {"99999999999999999999999", false, 0, "value out of range"},
      {"-1", false, 0, "invalid integer"},
      {"+1", false, 0, "invalid integer"},
      {"", false, 0, "invalid integer"},
      {"six", false, 0, "invalid integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUint16(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ParseCSV, QuotedCommasAndErrors) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
    const char* err;  // empty when the text must parse
  };
  // A space after a comma stays in the field, and a trailing comma adds an empty one. The last two
  // rows reach the same error by different routes: a quote never closed, and text following the
  // closing quote.
  const Case cases[] = {
      {"", {}, ""},
      {"a", {"a"}, ""},
      {"a,b", {"a", "b"}, ""},
      {"a, b", {"a", " b"}, ""},
      {"a,", {"a", ""}, ""},
      {",", {"", ""}, ""},
      {R"("a,b",c)", {"a,b", "c"}, ""},
      {R"("say ""hi""")", {R"(say "hi")"}, ""},
      {R"("")", {""}, ""},
      {R"(a"b)", {}, "bare \" in unquoted field"},
      {R"("ab)", {}, "extraneous or missing \" in quoted field"},
      {R"("a"b)", {}, "extraneous or missing \" in quoted field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCSV(c.text);
    // True when the message has at least one character, so a row with an empty message takes the
    // success branch. The want list of an error row is not read.
    if (*c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Suggestions, EditDistanceOrPrefixIgnoringCase) {
  const std::vector<std::string> names = {"backup", "completion", "help", "run"};
  EXPECT_EQ(Suggestions("bakup", names), std::vector<std::string>{"backup"});
  EXPECT_EQ(Suggestions("BACKUP", names), std::vector<std::string>{"backup"});
  // "comp" is six edits away from "completion" and matches by prefix alone; "help" is three edits
  // away, one too many to be suggested.
  EXPECT_EQ(Suggestions("comp", names), std::vector<std::string>{"completion"});
  // One insertion turns "rn" into "run", which is not a prefix match.
  EXPECT_EQ(Suggestions("rn", names), std::vector<std::string>{"run"});
  EXPECT_EQ(Suggestions("hlp", names), std::vector<std::string>{"help"});
  EXPECT_TRUE(Suggestions("zzzzzz", names).empty());
}

}  // namespace
}  // namespace pgvaulter::lib::cli

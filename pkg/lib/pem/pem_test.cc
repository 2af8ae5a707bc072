/*
 * Tests Decode and Encode with tables of accepted and refused texts, exact encoder output, and
 * pseudo-random damage to a valid block. An accepted text is judged by its label and body, a
 * refused one only by the missing result, since Decode gives no reason. Encoded text is fed back
 * through Decode, so the two must agree on line breaks, padding and labels.
 */
#include "pkg/lib/pem/pem.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace pgvaulter::lib::pem {
namespace {

// The table texts arrive as C strings, so a view made from one ends at its first NUL.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Decode, AcceptsTheTextualEncodingAndItsLeniencies) {
  struct Case {
    const char* name;
    const char* text;
    const char* label;
    const char* body;
  };
  // In the split-quantum case the line breaks do not end a group: Zm9v gives "foo" and Yg== gives
  // "b". In the case with text before the block, the first BEGIN has no closing dashes after its
  // label, so Decode searches on from there.
  const Case cases[] = {
      {"plain", "-----BEGIN X25519 PUBLIC KEY-----\nZm9vYmFy\n-----END X25519 PUBLIC KEY-----\n",
       "X25519 PUBLIC KEY", "foobar"},
      {"no final newline", "-----BEGIN A-----\nZm9v\n-----END A-----", "A", "foo"},
      {"text before the block",
       "# recipient key\nsome words -----BEGIN not a line\n-----BEGIN A-----\nZg==\n-----END "
       "A-----\n",
       "A", "f"},
      {"text before BEGIN on its line", "comment: -----BEGIN A-----\nZm8=\n-----END A-----\n", "A",
       "fo"},
      {"crlf and blanks in body",
       "-----BEGIN A-----  \r\n Zm9v\t\r\n\r\n Ym Fy \r\n-----END A-----\r\n", "A", "foobar"},
      {"body split inside a quantum", "-----BEGIN A-----\nZm\n9v\nYg\n==\n-----END A-----\n", "A",
       "foob"},
      {"header lines",
       "-----BEGIN A-----\nProc-Type: 4,X\nComment: a b c\n\nZm9v\n-----END A-----\n", "A", "foo"},
      {"first block only",
       "-----BEGIN A-----\nZm9v\n-----END A-----\n-----BEGIN B-----\n!!!!\n-----END B-----\n", "A",
       "foo"},
      {"junk after the END line", "-----BEGIN A-----\nZm9v\n-----END A-----junk\n\x01\xff", "A",
       "foo"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", "A", ""},
      {"empty label", "-----BEGIN -----\nZm9v\n-----END -----\n", "", "foo"},
      {"label with hyphens and spaces",
       "-----BEGIN ML-KEM-768 PRIVATE KEY-----\nZm9v\n"
       "-----END ML-KEM-768 PRIVATE KEY-----\n",
       "ML-KEM-768 PRIVATE KEY", "foo"},
      {"END right after data", "-----BEGIN A-----\nZm9v-----END A-----\n", "A", "foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Block> b = Decode(c.text);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->label, c.label);
    EXPECT_EQ(b->body, bytesOf(c.body));
  }
}

TEST(Decode, RefusesMalformedFirstBlock) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Examples of non-zero unused bits: in Zh== the h has value 33, whose low four bits are 0001,
  // and in Zm9= the 9 has value 61, whose low two bits are 01. In the header cases Name is itself
  // a valid group of four, so it is the colon that gets the text refused.
  const Case cases[] = {
      {"empty", ""},
      {"no BEGIN line", "Zm9v\n-----END A-----\n"},
      {"BEGIN without closing dashes", "-----BEGIN A\nZm9v\n-----END A-----\n"},
      {"junk after BEGIN line", "-----BEGIN A----- x\nZm9v\n-----END A-----\n"},
      {"label with two spaces", "-----BEGIN A  B-----\nZm9v\n-----END A  B-----\n"},
      {"no END line", "-----BEGIN A-----\nZm9v\n"},
      {"END label differs", "-----BEGIN A-----\nZm9v\n-----END B-----\n"},
      {"END label case differs", "-----BEGIN A-----\nZm9v\n-----END a-----\n"},
      {"END label longer", "-----BEGIN A-----\nZm9v\n-----END A B-----\n"},
      {"END without dashes", "-----BEGIN A-----\nZm9v\n-----END A\n"},
      {"bad character", "-----BEGIN A-----\nZm9v*mFy\n-----END A-----\n"},
      {"url-safe alphabet", "-----BEGIN A-----\nZm9-\n-----END A-----\n"},
      {"url-safe underscore", "-----BEGIN A-----\nZm9_\n-----END A-----\n"},
      {"missing padding", "-----BEGIN A-----\nZm8\n-----END A-----\n"},
      {"lone character", "-----BEGIN A-----\nZ\n-----END A-----\n"},
      {"padding too early", "-----BEGIN A-----\nZ===\n-----END A-----\n"},
      {"data inside padding", "-----BEGIN A-----\nZm=v\n-----END A-----\n"},
      {"data after padding", "-----BEGIN A-----\nZm8=Zm9v\n-----END A-----\n"},
      {"extra padding", "-----BEGIN A-----\nZm8==\n-----END A-----\n"},
      {"non-zero bits under double padding", "-----BEGIN A-----\nZh==\n-----END A-----\n"},
      {"non-zero bits under single padding", "-----BEGIN A-----\nZm9=\n-----END A-----\n"},
      {"header after the body started", "-----BEGIN A-----\nZm9v\nName: v\n-----END A-----\n"},
      {"header after a blank line", "-----BEGIN A-----\n\nName: v\nZm9v\n-----END A-----\n"},
      {"malformed first, valid second",
       "-----BEGIN A-----\nZm9\n-----END A-----\n-----BEGIN A-----\nZm9v\n-----END A-----\n"},
      {"unterminated first, valid second",
       "-----BEGIN A-----\nZm9v\n-----BEGIN B-----\nZm9v\n-----END B-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode(c.text).has_value());
  }
  // A NUL byte inside the body.
  const char withNul[] = "-----BEGIN A-----\nZm\0v\n-----END A-----\n";
  // The explicit length drops only the literal's terminator and keeps the embedded NUL; a plain C
  // string would end there and be refused for its missing END line instead.
  EXPECT_FALSE(Decode(std::string_view(withNul, sizeof withNul - 1)).has_value());
}

TEST(Encode, WritesStandardLinesAndRoundTrips) {
  // RFC 4648 section 10 vectors.
  struct Case {
    const char* in;
    const char* b64;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    SCOPED_TRACE(c.in);
    // An empty input has no body line at all, not an empty one; the other vectors fit on one line.
    std::string body = std::string(c.b64).empty() ? "" : std::string(c.b64) + "\n";
    EXPECT_EQ(Encode("T", bytesOf(c.in)), "-----BEGIN T-----\n" + body + "-----END T-----\n");
  }

  // Most sizes sit around multiples of 48 bytes, which fill lines of 64 characters: 47 and 48
  // bytes both give one full line, 49 gives 64 + 4, and 1184 gives 1580 characters, that is 24
  // full lines and one of 44.
  for (std::size_t size : {0, 1, 47, 48, 49, 95, 96, 97, 1184}) {
    SCOPED_TRACE(size);
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string text = Encode("ML-KEM-768 PUBLIC KEY", body);
    std::size_t start = text.find('\n') + 1;
    // Base64 contains no hyphen, so the last match is the END line. With size 0, start equals
    // endLine and the loop is skipped.
    std::size_t endLine = text.rfind("-----END");
    for (std::size_t p = start; p < endLine;) {
      std::size_t nl = text.find('\n', p);
      std::size_t len = nl - p;
      // Full lines carry 64 characters; only the last may be shorter.
      if (nl + 1 < endLine) {
        EXPECT_EQ(len, 64u);
      }
      EXPECT_GT(len, 0u);
      EXPECT_LE(len, 64u);
      p = nl + 1;
    }
    std::optional<Block> b = Decode(text);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->label, "ML-KEM-768 PUBLIC KEY");
    EXPECT_EQ(b->body, body);
  }
}

// Random corruptions of a valid block either decode to a block that encodes
// back to the same content or are refused; none may crash (the sanitizer
// build checks memory safety here).
TEST(Decode, SurvivesCorruptedInput) {
  Bytes body(100);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  const std::string valid = "head\n" + Encode("K", body) + "tail";
  // mt19937 with a fixed seed gives the same sequence on every platform, so a failing iteration
  // can be repeated.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string t = valid;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t pos = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t[pos] = static_cast<char>(rng() % 256);
          break;
        case 1:
          t.erase(pos, 1 + rng() % 8);
          break;
        default:
          // The index runs from 0 to 5, so the literal's terminator is never picked.
          t.insert(pos, 1, "=-\n :\r"[rng() % 6]);
          break;
      }
      // Keeps t.size() above zero for the modulo of the next edit.
      if (t.empty()) t.push_back('x');
    }
    std::optional<Block> b = Decode(t);
    if (!b) continue;
    ++accepted;
    // The damaged text may hold extra blanks or headers, so the re-encoded block is compared by
    // content, not with t.
    std::optional<Block> again = Decode(Encode(b->label, b->body));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->label, b->label);
    EXPECT_EQ(again->body, b->body);
  }
  // Edits in the surrounding text or whitespace keep the block valid.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace pgvaulter::lib::pem

// Text-to-value conversions shared by the flag types, plus quoting and
// command-name suggestions.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/lib/cli/cli.h"
#include "pkg/lib/text/quote.h"

namespace pgvaulter::lib::cli {

namespace {

// Returns 99 for a non-digit, which is above any base used here, so the single d >= base test in
// parseMagnitude refuses both stray characters and digits too large for the base, such as 8 in
// octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// parseMagnitude reads the unsigned part of an integer (after any sign):
// decimal, 0x, 0o, 0b or leading-0 octal. Values above limit are out of
// range; a syntax error wins over a range error.
errors::Result<std::uint64_t> parseMagnitude(std::string_view s, std::uint64_t limit) {
  if (s.empty()) return errors::Unexpected(ErrInvalidInteger);
  unsigned base = 10;
  // A lone "0" is too short for a prefix and stays decimal, while "010" goes to base 8 and gives
  // 8.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    // Catches a bare prefix such as "0x"; without it the digit loop would not run and the result
    // would be a valid 0.
    if (s.empty()) return errors::Unexpected(ErrInvalidInteger);
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= static_cast<int>(base)) return errors::Unexpected(ErrInvalidInteger);
    // Scanning goes on after an overflow, with v frozen, so that a bad character further along is
    // still reported as a syntax error.
    if (overflow) continue;
    // This is v * base + d > limit, rearranged so that nothing wraps. With limit 65535 and text
    // "65536", the last digit meets v = 6553 against (65535 - 6) / 10 = 6552 and overflows; for
    // "65535" the bound is 6553 and passes. The subtraction needs a limit of at least 15, the
    // largest digit.
    if (v > (limit - static_cast<std::uint64_t>(d)) / base) {
      overflow = true;
      continue;
    }
    v = v * base + static_cast<std::uint64_t>(d);
  }
  if (overflow) return errors::Unexpected(ErrOutOfRange);
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts the single-character inserts, deletes and substitutions that turn a into b, keeping just
// two rows of the table: prev[j] is the distance from the first i - 1 characters of a to the first
// j of b.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes prev, which is why the result is read from there; with an empty a
    // it is still the initial row, giving b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

// Strips one sign at most, so "--1" reaches parseMagnitude as "-1" and fails, and a lone "-" fails
// there as empty.
errors::Result<std::int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  auto mag = parseMagnitude(text, negative ? maxPositive + 1 : maxPositive);
  if (!mag) return errors::Unexpected(mag.error());
  if (negative) {
    // The magnitude 9223372036854775808 has no positive int64 counterpart, so negating it after
    // the cast would overflow.
    if (*mag == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*mag);
  }
  return static_cast<std::int64_t>(*mag);
}

// No sign is stripped, so "+1" is a syntax error just like "-1". The limit passed down keeps the
// narrowing cast lossless.
errors::Result<std::uint16_t> ParseUint16(std::string_view text) {
  auto mag = parseMagnitude(text, std::numeric_limits<std::uint16_t>::max());
  if (!mag) return errors::Unexpected(mag.error());
  return static_cast<std::uint16_t>(*mag);
}

errors::Result<bool> ParseBool(std::string_view text) {
  std::string t = lower(text);
  if (t == "1" || t == "t" || t == "true") return true;
  if (t == "0" || t == "f" || t == "false") return false;
  return errors::Unexpected(errors::New("invalid boolean"));
}

// Reads one record, keeping spaces and giving line breaks no special meaning. Empty text yields no
// fields, whereas "," yields two empty ones.
errors::Result<StringList> ParseCSV(std::string_view text) {
  StringList out;
  if (text.empty()) return out;
  std::size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          // A doubled quote inside a quoted field stands for one literal quote, so it must be
          // tested before the quote is taken as the closing one.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += text[i++];
      }
      if (!closed || (i < text.size() && text[i] != ',')) {
        return errors::Unexpected(errors::New("extraneous or missing \" in quoted field"));
      }
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') {
          return errors::Unexpected(errors::New("bare \" in unquoted field"));
        }
        field += text[i++];
      }
    }
    out.push_back(std::move(field));
    if (i >= text.size()) break;
    ++i;  // the comma; a trailing comma leaves one more, empty field
  }
  return out;
}

std::string Quote(std::string_view text) { return text::Quote(text); }

// Matches keep the order and spelling of names, not closeness. An empty word is a prefix of every
// name and so returns them all.
std::vector<std::string> Suggestions(std::string_view word, const std::vector<std::string>& names) {
  std::string w = lower(word);
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string n = lower(name);
    if (editDistance(w, n) <= 2 || n.starts_with(w)) out.push_back(name);
  }
  return out;
}

}  // namespace pgvaulter::lib::cli

/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parse reads the text as
 * number-and-unit groups, scales each one in 128-bit arithmetic, adds it to an unsigned total and
 * applies the sign last. Format takes the unsigned magnitude and fills a stack buffer from its end
 * towards its start, so the smallest unit is written first. Both work unsigned because 2^63, the
 * magnitude of the smallest int64, has no positive signed counterpart.
 */
#include "pkg/lib/duration/duration.h"

#include <cstdint>
#include <string>

#include "pkg/lib/text/quote.h"

namespace pgvaulter::lib::duration {
namespace {

// __extension__ keeps pedantic builds from warning about this non-standard type.
__extension__ typedef unsigned __int128 uint128;

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |min int64|

// Takes the untouched input, so the message still shows a sign that Parse has stripped.
errors::Error invalid(std::string_view orig) {
  return errors::New("time: invalid duration " + text::Quote(orig));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// unitNanos returns the length of one unit in nanoseconds, or 0 when u is not
// a unit.
std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Two look-alike characters are accepted, the micro sign U+00B5 and the Greek mu U+03BC; Format
  // writes the first.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// fmtFrac writes the fraction of v below 10^prec, without trailing zeros,
// before pos in buf, and returns the new start and v / 10^prec.
std::size_t fmtFrac(char* buf, std::size_t pos, std::uint64_t& v, int prec) {
  // Becomes true at the first non-zero digit from the right: v = 1500 with prec 3 writes ".5" and
  // leaves v = 1. If all prec digits are zero, the dot is left out too.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return pos;
}

std::size_t fmtInt(char* buf, std::size_t pos, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--pos] = '0';
    return pos;
  }
  while (v > 0) {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return pos;
}

}  // namespace

errors::Result<Duration> Parse(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is stripped, so "-0" and "+0" pass as well; "00" still needs a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return errors::Unexpected(invalid(orig));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return errors::Unexpected(invalid(orig));

    // Integer part; anything above 2^63 cannot fit whatever the unit.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that whole * 10 plus a digit stays within 64 bits.
      if (whole > kLimit / 10) return errors::Unexpected(invalid(orig));
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return errors::Unexpected(invalid(orig));
    }
    const bool hadWhole = i > 0;
    s.remove_prefix(i);

    // Fraction part: digits past what 64 bits can scale add nothing below a
    // nanosecond, so they are read and dropped.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // The flag is sticky: once a digit is dropped, a later one would land in the wrong decimal
        // place. scale stops at 10^18, so at most 18 digits count.
        if (overflow || frac > (kLimit - 1) / 10 || scale > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      hadFrac = i > 0;
      s.remove_prefix(i);
    }
    // A lone dot is no number: ".s" fails here, while "5.s" and ".5s" pass.
    if (!hadWhole && !hadFrac) return errors::Unexpected(invalid(orig));

    // The unit runs to the next digit or dot, so spaces and signs become part of it.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) {
      return errors::Unexpected(errors::New("time: missing unit in duration " + text::Quote(orig)));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return errors::Unexpected(errors::New("time: unknown unit " + text::Quote(u) +
                                            " in duration " + text::Quote(orig)));
    }

    // Exact arithmetic: whole * unit + floor(frac * unit / scale), all below
    // 2^127.
    const uint128 v = uint128{whole} * unit + uint128{frac} * unit / scale;
    // Tested at full width, because the cast below drops the high bits.
    if (v > kLimit) return errors::Unexpected(invalid(orig));
    total += static_cast<std::uint64_t>(v);
    if (total > kLimit) return errors::Unexpected(invalid(orig));
  }
  // Unsigned negation wraps, so a total of 2^63 becomes the smallest int64 without signed
  // overflow.
  if (neg) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return errors::Unexpected(invalid(orig));
  return Duration{static_cast<std::int64_t>(total)};
}

std::string Format(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Gives the magnitude even for the smallest int64, where -n would overflow.
  if (neg) u = 0 - u;

  // Largest output: "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t pos = sizeof buf;
  // Below one second a single unit is used, and prec is its number of decimals down to a
  // nanosecond.
  if (u < 1'000'000'000) {
    int prec = 0;
    const char* unit = "ns";
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    const std::string_view us(unit);
    pos -= us.size();
    us.copy(buf + pos, us.size());
    pos = fmtFrac(buf, pos, u, prec);
    pos = fmtInt(buf, pos, u);
  } else {
    buf[--pos] = 's';
    // fmtFrac divides u by 10^9 through the reference, so u counts whole seconds from here on.
    pos = fmtFrac(buf, pos, u, 9);
    pos = fmtInt(buf, pos, u % 60);
    u /= 60;
    // Leading zero units are left out, but lower ones stay: 5400 seconds gives "0s", then "30m",
    // then "1h", read as "1h30m0s".
    if (u > 0) {
      buf[--pos] = 'm';
      pos = fmtInt(buf, pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        pos = fmtInt(buf, pos, u);
      }
    }
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

}  // namespace pgvaulter::lib::duration

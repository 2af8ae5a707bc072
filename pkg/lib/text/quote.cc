#include "pkg/lib/text/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace pgvaulter::lib::text {
namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

constexpr CodeRange kPrintable[] = {
#include "pkg/lib/text/printable_table.inc"
};

// isPrintable reports whether a non-ASCII code point is a letter, mark,
// number, punctuation or symbol; spaces, controls, format characters,
// private use and unassigned code points are not.
bool isPrintable(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return c <= it->hi;
}

// decodeRune decodes one UTF-8 sequence at the start of s (s is not empty).
// It returns the code point and its length, or length 0 when the first byte
// does not start a valid, shortest-form encoding of a scalar value.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {0, 0};
    const char32_t c = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {0, 0};
    const char32_t c = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (c < 0x10000 || c > 0x10FFFF) return {0, 0};
    return {c, 4};
  }
  return {0, 0};
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    const auto [c, n] = decodeRune(s.substr(i));
    if (n == 0 || !isPrintable(c)) return true;
    i += n;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        appendHex(out, b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    const auto [c, n] = decodeRune(s.substr(i));
    if (n == 0) {
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    if (isPrintable(c)) {
      out.append(s.substr(i, n));
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteIfNeeded(std::string_view s) {
  return NeedsQuoting(s) ? Quote(s) : std::string(s);
}

}  // namespace pgvaulter::lib::text

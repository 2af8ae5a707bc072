// Quoting of log values. Every quoted value must read back to the original
// bytes under the escapes of the text format, stay on one line, and be valid
// UTF-8; a value written without quotes must be one that needs none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/lib/log/log.h"

namespace logging = pgvaulter::lib::log;
using pgvaulter::fuzz::Check;
using pgvaulter::fuzz::Hex;

namespace {

// utf8Rune decodes the rune at s[i]: its value and length, or length 0 for
// an invalid sequence (overlong, surrogate, above U+10FFFF, cut short).
std::pair<char32_t, std::size_t> utf8Rune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {0, 0};
  char32_t r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < least[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8Rune(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unquote reads one quoted value and nothing after it. It knows exactly the
// escapes \" \\ \a \b \f \n \r \t \v \xHH \uHHHH \UHHHHHHHH; raw quotes,
// backslashes and ASCII control bytes inside the quotes are refused, and so
// are escapes of surrogates or of values above U+10FFFF.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'x':
      case 'u':
      case 'U':
        break;
      default:
        return std::nullopt;
    }
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
    if (i + digits > body.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      int d = hexDigit(body[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<char32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, v);
    }
  }
  return out;
}

// plainlyNeedsQuoting spots values that can never go out bare: empty ones,
// those with a space, '=', '"', an ASCII control byte or invalid UTF-8, and
// those holding a character that is a space, a control or a format
// character, or private use, in every Unicode version.
bool plainlyNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8Rune(s, i);
    if (n == 0) return true;
    i += n;
    bool bad = r <= 0x20 || r == 0x7F || r == '=' || r == '"' || (r >= 0x80 && r <= 0xA0) ||
               r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
               (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) || r == 0x3000 ||
               r == 0xFEFF || (r >= 0xE000 && r <= 0xF8FF);
    if (bad) return true;
  }
  return false;
}

void checkQuoted(std::string_view s, const std::string& q, const char* what) {
  auto back = unquote(q);
  Check(back.has_value(),
        std::string(what) + " wrote an unreadable value for " + Hex(s) + ": " + Hex(q));
  Check(*back == s, std::string(what) + " of " + Hex(s) + " reads back as " + Hex(*back));
  Check(validUtf8(q), std::string(what) + " wrote invalid UTF-8 for " + Hex(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  checkQuoted(s, logging::Quote(s), "Quote");

  std::string out = logging::QuoteIfNeeded(s);
  bool needs = logging::NeedsQuoting(s);
  if (needs) {
    Check(out == logging::Quote(s), "QuoteIfNeeded differs from Quote for " + Hex(s));
  } else {
    Check(out == s, "QuoteIfNeeded changed a value that needs no quoting: " + Hex(s));
    Check(!plainlyNeedsQuoting(s), "value left unquoted although it needs quoting: " + Hex(s));
  }
  return 0;
}

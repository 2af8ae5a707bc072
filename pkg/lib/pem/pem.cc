#include "pkg/lib/pem/pem.h"

#include <array>
#include <cstddef>

namespace pgvaulter::lib::pem {

namespace {

constexpr std::string_view beginMarker = "-----BEGIN ";
constexpr std::string_view endMarker = "-----END ";
constexpr std::string_view dashes = "-----";
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodeTable = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

bool isLabelChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && c != '-';
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isEOL(char c) { return c == '\n' || c == '\r'; }

// labelEnd returns the end of the longest label starting at pos:
// [ labelchar *( ["-" / SP] labelchar ) ]. It never runs into a following
// "-----", so scanning labels stays linear overall.
std::size_t labelEnd(std::string_view t, std::size_t pos) {
  std::size_t i = pos;
  if (i >= t.size() || !isLabelChar(t[i])) return i;
  ++i;
  while (i < t.size()) {
    if (isLabelChar(t[i])) {
      ++i;
    } else if ((t[i] == '-' || t[i] == ' ') && i + 1 < t.size() && isLabelChar(t[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// skipEOL moves past one line ending ("\r\n", "\n" or "\r") at pos.
std::size_t skipEOL(std::string_view t, std::size_t pos) {
  if (pos < t.size() && t[pos] == '\r') ++pos;
  if (pos < t.size() && t[pos] == '\n') ++pos;
  return pos;
}

// skipHeaders skips "name: value" lines right after the BEGIN line. pos is
// at the BEGIN line's ending; the result is where the body starts. A line
// without a colon, blank lines included, ends the headers.
std::size_t skipHeaders(std::string_view t, std::size_t pos) {
  for (;;) {
    std::size_t start = skipEOL(t, pos);
    std::size_t end = start;
    bool colon = false;
    for (; end < t.size() && !isEOL(t[end]); ++end) {
      if (t[end] == ':') colon = true;
    }
    if (!colon) return start;
    pos = end;
  }
}

// decodeBody runs the strict base64 decoder from pos up to the END line for
// label. With out == nullptr it only validates and counts; otherwise it
// writes the decoded bytes to out, which has room for the counted size.
// Returns the decoded size, or nullopt when the body is malformed.
std::optional<std::size_t> decodeBody(std::string_view t, std::size_t pos, std::string_view label,
                                      std::uint8_t* out) {
  std::array<std::uint8_t, 4> quantum{};
  int have = 0;       // characters of the current quantum
  int pad = 0;        // '=' characters in the current quantum
  bool done = false;  // a padded quantum ended the data
  std::size_t n = 0;
  for (std::size_t i = pos; i < t.size(); ++i) {
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '-') {
      std::string_view rest = t.substr(i);
      if (have != 0 || !rest.starts_with(endMarker)) return std::nullopt;
      rest.remove_prefix(endMarker.size());
      if (!rest.starts_with(label)) return std::nullopt;
      rest.remove_prefix(label.size());
      if (!rest.starts_with(dashes)) return std::nullopt;
      return n;
    }
    if (done) return std::nullopt;
    if (c == '=') {
      if (have < 2) return std::nullopt;
      ++pad;
      quantum[have++] = 0;
    } else {
      std::int8_t v = decodeTable[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return std::nullopt;
      quantum[have++] = static_cast<std::uint8_t>(v);
    }
    if (have < 4) continue;
    // Unused bits of a padded quantum must be zero: anything else is not the
    // canonical encoding of any byte string.
    if (pad == 2 && (quantum[1] & 0x0f) != 0) return std::nullopt;
    if (pad == 1 && (quantum[2] & 0x03) != 0) return std::nullopt;
    std::uint32_t bits = (std::uint32_t{quantum[0]} << 18) | (std::uint32_t{quantum[1]} << 12) |
                         (std::uint32_t{quantum[2]} << 6) | quantum[3];
    int bytes = 3 - pad;
    if (out != nullptr) {
      for (int k = 0; k < bytes; ++k) out[n + k] = static_cast<std::uint8_t>(bits >> (16 - 8 * k));
    }
    n += static_cast<std::size_t>(bytes);
    done = pad > 0;
    have = 0;
    pad = 0;
  }
  return std::nullopt;  // no END line
}

}  // namespace

std::optional<Block> Decode(std::string_view text) {
  std::size_t search = 0;
  for (;;) {
    std::size_t p = text.find(beginMarker, search);
    if (p == std::string_view::npos) return std::nullopt;
    std::size_t labelStart = p + beginMarker.size();
    std::size_t labelStop = labelEnd(text, labelStart);
    if (text.substr(labelStop).starts_with(dashes)) {
      std::size_t q = labelStop + dashes.size();
      while (q < text.size() && isBlank(text[q])) ++q;
      if (q == text.size() || isEOL(text[q])) {
        std::string_view label = text.substr(labelStart, labelStop - labelStart);
        std::size_t bodyStart = skipHeaders(text, q);
        std::optional<std::size_t> size = decodeBody(text, bodyStart, label, nullptr);
        if (!size) return std::nullopt;
        Block b;
        b.label = std::string(label);
        b.body.resize(*size);
        (void)decodeBody(text, bodyStart, label, b.body.data());
        return b;
      }
    }
    // Not a BEGIN line after all ("-----BEGIN" inside other text).
    search = p + 1;
  }
}

std::string Encode(std::string_view label, std::span<const std::uint8_t> body) {
  std::string out;
  std::size_t chars = (body.size() + 2) / 3 * 4;
  out.reserve(2 * (label.size() + 16) + chars + chars / 64 + 1);
  out.append(beginMarker).append(label).append(dashes).push_back('\n');
  std::size_t lineLen = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (++lineLen == 64) {
      out.push_back('\n');
      lineLen = 0;
    }
  };
  for (std::size_t i = 0; i < body.size(); i += 3) {
    std::size_t left = body.size() - i;
    std::uint32_t bits = std::uint32_t{body[i]} << 16;
    if (left > 1) bits |= std::uint32_t{body[i + 1]} << 8;
    if (left > 2) bits |= body[i + 2];
    put(alphabet[(bits >> 18) & 63]);
    put(alphabet[(bits >> 12) & 63]);
    put(left > 1 ? alphabet[(bits >> 6) & 63] : '=');
    put(left > 2 ? alphabet[bits & 63] : '=');
  }
  if (lineLen != 0) out.push_back('\n');
  out.append(endMarker).append(label).append(dashes).push_back('\n');
  return out;
}

}  // namespace pgvaulter::lib::pem

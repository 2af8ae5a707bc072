/*
 * Turns a YAML node from the config file into the value of a setting. fromNode sends scalars
 * through classify, which decides whether the text is a null, a boolean, a number or plain text,
 * and then through fromScalar, which checks that result against the setting's kind. Sequences are
 * accepted for lists only. The original spelling travels along with the classification, because
 * text settings and error messages need it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/adapters/config/config.h"
#include "pkg/adapters/config/internal.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/duration/duration.h"
#include "pkg/lib/fs/fs.h"
#include "pkg/lib/fspath/fspath.h"

namespace pgvaulter::adapters::config::internal {

// ---- YAML scalars ----

enum class scalarKind { Null, Bool, Int, BigInt, Float, Text };

// b, i and f mean something only for the matching kind. For BigInt there is no number at all, just
// the text.
struct scalar {
  scalarKind kind = scalarKind::Text;
  std::string text;  // the scalar as written
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
};

// Checks the form by hand because from_chars also accepts words such as "inf" and "nan", which are
// plain text in YAML without the leading dot. Digits may be missing on one side of the point but
// not on both: "1.", ".5" and "2e-3" pass, while ".", "1e" and "1.5x" do not.
bool isPlainFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// classifyPlain resolves an untagged, unquoted scalar: null, boolean,
// integer (the same forms as on the command line), floating-point number,
// or text.
scalar classifyPlain(const std::string& t) {
  scalar s;
  s.text = t;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    s.kind = scalarKind::Null;
  } else if (t == "true" || t == "True" || t == "TRUE") {
    s.kind = scalarKind::Bool;
    s.b = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    s.kind = scalarKind::Bool;
  } else if (auto n = cli::ParseInt64(t)) {
    // Integers are tried before isPlainFloat, which would also accept "123".
    s.kind = scalarKind::Int;
    s.i = *n;
  } else if (errors::Is(n.error(), cli::ErrOutOfRange)) {
    // Kept apart from floats so that 99999999999999999999 is reported as out of range and not as
    // an invalid integer.
    s.kind = scalarKind::BigInt;
  } else if (t == ".inf" || t == ".Inf" || t == ".INF" || t == "+.inf" || t == "+.Inf" ||
             t == "+.INF") {
    s.kind = scalarKind::Float;
    s.f = std::numeric_limits<double>::infinity();
  } else if (t == "-.inf" || t == "-.Inf" || t == "-.INF") {
    s.kind = scalarKind::Float;
    s.f = -std::numeric_limits<double>::infinity();
  } else if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.kind = scalarKind::Float;
    s.f = std::numeric_limits<double>::quiet_NaN();
  } else if (isPlainFloat(t)) {
    std::string_view digits = t;
    // from_chars does not accept a leading plus sign.
    if (digits[0] == '+') digits.remove_prefix(1);
    // A number beyond the range of double, such as 1e999, fails here and is treated as text.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.f);
    s.kind = (ec == std::errc() && p == digits.data() + digits.size()) ? scalarKind::Float
                                                                       : scalarKind::Text;
  }
  return s;
}

// yaml-cpp gives plain scalars the tag "?" and quoted ones "!", so a quoted "true" stays text
// while a bare one becomes a boolean.
scalar classify(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (n.IsNull() || tag == "tag:yaml.org,2002:null") return {scalarKind::Null, "", false, 0, 0};
  if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:bool" ||
      tag == "tag:yaml.org,2002:float") {
    scalar s = classifyPlain(n.Scalar());
    // An empty scalar explicitly tagged is not null.
    if (s.kind == scalarKind::Null && tag != "?") s.kind = scalarKind::Text;
    return s;
  }
  // Quoted ("!") and any other tag: the text as written.
  return {scalarKind::Text, n.Scalar(), false, 0, 0};
}

// scalarText is a scalar as a text setting sees it: exactly as written in
// the file. A password 0123 or a user 0b11 must reach pg_dump as typed,
// not as the number YAML would read.
std::string scalarText(const scalar& s) {
  if (s.kind == scalarKind::Null) return "";
  return s.text;
}

// Quoted numbers still work for numeric settings, since text is parsed again by the conversions
// used for variables. Booleans and floats are refused for integers, even 5432.0.
converted fromScalar(kind k, const scalar& s) {
  switch (k) {
    case kind::Text:
    case kind::List:
      return fromText(k, scalarText(s));
    case kind::Int:
      if (s.kind == scalarKind::Int) return value(s.i);
      if (s.kind == scalarKind::BigInt) return refuse("integer out of range " + cli::Quote(s.text));
      if (s.kind == scalarKind::Text) return intFromText(s.text);
      return refuse("invalid integer " + cli::Quote(s.text));
    case kind::Scheme:
      if (s.kind == scalarKind::Int) {
        // Must come before the cast, which wraps: 65542 would silently become scheme 6.
        if (s.i < 0 || s.i > maxScheme) {
          return refuse("value out of range 0 to 65535: " + cli::Quote(s.text));
        }
        return value(static_cast<std::uint16_t>(s.i));
      }
      if (s.kind == scalarKind::BigInt) {
        return refuse("value out of range 0 to 65535: " + cli::Quote(s.text));
      }
      if (s.kind == scalarKind::Text) return schemeFromText(s.text);
      return refuse("invalid integer " + cli::Quote(s.text));
    case kind::Duration:
      // A bare integer counts nanoseconds.
      if (s.kind == scalarKind::Int) return value(Nanos(s.i));
      if (s.kind == scalarKind::BigInt) return refuse("integer out of range " + cli::Quote(s.text));
      if (s.kind == scalarKind::Bool) return refuse("invalid duration " + cli::Quote(s.text));
      return durationFromText(s.text);
  }
  return refuse("unknown setting type");
}

// A scalar given for a list is split at its commas, but the elements of a sequence are taken
// whole.
converted fromNode(kind k, const YAML::Node& n) {
  if (n.IsScalar()) return fromScalar(k, classify(n));
  if (k == kind::List && n.IsSequence()) {
    StringList out;
    std::size_t index = 0;
    for (const YAML::Node& e : n) {
      // yaml-cpp does not count a null as a scalar, so an empty element needs its own branch; it
      // becomes an empty text and keeps its position.
      if (e.IsNull()) {
        out.emplace_back();
      } else if (e.IsScalar()) {
        out.push_back(scalarText(classify(e)));
      } else {
        return refuse("element " + std::to_string(index) + " is " + typeName(e) + ", not a text");
      }
      ++index;
    }
    return value(std::move(out));
  }
  // A null node passed in for the setting itself also ends here, being neither scalar nor
  // sequence.
  return refuse(std::string("expected ") + (k == kind::List ? "a list or a text" : "a scalar") +
                ", got " + typeName(n));
}

}  // namespace pgvaulter::adapters::config::internal

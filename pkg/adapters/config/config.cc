#include "pkg/adapters/config/config.h"

#include "pkg/lib/fs/fs.h"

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

#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/duration/duration.h"
#include "pkg/lib/fspath/fspath.h"

namespace pgvaulter::adapters::config {

lib::io::Writer* outputWriter = &lib::cli::Stderr();

namespace {

namespace cli = lib::cli;
using errors::Error;
using Nanos = std::chrono::nanoseconds;
using StringList = std::vector<std::string>;
using namespace std::chrono_literals;

// kind is a setting's field type, which decides its flag type and how its
// text or YAML value converts.
enum class kind { Text, Int, Scheme, Duration, List };

using value = std::variant<std::string, std::int64_t, std::uint16_t, Nanos, StringList>;

struct keyDef {
  const char* key;   // dotted key; also the path in the file
  const char* flag;  // flag name without dashes
  const char* help;
  kind k;
  void (*set)(Config&, value&);
};

template <typename T>
T take(value& v) {
  return std::move(std::get<T>(v));
}

// The settings, in the order their flags are registered. Constant-initialized,
// because commands register their flags during static initialization.
constexpr keyDef keys[] = {
    {"pg.host", "pg-host", "PostgreSQL host", kind::Text,
     [](Config& c, value& v) { c.PG.Host = take<std::string>(v); }},
    {"pg.port", "pg-port", "PostgreSQL port", kind::Int,
     [](Config& c, value& v) { c.PG.Port = take<std::int64_t>(v); }},
    {"pg.user", "pg-user", "PostgreSQL user", kind::Text,
     [](Config& c, value& v) { c.PG.User = take<std::string>(v); }},
    {"pg.password", "pg-password", "PostgreSQL password", kind::Text,
     [](Config& c, value& v) { c.PG.Password = take<std::string>(v); }},
    {"pg.database", "pg-database", "PostgreSQL database name", kind::Text,
     [](Config& c, value& v) { c.PG.Database = take<std::string>(v); }},
    {"pg.sslmode", "pg-sslmode", "PostgreSQL SSL mode", kind::Text,
     [](Config& c, value& v) { c.PG.SSLMode = take<std::string>(v); }},
    {"pg.exclude_tables", "pg-exclude-tables", "PostgreSQL tables to exclude from backup",
     kind::List, [](Config& c, value& v) { c.PG.ExcludeTables = take<StringList>(v); }},
    {"backup.dir", "backup-dir", "Backup directory", kind::Text,
     [](Config& c, value& v) { c.Backup.Dir = take<std::string>(v); }},
    {"backup.retention_days", "backup-retention-days", "Backup retention period in days", kind::Int,
     [](Config& c, value& v) { c.Backup.RetentionDays = take<std::int64_t>(v); }},
    {"backup.cron", "backup-cron", "Cron expression for backup schedule", kind::Text,
     [](Config& c, value& v) { c.Backup.Cron = take<std::string>(v); }},
    {"backup.compression", "backup-compression", "Compression before encryption (none, zstd)",
     kind::Text, [](Config& c, value& v) { c.Backup.Compression = take<std::string>(v); }},
    {"backup.compression_level", "backup-compression-level", "zstd compression level (1-19)",
     kind::Int, [](Config& c, value& v) { c.Backup.CompressionLevel = take<std::int64_t>(v); }},
    {"backup.timeout", "backup-timeout", "Longest time one scheduled backup may run (0: no limit)",
     kind::Duration, [](Config& c, value& v) { c.Backup.Timeout = take<Nanos>(v); }},
    {"pq_scheme", "pq-scheme", "Post-quantum KEM scheme ID", kind::Scheme,
     [](Config& c, value& v) { c.PQScheme = take<std::uint16_t>(v); }},
    {"classical_scheme", "classical-scheme", "Classical KEM scheme ID", kind::Scheme,
     [](Config& c, value& v) { c.ClassicalScheme = take<std::uint16_t>(v); }},
    {"pq_public_key_path", "pq-public-key-path", "Path to post-quantum public key", kind::Text,
     [](Config& c, value& v) { c.PQPublicKeyPath = take<std::string>(v); }},
    {"classical_public_key_path", "classical-public-key-path", "Path to classical public key",
     kind::Text, [](Config& c, value& v) { c.ClassicalPublicKeyPath = take<std::string>(v); }},
    {"healthz.port", "healthz-port", "Health check HTTP port", kind::Int,
     [](Config& c, value& v) { c.Healthz.Port = take<std::int64_t>(v); }},
    {"log.level", "log-level", "Log level", kind::Text,
     [](Config& c, value& v) { c.Log.Level = take<std::string>(v); }},
    {"shutdown_timeout", "shutdown-timeout", "Graceful shutdown timeout", kind::Duration,
     [](Config& c, value& v) { c.ShutdownTimeout = take<Nanos>(v); }},
    // Monitoring.
    {"healthz.max_backup_age", "healthz-max-backup-age",
     "Newest backup age above which /readyz answers 503 (0: off)", kind::Duration,
     [](Config& c, value& v) { c.HealthzMaxBackupAge = take<Nanos>(v); }},
    {"hooks.on_success", "hooks-on-success", "Shell command to run after a successful backup",
     kind::Text, [](Config& c, value& v) { c.Hooks.OnSuccess = take<std::string>(v); }},
    {"hooks.on_failure", "hooks-on-failure", "Shell command to run after a failed backup",
     kind::Text, [](Config& c, value& v) { c.Hooks.OnFailure = take<std::string>(v); }},
    // Object storage. The secret and the token get no flag (nullptr).
    {"s3.endpoint", "s3-endpoint", "S3 endpoint URL (empty: AWS)", kind::Text,
     [](Config& c, value& v) { c.S3.Endpoint = take<std::string>(v); }},
    {"s3.region", "s3-region", "S3 region", kind::Text,
     [](Config& c, value& v) { c.S3.Region = take<std::string>(v); }},
    {"s3.bucket", "s3-bucket", "S3 bucket (setting it selects the S3 target)", kind::Text,
     [](Config& c, value& v) { c.S3.Bucket = take<std::string>(v); }},
    {"s3.prefix", "s3-prefix", "S3 key prefix", kind::Text,
     [](Config& c, value& v) { c.S3.Prefix = take<std::string>(v); }},
    {"s3.access_key_id", "s3-access-key-id", "S3 access key ID", kind::Text,
     [](Config& c, value& v) { c.S3.AccessKeyID = take<std::string>(v); }},
    {"s3.secret_access_key", nullptr, nullptr, kind::Text,
     [](Config& c, value& v) { c.S3.SecretAccessKey = take<std::string>(v); }},
    {"s3.session_token", nullptr, nullptr, kind::Text,
     [](Config& c, value& v) { c.S3.SessionToken = take<std::string>(v); }},
    {"s3.path_style", "s3-path-style", "S3 path-style addressing (true or false)", kind::Text,
     [](Config& c, value& v) {
       const auto t = take<std::string>(v);
       c.S3.PathStyle = t.empty() ? std::nullopt : std::optional<bool>(t == "true");
     }},
    {"s3.part_size", "s3-part-size", "S3 multipart part size in bytes", kind::Int,
     [](Config& c, value& v) { c.S3.PartSize = take<std::int64_t>(v); }},
    {"s3.ca_file", "s3-ca-file", "Extra CA certificates for the S3 endpoint", kind::Text,
     [](Config& c, value& v) { c.S3.CAFile = take<std::string>(v); }},
};

std::optional<value> builtinDefault(std::string_view key) {
  if (key == "pg.port") return value(std::int64_t{5432});
  // pg.sslmode has no default of its own: unless a layer sets it, pg_dump
  // keeps the PGSSLMODE of its environment (or libpq's default).
  if (key == "pg.exclude_tables") return value(StringList{"e2e_one_time_keys_json"});
  if (key == "backup.retention_days") return value(std::int64_t{180});
  if (key == "backup.cron") return value(std::string("0 3 * * *"));
  if (key == "backup.compression") return value(std::string("none"));
  if (key == "backup.compression_level") return value(std::int64_t{3});
  if (key == "pq_scheme") return value(std::uint16_t{6});
  if (key == "classical_scheme") return value(std::uint16_t{7});
  if (key == "healthz.port") return value(std::int64_t{8080});
  if (key == "log.level") return value(std::string("info"));
  if (key == "shutdown_timeout") return value(Nanos(30s));
  if (key == "s3.region") return value(std::string("us-east-1"));
  if (key == "s3.part_size") return value(std::int64_t{16} << 20);
  return std::nullopt;
}

value zeroOf(kind k) {
  switch (k) {
    case kind::Text:
      return std::string();
    case kind::Int:
      return std::int64_t{0};
    case kind::Scheme:
      return std::uint16_t{0};
    case kind::Duration:
      return Nanos::zero();
    case kind::List:
      return StringList();
  }
  return std::string();
}

std::string envName(std::string_view key) {
  std::string out = "APP_";
  for (char c : key) {
    if (c == '.' || c == '-') {
      out += '_';
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- paths ----

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}


std::string absoluteFrom(std::string_view wd, std::string_view p) {
  if (!p.empty() && p[0] == '/') return lib::fspath::CleanPath(p);
  if (wd.empty()) return lib::fspath::CleanPath(p);
  return lib::fspath::CleanPath(joinPath(wd, p));
}

// ---- files ----

// maxConfigSize bounds what the loader reads: a configuration file is a
// few hundred bytes, and a path that names a device must not be read for
// ever.
constexpr std::size_t maxConfigSize = 1 << 20;

// readFile returns the whole file or the operating system's error. Only
// regular files are read: a FIFO would block and a device may never end. A
// file that someone other than root or the running user could have written
// is refused: its settings choose the keys and the directory of every backup.
errors::Result<std::string> readFile(const std::string& path) {
  return lib::fs::ReadSmallRegularFile(path, maxConfigSize, {.trusted = true});
}

std::string markText(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

// unclosedText finds a quoted scalar or a flow collection that is still
// open at the end of data and describes it with its line and column. Some
// YAML readers take such a scalar to the end of the file, which turns the
// rest of the file into one value and leaves every later key unset; the
// file must be refused instead. The scan follows only what decides where a
// token starts: comments, plain scalars, block scalars (skipped by their
// indentation), quoted scalars and flow brackets.
std::optional<std::string> unclosedText(std::string_view data) {
  struct opener {
    char c;
    std::size_t line, column;
  };
  std::vector<opener> flow;
  std::optional<opener> quote;
  std::optional<std::size_t> blockParent;  // indentation above a block scalar
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };

  std::size_t lineNo = 0, pos = 0;
  while (pos <= data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(pos, end - pos);
    ++lineNo;
    pos = end + 1;

    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::size_t i = 0;
    if (!quote && blockParent) {
      bool blank = true;
      for (char c : line) blank = blank && space(c);
      if (blank || indent > *blockParent) continue;
      blockParent.reset();
    }
    bool plain = false;
    if (!quote && flow.empty() && line.size() >= 3 &&
        (line.starts_with("---") || line.starts_with("...")) &&
        (line.size() == 3 || space(line[3]))) {
      i = 3;
    } else if (!quote && flow.empty() && line.starts_with("%")) {
      continue;  // a directive
    }
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (quote->c == '"' && c == '\\') {
          ++i;  // the escaped character, whatever it is
        } else if (c == quote->c) {
          if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;  // '' stands for one quote
          } else {
            quote.reset();
          }
        }
        continue;
      }
      const bool last = i + 1 == line.size();
      const char next = last ? ' ' : line[i + 1];
      if (c == '#' && (i == 0 || space(line[i - 1]))) break;
      if (plain) {
        if (!flow.empty() && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) {
          plain = false;  // the indicator is handled below
        } else if (c == ':' && (space(next) || last ||
                                (!flow.empty() && (next == ',' || next == ']' || next == '}')))) {
          plain = false;
          continue;
        } else {
          continue;
        }
      }
      if (space(c)) continue;
      if (c == '"' || c == '\'') {
        quote = opener{c, lineNo, i + 1};
      } else if (c == '[' || c == '{') {
        flow.push_back({c, lineNo, i + 1});
      } else if (c == ']' || c == '}') {
        if (!flow.empty() && flow.back().c == (c == ']' ? '[' : '{')) flow.pop_back();
      } else if (c == ',' && !flow.empty()) {
        // the next entry starts
      } else if ((c == '-' || c == '?' || c == ':') && (space(next) || last)) {
        // an indicator; a value may follow
      } else if (c == ':' && !flow.empty()) {
        // an adjacent value in a flow mapping
      } else if ((c == '|' || c == '>') && flow.empty()) {
        blockParent = indent;
        break;  // the rest of the line is the block header
      } else if (c == '&' || c == '!' || c == '*') {
        while (
            i + 1 < line.size() && !space(line[i + 1]) &&
            !(!flow.empty() && (line[i + 1] == ',' || line[i + 1] == ']' || line[i + 1] == '}'))) {
          ++i;
        }
      } else {
        plain = true;
      }
    }
    if (end == data.size()) break;
  }
  auto at = [](const opener& o) {
    return "line " + std::to_string(o.line) + ", column " + std::to_string(o.column) + ": ";
  };
  if (quote) {
    return at(*quote) + (quote->c == '"' ? "double" : "single") +
           "-quoted scalar is never closed (missing " + quote->c + ")";
  }
  if (!flow.empty()) {
    const opener& o = flow.back();
    return at(o) + (o.c == '[' ? "flow sequence" : "flow mapping") + " is never closed (missing " +
           (o.c == '[' ? ']' : '}') + ")";
  }
  return std::nullopt;
}

// parseYaml parses the first document of data. The top level must be a
// mapping; an empty document (or a bare null) sets nothing. Returns the
// YAML reader's message, prefixed with the file name and the position.
errors::Result<YAML::Node> parseYaml(const std::string& data, const std::string& name) {
  try {
    YAML::Node root;
    try {
      root = YAML::Load(data);
    } catch (const YAML::DeepRecursion&) {
      throw;
    } catch (const YAML::Exception&) {
      // Where the reader notices an open quote or bracket at all, it names
      // the end of the file; the opening one is what the operator needs.
      if (auto open = unclosedText(data)) {
        return errors::Unexpected(errors::New(name + ": " + *open));
      }
      throw;
    }
    if (auto open = unclosedText(data)) return errors::Unexpected(errors::New(name + ": " + *open));
    if (root.IsNull() || root.IsMap()) return root;
    return errors::Unexpected(
        errors::New(name + ": " + markText(root.Mark()) + "the top level must be a mapping"));
  } catch (const YAML::DeepRecursion& e) {
    // The reader's own text for this case does not say what went wrong.
    return errors::Unexpected(errors::New(name + ": " + markText(e.mark) + "nesting too deep"));
  } catch (const YAML::Exception& e) {
    return errors::Unexpected(errors::New(name + ": " + markText(e.mark) + e.msg));
  } catch (const std::exception& e) {
    return errors::Unexpected(errors::New(name + ": " + e.what()));
  }
}

// findKey returns the value under key in a mapping, letter case ignored;
// when several keys match, the last one wins.
std::optional<YAML::Node> findKey(const YAML::Node& map, std::string_view key) {
  std::optional<YAML::Node> found;
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && lower(kv.first.Scalar()) == key) found = kv.second;
  }
  return found;
}

const char* typeName(const YAML::Node& n) {
  if (n.IsSequence()) return "a sequence";
  if (n.IsMap()) return "a mapping";
  return "a scalar";
}

// ---- YAML scalars ----

enum class scalarKind { Null, Bool, Int, BigInt, Float, Text };

struct scalar {
  scalarKind kind = scalarKind::Text;
  std::string text;  // the scalar as written
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
};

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
    s.kind = scalarKind::Int;
    s.i = *n;
  } else if (errors::Is(n.error(), cli::ErrOutOfRange)) {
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
    if (digits[0] == '+') digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.f);
    s.kind = (ec == std::errc() && p == digits.data() + digits.size()) ? scalarKind::Float
                                                                       : scalarKind::Text;
  }
  return s;
}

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

// ---- conversions ----

using converted = std::expected<value, std::string>;

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

constexpr std::int64_t maxScheme = 65535;

converted intFromText(const std::string& t) {
  if (t.empty()) return value(std::int64_t{0});
  auto n = cli::ParseInt64(t);
  if (n) return value(*n);
  if (errors::Is(n.error(), cli::ErrOutOfRange))
    return refuse("integer out of range " + cli::Quote(t));
  return refuse("invalid integer " + cli::Quote(t));
}

converted schemeFromText(const std::string& t) {
  if (t.empty()) return value(std::uint16_t{0});
  auto n = cli::ParseUint16(t);
  if (n) return value(*n);
  if (errors::Is(n.error(), cli::ErrOutOfRange)) {
    return refuse("value out of range 0 to 65535: " + cli::Quote(t));
  }
  return refuse("invalid integer " + cli::Quote(t));
}

converted durationFromText(const std::string& t) {
  auto d = lib::duration::Parse(t);
  if (!d) return refuse(d.error().Message());
  return value(*d);
}

StringList splitCommas(const std::string& t) {
  StringList out;
  if (t.empty()) return out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = t.find(',', i);
    if (j == std::string::npos) {
      out.push_back(t.substr(i));
      return out;
    }
    out.push_back(t.substr(i, j - i));
    i = j + 1;
  }
}

converted fromText(kind k, const std::string& t) {
  switch (k) {
    case kind::Text:
      return value(t);
    case kind::Int:
      return intFromText(t);
    case kind::Scheme:
      return schemeFromText(t);
    case kind::Duration:
      return durationFromText(t);
    case kind::List:
      return value(splitCommas(t));
  }
  return refuse("unknown setting type");
}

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

converted fromNode(kind k, const YAML::Node& n) {
  if (n.IsScalar()) return fromScalar(k, classify(n));
  if (k == kind::List && n.IsSequence()) {
    StringList out;
    std::size_t index = 0;
    for (const YAML::Node& e : n) {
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
  return refuse(std::string("expected ") + (k == kind::List ? "a list or a text" : "a scalar") +
                ", got " + typeName(n));
}

value fromFlag(kind k, const cli::Flag& f) {
  switch (k) {
    case kind::Text:
      return f.GetString();
    case kind::Int:
      return f.GetInt64();
    case kind::Scheme:
      return f.GetUint16();
    case kind::Duration:
      return f.GetDuration();
    case kind::List:
      return f.GetStringList();
  }
  return f.GetString();
}

// The values of the two settings that take one of a few words; the flags
// offer them to shell completion.
constexpr const char* logLevels[] = {"debug", "info", "warn", "error"};
constexpr std::string_view sslModes[] = {"disable", "allow",     "prefer",
                                         "require", "verify-ca", "verify-full"};

// checkValue applies the few rules beyond the field types.
std::optional<std::string> checkValue(std::string_view key, value& v) {
  if (key == "backup.retention_days") {
    // Older than this many days would not fit the nanosecond clock.
    constexpr std::int64_t maxDays = 106751;
    auto d = std::get<std::int64_t>(v);
    if (d < 0 || d > maxDays) {
      return "value out of range 0 to " + std::to_string(maxDays) + ": " + std::to_string(d);
    }
  } else if (key == "backup.compression") {
    auto& name = std::get<std::string>(v);
    std::string l = lower(name);
    if (l != "none" && l != "zstd") {
      return "unknown compression " + cli::Quote(name) + " (want none or zstd)";
    }
    name = l;
  } else if (key == "backup.compression_level") {
    auto level = std::get<std::int64_t>(v);
    if (level < 1 || level > 19) return "value out of range 1 to 19: " + std::to_string(level);
  } else if (key == "healthz.max_backup_age") {
    if (std::get<Nanos>(v) < Nanos::zero()) {
      return "must not be negative: " + lib::duration::Format(std::get<Nanos>(v));
    }
  } else if (key == "log.level") {
    auto& level = std::get<std::string>(v);
    std::string l = lower(level);
    if (l != "debug" && l != "info" && l != "warn" && l != "error") {
      return "unknown log level " + cli::Quote(level) + " (want debug, info, warn or error)";
    }
    level = l;
  } else if (key == "pg.sslmode") {
    // libpq's own names; pg_dump would refuse anything else only once it
    // connects, after the backup has started.
    auto& mode = std::get<std::string>(v);
    if (!mode.empty() &&
        std::find(std::begin(sslModes), std::end(sslModes), mode) == std::end(sslModes)) {
      return "unknown SSL mode " + cli::Quote(mode) +
             " (want disable, allow, prefer, require, verify-ca or verify-full)";
    }
  } else if (key == "s3.path_style") {
    auto& t = std::get<std::string>(v);
    const std::string l = lower(t);
    if (l == "true" || l == "1") {
      t = "true";
    } else if (l == "false" || l == "0") {
      t = "false";
    } else if (!l.empty()) {
      return "want true or false, got " + cli::Quote(t);
    }
  } else if (key == "s3.part_size") {
    const auto n = std::get<std::int64_t>(v);
    if (n < (std::int64_t{5} << 20) || n > (std::int64_t{512} << 20)) {
      return "value out of range 5242880 (5 MiB) to 536870912 (512 MiB): " + std::to_string(n);
    }
  }
  return std::nullopt;
}

std::string schemeText(std::uint16_t id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(id >> shift) & 0xf];
  switch (domain::crypto::KindOf(id)) {
    case domain::crypto::SchemeKind::PostQuantum:
      return out + " (post-quantum)";
    case domain::crypto::SchemeKind::Classical:
      return out + " (classical)";
    case domain::crypto::SchemeKind::Unknown:
      break;
  }
  return out + " (unknown scheme)";
}

// checkSchemes refuses a pair of recipients that is not one post-quantum
// and one classical scheme, each in its own setting: two keys of one kind
// make a file that no decryptor opens and that has lost half its protection.
std::optional<std::string> checkSchemes(const Config& c) {
  using domain::crypto::KindOf;
  using domain::crypto::SchemeKind;
  if (KindOf(c.PQScheme) == SchemeKind::PostQuantum &&
      KindOf(c.ClassicalScheme) == SchemeKind::Classical) {
    return std::nullopt;
  }
  return "want a post-quantum scheme in pq_scheme and a classical scheme in classical_scheme, "
         "got pq_scheme " +
         schemeText(c.PQScheme) + " and classical_scheme " + schemeText(c.ClassicalScheme);
}

// editDistance is the Levenshtein distance of a and b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string_view leafOf(std::string_view key) {
  std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// closestKey returns the setting a misspelt or misplaced key most likely
// meant, or nullptr when none is close.
const char* closestKey(std::string_view unknown) {
  const char* best = nullptr;
  std::size_t bestDistance = 0;
  const std::string_view leaf = leafOf(unknown);
  const std::size_t limit = std::max<std::size_t>(1, leaf.size() / 3);
  for (const keyDef& k : keys) {
    std::size_t d = std::min(editDistance(unknown, k.key), editDistance(leaf, leafOf(k.key)));
    if (d <= limit && (!best || d < bestDistance)) {
      best = k.key;
      bestDistance = d;
    }
  }
  return best;
}

bool isGroup(std::string_view name) {
  for (const keyDef& k : keys) {
    std::string_view key = k.key;
    if (key.size() > name.size() && key.starts_with(name) && key[name.size()] == '.') return true;
  }
  return false;
}

bool isKey(std::string_view name) {
  for (const keyDef& k : keys) {
    if (name == k.key) return true;
  }
  return false;
}

void writeLine(const std::string& line) {
  if (!outputWriter) return;
  std::string l = line + "\n";
  (void)lib::io::WriteAll(*outputWriter, lib::io::AsBytes(l));
}

// fileSettings is the top-level mapping of the configuration file, if any.
struct fileSettings {
  std::optional<YAML::Node> root;
  std::string path;  // as the notices name it

  // lookup returns the file's value for a dotted key, or nullopt when the
  // key (or its group) is absent or null, or its group is not a mapping.
  std::optional<YAML::Node> lookup(std::string_view key) const {
    if (!root || !root->IsMap()) return std::nullopt;
    std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return present(findKey(*root, key));
    auto group = present(findKey(*root, key.substr(0, dot)));
    if (!group || !group->IsMap()) return std::nullopt;
    return present(findKey(*group, key.substr(dot + 1)));
  }

  // groupProblem describes a group of the file that is present but not a
  // mapping, or returns nullopt.
  std::optional<std::string> groupProblem(std::string_view group) const {
    if (!root || !root->IsMap()) return std::nullopt;
    auto g = present(findKey(*root, group));
    if (!g || g->IsMap()) return std::nullopt;
    return std::string("expected a mapping, got ") + typeName(*g);
  }

  static std::optional<YAML::Node> present(std::optional<YAML::Node> n) {
    if (!n || n->IsNull() || !n->IsDefined()) return std::nullopt;
    return n;
  }

  // unknownKeys returns one notice per key of the file that names no
  // setting. Such keys stay ignored, but a misspelt "databse" would
  // otherwise back up the wrong database without a word.
  std::vector<std::string> unknownKeys() const {
    std::vector<std::string> out;
    if (!root || !root->IsMap()) return out;
    auto note = [&](const std::string& name, const YAML::Node& keyNode) {
      std::string line = "unknown setting " + cli::Quote(name) + " in " + path;
      if (!keyNode.Mark().is_null()) line += " line " + std::to_string(keyNode.Mark().line + 1);
      if (const char* near = closestKey(name)) line += " (did you mean " + cli::Quote(near) + "?)";
      out.push_back(std::move(line));
    };
    for (const auto& kv : *root) {
      if (!kv.first.IsScalar()) continue;
      const std::string name = lower(kv.first.Scalar());
      if (isGroup(name)) {
        if (!kv.second.IsMap()) continue;  // reported as a broken group
        for (const auto& inner : kv.second) {
          if (!inner.first.IsScalar()) continue;
          const std::string dotted = name + "." + lower(inner.first.Scalar());
          if (!isKey(dotted)) note(dotted, inner.first);
        }
      } else if (!isKey(name)) {
        note(name, kv.first);
      }
    }
    return out;
  }
};

errors::Result<fileSettings> findFile(const Environment& env) {
  auto getenv = [&env](const std::string& name) -> std::string {
    if (!env.Getenv) return "";
    return env.Getenv(name).value_or("");
  };

  std::string explicitPath = getenv("APP_CONFIG_LOCATION");
  if (!explicitPath.empty()) {
    std::string openPath = explicitPath[0] == '/' || env.WorkingDir.empty()
                               ? explicitPath
                               : joinPath(env.WorkingDir, explicitPath);
    auto data = readFile(openPath);
    errors::Result<YAML::Node> root =
        data ? parseYaml(*data, explicitPath)
             : errors::Result<YAML::Node>(errors::Unexpected(data.error()));
    if (!root) {
      // The fixed wording stays first; the reason follows so that a file with
      // a syntax error is not mistaken for a missing one.
      return errors::Unexpected(errors::WithCause(
          "config file specified in APP_CONFIG_LOCATION not found: " + explicitPath + " (" +
              root.error().Message() + ")",
          root.error()));
    }
    writeLine("Config file found: " + explicitPath + " (from APP_CONFIG_LOCATION)");
    return fileSettings{*root, explicitPath};
  }

  const std::string& wd = env.WorkingDir;
  std::string home = getenv("HOME");
  std::string userDir = home.empty() ? absoluteFrom(wd, ".config/pgvaulter")
                                     : absoluteFrom(wd, joinPath(home, ".config/pgvaulter"));
  std::string binDir = env.ExecutableDir.empty() ? wd : absoluteFrom(wd, env.ExecutableDir);
  std::string sysDir = env.SystemDir.empty() ? "" : absoluteFrom(wd, env.SystemDir);

  static constexpr const char* names[] = {
      "config.json",  "config.toml", "config.yaml", "config.yml",    "config.properties",
      "config.props", "config.prop", "config.hcl",  "config.tfvars", "config.dotenv",
      "config.env",   "config.ini",  "config",
  };
  std::vector<std::string> searched;
  for (const std::string& dir : {wd, userDir, binDir, sysDir}) {
    if (dir.empty()) continue;
    std::string d = lib::fspath::CleanPath(dir);
    if (std::find(searched.begin(), searched.end(), d) != searched.end()) continue;
    searched.push_back(d);
    for (const char* name : names) {
      std::string path = joinPath(d, name);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      auto data = readFile(path);
      if (!data) return errors::Unexpected(errors::Wrap("error reading config", data.error()));
      auto root = parseYaml(*data, path);
      if (!root) {
        return errors::Unexpected(errors::Wrap(
            "error reading config",
            errors::WithCause("While parsing config: " + root.error().Message(), root.error())));
      }
      writeLine("Config file found: " + path);
      return fileSettings{*root, path};
    }
  }

  writeLine("Configuration file not found. Using defaults and env/args.");
  writeLine("Search paths checked:");
  writeLine("  Working directory: " + joinPath(wd, "config.yaml"));
  writeLine("  User config: " + joinPath(userDir, "config.yaml"));
  writeLine("  Binary directory: " + joinPath(binDir, "config.yaml"));
  writeLine("  System config: " + joinPath(sysDir, "config.yaml"));
  return fileSettings{};
}

}  // namespace

void RegisterFlags(lib::cli::Command& cmd) {
  auto& fs = cmd.Flags();
  for (const keyDef& k : keys) {
    if (k.flag == nullptr) continue;
    switch (k.k) {
      case kind::Text:
        fs.String(k.flag, "", k.help);
        break;
      case kind::Int:
        fs.Int64(k.flag, 0, k.help);
        break;
      case kind::Scheme:
        fs.Uint16(k.flag, 0, k.help);
        break;
      case kind::Duration:
        fs.DurationFlag(k.flag, Nanos::zero(), k.help);
        break;
      case kind::List:
        fs.StringListFlag(k.flag, {}, k.help);
        break;
    }
  }
  fs.Lookup("log-level")->SetChoices({std::begin(logLevels), std::end(logLevels)});
  fs.Lookup("pg-sslmode")->SetChoices({std::begin(sslModes), std::end(sslModes)});
}

Environment ProcessEnvironment() {
  Environment env;
  env.Getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size())) {
      env.WorkingDir = buf.data();
      break;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  std::vector<char> exe(4096);
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
    std::string path(exe.data(), static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) env.ExecutableDir = slash == 0 ? "/" : path.substr(0, slash);
  }
  return env;
}

errors::Result<Config> Load(const lib::cli::Command* cmd) {
  return LoadFrom(cmd, ProcessEnvironment());
}

errors::Result<Config> LoadFrom(const lib::cli::Command* cmd, const Environment& env) {
  auto file = findFile(env);
  if (!file) return errors::Unexpected(file.error());
  try {
    for (const std::string& line : file->unknownKeys()) writeLine(line);
  } catch (const std::exception&) {
    // A file too strange to walk is reported by the lookups below.
  }

  Config cfg;
  std::string problems;
  auto report = [&problems](std::string_view key, const std::string& why) {
    if (!problems.empty()) problems += "; ";
    problems += std::string(key) + ": " + why;
  };

  std::vector<std::string> brokenGroups;
  try {
    for (const char* group : {"pg", "backup", "healthz", "log", "hooks", "s3"}) {
      if (auto why = file->groupProblem(group)) {
        report(group, *why);
        brokenGroups.emplace_back(group);
      }
    }
  } catch (const std::exception& e) {
    report("config file", e.what());
  }

  for (const keyDef& k : keys) {
    std::optional<value> v;
    const cli::Flag* flag = cmd && k.flag ? cmd->Flags().Lookup(k.flag) : nullptr;
    if (flag && flag->Changed()) {
      v = fromFlag(k.k, *flag);
    }
    if (!v && env.Getenv) {
      if (auto text = env.Getenv(envName(k.key)); text && !text->empty()) {
        converted c = fromText(k.k, *text);
        if (!c) {
          report(k.key, c.error());
          continue;
        }
        v = std::move(*c);
      }
    }
    if (!v) {
      std::string_view key = k.key;
      std::string group(key.substr(0, key.find('.')));
      if (std::find(brokenGroups.begin(), brokenGroups.end(), group) != brokenGroups.end()) {
        continue;  // already reported for the whole group
      }
      try {
        if (auto node = file->lookup(k.key)) {
          converted c = fromNode(k.k, *node);
          if (!c) {
            report(k.key, c.error());
            continue;
          }
          v = std::move(*c);
        }
      } catch (const std::exception& e) {
        report(k.key, e.what());
        continue;
      }
    }
    if (!v) v = builtinDefault(k.key);
    if (!v) v = zeroOf(k.k);
    if (auto why = checkValue(k.key, *v)) {
      report(k.key, *why);
      continue;
    }
    k.set(cfg, *v);
  }

  if (problems.empty()) {
    if (auto why = checkSchemes(cfg)) report("pq_scheme, classical_scheme", *why);
  }
  if (!problems.empty()) {
    return errors::Unexpected(errors::Wrap("config unmarshal failed", errors::New(problems)));
  }
  // The standard AWS variables come after every pgvaulter layer.
  for (auto [field, name] : {std::pair{&cfg.S3.AccessKeyID, "AWS_ACCESS_KEY_ID"},
                             std::pair{&cfg.S3.SecretAccessKey, "AWS_SECRET_ACCESS_KEY"},
                             std::pair{&cfg.S3.SessionToken, "AWS_SESSION_TOKEN"}}) {
    if (field->empty() && env.Getenv) *field = env.Getenv(name).value_or("");
  }
  return cfg;
}

}  // namespace pgvaulter::adapters::config

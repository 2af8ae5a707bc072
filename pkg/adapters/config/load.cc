/*
 * Builds the Config from four layers, highest first: flags given on the command line, environment
 * variables, the config file and the built-in defaults. For each setting LoadFrom takes the first
 * layer that has a value, converts it to the setting's kind, runs checkValue and stores it through
 * the table's setter. Problems are gathered across the settings and returned as one error, so a
 * user sees them together. checkSchemes, which needs two finished fields, and the AWS credential
 * variables come last, once the individual settings are known to be good.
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

namespace pgvaulter::adapters::config {

// A mutable global holding a borrowed pointer, so a writer put here has to outlive its last use.
lib::io::Writer* outputWriter = &lib::cli::Stderr();

namespace internal {

// Empty text counts as 0, not as an error. LoadFrom drops empty variables beforehand, so this
// concerns the file: a quoted empty pg.port yields 0 and keeps the default 5432 from applying.
converted intFromText(const std::string& t) {
  if (t.empty()) return value(std::int64_t{0});
  auto n = cli::ParseInt64(t);
  if (n) return value(*n);
  // A well-formed number that does not fit, such as 99999999999999999999, gets its own message so
  // that the user does not hunt for a typo.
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

// Unlike the integer conversions this has no shortcut for empty text; the duration parser decides
// about it.
converted durationFromText(const std::string& t) {
  auto d = lib::duration::Parse(t);
  if (!d) return refuse(d.error().Message());
  return value(*d);
}

// Splits at every comma without trimming or quoting: "a,,b" gives "a", "" and "b", and "a," gives
// "a" and "". Only a wholly empty text gives an empty list. A name that contains a comma can be
// written only as an element of a YAML sequence.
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
    // After a trailing comma i equals the length; find then returns npos and substr(i) is a valid
    // empty string, so the last element is not lost.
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

// Has no error path, because the command line has already been parsed into typed values. The
// getter for each kind must match the type that RegisterFlags registered for it.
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
// checkValue searches this same array, so a mode added here is both offered and accepted. The log
// levels are spelled out a second time in checkValue and must be changed in both places.
constexpr std::string_view sslModes[] = {"disable", "allow",     "prefer",
                                         "require", "verify-ca", "verify-full"};

// checkValue applies the few rules beyond the field types.
std::optional<std::string> checkValue(std::string_view key, value& v) {
  // Each std::get below relies on the kind the key has in the table. A mismatch throws
  // std::bad_variant_access, and LoadFrom makes this call outside its try blocks.
  if (key == "backup.retention_days") {
    // Older than this many days would not fit the nanosecond clock.
    constexpr std::int64_t maxDays = 106751;
    // 106751 days are 9223286400 seconds, just below the 9223372036 that a signed 64-bit count of
    // nanoseconds can hold; one more day would overflow.
    auto d = std::get<std::int64_t>(v);
    if (d < 0 || d > maxDays) {
      return "value out of range 0 to " + std::to_string(maxDays) + ": " + std::to_string(d);
    }
  } else if (key == "backup.compression") {
    // Bound by reference, so the lowered name replaces the original in v and "ZSTD" is stored as
    // "zstd". The write comes after the test because the message quotes the name as given.
    auto& name = std::get<std::string>(v);
    std::string l = lower(name);
    if (l != "none" && l != "zstd") {
      return "unknown compression " + cli::Quote(name) + " (want none or zstd)";
    }
    name = l;
  } else if (key == "backup.compression_level") {
    auto level = std::get<std::int64_t>(v);
    // Applies even when compression is "none", so a level of 0 is refused there too.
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
    // Empty means unset and passes. The match is case-sensitive, unlike the log level, so
    // "Require" is refused.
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
  // Takes four bits at a time from the top, which keeps leading zeros: id 6 prints as 0x0006.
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
  // The position counts as well as the kinds: 7 in pq_scheme with 6 in classical_scheme is refused
  // although both are known.
  if (KindOf(c.PQScheme) == SchemeKind::PostQuantum &&
      KindOf(c.ClassicalScheme) == SchemeKind::Classical) {
    return std::nullopt;
  }
  return "want a post-quantum scheme in pq_scheme and a classical scheme in classical_scheme, "
         "got pq_scheme " +
         schemeText(c.PQScheme) + " and classical_scheme " + schemeText(c.ClassicalScheme);
}

}  // namespace internal

using namespace internal;

// The empty and zero defaults given to the flags are placeholders. LoadFrom reads a flag only if
// it was changed, and the effective defaults come from builtinDefault.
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
  // Neither result is checked for null, so both flags must stay in the table under these names.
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
    // Only ERANGE means that the buffer was too small. Doubling from 4096 ends with one try at 2
    // MiB; on failure WorkingDir stays unset and the caller still gets an Environment.
    if (errno != ERANGE || buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  std::vector<char> exe(4096);
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink adds no terminator and cuts long paths silently. A result that fills the buffer may
  // be truncated, so it is dropped.
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
    std::string path(exe.data(), static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    // For a binary directly under the root, slash is 0 and substr would give an empty directory.
    if (slash != std::string::npos) env.ExecutableDir = slash == 0 ? "/" : path.substr(0, slash);
  }
  return env;
}

errors::Result<Config> Load(const lib::cli::Command* cmd) {
  return LoadFrom(cmd, ProcessEnvironment());
}

// cmd may be null and env.Getenv may be empty; the layer in question is then skipped. A failure to
// find or read the file ends the load at once, while later problems are collected.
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
    // Reports a malformed group once instead of once per key. The names are the parts of the
    // table's keys before the first dot, so a new prefix there has to be added here.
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
    // Changed, not the value, decides: an explicit 0 or empty text on the command line overrides
    // the lower layers.
    if (flag && flag->Changed()) {
      v = fromFlag(k.k, *flag);
    }
    if (!v && env.Getenv) {
      // An empty variable counts as unset and cannot blank out a value from the file.
      if (auto text = env.Getenv(envName(k.key)); text && !text->empty()) {
        converted c = fromText(k.k, *text);
        if (!c) {
          report(k.key, c.error());
          // A bad value does not fall through to a lower layer, which would hide the mistake.
          continue;
        }
        v = std::move(*c);
      }
    }
    if (!v) {
      std::string_view key = k.key;
      // For a key without a dot find returns npos and the group is the whole key, which is never
      // among the broken ones.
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

  // After an earlier problem a scheme field may still hold its initial value, and this check would
  // then add a misleading second message.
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
    // Each field is filled on its own, and only if the layers above left it empty.
    if (field->empty() && env.Getenv) *field = env.Getenv(name).value_or("");
  }
  return cfg;
}

}  // namespace pgvaulter::adapters::config

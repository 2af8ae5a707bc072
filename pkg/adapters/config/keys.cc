/*
 * Holds the table that ties each setting's key to its flag, help text, kind and setter, along with
 * the built-in defaults, the zero values and the rule that turns a key into an environment
 * variable name. RegisterFlags and LoadFrom both walk this table, so an entry here is what gives a
 * setting its flag, its variable and its place in the file. LoadFrom asks builtinDefault and then
 * zeroOf when no other layer has a value, and hands the checked result to the setter. The kind of
 * an entry, the type its setter takes and the type its default holds must therefore agree.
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

// The settings, in the order their flags are registered. Constant-initialized,
// because commands register their flags during static initialization.
constexpr keyDef keyTable[] = {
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
       // checkValue has run by now and has rewritten the accepted spellings, so "1" or "TRUE"
       // arrives here as "true". Without that step the comparison below would turn both into
       // false.
       const auto t = take<std::string>(v);
       // Three states survive: an empty text leaves the field unset, which differs from an
       // explicit false. The empty text comes from zeroOf when no layer sets the key.
       c.S3.PathStyle = t.empty() ? std::nullopt : std::optional<bool>(t == "true");
     }},
    {"s3.part_size", "s3-part-size", "S3 multipart part size in bytes", kind::Int,
     [](Config& c, value& v) { c.S3.PartSize = take<std::int64_t>(v); }},
    {"s3.ca_file", "s3-ca-file", "Extra CA certificates for the S3 endpoint", kind::Text,
     [](Config& c, value& v) { c.S3.CAFile = take<std::string>(v); }},
};

// constinit makes the compiler reject an initializer that would have to run at startup. Otherwise
// a command registering its flags from another file's static initializer could find this span
// still empty.
constinit const std::span<const keyDef> keys{keyTable};

// Gives the value of a key that no flag, variable or file entry has set, or nullopt, after which
// LoadFrom uses zeroOf. Numbers are wrapped in the exact type of the key's kind, because
// checkValue reads the variant with std::get and throws on another alternative. Defaults pass
// through checkValue like any other value, so they have to lie within its ranges.
std::optional<value> builtinDefault(std::string_view key) {
  if (key == "pg.port") return value(std::int64_t{5432});
  // pg.sslmode has no default of its own: unless a layer sets it, pg_dump
  // keeps the PGSSLMODE of its environment (or libpq's default).
  if (key == "pg.exclude_tables") return value(StringList{"e2e_one_time_keys_json"});
  if (key == "backup.retention_days") return value(std::int64_t{180});
  if (key == "backup.cron") return value(std::string("0 3 * * *"));
  if (key == "backup.compression") return value(std::string("none"));
  if (key == "backup.compression_level") return value(std::int64_t{3});
  // These two ids have to satisfy checkSchemes together, since a configuration that names neither
  // scheme ends up with this pair: 6 is ML-KEM-768, 7 is X25519.
  if (key == "pq_scheme") return value(std::uint16_t{6});
  if (key == "classical_scheme") return value(std::uint16_t{7});
  if (key == "healthz.port") return value(std::int64_t{8080});
  if (key == "log.level") return value(std::string("info"));
  if (key == "shutdown_timeout") return value(Nanos(30s));
  if (key == "s3.region") return value(std::string("us-east-1"));
  // 16 << 20 is 16777216 bytes, or 16 MiB, inside the 5 MiB to 512 MiB that checkValue accepts.
  if (key == "s3.part_size") return value(std::int64_t{16} << 20);
  // Keys such as pg.host or backup.dir end here and become empty, not an error.
  return std::nullopt;
}

// Last fallback of LoadFrom, so that checkValue and the setter find a value of the right
// alternative. The zero is still checked: for backup.compression_level 0 would be refused, which
// is why that key needs an entry in builtinDefault.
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
  // Reached only if k holds a number outside the enumerators; running off the end of the function
  // would be undefined.
  return std::string();
}

// Prefixes the key, turns dots and dashes into underscores and raises the rest to upper case:
// "s3.access_key_id" becomes APP_S3_ACCESS_KEY_ID. Different keys can collapse into one name, as
// "pg.host" and "pg_host" would, so keys must differ in more than their punctuation.
std::string envName(std::string_view key) {
  std::string out = "APP_";
  for (char c : key) {
    if (c == '.' || c == '-') {
      out += '_';
    } else {
      // toupper is undefined for negative arguments other than EOF, and char may be signed, hence
      // the cast to unsigned char first.
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Returns a lowered copy and leaves the argument alone, so checkValue can compare without regard
// to case and still quote the user's own spelling in its message.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace pgvaulter::adapters::config::internal

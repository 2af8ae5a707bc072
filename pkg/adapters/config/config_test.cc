/*
 * Checks how the loader turns flags, environment variables, a YAML file and built-in defaults into
 * one Config, and which inputs it refuses with which message. Most tests are tables: a row sets up
 * variables, arguments or files inside a private directory tree, runs a load, and compares one
 * setting, the error text or the lines written about the file. The fixture swaps the global
 * outputWriter for a buffer and hands the loader an invented environment, so a row depends on
 * neither the real home directory nor real variables. Its load helper sends arguments through the
 * real command-line parser first, so a refusal can come from the parser or from the loader. The
 * last test goes through the real process environment instead. Tables share the fixture's state
 * within a test, so each loop has to undo or overwrite what the previous row left.
 */
#include "pkg/adapters/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pgvaulter::adapters::config {
namespace {

namespace fs = std::filesystem;
namespace cli = lib::cli;
namespace io = lib::io;
using namespace std::chrono_literals;

// Copies the captured bytes, so the result stays valid after the writer is cleared by the next
// load.
std::string text(const io::BytesWriter& w) { return {w.Data().begin(), w.Data().end()}; }

// field renders one setting of cfg for comparison: numbers in decimal,
// durations as "<n>ns", lists as "[a|b]".
std::string field(const Config& c, std::string_view key) {
  // Joins with "|" and not a comma because elements may hold commas: the elements "a,b" and "c"
  // give "[a,b|c]". An empty list gives "[]", and so does a list holding one empty string, so this
  // form cannot tell those two apart.
  auto list = [](const std::vector<std::string>& l) {
    std::string out = "[";
    for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "|" : "") + l[i];
    return out + "]";
  };
  // Keys are spelt as dotted paths of the YAML file, so a table row can use the same name as the
  // file and the error messages. A setting needs its own line here before a table can check it;
  // the object storage settings have none and are rendered by their own test.
  if (key == "pg.host") return c.PG.Host;
  if (key == "pg.port") return std::to_string(c.PG.Port);
  if (key == "pg.user") return c.PG.User;
  if (key == "pg.password") return c.PG.Password;
  if (key == "pg.database") return c.PG.Database;
  if (key == "pg.sslmode") return c.PG.SSLMode;
  if (key == "pg.exclude_tables") return list(c.PG.ExcludeTables);
  if (key == "backup.dir") return c.Backup.Dir;
  if (key == "backup.retention_days") return std::to_string(c.Backup.RetentionDays);
  if (key == "backup.cron") return c.Backup.Cron;
  if (key == "backup.compression") return c.Backup.Compression;
  if (key == "backup.compression_level") return std::to_string(c.Backup.CompressionLevel);
  // The count is in nanoseconds whatever unit the input used, so "90m" and a bare integer from the
  // file can be compared in one form: 90 minutes is 5400000000000ns.
  if (key == "backup.timeout") return std::to_string(c.Backup.Timeout.count()) + "ns";
  if (key == "pq_scheme") return std::to_string(c.PQScheme);
  if (key == "classical_scheme") return std::to_string(c.ClassicalScheme);
  if (key == "pq_public_key_path") return c.PQPublicKeyPath;
  if (key == "classical_public_key_path") return c.ClassicalPublicKeyPath;
  if (key == "healthz.port") return std::to_string(c.Healthz.Port);
  if (key == "log.level") return c.Log.Level;
  if (key == "shutdown_timeout") return std::to_string(c.ShutdownTimeout.count()) + "ns";
  // The key sits in the healthz group of the file, but the value is a field of Config itself, not
  // of its Healthz struct.
  if (key == "healthz.max_backup_age") return std::to_string(c.HealthzMaxBackupAge.count()) + "ns";
  if (key == "hooks.on_success") return c.Hooks.OnSuccess;
  if (key == "hooks.on_failure") return c.Hooks.OnFailure;
  // Records a failure and lets the test go on. Without it a mistyped key would return "" and
  // quietly satisfy a row that expects an empty setting.
  ADD_FAILURE() << "no such key " << key;
  return "";
}

// Gives each test its own directory tree, its own map of environment variables and a buffer for
// the loader's notes. googletest builds a fresh object per test, so nothing set in one test is
// seen by another. A test usually fills vars and writes files with put, calls load, then looks at
// the result and at notes.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp overwrites the six X
    // characters in place with the name it chose.
    char tmpl[] = "/tmp/pgv-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    wd = root / "work";
    home = root / "home";
    bin = root / "bin";
    sys = root / "etc";
    for (const auto& d : {wd, home, bin, sys}) fs::create_directories(d);
    // Keeps the per-user search directory inside the tree, at home/.config/pgvaulter. Tests that
    // replace vars as a whole must set this again.
    vars["HOME"] = home.string();
    // outputWriter is shared by the whole process, so the previous writer is remembered here and
    // put back in TearDown. The buffer belongs to this object and would dangle in the global once
    // the test ends.
    saved = outputWriter;
    outputWriter = &notes;
  }
  void TearDown() override {
    outputWriter = saved;
    fs::remove_all(root);
  }

  // Describes the temporary tree to the loader as if it were the machine. Getenv looks in vars at
  // the time of the call, so later changes to the map are seen; it also keeps a pointer to the
  // fixture, so the Environment must not outlive the test.
  Environment env() const {
    Environment e;
    e.Getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // A missing name gives nullopt while a name set to "" gives an empty string. The tests need
      // both, since they check that the loader treats the two alike.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.WorkingDir = wd.string();
    e.ExecutableDir = bin.string();
    e.SystemDir = sys.string();
    return e;
  }

  // Creates missing parent directories and replaces an earlier file of that name. The stream is a
  // temporary, so the content is flushed and the file closed before put returns and a load can
  // read it. The mode comes from the umask; the search refuses files that group or others may
  // write, so the tests expect a umask such as 022.
  static void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // load runs "pgvaulter backup <args>" through the command-line parser and
  // loads the configuration for that command.
  errors::Result<Config> load(std::vector<std::string> args = {}) {
    // Drops the notes of earlier loads, so that a comparison after this call sees the lines of
    // this load alone.
    notes.Data().clear();
    cli::Command rootCmd("pgvaulter", "test");
    // Empty until the command's action runs. This separates a parser refusal, where the action is
    // not reached, from a failed load, which is stored here as a result.
    std::optional<errors::Result<Config>> got;
    // The action reports success to the parser even when loading failed, because the outcome
    // travels through got. The loader receives the command being run, and so sees the flags that
    // were set on it.
    cli::Command backup("backup", "test", [&](cli::Command& self, const std::vector<std::string>&) {
      got = LoadFrom(&self, env());
      return errors::Error();
    });
    // The flags go on the subcommand and not on the root, which is why the subcommand's name has
    // to come first in the arguments.
    RegisterFlags(backup);
    rootCmd.AddCommand(&backup);
    io::BytesWriter parserOut;
    // Gives the parser a buffer of its own, so that its help or error output does not mix with the
    // loader's lines in notes.
    rootCmd.SetOut(&parserOut);
    rootCmd.SetErr(&parserOut);
    // args is the function's own copy, so adding the subcommand name leaves the caller's table row
    // unchanged.
    args.insert(args.begin(), "backup");
    // A parser refusal is returned in the same form as a loader error, so callers compare Message
    // in both cases. They can tell the two apart by the text, and by notes staying empty.
    if (errors::Error err = rootCmd.Execute(args)) return errors::Unexpected(err);
    // Keeps the dereference below valid if the parser reports success without having run the
    // action.
    if (!got) return errors::Unexpected(errors::New("action did not run"));
    return *got;
  }

  // Builds the exact notice expected when the search finds nothing. Each line names config.yaml as
  // the example, although the search tries other file names in those directories too. userDir is
  // given without a trailing slash.
  std::string noticeFor(const std::string& userDir) const {
    return "Configuration file not found. Using defaults and env/args.\n"
           "Search paths checked:\n"
           "  Working directory: " +
           (wd / "config.yaml").string() + "\n" + "  User config: " + userDir + "/config.yaml\n" +
           "  Binary directory: " + (bin / "config.yaml").string() + "\n" +
           "  System config: " + (sys / "config.yaml").string() + "\n";
  }

  // The other four directories lie under root, so removing root in TearDown clears all files a
  // test wrote below it.
  fs::path root, wd, home, bin, sys;
  // The whole environment the loader sees: a variable absent from this map is unset for it, even
  // if the real process has it.
  std::map<std::string, std::string> vars;
  io::BytesWriter notes;
  io::Writer* saved = nullptr;
};

// With no file, no flag and HOME as the single variable, the values can come from nothing but the
// built-in defaults.
TEST_F(LoadTest, DefaultsWithoutAnyLayer) {
  auto cfg = load();
  // The text streamed after an assertion is evaluated when the assertion fails, so reading error()
  // here happens just when there is an error to read. The same holds for the similar lines further
  // down.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The table leaves out healthz.max_backup_age and the two hooks settings; the object storage
  // defaults are checked in their own test. The scheme defaults 6 and 7 form the one accepted pair
  // of a post-quantum and a classical scheme, and 30 seconds appears as 30000000000ns.
  const std::pair<const char*, const char*> want[] = {
      {"pg.host", ""},
      {"pg.port", "5432"},
      {"pg.user", ""},
      {"pg.password", ""},
      {"pg.database", ""},
      {"pg.sslmode", ""},  // unset: pg_dump keeps an inherited PGSSLMODE
      {"pg.exclude_tables", "[e2e_one_time_keys_json]"},
      {"backup.dir", ""},
      {"backup.retention_days", "180"},
      {"backup.cron", "0 3 * * *"},
      {"backup.compression", "none"},
      {"backup.compression_level", "3"},
      {"backup.timeout", "0ns"},
      {"pq_scheme", "6"},
      {"classical_scheme", "7"},
      {"pq_public_key_path", ""},
      {"classical_public_key_path", ""},
      {"healthz.port", "8080"},
      {"log.level", "info"},
      {"shutdown_timeout", "30000000000ns"},
  };
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(field(*cfg, key), value);
  }
  EXPECT_EQ(text(notes), noticeFor((home / ".config/pgvaulter").string()));
}

TEST_F(LoadTest, NoticeWhenHomeOrExecutableIsUnknown) {
  vars.erase("HOME");
  // Calls LoadFrom directly, because the load helper builds its environment with env() and could
  // not pass on the cleared ExecutableDir. The copy must be changed after env() has filled it.
  Environment e = env();
  e.ExecutableDir.clear();
  // Passing nullptr as the command means no flags are consulted, so this also covers a load
  // without any command line.
  ASSERT_TRUE(LoadFrom(nullptr, e));
  EXPECT_EQ(text(notes),
            "Configuration file not found. Using defaults and env/args.\n"
            "Search paths checked:\n"
            "  Working directory: " +
                (wd / "config.yaml").string() + "\n" +
                "  User config: " + (wd / ".config/pgvaulter/config.yaml").string() + "\n" +
                "  Binary directory: " + (wd / "config.yaml").string() + "\n" +
                "  System config: " + (sys / "config.yaml").string() + "\n");
}

// Fixes the names, types, help texts and order of the configuration flags, and that they stay on
// the command they were registered on.
TEST(RegisterFlags, AddsEveryFlagWithZeroDefaults) {
  struct Case {
    const char* name;
    cli::FlagType type;
    const char* help;
  };
  // Rows stand in registration order, since the loop below compares by position; a new flag has to
  // be added at the matching place. The path style flag is a String and not a boolean flag, so its
  // text is checked by the loader. Secret key and session token are absent because they have no
  // flag.
  const Case cases[] = {
      {"pg-host", cli::FlagType::String, "PostgreSQL host"},
      {"pg-port", cli::FlagType::Int64, "PostgreSQL port"},
      {"pg-user", cli::FlagType::String, "PostgreSQL user"},
      {"pg-password", cli::FlagType::String, "PostgreSQL password"},
      {"pg-database", cli::FlagType::String, "PostgreSQL database name"},
      {"pg-sslmode", cli::FlagType::String, "PostgreSQL SSL mode"},
      {"pg-exclude-tables", cli::FlagType::StringList, "PostgreSQL tables to exclude from backup"},
      {"backup-dir", cli::FlagType::String, "Backup directory"},
      {"backup-retention-days", cli::FlagType::Int64, "Backup retention period in days"},
      {"backup-cron", cli::FlagType::String, "Cron expression for backup schedule"},
      {"backup-compression", cli::FlagType::String, "Compression before encryption (none, zstd)"},
      {"backup-compression-level", cli::FlagType::Int64, "zstd compression level (1-19)"},
      {"backup-timeout", cli::FlagType::Duration,
       "Longest time one scheduled backup may run (0: no limit)"},
      {"pq-scheme", cli::FlagType::Uint16, "Post-quantum KEM scheme ID"},
      {"classical-scheme", cli::FlagType::Uint16, "Classical KEM scheme ID"},
      {"pq-public-key-path", cli::FlagType::String, "Path to post-quantum public key"},
      {"classical-public-key-path", cli::FlagType::String, "Path to classical public key"},
      {"healthz-port", cli::FlagType::Int64, "Health check HTTP port"},
      {"log-level", cli::FlagType::String, "Log level"},
      {"shutdown-timeout", cli::FlagType::Duration, "Graceful shutdown timeout"},
      {"healthz-max-backup-age", cli::FlagType::Duration,
       "Newest backup age above which /readyz answers 503 (0: off)"},
      {"hooks-on-success", cli::FlagType::String, "Shell command to run after a successful backup"},
      {"hooks-on-failure", cli::FlagType::String, "Shell command to run after a failed backup"},
      {"s3-endpoint", cli::FlagType::String, "S3 endpoint URL (empty: AWS)"},
      {"s3-region", cli::FlagType::String, "S3 region"},
      {"s3-bucket", cli::FlagType::String, "S3 bucket (setting it selects the S3 target)"},
      {"s3-prefix", cli::FlagType::String, "S3 key prefix"},
      {"s3-access-key-id", cli::FlagType::String, "S3 access key ID"},
      {"s3-path-style", cli::FlagType::String, "S3 path-style addressing (true or false)"},
      {"s3-part-size", cli::FlagType::Int64, "S3 multipart part size in bytes"},
      {"s3-ca-file", cli::FlagType::String, "Extra CA certificates for the S3 endpoint"},
  };
  cli::Command root("root", "r");
  cli::Command cmd("backup", "b");
  root.AddCommand(&cmd);
  RegisterFlags(cmd);
  const auto& all = cmd.Flags().All();
  // Fatal on a mismatch, because the loop below indexes the list up to this size and would
  // otherwise read past its end.
  ASSERT_EQ(all.size(), std::size(cases) + 1);  // and -h/--help
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Index 0 is the help flag, so row i of the table matches entry i + 1.
    const cli::Flag& f = *all[i + 1];
    EXPECT_EQ(f.Name(), c.name);
    EXPECT_EQ(f.Type(), c.type);
    EXPECT_EQ(f.Help(), c.help);
  }
  // A help listing that showed a zero value as default would mislead, since the effective
  // defaults, such as port 5432, are applied by the loader and unknown to the flag set.
  EXPECT_EQ(cmd.Flags().Usages().find("(default"), std::string::npos);
  EXPECT_EQ(root.Flags().Lookup("pg-host"), nullptr);  // not inherited upwards
}

// Every key reaches its field through each of the three layers.
TEST_F(LoadTest, EachKeyFromEachLayer) {
  // One setting written for all three layers. The same text serves for the variable and the flag,
  // while the file needs its own YAML because nesting and lists look different there. want is the
  // form that field() returns, for example "a,b" becomes "[a|b]".
  struct Case {
    const char* key;
    const char* flag;
    const char* env;
    const char* yaml;
    const char* text;
    const char* want;
    // Set for the scheme IDs: no other scheme than the default is known for
    // each kind, so the value a layer gives shows in the refusal.
    const char* refusal = nullptr;
  };
  // The values differ from the defaults, so a layer that is ignored shows up as a mismatch instead
  // of passing by luck: the health port is 9090 and not 8080, the level 19 and not 3. The hooks
  // row with $PGVAULTER_ERROR also shows that the loader hands the command line on without
  // expanding variables.
  const Case cases[] = {
      {"pg.host", "pg-host", "APP_PG_HOST", "pg:\n  host: db.internal\n", "db.internal",
       "db.internal"},
      {"pg.port", "pg-port", "APP_PG_PORT", "pg:\n  port: 6543\n", "6543", "6543"},
      {"pg.user", "pg-user", "APP_PG_USER", "pg:\n  user: ops\n", "ops", "ops"},
      {"pg.password", "pg-password", "APP_PG_PASSWORD", "pg:\n  password: s3cr3t\n", "s3cr3t",
       "s3cr3t"},
      {"pg.database", "pg-database", "APP_PG_DATABASE", "pg:\n  database: corvane\n", "corvane",
       "corvane"},
      {"pg.sslmode", "pg-sslmode", "APP_PG_SSLMODE", "pg:\n  sslmode: require\n", "require",
       "require"},
      {"pg.exclude_tables", "pg-exclude-tables", "APP_PG_EXCLUDE_TABLES",
       "pg:\n  exclude_tables: [a, b]\n", "a,b", "[a|b]"},
      {"backup.dir", "backup-dir", "APP_BACKUP_DIR", "backup:\n  dir: /srv/b\n", "/srv/b",
       "/srv/b"},
      {"backup.retention_days", "backup-retention-days", "APP_BACKUP_RETENTION_DAYS",
       "backup:\n  retention_days: 30\n", "30", "30"},
      {"backup.cron", "backup-cron", "APP_BACKUP_CRON", "backup:\n  cron: 0 0 4 * * *\n",
       "0 0 4 * * *", "0 0 4 * * *"},
      {"backup.compression", "backup-compression", "APP_BACKUP_COMPRESSION",
       "backup:\n  compression: zstd\n", "zstd", "zstd"},
      {"backup.compression_level", "backup-compression-level", "APP_BACKUP_COMPRESSION_LEVEL",
       "backup:\n  compression_level: 19\n", "19", "19"},
      {"backup.timeout", "backup-timeout", "APP_BACKUP_TIMEOUT", "backup:\n  timeout: 90m\n", "90m",
       "5400000000000ns"},
      {"pq_scheme", "pq-scheme", "APP_PQ_SCHEME", "pq_scheme: 9\n", "9", "9",
       "got pq_scheme 0x0009 (unknown scheme) and"},
      {"classical_scheme", "classical-scheme", "APP_CLASSICAL_SCHEME", "classical_scheme: 10\n",
       "10", "10", "and classical_scheme 0x000a (unknown scheme)"},
      {"pq_public_key_path", "pq-public-key-path", "APP_PQ_PUBLIC_KEY_PATH",
       "pq_public_key_path: /k/pq.pem\n", "/k/pq.pem", "/k/pq.pem"},
      {"classical_public_key_path", "classical-public-key-path", "APP_CLASSICAL_PUBLIC_KEY_PATH",
       "classical_public_key_path: /k/x.pem\n", "/k/x.pem", "/k/x.pem"},
      {"healthz.port", "healthz-port", "APP_HEALTHZ_PORT", "healthz:\n  port: 9090\n", "9090",
       "9090"},
      {"log.level", "log-level", "APP_LOG_LEVEL", "log:\n  level: warn\n", "warn", "warn"},
      {"shutdown_timeout", "shutdown-timeout", "APP_SHUTDOWN_TIMEOUT", "shutdown_timeout: 45s\n",
       "45s", "45000000000ns"},
      {"healthz.max_backup_age", "healthz-max-backup-age", "APP_HEALTHZ_MAX_BACKUP_AGE",
       "healthz:\n  max_backup_age: 26h\n", "26h", "93600000000000ns"},
      {"hooks.on_success", "hooks-on-success", "APP_HOOKS_ON_SUCCESS",
       "hooks:\n  on_success: curl -fsS https://x/ok\n", "curl -fsS https://x/ok",
       "curl -fsS https://x/ok"},
      {"hooks.on_failure", "hooks-on-failure", "APP_HOOKS_ON_FAILURE",
       "hooks:\n  on_failure: notify $PGVAULTER_ERROR\n", "notify $PGVAULTER_ERROR",
       "notify $PGVAULTER_ERROR"},
  };
  // An ASSERT returns from this lambda and not from the test, so a failure in one layer still lets
  // the remaining layers and settings be checked.
  auto check = [](const Case& c, const errors::Result<Config>& cfg, const std::string& from) {
    // The scheme rows cannot load, so they prove the value's arrival through the error text, which
    // prints it in hexadecimal: 10 given to classical_scheme must come back as 0x000a.
    if (c.refusal) {
      ASSERT_FALSE(cfg) << "loaded from " << from;
      EXPECT_NE(cfg.error().Message().find(c.refusal), std::string::npos)
          << cfg.error().Message() << " from " << from;
      return;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(field(*cfg, c.key), c.want) << "from " << from;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The layers are tried one at a time. Each source is taken away before the next is tried; a
    // variable left behind would hide a file key that is not read.
    vars[c.env] = c.text;
    check(c, load(), c.env);
    vars.erase(c.env);
    // Passes name and value as two separate arguments; the joined form with "=" is covered by the
    // precedence test.
    check(c, load({std::string("--") + c.flag, c.text}), std::string("--") + c.flag);
    put(wd / "config.yaml", c.yaml);
    check(c, load(), "the file");
    fs::remove(wd / "config.yaml");
  }
}

// The object storage block: its layers, checks, and the AWS_ variables as
// the last fallback of the credentials, which have no flag of their own.
TEST_F(LoadTest, ObjectStorageSettings) {
  // Joins the ten settings in a fixed order so one string checks them all. The unset path style is
  // kept apart as "auto", next to "path" and "host". With defaults this gives
  // "|us-east-1||||||auto|16777216|": empty endpoint, the region, five empty texts, the undecided
  // style, 16 MiB and no CA file.
  auto s3 = [](const Config& c) {
    return c.S3.Endpoint + "|" + c.S3.Region + "|" + c.S3.Bucket + "|" + c.S3.Prefix + "|" +
           c.S3.AccessKeyID + "|" + c.S3.SecretAccessKey + "|" + c.S3.SessionToken + "|" +
           (c.S3.PathStyle ? (*c.S3.PathStyle ? "path" : "host") : "auto") + "|" +
           std::to_string(c.S3.PartSize) + "|" + c.S3.CAFile;
  };
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no file
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* want;  // s3(cfg), or the start of the error after "config unmarshal failed: "
  };
  // The row on own settings shows where the AWS_ variables rank: a secret in the file wins over
  // AWS_SECRET_ACCESS_KEY, although an APP_ variable would win over the file. The part sizes lie
  // one byte outside the limits: 5242879 is 5 MiB less one, 536870913 is 512 MiB plus one. TRUE in
  // capitals is accepted as a path style.
  const Case cases[] = {
      {"defaults", nullptr, {}, {}, "|us-east-1||||||auto|16777216|"},
      {"file",
       "s3:\n  endpoint: http://127.0.0.1:7480\n  bucket: bk\n  prefix: db1/\n"
       "  access_key_id: AK\n  secret_access_key: SK\n  session_token: TK\n  path_style: false\n"
       "  part_size: 8388608\n  ca_file: /etc/ca.pem\n  region: eu-west-1\n",
       {},
       {},
       "http://127.0.0.1:7480|eu-west-1|bk|db1/|AK|SK|TK|host|8388608|/etc/ca.pem"},
      {"AWS variables as fallback",
       nullptr,
       {{"AWS_ACCESS_KEY_ID", "ak"}, {"AWS_SECRET_ACCESS_KEY", "sk"}, {"AWS_SESSION_TOKEN", "tk"}},
       {"--s3-bucket", "bk", "--s3-path-style", "TRUE"},
       "|us-east-1|bk||ak|sk|tk|path|16777216|"},
      {"own settings beat AWS variables",
       "s3:\n  secret_access_key: filesecret\n",
       {{"AWS_ACCESS_KEY_ID", "ak"},
        {"AWS_SECRET_ACCESS_KEY", "sk"},
        {"APP_S3_ACCESS_KEY_ID", "appak"}},
       {},
       "|us-east-1|||appak|filesecret||auto|16777216|"},
      {"part size too small",
       nullptr,
       {},
       {"--s3-part-size", "5242879"},
       "s3.part_size: value out of range 5242880 (5 MiB) to 536870912 (512 MiB): 5242879"},
      {"part size too large", "s3:\n  part_size: 536870913\n", {}, {}, "s3.part_size: value out"},
      {"path style not a boolean",
       nullptr,
       {{"APP_S3_PATH_STYLE", "yes please"}},
       {},
       "s3.path_style: want true or false, got \"yes please\""},
      {"group not a mapping", "s3: [1]\n", {}, {}, "s3: expected a mapping, got a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without YAML rely on the file of the previous row having been removed at the end of the
    // loop.
    if (c.yaml) put(wd / "config.yaml", c.yaml);
    for (const auto& [k, v] : c.env) vars[k] = v;
    auto cfg = load(c.args);
    // Tells the two kinds of row apart. Error texts begin with the setting's name, "s3", while a
    // rendered configuration begins with the endpoint, so no row may use an endpoint that starts
    // with "s3".
    if (std::string_view(c.want).starts_with("s3")) {
      ASSERT_FALSE(cfg);
      // Compares the start alone, so a row may give a shortened message, as the one for too large
      // a part size does.
      EXPECT_TRUE(
          cfg.error().Message().starts_with(std::string("config unmarshal failed: ") + c.want))
          << cfg.error().Message();
    } else {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(s3(*cfg), c.want);
    }
    // Removes just the variables this row added. HOME stays, and the next row does not inherit
    // credentials.
    for (const auto& [k, v] : c.env) vars.erase(k);
    fs::remove(wd / "config.yaml");
  }
  // A secret on the command line would be visible to every local user.
  auto flag = load({"--s3-secret-access-key", "x"});
  // The refusal comes from the parser, since RegisterFlags adds no flag of that name; the loader
  // is not reached. The message must name the flag, so that the test does not pass on some
  // unrelated failure.
  ASSERT_FALSE(flag);
  EXPECT_NE(flag.error().Message().find("s3-secret-access-key"), std::string::npos)
      << flag.error().Message();
}

// Besides the ranking of the four layers, this settles what counts as "set" in each of them, which
// differs between flags, variables and the file.
TEST_F(LoadTest, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no file
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* key;
    const char* want;
  };
  // A flag counts once it is given, whatever its value: --pg-port=0 beats 5433 from the
  // environment and --pg-host= blanks a host from the file. An empty variable counts as unset, and
  // so does a null in the file or a group without content. An empty list in the file is a value
  // and removes the default exclusion. Lists are replaced and not merged between layers, while a
  // repeated flag adds up: a, then b, gives "[a|b]" and drops "z" from the environment.
  const Case cases[] = {
      {"default", nullptr, {}, {}, "pg.port", "5432"},
      {"file", "pg:\n  port: 5431\n", {}, {}, "pg.port", "5431"},
      {"env over file", "pg:\n  port: 5431\n", {{"APP_PG_PORT", "5433"}}, {}, "pg.port", "5433"},
      {"flag over env",
       nullptr,
       {{"APP_PG_PORT", "5433"}},
       {"--pg-port", "5434"},
       "pg.port",
       "5434"},
      {"empty env is unset", "pg:\n  port: 5431\n", {{"APP_PG_PORT", ""}}, {}, "pg.port", "5431"},
      {"empty env, no file", nullptr, {{"APP_PG_PORT", ""}}, {}, "pg.port", "5432"},
      {"explicit zero flag", nullptr, {{"APP_PG_PORT", "5433"}}, {"--pg-port=0"}, "pg.port", "0"},
      {"explicit empty flag", "pg:\n  host: filehost\n", {}, {"--pg-host="}, "pg.host", ""},
      {"null in file", "pg:\n  port:\n", {}, {}, "pg.port", "5432"},
      {"tilde in file", "pg:\n  port: ~\n", {}, {}, "pg.port", "5432"},
      {"null group", "pg:\n", {}, {}, "pg.port", "5432"},
      {"env list replaces file list",
       "pg:\n  exclude_tables: [x, y]\n",
       {{"APP_PG_EXCLUDE_TABLES", "a,b"}},
       {},
       "pg.exclude_tables",
       "[a|b]"},
      {"env list keeps spaces",
       nullptr,
       {{"APP_PG_EXCLUDE_TABLES", "a, b"}},
       {},
       "pg.exclude_tables",
       "[a| b]"},
      {"repeated list flag",
       nullptr,
       {{"APP_PG_EXCLUDE_TABLES", "z"}},
       {"--pg-exclude-tables", "a", "--pg-exclude-tables", "b"},
       "pg.exclude_tables",
       "[a|b]"},
      {"quoted comma in list flag",
       nullptr,
       {},
       {"--pg-exclude-tables", R"("a,b",c)"},
       "pg.exclude_tables",
       "[a,b|c]"},
      {"empty list flag", nullptr, {}, {"--pg-exclude-tables="}, "pg.exclude_tables", "[]"},
      {"empty file list", "pg:\n  exclude_tables: []\n", {}, {}, "pg.exclude_tables", "[]"},
      {"empty text in file", "pg:\n  exclude_tables: ''\n", {}, {}, "pg.exclude_tables", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before the row decides whether it has a file, since a row without one would
    // otherwise read the file of the row before.
    fs::remove(wd / "config.yaml");
    if (c.yaml) put(wd / "config.yaml", c.yaml);
    // Replaces the whole environment, which drops the previous row's variables and HOME with them.
    // HOME has to be set again, or the user directory would fall back to the working directory.
    vars = c.env;
    vars["HOME"] = home.string();
    auto cfg = load(c.args);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(field(*cfg, c.key), c.want);
  }
}

// Covers how text from a variable and scalars from the file become typed values, and pins the full
// wording of refusals. One bad setting does not stop the loader: it gathers the refusals and joins
// them with "; ".
TEST_F(LoadTest, ConversionsAndRefusals) {
  // For a row that fails, want is the complete message and key stays empty, because no Config
  // exists to read a field from.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* yaml;  // nullptr: no file
    const char* key;   // checked on success
    const char* want;  // the field, or the whole error message
    bool fails;
  };
  // The same text can mean different things by source: 45 as a duration is refused from a variable
  // for lack of a unit, but a bare integer in the file is taken as 45 nanoseconds. Integers follow
  // their prefix, so "010" is 8 and "0b1010" is 10, while a text setting keeps 0x10 or 0123 as
  // written. The scheme 65542 would become the valid 6 if cut to 16 bits, so its row shows that
  // the range is checked before narrowing. A quoted empty port gives 0, not the default.
  const Case cases[] = {
      // Environment text.
      {"duration",
       {{"APP_SHUTDOWN_TIMEOUT", "45s"}},
       nullptr,
       "shutdown_timeout",
       "45000000000ns",
       false},
      {"duration zero", {{"APP_SHUTDOWN_TIMEOUT", "0"}}, nullptr, "shutdown_timeout", "0ns", false},
      {"duration negative",
       {{"APP_SHUTDOWN_TIMEOUT", "-1m30s"}},
       nullptr,
       "shutdown_timeout",
       "-90000000000ns",
       false},
      {"duration without unit",
       {{"APP_SHUTDOWN_TIMEOUT", "45"}},
       nullptr,
       "",
       R"(config unmarshal failed: shutdown_timeout: time: missing unit in duration "45")",
       true},
      {"scheme hex", {{"APP_PQ_SCHEME", "0x6"}}, nullptr, "pq_scheme", "6", false},
      {"scheme too big",
       {{"APP_PQ_SCHEME", "65536"}},
       nullptr,
       "",
       R"(config unmarshal failed: pq_scheme: value out of range 0 to 65535: "65536")",
       true},
      {"scheme signed",
       {{"APP_CLASSICAL_SCHEME", "-1"}},
       nullptr,
       "",
       R"(config unmarshal failed: classical_scheme: invalid integer "-1")",
       true},
      {"octal port", {{"APP_PG_PORT", "010"}}, nullptr, "pg.port", "8", false},
      {"binary port", {{"APP_HEALTHZ_PORT", "0b1010"}}, nullptr, "healthz.port", "10", false},
      {"bad port",
       {{"APP_PG_PORT", "abc"}},
       nullptr,
       "",
       R"(config unmarshal failed: pg.port: invalid integer "abc")",
       true},
      {"huge port",
       {{"APP_PG_PORT", "9223372036854775808"}},
       nullptr,
       "",
       R"(config unmarshal failed: pg.port: integer out of range "9223372036854775808")",
       true},
      {"retention max",
       {{"APP_BACKUP_RETENTION_DAYS", "106751"}},
       nullptr,
       "backup.retention_days",
       "106751",
       false},
      {"retention too big",
       {{"APP_BACKUP_RETENTION_DAYS", "106752"}},
       nullptr,
       "",
       "config unmarshal failed: backup.retention_days: value out of range 0 to 106751: 106752",
       true},
      {"retention negative",
       {{"APP_BACKUP_RETENTION_DAYS", "-1"}},
       nullptr,
       "",
       "config unmarshal failed: backup.retention_days: value out of range 0 to 106751: -1",
       true},
      {"max backup age negative",
       {{"APP_HEALTHZ_MAX_BACKUP_AGE", "-1h"}},
       nullptr,
       "",
       "config unmarshal failed: healthz.max_backup_age: must not be negative: -1h0m0s",
       true},
      {"log level any case", {{"APP_LOG_LEVEL", "WaRn"}}, nullptr, "log.level", "warn", false},
      {"compression any case",
       {{"APP_BACKUP_COMPRESSION", "ZSTD"}},
       nullptr,
       "backup.compression",
       "zstd",
       false},
      {"compression unknown",
       {{"APP_BACKUP_COMPRESSION", "gzip"}},
       nullptr,
       "",
       "config unmarshal failed: backup.compression: unknown compression \"gzip\" (want none or "
       "zstd)",
       true},
      {"compression empty in the file",
       {},
       "backup:\n  compression: \"\"\n",
       "",
       "config unmarshal failed: backup.compression: unknown compression \"\" (want none or zstd)",
       true},
      {"compression level 1",
       {{"APP_BACKUP_COMPRESSION_LEVEL", "1"}},
       nullptr,
       "backup.compression_level",
       "1",
       false},
      {"compression level 0",
       {{"APP_BACKUP_COMPRESSION_LEVEL", "0"}},
       nullptr,
       "",
       "config unmarshal failed: backup.compression_level: value out of range 1 to 19: 0",
       true},
      {"compression level 20",
       {},
       "backup:\n  compression_level: 20\n",
       "",
       "config unmarshal failed: backup.compression_level: value out of range 1 to 19: 20",
       true},
      {"log level unknown",
       {{"APP_LOG_LEVEL", "verbose"}},
       nullptr,
       "",
       "config unmarshal failed: log.level: unknown log level \"verbose\" (want debug, info, warn "
       "or error)",
       true},
      {"several refusals",
       {{"APP_PG_PORT", "x"}, {"APP_PQ_SCHEME", "70000"}, {"APP_LOG_LEVEL", "loud"}},
       nullptr,
       "",
       "config unmarshal failed: pg.port: invalid integer \"x\"; pq_scheme: value out of range 0 "
       "to 65535: \"70000\"; log.level: unknown log level \"loud\" (want debug, info, warn or "
       "error)",
       true},
      // File values.
      {"bare integer duration", {}, "shutdown_timeout: 45\n", "shutdown_timeout", "45ns", false},
      {"quoted duration",
       {},
       "shutdown_timeout: '1m'\n",
       "shutdown_timeout",
       "60000000000ns",
       false},
      {"float duration",
       {},
       "shutdown_timeout: 1.5\n",
       "",
       R"(config unmarshal failed: shutdown_timeout: time: missing unit in duration "1.5")",
       true},
      {"bool duration",
       {},
       "shutdown_timeout: true\n",
       "",
       R"(config unmarshal failed: shutdown_timeout: invalid duration "true")",
       true},
      {"quoted port", {}, "pg:\n  port: \"5433\"\n", "pg.port", "5433", false},
      {"quoted empty port", {}, "pg:\n  port: \"\"\n", "pg.port", "0", false},
      {"octal-prefixed port", {}, "pg:\n  port: 0o17\n", "pg.port", "15", false},
      {"negative port", {}, "pg:\n  port: -5\n", "pg.port", "-5", false},
      {"bool port",
       {},
       "pg:\n  port: true\n",
       "",
       R"(config unmarshal failed: pg.port: invalid integer "true")",
       true},
      {"yes port",
       {},
       "pg:\n  port: yes\n",
       "",
       R"(config unmarshal failed: pg.port: invalid integer "yes")",
       true},
      {"float port",
       {},
       "pg:\n  port: 5432.0\n",
       "",
       R"(config unmarshal failed: pg.port: invalid integer "5432.0")",
       true},
      {"huge file port",
       {},
       "pg:\n  port: 99999999999999999999\n",
       "",
       R"(config unmarshal failed: pg.port: integer out of range "99999999999999999999")",
       true},
      {"list port",
       {},
       "pg:\n  port: [1]\n",
       "",
       "config unmarshal failed: pg.port: expected a scalar, got a sequence",
       true},
      {"scheme in range", {}, "pq_scheme: 0x6\n", "pq_scheme", "6", false},
      {"scheme quoted", {}, "classical_scheme: '7'\n", "classical_scheme", "7", false},
      {"scheme above range",
       {},
       "pq_scheme: 65542\n",
       "",
       R"(config unmarshal failed: pq_scheme: value out of range 0 to 65535: "65542")",
       true},
      {"scheme below range",
       {},
       "pq_scheme: -1\n",
       "",
       R"(config unmarshal failed: pq_scheme: value out of range 0 to 65535: "-1")",
       true},
      // A text setting takes the scalar exactly as written.
      {"number as text", {}, "pg:\n  host: 0x10\n", "pg.host", "0x10", false},
      {"octal-looking password", {}, "pg:\n  password: 0123\n", "pg.password", "0123", false},
      {"binary-looking user", {}, "pg:\n  user: 0b11\n", "pg.user", "0b11", false},
      {"float as text", {}, "pg:\n  password: 1.50\n", "pg.password", "1.50", false},
      {"signed number as text", {}, "pg:\n  password: +12\n", "pg.password", "+12", false},
      {"bool as text", {}, "pg:\n  user: true\n", "pg.user", "true", false},
      {"false as text", {}, "pg:\n  user: False\n", "pg.user", "False", false},
      {"quoted bool stays text", {}, "pg:\n  user: 'true'\n", "pg.user", "true", false},
      {"yes stays text", {}, "pg:\n  user: yes\n", "pg.user", "yes", false},
      {"tagged string", {}, "pg:\n  database: !!str 0x10\n", "pg.database", "0x10", false},
      {"list from text", {}, "pg:\n  exclude_tables: a,b\n", "pg.exclude_tables", "[a|b]", false},
      {"list elements as text",
       {},
       "pg:\n  exclude_tables: [01, true, ~, x]\n",
       "pg.exclude_tables",
       "[01|true||x]",
       false},
      {"nested list",
       {},
       "pg:\n  exclude_tables: [[a]]\n",
       "",
       "config unmarshal failed: pg.exclude_tables: element 0 is a sequence, not a text",
       true},
      {"mapping for list",
       {},
       "pg:\n  exclude_tables: {a: 1}\n",
       "",
       "config unmarshal failed: pg.exclude_tables: expected a list or a text, got a mapping",
       true},
      {"mapping for text",
       {},
       "pg:\n  host: {a: 1}\n",
       "",
       "config unmarshal failed: pg.host: expected a scalar, got a mapping",
       true},
      {"group not a mapping",
       {},
       "pg: 5\nbackup: [1]\n",
       "",
       "config unmarshal failed: pg: expected a mapping, got a scalar; backup: expected a "
       "mapping, got a sequence",
       true},
      {"file log level", {}, "log:\n  level: ERROR\n", "log.level", "error", false},
      {"ssl mode from libpq's list",
       {{"APP_PG_SSLMODE", "verify-full"}},
       nullptr,
       "pg.sslmode",
       "verify-full",
       false},
      {"ssl mode misspelt",
       {},
       "pg:\n  sslmode: requre\n",
       "",
       "config unmarshal failed: pg.sslmode: unknown SSL mode \"requre\" (want disable, allow, "
       "prefer, require, verify-ca or verify-full)",
       true},
      {"env wins over a bad file value",
       {{"APP_PG_PORT", "1"}},
       "pg:\n  port: abc\n",
       "pg.port",
       "1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(wd / "config.yaml");
    if (c.yaml) put(wd / "config.yaml", c.yaml);
    // As in the precedence test, the assignment clears the variables of the row before, so HOME
    // must follow it.
    vars = c.env;
    vars["HOME"] = home.string();
    auto cfg = load();
    if (c.fails) {
      ASSERT_FALSE(cfg) << "loaded";
      // Compares the whole message, so the order of several refusals is fixed too: pg.port comes
      // before pq_scheme and log.level, although the map of variables would sort them differently.
      EXPECT_EQ(cfg.error().Message(), c.want);
    } else {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(field(*cfg, c.key), c.want);
    }
  }
}

// Flag text is converted by the parser, so a bad value ends the run before the action. Its message
// has the parser's wording, without the "config unmarshal failed" prefix that the same text would
// get from a variable.
TEST_F(LoadTest, FlagValuesThatDoNotParseStopBeforeLoading) {
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  };
  const Case cases[] = {
      {{"--pg-port", "abc"}, R"(invalid argument "abc" for "--pg-port" flag: invalid integer)"},
      {{"--pq-scheme", "70000"},
       R"(invalid argument "70000" for "--pq-scheme" flag: value out of range)"},
      {{"--shutdown-timeout", "45"},
       R"(invalid argument "45" for "--shutdown-timeout" flag: time: missing unit in duration "45")"},
      {{"--pg-port"}, "flag needs an argument: --pg-port"},
      {{"--nope"}, "unknown flag: --nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto cfg = load(c.args);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.msg);
    EXPECT_EQ(text(notes), "");  // Load never ran
  }
}

// These values get past the parser, -3 being a proper integer and "" a proper string, and then
// meet the same checks as values from other layers. The -3 is a separate argument and is still
// taken as the flag's value. The empty log level is refused and not replaced by the default,
// because a flag that was given counts as set.
TEST_F(LoadTest, FlagValueCheckedLikeOthers) {
  auto cfg = load({"--backup-retention-days", "-3", "--log-level="});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "config unmarshal failed: backup.retention_days: value out of range 0 to 106751: -3; "
            "log.level: unknown log level \"\" (want debug, info, warn or error)");
}

// Key matching ignores case, so two spellings of one key are duplicates and the later one wins.
// The expected notes are compared in full, which also shows that known keys in capitals raise no
// notice.
TEST_F(LoadTest, FileKeysIgnoreLetterCase) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* key;
    const char* want;
    std::vector<std::string> unknown = {};  // the notices after "Config file found"
  };
  // A repeated group replaces the earlier one and is not merged with it: the port 1 of the first
  // pg group is lost and the default 5432 returns. An empty file, a file of comments and a null
  // document load like an empty mapping, yet still count as found. After the first document the
  // rest of the file is not used.
  const Case cases[] = {
      {"upper-case keys", "PG:\n  Host: h1\n", "pg.host", "h1"},
      {"mixed top-level key", "Shutdown_Timeout: 2s\n", "shutdown_timeout", "2000000000ns"},
      {"last of two spellings wins", "pg:\n  host: a\n  HOST: b\n", "pg.host", "b"},
      {"last of two groups wins whole", "pg:\n  host: a\n  port: 1\nPG:\n  HOST: b\n", "pg.port",
       "5432"},
      {"unknown keys ignored",
       "other: 1\npg:\n  nothing: [1, 2]\n  host: h\n",
       "pg.host",
       "h",
       {R"(unknown setting "other" in {} line 1)", R"(unknown setting "pg.nothing" in {} line 3)"}},
      {"empty file", "", "pg.port", "5432"},
      {"comments only", "# nothing here\n", "pg.port", "5432"},
      {"null document", "~\n", "pg.port", "5432"},
      {"first document only", "pg:\n  host: one\n---\npg:\n  host: two\n", "pg.host", "one"},
      {"anchors and aliases",
       "base: &h shared\npg:\n  host: *h\n",
       "pg.host",
       "shared",
       {R"(unknown setting "base" in {} line 1)"}},
  };
  const std::string path = (wd / "config.yaml").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(wd / "config.yaml", c.yaml);
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(field(*cfg, c.key), c.want);
    std::string want = "Config file found: " + path + "\n";
    // line is a copy, so the table keeps its placeholder. Each expected notice must contain "{}":
    // without it find returns npos and replace throws.
    for (std::string line : c.unknown) want += line.replace(line.find("{}"), 2, path) + "\n";
    EXPECT_EQ(text(notes), want);
  }
}

// An unknown key does not fail the load; it yields a line with its full path, its position and,
// when a known setting is close, a suggestion. The suggestion looks across groups, so a top-level
// "host" leads to "pg.host".
TEST_F(LoadTest, UnknownKeysAreNamedWithTheirLineAndTheClosestSetting) {
  put(wd / "config.yaml",
      "pg:\n  host: db\n  databse: corvane\n"  // misspelt inside its group
      "databse: corvane\n"                     // misspelt and misplaced
      "host: other\n"                          // right name, wrong level
      "backup:\n  Retention_Day: 7\n"
      "PQ_SCHEME: 6\n"    // known, in another letter case
      "colour: blue\n");  // nothing close
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PG.Database, "");  // still ignored: pg_dump takes PGDATABASE then
  EXPECT_EQ(cfg->PG.Host, "db");
  const std::string p = (wd / "config.yaml").string();
  EXPECT_EQ(text(notes),
            "Config file found: " + p + "\n" + "unknown setting \"pg.databse\" in " + p +
                " line 3 (did you mean \"pg.database\"?)\n" + "unknown setting \"databse\" in " +
                p + " line 4 (did you mean \"pg.database\"?)\n" + "unknown setting \"host\" in " +
                p + " line 5 (did you mean \"pg.host\"?)\n" +
                "unknown setting \"backup.retention_day\" in " + p +
                " line 7 (did you mean \"backup.retention_days\"?)\n" +
                "unknown setting \"colour\" in " + p + " line 9\n");

  // The file named by APP_CONFIG_LOCATION is named as the variable holds it.
  put(root / "explicit.yaml", "databse: x\n");
  // Relative to the working directory root/work, this names root/explicit.yaml. The notes must
  // repeat the text of the variable and not the resolved path.
  vars["APP_CONFIG_LOCATION"] = "../explicit.yaml";
  ASSERT_TRUE(load());
  EXPECT_EQ(text(notes),
            "Config file found: ../explicit.yaml (from APP_CONFIG_LOCATION)\n"
            "unknown setting \"databse\" in ../explicit.yaml line 1 (did you mean "
            "\"pg.database\"?)\n");
}

// A forgotten closing mark could let a parser swallow the following lines into one value, so a
// password might silently contain the host setting. The test demands a refusal that points to the
// opening mark.
TEST_F(LoadTest, UnclosedQuotesAndBracketsAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // after "<path>: "; nullptr: the file loads
  };
  // Positions count from 1 and name the place where the open item starts: in "  password: " the
  // quote follows twelve characters and stands in column 13. When a quote is open inside a flow
  // sequence, the quote at column 23 is reported and not the bracket at column 19. The rows with
  // nullptr hold quotes and brackets that are balanced or plain text, and guard against refusing
  // too much.
  const Case cases[] = {
      {"double quote", "pg:\n  password: \"S3cret\n  host: db\nbackup:\n  dir: /b\n",
       "line 2, column 13: double-quoted scalar is never closed (missing \")"},
      {"single quote", "pg:\n  host: db\n  password: 'S3cret\n",
       "line 3, column 13: single-quoted scalar is never closed (missing ')"},
      {"escaped closing quote", "pg:\n  password: \"ab\\\"\n",
       "line 2, column 13: double-quoted scalar is never closed (missing \")"},
      {"flow sequence", "pg:\n  exclude_tables: [a, b\n  host: db\n",
       "line 2, column 19: flow sequence is never closed (missing ])"},
      {"flow mapping", "pg: {host: db\n",
       "line 1, column 5: flow mapping is never closed (missing })"},
      {"quote inside a flow sequence", "pg:\n  exclude_tables: [a, \"b]\n",
       "line 2, column 23: double-quoted scalar is never closed (missing \")"},
      // What must keep loading.
      {"quotes inside plain text", "pg:\n  password: it's\n  user: a\"b\n", nullptr},
      {"doubled single quote", "pg:\n  password: 'it''s'\n", nullptr},
      {"escaped quote", "pg:\n  password: \"a\\\"b\"\n", nullptr},
      {"hash inside quotes", "pg:\n  password: \"a #b\"\n  user: 'c #d'\n", nullptr},
      {"quote in a comment", "# don't\npg:\n  host: db # it's \"here\"\n", nullptr},
      {"multi-line quoted", "pg:\n  password: \"a\n    b\"\n", nullptr},
      {"quote in a block scalar", "pg:\n  password: |\n    \"a\n    'b\n  host: db\n", nullptr},
      {"flow with quotes", "pg:\n  exclude_tables: [a, \"b,c\", 'd]']\n", nullptr},
      {"flow over lines", "pg: {host: db,\n  user: u}\n", nullptr},
      {"tagged and anchored", "pg:\n  password: !!str \"x\"\n  user: &u 'y'\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(wd / "config.yaml", c.yaml);
    auto cfg = load();
    if (!c.error) {
      EXPECT_TRUE(cfg) << cfg.error().Message();
      continue;
    }
    // Shows the password that was loaded if the refusal fails to happen, which makes it visible
    // how much of the file it swallowed.
    ASSERT_FALSE(cfg) << "loaded, password " << cli::Quote(cfg->PG.Password);
    EXPECT_EQ(cfg.error().Message(), "error reading config: While parsing config: " +
                                         (wd / "config.yaml").string() + ": " + c.error);
  }
  // The explicit file is refused the same way.
  put(root / "explicit.yaml", "pg:\n  password: \"S3cret\n");
  // From here on the search is bypassed, so the config.yaml left by the last row plays no part.
  vars["APP_CONFIG_LOCATION"] = (root / "explicit.yaml").string();
  auto cfg = load();
  ASSERT_FALSE(cfg);
  // Looks for the inner part of the message, because an error in a file named by the variable
  // starts with other words than one in a file found by the search.
  EXPECT_NE(cfg.error().Message().find("line 2, column 13: double-quoted scalar is never closed"),
            std::string::npos)
      << cfg.error().Message();
}

// Each scheme may be fine by itself, yet the two together must be one of each kind. A single
// changed setting can therefore break the pair, since the other one keeps its default.
TEST_F(LoadTest, RecipientsMustBeOnePostQuantumAndOneClassical) {
  struct Case {
    const char* name;
    const char* pq;
    const char* classical;
    const char* error;  // nullptr: loads
  };
  // A nullptr leaves the setting at its default of 6 or 7. So "two classical" sets just pq_scheme
  // to 7 and meets the default 7, and "two post-quantum" sets just classical_scheme to 6 and meets
  // the default 6.
  const Case cases[] = {
      {"defaults", nullptr, nullptr, nullptr},
      {"explicit pair", "6", "7", nullptr},
      {"two classical", "7", nullptr,
       "pq_scheme 0x0007 (classical) and classical_scheme 0x0007 (classical)"},
      {"two post-quantum", nullptr, "6",
       "pq_scheme 0x0006 (post-quantum) and classical_scheme 0x0006 (post-quantum)"},
      {"swapped", "7", "6",
       "pq_scheme 0x0007 (classical) and classical_scheme 0x0006 (post-quantum)"},
      {"unknown", "8", nullptr,
       "pq_scheme 0x0008 (unknown scheme) and classical_scheme 0x0007 (classical)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are cleared first, because a row sets a variable just when it has a value and would
    // otherwise inherit the one from the row before.
    vars.erase("APP_PQ_SCHEME");
    vars.erase("APP_CLASSICAL_SCHEME");
    if (c.pq) vars["APP_PQ_SCHEME"] = c.pq;
    if (c.classical) vars["APP_CLASSICAL_SCHEME"] = c.classical;
    auto cfg = load();
    if (!c.error) {
      EXPECT_TRUE(cfg) << cfg.error().Message();
      continue;
    }
    ASSERT_FALSE(cfg) << "loaded";
    // The message covers both settings at once and names what was got for each, as the fault lies
    // in the combination.
    EXPECT_EQ(cfg.error().Message(),
              std::string("config unmarshal failed: pq_scheme, classical_scheme: want a "
                          "post-quantum scheme in pq_scheme and a classical scheme in "
                          "classical_scheme, got ") +
                  c.error);
  }
}

// Fixes the order of the search: working directory, user directory, the binary's directory, then
// the system directory. Within a directory the names have an order of their own.
TEST_F(LoadTest, FileSearchOrder) {
  enum where { Wd, User, Bin, Sys };
  struct Entry {
    where at;
    const char* name;
    bool dir = false;  // create a directory of that name instead
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Entry want;
  };
  // The names in one directory are exhausted before the next directory is looked at, so a bare
  // "config" in the working directory beats config.json in the user directory. The extension does
  // not choose a format: the YAML written to config.json or config.ini is read as such. A
  // directory called config.yaml is passed over and config.yml is used.
  const Case cases[] = {
      {"json before yaml, read as YAML",
       {{Wd, "config.yaml"}, {Wd, "config.json"}},
       {Wd, "config.json"}},
      {"working directory before system",
       {{Sys, "config.yaml"}, {Wd, "config.yaml"}},
       {Wd, "config.yaml"}},
      {"a directory is passed over",
       {{Wd, "config.yaml", true}, {Wd, "config.yml"}},
       {Wd, "config.yml"}},
      {"a whole directory before the next",
       {{User, "config.json"}, {Wd, "config"}},
       {Wd, "config"}},
      {"user directory", {{User, "config.yml"}, {Bin, "config.yaml"}}, {User, "config.yml"}},
      {"binary directory", {{Bin, "config"}, {Sys, "config.json"}}, {Bin, "config"}},
      {"system directory", {{Sys, "config.ini"}}, {Sys, "config.ini"}},
      {"every name is tried",
       {{Wd, "config.tfvars"}, {Wd, "config.dotenv"}},
       {Wd, "config.tfvars"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties all four places, since a file from an earlier row could be found first and decide
    // this one.
    for (const auto& d : {wd, home, bin, sys}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    // Maps a place to the directory searched there. For the user this is not the home directory
    // itself but .config/pgvaulter below it.
    auto pathOf = [&](const Entry& e) {
      fs::path base = e.at == Wd     ? wd
                      : e.at == User ? home / ".config/pgvaulter"
                      : e.at == Bin  ? bin
                                     : sys;
      return base / e.name;
    };
    for (const auto& e : c.entries) {
      if (e.dir) {
        fs::create_directories(pathOf(e));
      } else {
        // Each file names itself as the host, so the loaded host tells which of the candidates was
        // read.
        put(pathOf(e), "pg:\n  host: " + pathOf(e).string() + "\n");
      }
    }
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->PG.Host, pathOf(c.want).string());
    // Checks that the winner alone is reported, with no line about candidates that were passed
    // over.
    EXPECT_EQ(text(notes), "Config file found: " + pathOf(c.want).string() + "\n");
  }
}

// Without a usable HOME the relative path .config/pgvaulter is taken against the working
// directory. The file is placed there, so the search finds it just when the fallback works.
TEST_F(LoadTest, HomeFallsBackToTheWorkingDirectory) {
  put(wd / ".config/pgvaulter/config.yaml", "pg:\n  host: local\n");
  vars.erase("HOME");
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PG.Host, "local");

  vars["HOME"] = "";  // empty counts as unset
  cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PG.Host, "local");
}

// Once the search has settled on a file, a fault in it ends the load; the loader does not carry on
// with defaults or with the next candidate.
TEST_F(LoadTest, UnusableFoundFileIsAnError) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // after "error reading config: "
  };
  const std::string path = (wd / "config.yaml").string();
  // The 5000 brackets are refused for their depth and not as a sequence that is never closed,
  // which shows a limit on nesting. In "  host: a: b" the second colon stands in column 10, where
  // the error points.
  const Case cases[] = {
      {"syntax", "pg:\n  host: [unclosed\n",
       "While parsing config: " + path +
           ": line 2, column 9: flow sequence is never closed (missing ])"},
      {"bad mapping", "pg:\n  host: a: b\n",
       "While parsing config: " + path + ": line 2, column 10: illegal map value"},
      {"top level sequence", "- a\n- b\n",
       "While parsing config: " + path + ": line 1, column 1: the top level must be a mapping"},
      {"top level scalar", "just text\n",
       "While parsing config: " + path + ": line 1, column 1: the top level must be a mapping"},
      {"nesting too deep", "pg:\n  host: " + std::string(5000, '[') + "\n",
       "While parsing config: " + path + ": line 3, column 1: nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(wd / "config.yaml", c.yaml);
    auto cfg = load();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), "error reading config: " + c.want);
    // No "Config file found" line may appear for a file that was refused.
    EXPECT_EQ(text(notes), "");
  }

  // A file that exists but cannot be read reports the system's error; this
  // one fails even for root.
  fs::remove(wd / "config.yaml");
  // On Linux this opens for its own process, but reading from offset 0 asks for memory at address
  // 0, which is not mapped, and fails with an input/output error. Taking away read permission
  // would not do, as root may read such a file anyway.
  fs::create_symlink("/proc/self/mem", wd / "config.yaml");
  auto cfg = load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "error reading config: read " + path + ": Input/output error");
}

// config.json comes before config.yaml in the search, so if the dangling link counted as found,
// the load would fail instead of reaching the YAML file.
TEST_F(LoadTest, BrokenSymlinkCountsAsAbsent) {
  fs::create_symlink(root / "nowhere", wd / "config.json");
  put(wd / "config.yaml", "pg:\n  host: yaml\n");
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PG.Host, "yaml");
}

// A file named by APP_CONFIG_LOCATION replaces the search, and a problem with it is an error. The
// searchable config.yaml is present throughout, so a loader that fell back to it would return the
// host "searched" and fail the rows that expect a refusal.
TEST_F(LoadTest, ExplicitLocation) {
  put(wd / "config.yaml", "pg:\n  host: searched\n");
  put(wd / "sub/settings.conf", "pg:\n  host: explicit\n");
  put(root / "broken.yaml", "pg: [\n");
  fs::create_directories(root / "adir");

  struct Case {
    const char* name;
    std::string location;
    const char* host;  // nullptr: must fail
    std::string notes;
    std::string reason = "";  // part of the failure's reason
  };
  // The name and extension do not matter here: settings.conf is read as YAML. An empty location
  // counts as unset and brings the search back. /dev/zero never reaches an end, so it has to be
  // refused by its file type and not by reading it.
  const Case cases[] = {
      {"relative to the working directory", "sub/settings.conf", "explicit",
       "Config file found: sub/settings.conf (from APP_CONFIG_LOCATION)\n"},
      {"absolute", (wd / "sub/settings.conf").string(), "explicit",
       "Config file found: " + (wd / "sub/settings.conf").string() +
           " (from APP_CONFIG_LOCATION)\n"},
      {"empty means search", "", "searched",
       "Config file found: " + (wd / "config.yaml").string() + "\n"},
      {"missing", (root / "missing.yaml").string(), nullptr, "", "No such file or directory"},
      {"syntax error", (root / "broken.yaml").string(), nullptr, "", "line "},
      {"a directory", (root / "adir").string(), nullptr, "", "directory"},
      {"a device that never ends", "/dev/zero", nullptr, "", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars["APP_CONFIG_LOCATION"] = c.location;
    auto cfg = load();
    if (c.host) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(cfg->PG.Host, c.host);
    } else {
      ASSERT_FALSE(cfg);
      const std::string msg = cfg.error().Message();
      const std::string head =
          "config file specified in APP_CONFIG_LOCATION not found: " + c.location;
      // Calling rfind with position 0 tests for a prefix. The failures share one opening, even a
      // syntax error in an existing file; the reason in parentheses after the path tells them
      // apart.
      EXPECT_EQ(msg.rfind(head + " (", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
      // The underlying error must stay attached as the cause, besides being printed in the
      // message.
      EXPECT_TRUE(cfg.error().Cause());
    }
    // For the failing rows this expects no output at all, so neither a found line nor the search
    // notice is written.
    EXPECT_EQ(text(notes), c.notes);
  }
}

// A settings file that another user could have written or planted is
// refused where the search finds it, not passed over for the next one.
TEST_F(LoadTest, RefusesSettingsFilesOthersCouldChange) {
  // owner uses 0 as "do not change", so a row cannot ask for root as the owner.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: leave as created
    std::string reason;
  };
  const std::string found = (wd / "config.yaml").string();
  // Mode 0666 allows writing by both group and others, and the message names others; 0620 reaches
  // the check for the group. The third file has an ordinary mode of 0644, so its owner alone is
  // the reason.
  const Case cases[] = {
      {"writable by others", 0666, 0, "refusing " + found + ": writable by others (mode 0666)"},
      {"writable by group", 0620, 0, "refusing " + found + ": writable by group (mode 0620)"},
      {"another user's", 0644, 65534,
       "refusing " + found + ": owned by uid 65534, not by root or the running user"},
  };
  // A good file in a later search directory. Were the refused file merely skipped, the load would
  // succeed with the host "next" and the test would fail.
  put(bin / "config.yaml", "pg:\n  host: next\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // only root can give a file away
    // Written anew for each row, because the previous one was removed, so owner and mode start
    // from the defaults again.
    put(wd / "config.yaml", "pg:\n  host: planted\n");
    // Sets the mode explicitly, since the umask would take write bits away from a newly created
    // file.
    ASSERT_EQ(::chmod(found.c_str(), c.mode), 0);
    if (c.owner != 0) {
      // A group of -1 tells chown to leave the group as it is.
      ASSERT_EQ(::chown(found.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    auto cfg = load();
    ASSERT_FALSE(cfg) << "loaded pg.host " << cfg->PG.Host;
    EXPECT_NE(cfg.error().Message().find(c.reason), std::string::npos) << cfg.error().Message();
    fs::remove(found);
  }
}

// Arbitrary bytes in the file never crash the loader: each mutation of a
// valid file loads or fails with one of the loader's own errors.
TEST_F(LoadTest, SurvivesMangledFiles) {
  // Packs many YAML features into a few lines so that small edits hit different parser paths:
  // quotes, a nested flow mapping, an anchor and its alias, a hexadecimal number and a tagged
  // integer.
  const std::string seed =
      "pg:\n  host: \"db\"\n  port: 5432\n  exclude_tables: [a, 'b', {c: d}]\n"
      "backup: &b\n  dir: /x\n  retention_days: 0x1F\nlog: *b\nshutdown_timeout: 1m\n"
      "pq_scheme: !!int 6\n";
  // Fragments that random single bytes would hardly produce: deep nesting, an alias inside its own
  // anchor, a complex key, a directive, an undefined alias and a cut-off escape.
  const std::vector<std::string> extras = {std::string(3000, '['),
                                           std::string(3000, '{'),
                                           "\0\xff\xfe",
                                           "&a [*a]",
                                           "\t",
                                           ": :",
                                           "? [a]: b",
                                           "%YAML 1.2\n---",
                                           "!<tag:x> y",
                                           "*undefined",
                                           "'",
                                           "\"\\x"};
  // The seed is fixed and the generator's sequence is defined by the C++ standard, so a failing
  // round fails again in the next run. Inserting another rng call changes all inputs after it.
  std::mt19937 rng(12345);
  for (int i = 0; i < 400; ++i) {
    std::string data = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which makes insertion at the end possible. Adding 1 also
      // avoids a division by zero when earlier edits have emptied the data.
      std::size_t pos = rng() % (data.size() + 1);
      switch (rng() % 3) {
        case 0:
          data.insert(pos, extras[rng() % extras.size()]);
          break;
        case 1:
          // Guarded because the position can be one past the last byte, where there is nothing to
          // overwrite.
          if (pos < data.size()) data[pos] = static_cast<char>(rng() % 256);
          break;
        case 2:
          // Removes 0 to 7 bytes. erase shortens the count at the end of the data and accepts a
          // position equal to the size, so no guard is needed.
          data.erase(pos, rng() % 8);
          break;
      }
    }
    // Names the round in a failure, which is enough to find the input again given the fixed seed.
    SCOPED_TRACE(i);
    put(wd / "config.yaml", data);
    auto cfg = load();
    if (!cfg) {
      const std::string msg = cfg.error().Message();
      // An error with another opening, such as one about reading or file ownership, would mean the
      // round failed for a reason unrelated to the mangled content.
      EXPECT_TRUE(msg.starts_with("error reading config: While parsing config: ") ||
                  msg.starts_with("config unmarshal failed: "))
          << msg;
    }
  }
}

// Runs Load and ProcessEnvironment against the real process, without the fixture. The surroundings
// must not set APP_PG_PORT, since that would win over the port in the file.
TEST(ProcessLoad, ReadsTheRealEnvironment) {
  char tmpl[] = "/tmp/pgv-config-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before Load reads it.
  std::ofstream(dir / "c.yaml") << "pg:\n  host: fromfile\n  port: 6000\n";
  ::setenv("APP_CONFIG_LOCATION", (dir / "c.yaml").c_str(), 1);
  ::setenv("APP_PG_HOST", "fromenv", 1);
  io::BytesWriter notes;
  io::Writer* saved = outputWriter;
  outputWriter = &notes;
  // Without a command there are no flags, which leaves the real variables and the file: the host
  // comes from APP_PG_HOST and the port from the file.
  auto cfg = Load(nullptr);
  // Writer, variables and directory are restored before the first assertion on the result. A fatal
  // assertion leaves the function at once, and later tests in this process would then see the
  // leftovers.
  outputWriter = saved;
  ::unsetenv("APP_CONFIG_LOCATION");
  ::unsetenv("APP_PG_HOST");
  fs::remove_all(dir);

  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->PG.Host, "fromenv");
  EXPECT_EQ(cfg->PG.Port, 6000);
  EXPECT_EQ(text(notes),
            "Config file found: " + (dir / "c.yaml").string() + " (from APP_CONFIG_LOCATION)\n");

  Environment env = ProcessEnvironment();
  EXPECT_EQ(env.WorkingDir, fs::current_path().string());
  // Expects the test program to lie in the tests directory below the build directory, which the
  // build passes in as the string literal PGV_BINARY_DIR. The expected path has its symlinks
  // resolved, so the loader's path must be resolved as well.
  EXPECT_EQ(env.ExecutableDir, fs::canonical(PGV_BINARY_DIR "/tests").string());
  EXPECT_EQ(env.SystemDir, "/etc/pgvaulter");
}

}  // namespace
}  // namespace pgvaulter::adapters::config

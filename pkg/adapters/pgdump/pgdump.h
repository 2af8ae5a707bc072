// The pg_dump adapter: a Dumper that runs the PostgreSQL client program
// pg_dump as a child process and streams its plain-SQL output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/pgdump/pgdump.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/process/process.h"

namespace pgvaulter::adapters::pgdump {

using lib::errors::Error;

// CommandFactory returns a command for a program and its arguments, bound to
// the context: once the context is done the started child is killed.
using CommandFactory = std::function<lib::process::Command(const lib::context::Context&,
                                                           std::string, std::vector<std::string>)>;

// adapter is the Dumper over pg_dump. It holds no state between calls, so
// several dumps may run at once from different threads.
class adapter final : public domain::pgdump::Dumper {
 public:
  explicit adapter(CommandFactory commandContext) : commandContext_(std::move(commandContext)) {}

  // Dump runs "pg_dump --format=plain --exclude-table=<t>..." with the
  // connection settings of opts in its environment and copies its standard
  // output into out. It closes out on every path (see domain::pgdump::Dumper).
  // Returns nil when pg_dump exited with status 0; the copy's error when
  // reading or writing failed; domain::pgdump::ErrPgDumpFailed with the exit
  // status (-1 for a signal, e.g. after ctx was cancelled) when pg_dump
  // failed, carrying the last 4 KiB of its standard error (passwords masked,
  // see MaskPasswords) and, in its message, the first line of it; the start error
  // when pg_dump could not be started. The password travels only in the
  // child's environment, never in arguments or error messages.
  [[nodiscard]] Error Dump(const lib::context::Context& ctx, const domain::pgdump::Options& opts,
                           lib::io::Writer& out) override;

 private:
  CommandFactory commandContext_;
};

// MaskPasswords returns text with every password it may carry replaced by
// "***": the value after "password" (any letter case, so PGPASSWORD= and
// sslpassword= too) and "=" in a connection string, quoted or not, and the
// password part of a postgres:// or postgresql:// URI. pg_dump echoes a
// malformed connection string whole; its words must not put the password
// into logs.
std::string MaskPasswords(std::string_view text);

// New returns a pg_dump adapter that finds pg_dump on the search path.
domain::pgdump::DumperPtr New();

// CopyBufferSize is the size of the one buffer a dump's output moves
// through: pg_dump's output is gathered into blocks of this size (the last
// one shorter) before each is written to the output stream, and pg_dump's
// standard output pipe is asked for the same capacity.
inline constexpr std::size_t CopyBufferSize = 1024 * 1024;

// DefaultExcludeTables is the exclusion list used when Options::ExcludeTables
// is empty.
const std::vector<std::string>& DefaultExcludeTables();

// buildArgs returns pg_dump's arguments: "--format=plain", then one
// "--exclude-table=<name>" per entry of the exclusion list of opts.
std::vector<std::string> buildArgs(const domain::pgdump::Options& opts);

// buildEnv returns the child's environment: base, then PGPASSWORD, PGHOST,
// PGPORT, PGUSER, PGDATABASE and PGSSLMODE for each option that is set. A
// variable that is set replaces every inherited entry of that name, so each
// name occurs once and the configured value is the one the child sees.
std::vector<std::string> buildEnv(std::vector<std::string> base,
                                  const domain::pgdump::Options& opts);

}  // namespace pgvaulter::adapters::pgdump

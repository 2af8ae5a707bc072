// The dump port: a Dumper writes the database dump as a byte stream,
// configured by Options; a failed dump program is reported as
// pgDumpFailedError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::domain::pgdump {

using lib::errors::Error;

// Options is what one dump needs, plus the name of the object it is stored
// under. A plain value record.
struct Options {
  std::string Host;                        // empty: not given
  std::int64_t Port = 0;                   // 0: not given
  std::string Database;                    // empty: not given
  std::string User;                        // empty: not given
  std::string Password;                    // empty: not given
  std::string Key;                         // backup object name; the dumper ignores it
  std::vector<std::string> ExcludeTables;  // empty: the dumper's default list
  std::string SSLMode;                     // empty: not given (passed as PGSSLMODE)
};

// pgDumpFailedError is the error kind of a dump program that ran and failed.
// It matches a target exactly when the target is a pgDumpFailedError with the
// same exit code. Stderr() holds the last bytes the program wrote on its
// standard error (bounded), as a detail outside the message.
class pgDumpFailedError final : public lib::errors::ErrorNode {
 public:
  pgDumpFailedError(std::int64_t exitCode, std::string stderrTail)
      : exitCode_(exitCode), stderr_(std::move(stderrTail)) {}
  std::string Message() const override;
  bool Matches(const Error& target) const override;
  std::int64_t ExitCode() const { return exitCode_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  std::int64_t exitCode_;
  std::string stderr_;
};

// ErrPgDumpFailed returns a new pgDumpFailedError with the exit code (-1 for
// a program ended by a signal): "pg_dump failed with exit code %d".
Error ErrPgDumpFailed(std::int64_t exitCode, std::string stderrTail = {});

// PgDumpStderr returns the standard error tail of the pgDumpFailedError in
// err's chain, or empty when there is none.
std::string PgDumpStderr(const Error& err);

// Dumper produces the plaintext dump into out. On every exit path it closes
// out: an io::ErrorCloser (a pipe write end) with the result error, or
// plainly when there is none; otherwise an io::Closer plainly; otherwise out
// is left alone.
class Dumper {
 public:
  virtual ~Dumper() = default;
  [[nodiscard]] virtual Error Dump(const lib::context::Context& ctx, const Options& opts,
                                   lib::io::Writer& out) = 0;
};

using DumperPtr = std::shared_ptr<Dumper>;

}  // namespace pgvaulter::domain::pgdump

#include "pkg/domain/pgdump/pgdump.h"

namespace pgvaulter::domain::pgdump {

std::string pgDumpFailedError::Message() const {
  return "pg_dump failed with exit code " + std::to_string(exitCode_);
}

bool pgDumpFailedError::Matches(const Error& target) const {
  // Only the target itself counts: a target that merely wraps a failed dump,
  // or carries the same text, is a different error.
  const auto* other = dynamic_cast<const pgDumpFailedError*>(target.Node());
  return other != nullptr && other->exitCode_ == exitCode_;
}

Error ErrPgDumpFailed(std::int64_t exitCode, std::string stderrTail) {
  return Error(std::make_shared<pgDumpFailedError>(exitCode, std::move(stderrTail)));
}

std::string PgDumpStderr(const Error& err) {
  const auto* failed = lib::errors::As<pgDumpFailedError>(err);
  return failed ? failed->Stderr() : std::string();
}

}  // namespace pgvaulter::domain::pgdump

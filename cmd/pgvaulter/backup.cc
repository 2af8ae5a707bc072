#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/config/config.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::cmd::pgvaulter {

namespace {

// backup runs one backup in the foreground.
lib::errors::Error backup(lib::cli::Command& cmd, const std::vector<std::string>& args) {
  (void)cmd;
  (void)args;
  return lib::errors::New("backup: not built yet");
}

}  // namespace

lib::cli::Command backupCmd("backup", "Run a one-off backup", backup);

namespace {
// The flags belong to the command from program start.
[[maybe_unused]] const bool backupFlagsRegistered =
    (adapters::config::RegisterFlags(backupCmd), true);
}  // namespace

}  // namespace pgvaulter::cmd::pgvaulter

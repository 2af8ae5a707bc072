#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/config/config.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::cmd::pgvaulter {

namespace {

// run starts the backup scheduler and serves the health check until a
// termination signal arrives.
lib::errors::Error run(lib::cli::Command& cmd, const std::vector<std::string>& args) {
  (void)cmd;
  (void)args;
  return lib::errors::New("run: not built yet");
}

}  // namespace

lib::cli::Command runCmd("run", "Start the backup scheduler", run);

namespace {
// The flags belong to the command from program start.
[[maybe_unused]] const bool runFlagsRegistered = (adapters::config::RegisterFlags(runCmd), true);
}  // namespace

}  // namespace pgvaulter::cmd::pgvaulter

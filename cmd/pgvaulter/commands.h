// The pgvaulter command tree: the root command with its two subcommands,
// `backup` (one backup in the foreground) and `run` (the scheduler daemon).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/adapters/config/config.h"
#include "pkg/lib/cli/cli.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::cmd::pgvaulter {

// outputWriter is the command layer's diagnostic stream; it starts as the
// process's standard error. Replace it before Execute runs (tests).
extern lib::io::Writer* outputWriter;

// configCommand is a subcommand that reads the configuration: it has the
// configuration flags from the moment it is constructed, so help, completion
// and parsing all see them.
class configCommand : public lib::cli::Command {
 public:
  configCommand(std::string name, std::string shortDesc, lib::cli::Action action)
      : Command(std::move(name), std::move(shortDesc), std::move(action)) {
    adapters::config::RegisterFlags(*this);
  }
};

// backupCmd is the subcommand "backup" with the configuration flags.
extern configCommand backupCmd;

// runCmd is the subcommand "run" with the configuration flags.
extern configCommand runCmd;

// listCmd is the subcommand "list" with the configuration flags: the
// backups of the configured target (name, size, age), newest first.
extern configCommand listCmd;

// Execute builds the root command "pgvaulter" around backupCmd and runCmd
// and runs the command the arguments (without the program name) name. Help
// goes to out; the parser's error output goes to err, followed by the
// error message once more on its own line. Returns the exit status: 0, or
// 1 when the command failed. Runs on the calling thread; one at a time.
int Execute(const std::vector<std::string>& args, lib::io::Writer& out, lib::io::Writer& err);

}  // namespace pgvaulter::cmd::pgvaulter

/*
 * Builds the root command on each call, points its output at the caller's streams and turns the
 * outcome into an exit status.
 */
#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/version/version.h"

namespace pgvaulter::cmd::pgvaulter {

lib::io::Writer* outputWriter = &lib::cli::Stderr();

int Execute(const std::vector<std::string>& args, lib::io::Writer& out, lib::io::Writer& err) {
  lib::cli::Command root("pgvaulter", "Corvane database backup tool");
  root.AddCommand(&backupCmd);
  root.AddCommand(&runCmd);
  // Two lines of text: the program's version, then the number of the backup format it is built
  // with.
  root.SetVersion("pgvaulter " + std::string(lib::version::Version()) + "\nbackup format version " +
                  std::to_string(adapters::crypto::composite::version));
  root.AddCommand(&listCmd);
  root.SetOut(&out);
  root.SetErr(&err);
  if (lib::errors::Error e = root.Execute(args)) {
    // The message goes to the caller's err; a failed write is ignored, since the status is 1
    // either way.
    std::string line = e.Message() + "\n";
    (void)lib::io::WriteAll(err, lib::io::AsBytes(line));
    return 1;
  }
  return 0;
}

}  // namespace pgvaulter::cmd::pgvaulter

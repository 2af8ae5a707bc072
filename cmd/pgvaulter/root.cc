#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::cmd::pgvaulter {

lib::io::Writer* outputWriter = &lib::cli::Stderr();

int Execute(const std::vector<std::string>& args, lib::io::Writer& out, lib::io::Writer& err) {
  lib::cli::Command root("pgvaulter", "Corvane database backup tool");
  root.AddCommand(&backupCmd);
  root.AddCommand(&runCmd);
  root.AddCommand(&listCmd);
  root.SetOut(&out);
  root.SetErr(&err);
  if (lib::errors::Error e = root.Execute(args)) {
    std::string line = e.Message() + "\n";
    (void)lib::io::WriteAll(err, lib::io::AsBytes(line));
    return 1;
  }
  return 0;
}

}  // namespace pgvaulter::cmd::pgvaulter

// pgvaulter: encrypted backups of the Corvane database.

#include <string>
#include <vector>

#include "cmd/pgvaulter/commands.h"
#include "pkg/lib/signals/signals.h"
#include "pkg/lib/startup/startup.h"

int main(int argc, char** argv) {
  pgvaulter::lib::startup::Init();  // first: standard fds, signal dispositions, no core dumps
  // Before any thread exists, so all inherit the mask; the watcher is joined
  // on the way out.
  auto signalWatcher = pgvaulter::lib::signals::Init();
  std::vector<std::string> args(argv + 1, argv + argc);
  return pgvaulter::cmd::pgvaulter::Execute(args, pgvaulter::lib::cli::Stdout(),
                                            pgvaulter::lib::cli::Stderr());
}

// Load must turn any configuration file into a Config or an error value:
// no crash and no exception escaping from the YAML reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.h"
#include "pkg/adapters/config/config.h"
#include "pkg/lib/io/io.h"

namespace config = pgvaulter::adapters::config;
using pgvaulter::fuzz::Check;

namespace {

int configFd = -1;
pgvaulter::lib::io::DiscardWriter quiet;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/pgv-fuzz-config-XXXXXX.yaml";
  configFd = mkstemps(path.data(), 5);
  Check(configFd >= 0, "cannot create the configuration file");
  // The path stays valid for the whole run; unlink it at exit.
  static std::string keep = path;
  std::atexit([] { ::unlink(keep.c_str()); });
  ::setenv("APP_CONFIG_LOCATION", path.c_str(), 1);
  config::outputWriter = &quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(::ftruncate(configFd, 0) == 0, "ftruncate failed");
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(configFd, data + done, size - done, static_cast<off_t>(done));
    Check(n > 0, "pwrite failed");
    done += static_cast<std::size_t>(n);
  }
  auto cfg = config::Load(nullptr);
  if (!cfg) Check(!cfg.error().Message().empty(), "Load failed with an empty message");
  return 0;
}

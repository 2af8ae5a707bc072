// Helpers for the tests that run the built programs: running a program with
// its standard streams captured, and small file helpers. Temporary
// directories are support.h's TempDir.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

extern char** environ;

namespace pgvaulter::tests {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ReadText is ReadFile for a std::filesystem path.
inline std::string ReadText(const fs::path& p) { return ReadFile(p); }

inline Bytes ReadBytes(const fs::path& p) {
  std::string s = ReadText(p);
  return Bytes(s.begin(), s.end());
}

inline void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void WriteText(const fs::path& p, const std::string& s) {
  WriteBytes(p, Bytes(s.begin(), s.end()));
}

// Entries lists the names in a directory, sorted.
inline std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Program returns the path of a program built into build/bin.
inline fs::path Program(const std::string& name) { return fs::path(PGV_BINARY_DIR) / "bin" / name; }

// RunResult is what a finished child left: its exit status (-1 if it did not
// exit normally; the signal is in signal) and its two output streams.
struct RunResult {
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

// RunOptions: standard input from a file (as a regular file, or through a
// pipe fed by the test, to exercise the program's pipe path), and the
// working directory.
struct RunOptions {
  std::optional<fs::path> stdinFile;
  bool stdinAsPipe = false;
  std::optional<fs::path> cwd;
};

// RunProgram starts program with args (no shell) and waits for it. Standard output
// and error go to files that are read back; standard input is /dev/null
// unless opts say otherwise. A program without '/' is looked up on PATH.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& opts = {}) {
  static int counter = 0;
  const fs::path outPath =
      fs::temp_directory_path() /
      ("pgvaulter-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const std::string outFile = outPath.string() + ".out";
  const std::string errFile = outPath.string() + ".err";

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipeFds[2] = {-1, -1};
  if (opts.stdinFile && opts.stdinAsPipe) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
  } else if (opts.stdinFile) {
    posix_spawn_file_actions_addopen(&fa, 0, opts.stdinFile->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  RunResult result;
  if (rc != 0) {
    if (pipeFds[0] >= 0) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    result.err = "spawn " + program + " failed: " + std::to_string(rc);
    return result;
  }
  std::thread feeder;
  if (pipeFds[0] >= 0) {
    ::close(pipeFds[0]);
    feeder = std::thread([fd = pipeFds[1], data = ReadBytes(*opts.stdinFile)] {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;  // the child stopped reading
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (feeder.joinable()) feeder.join();
  if (WIFEXITED(ws)) result.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) result.signal = WTERMSIG(ws);
  result.out = ReadText(outFile);
  result.err = ReadText(errFile);
  fs::remove(outFile);
  fs::remove(errFile);
  return result;
}

// Describe renders a result for failure messages.
inline std::string Describe(const RunResult& r) {
  std::string out = r.out.size() > 2000 ? r.out.substr(0, 2000) + "..." : r.out;
  return "status " + std::to_string(r.status) + " signal " + std::to_string(r.signal) +
         "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + r.err;
}

}  // namespace pgvaulter::tests

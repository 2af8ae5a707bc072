// Helper of bench/backup_throughput/run.sh: runs one program and measures that
// process alone, not the children it starts.
//
//   pgvaulter_bench_proc_meter REPORT PROGRAM [ARGS...]
//
// PROGRAM is looked up on PATH and inherits standard input, output and error.
// When it ends, one line goes to the file REPORT:
//
//   proc_wall_s=W utime_s=U stime_s=S cpu_s=U+S hwm_kib=K samples=N status=X
//
// utime/stime are the process's own CPU seconds (all its threads, none of its
// children), read from /proc/PID/stat while the process is a zombie that has
// not been reaped yet, so nothing is lost after the last sample. hwm_kib is the
// last VmHWM seen in /proc/PID/status, sampled every 10 ms while it runs (the
// high-water mark only grows, and a zombie no longer has one). getrusage and
// wait4 cannot give these figures: they add in every child that was waited
// for, here pg_dump. The exit status is PROGRAM's own (128 + signal number if
// a signal ended it).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int sampleMillis = 10;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "pgvaulter_bench_proc_meter: %s\n", msg.c_str());
  std::exit(125);
}

// readProcFile returns the whole content of a /proc file, or "" when it
// cannot be read (the process is gone).
std::string readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// vmHwmKib returns the VmHWM line of /proc/PID/status in KiB, or -1 when the
// line is missing (a zombie has released its memory).
long vmHwmKib(pid_t pid) {
  std::string s = readProcFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = s.find("\nVmHWM:");
  if (at == std::string::npos) return -1;
  return std::strtol(s.c_str() + at + 7, nullptr, 10);
}

// ownCpuTicks reads utime and stime (fields 14 and 15) of /proc/PID/stat.
// The command name in field 2 may hold spaces and parentheses, so counting
// starts after its last ')'.
bool ownCpuTicks(pid_t pid, unsigned long long& utime, unsigned long long& stime) {
  std::string s = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  std::size_t i = close + 1;
  while (i < s.size() && fields.size() < 13) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    fields.push_back(s.substr(i, j - i));
    i = j;
  }
  // fields[0] is field 3 (state), so field N is fields[N - 3].
  if (fields.size() < 13) return false;
  utime = std::strtoull(fields[11].c_str(), nullptr, 10);
  stime = std::strtoull(fields[12].c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: pgvaulter_bench_proc_meter REPORT PROGRAM [ARGS...]");
  const std::string report = argv[1];

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (rc != 0) die(std::string("spawn ") + argv[2] + ": " + std::strerror(rc));
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) die(std::string("pidfd_open: ") + std::strerror(errno));

  long hwm = -1;
  long samples = 0;
  for (;;) {
    if (long v = vmHwmKib(pid); v >= 0) {
      hwm = v;
      ++samples;
    }
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, sampleMillis);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("poll: ") + std::strerror(errno));
    if (n > 0) break;  // the process has ended and waits to be reaped
  }
  const auto end = std::chrono::steady_clock::now();

  // Peek at the zombie before reaping it: its stat still holds the final CPU.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) die(std::string("waitid: ") + std::strerror(errno));
  }
  unsigned long long ut = 0, st = 0;
  if (!ownCpuTicks(pid, ut, st)) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die(std::string("waitpid: ") + std::strerror(errno));
  }
  ::close(pidfd);

  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double wall = std::chrono::duration<double>(end - start).count();
  int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* f = std::fopen(report.c_str(), "w");
  if (f == nullptr) die("open " + report + ": " + std::strerror(errno));
  std::fprintf(
      f,
      "proc_wall_s=%.3f utime_s=%.2f stime_s=%.2f cpu_s=%.2f hwm_kib=%ld samples=%ld status=%d\n",
      wall, static_cast<double>(ut) / tick, static_cast<double>(st) / tick,
      static_cast<double>(ut + st) / tick, hwm, samples, exitCode);
  if (std::fclose(f) != 0) die("write " + report + ": " + std::strerror(errno));
  return exitCode;
}

// The progress line of a backup run on a terminal: bytes written, rate and
// elapsed time, rewritten in place while the backup streams.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/domain/sink.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::adapters::monitor {

// Progress keeps one line on w up to date, every interval, with what the
// transactions of the sinks it wrapped have written. Stop (or dropping it)
// ends the updates and clears the line. Meant for a terminal: the line is
// rewritten with a carriage return. When the system refuses its thread no
// line is shown and the counting goes on. Wrap, Stop and the counting may be
// called from any thread.
class Progress {
 public:
  explicit Progress(lib::io::Writer& w,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Wrap returns a sink that behaves as inner and counts what its
  // transactions write. The wrapper must not outlive the Progress.
  domain::SinkPtr Wrap(domain::SinkPtr inner);

  // Stop ends the updates and, when a line was shown, clears it. Later
  // calls do nothing. No write to w happens after it returns.
  void Stop();

  // Line formats the text of the line: "12.5 MiB written, 4.2 MiB/s, 0:03".
  static std::string Line(std::int64_t bytes, std::chrono::nanoseconds elapsed);

 private:
  void tick(std::stop_token stop);

  lib::io::Writer& w_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::int64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool shown_ = false;    // guarded by mu_: a line is on the terminal
  bool stopped_ = false;  // guarded by mu_
  std::jthread ticker_;
};

}  // namespace pgvaulter::adapters::monitor

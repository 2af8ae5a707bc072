/*
 * Counts the bytes that wrapped sinks accept and repaints them as one terminal line from a
 * background thread. Wrap puts a countingSink around a sink, its Begin puts a countingTx around
 * the transaction, and Write there adds to the counter that tick reads at each interval. Stop ends
 * the thread before it clears the line, so no update can land after the clearing.
 */
#include "pkg/adapters/monitor/progress.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/lib/thread/thread.h"

namespace pgvaulter::adapters::monitor {

namespace io = lib::io;

namespace {

// Divides by 1024 until the value fits its unit, so 1536 becomes "1.5 KiB". Beyond the last unit
// the number just grows, which keeps u inside the table.
std::string size(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t u = 0;
  while (bytes >= 1024 && u + 1 < std::size(units)) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, units[u]);
}

// countingTx passes everything to the real transaction and adds what it
// accepted to the counter.
class countingTx final : public domain::SinkTx {
 public:
  countingTx(domain::SinkTxPtr inner, std::atomic<std::int64_t>& bytes)
      : inner_(std::move(inner)), bytes_(bytes) {}
  domain::Error Abort() override { return inner_->Abort(); }
  domain::Error Commit() override { return inner_->Commit(); }
  io::IoResult Write(io::ConstByteSpan buf) override {
    io::IoResult r = inner_->Write(buf);
    // Counts r.n even when the write also returned an error. Relaxed order is enough, as the
    // number is only displayed and no other data depends on it.
    bytes_.fetch_add(static_cast<std::int64_t>(r.n), std::memory_order_relaxed);
    return r;
  }

 private:
  domain::SinkTxPtr inner_;
  std::atomic<std::int64_t>& bytes_;
};

class countingSink final : public domain::Sink {
 public:
  countingSink(domain::SinkPtr inner, std::atomic<std::int64_t>& bytes)
      : inner_(std::move(inner)), bytes_(bytes) {}
  domain::Result<domain::SinkTxPtr> Begin(const std::string& key) override {
    auto tx = inner_->Begin(key);
    // A refused Begin is handed on as it is, since there is no transaction to wrap.
    if (!tx) return tx;
    return domain::SinkTxPtr(std::make_unique<countingTx>(std::move(*tx), bytes_));
  }
  domain::Result<std::vector<std::string>> List(const std::string& prefix) override {
    return inner_->List(prefix);
  }
  domain::Error Remove(const std::string& key) override { return inner_->Remove(key); }

 private:
  domain::SinkPtr inner_;
  std::atomic<std::int64_t>& bytes_;
};

}  // namespace

Progress::Progress(io::Writer& w, std::chrono::milliseconds interval)
    : w_(w), interval_(interval), start_(std::chrono::steady_clock::now()) {
  // The line only shows how far the backup is: when the system refuses the
  // thread, the backup goes on without it.
  auto t =
      lib::thread::StartThread("progress ticker", [this](std::stop_token stop) { tick(stop); });
  // Without a thread ticker_ stays empty, which Stop detects with joinable.
  if (t) ticker_ = std::move(*t);
}

Progress::~Progress() { Stop(); }

// Sinks wrapped by the same Progress share one counter, so the line shows their sum.
domain::SinkPtr Progress::Wrap(domain::SinkPtr inner) {
  return std::make_shared<countingSink>(std::move(inner), bytes_);
}

// The rate is the average since the start, and 0 while no time has passed. Seconds are cut, not
// rounded; 3725 s gives 1:02:05.
std::string Progress::Line(std::int64_t bytes, std::chrono::nanoseconds elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0;
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const std::string clock =
      total >= 3600 ? fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60)
                    : fmt::format("{}:{:02}", total / 60, total % 60);
  return size(static_cast<double>(bytes)) + " written, " + size(rate) + "/s, " + clock;
}

void Progress::tick(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    // The wait releases mu_, and the first line appears one interval after the start.
    if (cv_.wait_for(lk, stop, interval_, [&] { return stopped_; })) return;
    // The write happens under the mutex so that Stop, once it holds it,
    // knows no update is half-way out.
    std::string line = fmt::format("\r{}\033[K", Line(bytes_.load(std::memory_order_relaxed),
                                                      std::chrono::steady_clock::now() - start_));
    (void)io::WriteAll(w_, io::AsBytes(line));
    shown_ = true;
  }
}

void Progress::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // Must precede request_stop: a stop request makes wait_for return the value of the predicate,
    // so with stopped_ still false the ticker would write again.
    stopped_ = true;
    cv_.notify_all();
  }
  ticker_.request_stop();
  // Joined with mu_ released, because the ticker needs the mutex to leave its wait.
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lk(mu_);
  if (shown_) (void)io::WriteAll(w_, io::AsBytes(std::string_view("\r\033[K")));
  shown_ = false;
}

}  // namespace pgvaulter::adapters::monitor

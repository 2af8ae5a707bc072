/*
 * Keeps one process-wide count of forced start failures and builds the errors that StartThread
 * returns.
 */
#include "pkg/lib/thread/thread.h"

#include <string.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

namespace pgvaulter::lib::thread {
namespace {

std::atomic<int> injectedFailures{0};

class startErrorNode final : public errors::ErrorNode {
 public:
  explicit startErrorNode(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  bool Matches(const errors::Error& target) const override { return target.SameAs(ErrThreadStart); }

 private:
  std::string msg_;
};

}  // namespace

namespace detail {

bool takeInjectedFailure() {
  int n = injectedFailures.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange reloads n, so the loop tests it again; two racing threads cannot both take
    // the last failure or push the count below zero.
    if (injectedFailures.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

errors::Error startError(std::string_view what, int err) {
  // Only the Errno text is kept; matching ErrThreadStart is left to the node.
  return errors::Error(std::make_shared<startErrorNode>(
      errors::Errno("start " + std::string(what), "", err).Message()));
}

}  // namespace detail

void FailNextStartsForTest(int n) {
  injectedFailures.store(n < 0 ? 0 : n, std::memory_order_relaxed);
}

}  // namespace pgvaulter::lib::thread

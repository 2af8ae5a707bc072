// Cancellation contexts: carry cancellation (and possibly a deadline) from a
// caller to the work it starts. Safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/lib/cleanup/registration.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::lib::context {

using errors::Error;
using Clock = std::chrono::steady_clock;

// ErrCanceled is what Err reports after an explicit cancel.
inline const Error ErrCanceled = errors::New("context canceled");
// ErrDeadlineExceeded is what Err reports after the deadline has passed.
inline const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace detail {
struct State;
// Unregister drops callback id of st, waiting for it if it is running on
// another thread.
void Unregister(const std::shared_ptr<State>& st, std::uint64_t id);
}  // namespace detail

// Registration keeps a Done callback registered; Release, or dropping it,
// unregisters the callback (waiting for it if it is running on another
// thread).
using Registration = cleanup::Registration<std::shared_ptr<detail::State>>;

// Context is a handle to a node of the cancellation tree. A child is done
// when it is cancelled, its deadline passes or its parent is done.
class Context {
 public:
  // Done reports whether the context has ended.
  [[nodiscard]] bool Done() const;
  // Err is nil while the context runs, then ErrCanceled or ErrDeadlineExceeded.
  [[nodiscard]] Error Err() const;
  // Wait blocks until the context is done.
  void Wait() const;
  // WaitFor blocks until the context is done or `d` has passed; reports Done().
  bool WaitFor(Clock::duration d) const;
  // OnDone runs fn once when the context ends (at once, on this thread, if it
  // already has). fn runs on the thread that ends the context and must not
  // block for long. Keep the Registration as long as fn may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<detail::State> st) : st_(std::move(st)) {}
  const std::shared_ptr<detail::State>& state() const { return st_; }

 private:
  std::shared_ptr<detail::State> st_;
};

// CancelHandle ends its context with ErrCanceled when it is called or
// dropped, whichever comes first, so a context ends on every path out of
// its creator's scope; later calls do nothing. Ending the context also
// joins the thread that watched its deadline, if any. Move-only: a moved-from
// handle, and a default-constructed one, do nothing. Calls may come from
// any thread at once; moving or dropping it needs its one owner, so where
// several parties may cancel, share it through a std::shared_ptr.
class CancelHandle {
 public:
  CancelHandle() = default;
  // CancelHandle(fn) runs fn once, at the first call or when dropped (for
  // wrappers around another handle; fn must not throw).
  explicit CancelHandle(std::function<void()> fn);
  CancelHandle(CancelHandle&& o) noexcept;
  // Move assignment ends the context this handle held before.
  CancelHandle& operator=(CancelHandle&& o) noexcept;
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  ~CancelHandle();

  // operator() ends the context now; it returns once the context is done
  // and its deadline thread, if any, has been joined (the deadline thread
  // itself, calling it from a callback, does not wait for itself).
  void operator()() const;

 private:
  struct action {
    std::once_flag once;
    std::function<void()> fn;
  };
  std::unique_ptr<action> action_;
};

// Background returns a context that never ends.
Context Background();
// WithCancel returns a child of parent and the handle that cancels it.
std::pair<Context, CancelHandle> WithCancel(const Context& parent);
// WithDeadline returns a child that ends at `deadline` with ErrDeadlineExceeded.
// A thread of its own watches the deadline; it is joined once the child has
// ended, by the call that ended it or, when the deadline did, by the
// handle's call or drop. When the system refuses the thread that watches the deadline, the child is
// ended at once with that error (matching lib::thread::ErrThreadStart).
std::pair<Context, CancelHandle> WithDeadline(const Context& parent, Clock::time_point deadline);
// WithTimeout is WithDeadline(parent, now + timeout).
std::pair<Context, CancelHandle> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace pgvaulter::lib::context

// Termination signals through one watcher thread. Init blocks SIGTERM,
// SIGINT and SIGHUP in the calling thread (so every thread started after it inherits
// the mask) and starts a thread that takes them from a signal file
// descriptor. While nothing
// is registered, a received signal is raised again with the disposition the
// process has, normally the default action, so the process ends exactly as
// it would without this module. NotifyContext turns the signals into a
// cancellation context; while such a registration exists, the signals it
// names are caught and further ones are absorbed. No code runs in a signal
// handler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "pkg/lib/cleanup/registration.h"
#include "pkg/lib/context/context.h"

namespace pgvaulter::lib::signals {

// Watcher owns the watcher thread: dropping it (or Stop) wakes the thread
// and joins it. Signals that arrive after that stay pending while they are
// blocked. An empty Watcher, as a later Init returns while another one runs,
// owns nothing. Move-only; drop it on the thread that made it.
class Watcher {
 public:
  Watcher() = default;
  Watcher(Watcher&& o) noexcept : owner_(std::exchange(o.owner_, false)) {}
  Watcher& operator=(Watcher&& o) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { Stop(); }
  // Stop ends and joins the watcher thread if this Watcher owns it.
  void Stop();
  // Owner reports whether this Watcher started the running watcher thread.
  [[nodiscard]] bool Owner() const { return owner_; }

 private:
  friend Watcher Init();
  explicit Watcher(bool owner) : owner_(owner) {}
  bool owner_ = false;
};

// Init blocks SIGTERM, SIGINT and SIGHUP in the calling thread and starts the
// watcher thread, owned by the Watcher it returns; keep that as long as
// signals are to be watched. Call it first thing in main, before any other
// thread exists: a thread started earlier keeps the signals unblocked, and
// the kernel may hand a signal to it, where the default action applies at
// once. While a watcher runs, further calls return an empty Watcher. Should
// the watcher thread not start, the signals are unblocked again and keep
// their default action; NotifyContext then never sees a signal.
[[nodiscard]] Watcher Init();

namespace detail {
struct registry;
// Unregister removes NotifyContext registration id from r and cancels its
// context.
void Unregister(registry* r, std::uint64_t id);
}  // namespace detail

// Registration keeps a NotifyContext registration alive. Release (or
// dropping it) unregisters and cancels the context; from then on the
// signals act as if nothing had been registered. Move-only; Release may be
// called from any thread, more than once.
using Registration = cleanup::Registration<detail::registry*>;

// NotifyContext returns a child of parent that is cancelled when the first
// of sigs arrives (or when parent ends), and the registration that keeps
// the signals caught. Only SIGTERM, SIGINT and SIGHUP are watched; other
// numbers in sigs are ignored. When no watcher runs, it starts one that
// lives until the process exits.
[[nodiscard]] std::pair<context::Context, Registration> NotifyContext(
    const context::Context& parent, std::initializer_list<int> sigs);

// Notified reports whether a registration currently catches sig.
[[nodiscard]] bool Notified(int sig);

}  // namespace pgvaulter::lib::signals

// Termination signals through one watcher thread. Init blocks SIGTERM,
// SIGINT and SIGHUP in the calling thread (so every thread started after it inherits
// the mask) and starts a thread that takes them with sigwait. While nothing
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

#include "pkg/lib/context/context.h"

namespace pgvaulter::lib::signals {

// Init blocks SIGTERM, SIGINT and SIGHUP in the calling thread and starts the
// watcher thread. Call it first thing in main, before any other thread
// exists: a thread started earlier keeps the signals unblocked, and the
// kernel may hand a signal to it, where the default action applies at once.
// Later calls do nothing. Should the watcher thread not start, the signals
// are unblocked again and keep their default action; NotifyContext then
// never sees a signal.
void Init();

// Registration keeps a NotifyContext registration alive. Release (or
// dropping it) unregisters and cancels the context; from then on the
// signals act as if nothing had been registered. Move-only; Release may be
// called from any thread, more than once.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::uint64_t id) : id_(id) {}
  Registration(Registration&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release();

 private:
  std::uint64_t id_ = 0;  // 0: nothing registered
};

// NotifyContext returns a child of parent that is cancelled when the first
// of sigs arrives (or when parent ends), and the registration that keeps
// the signals caught. Only SIGTERM, SIGINT and SIGHUP are watched; other
// numbers in sigs are ignored. Calls Init if it has not run yet.
[[nodiscard]] std::pair<context::Context, Registration> NotifyContext(
    const context::Context& parent, std::initializer_list<int> sigs);

// Notified reports whether a registration currently catches sig.
[[nodiscard]] bool Notified(int sig);

}  // namespace pgvaulter::lib::signals

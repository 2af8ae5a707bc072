#include "pkg/lib/signals/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pgvaulter::lib::signals {

namespace {

constexpr int watchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool watched(int sig) {
  return std::find(std::begin(watchedSignals), std::end(watchedSignals), sig) !=
         std::end(watchedSignals);
}

sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : watchedSignals) sigaddset(&set, sig);
  return set;
}

struct entry {
  std::uint64_t id;
  std::vector<int> sigs;
  // Shared with a delivery in progress, which may still call it after the
  // registration is gone.
  std::shared_ptr<context::CancelHandle> cancel;
};

}  // namespace

struct detail::registry {
  std::mutex mu;
  std::vector<entry> entries;  // guarded by mu
  std::uint64_t nextID = 1;    // guarded by mu

  // The running watcher; Init and Watcher::Stop hold watcherMu throughout.
  std::mutex watcherMu;
  bool running = false;  // guarded by watcherMu
  std::thread thread;    // guarded by watcherMu
  int sigFd = -1;        // guarded by watcherMu: the watched signals
  int wakeFd = -1;       // guarded by watcherMu: written to stop the watcher
};

namespace {

using detail::registry;

// The lazily started watcher is stopped while static objects are destroyed,
// and a registration may be released then too, so the registry itself is
// never destroyed.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

// raiseAgain delivers sig to this thread with the signal unblocked, so the
// process's disposition for it (normally the default: terminate) applies
// now, as if nobody had blocked it.
void raiseAgain(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void deliver(int sig) {
  std::vector<std::shared_ptr<context::CancelHandle>> cancels;
  {
    std::lock_guard lk(reg().mu);
    for (const entry& e : reg().entries) {
      if (std::find(e.sigs.begin(), e.sigs.end(), sig) != e.sigs.end()) {
        cancels.push_back(e.cancel);
      }
    }
  }
  if (cancels.empty()) {
    raiseAgain(sig);
    return;
  }
  // Outside the lock: a context's callbacks may release registrations.
  for (const auto& cancel : cancels) (*cancel)();
}

// watch takes the signals from sigFd until wakeFd becomes readable.
void watch(int sigFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR; nothing else is expected
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    if (::read(sigFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    deliver(static_cast<int>(info.ssi_signo));
  }
}

// ensureWatcher starts a watcher for NotifyContext when none runs; it then
// runs until the process exits.
void ensureWatcher() {
  static std::mutex mu;
  static Watcher lazy;
  std::lock_guard lk(mu);
  if (Watcher w = Init(); w.Owner()) lazy = std::move(w);
}

}  // namespace

Watcher Init() {
  registry& r = reg();
  std::lock_guard lk(r.watcherMu);
  if (r.running) return Watcher();
  sigset_t set = watchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int wakeFd = sigFd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd >= 0) {
    try {
      r.thread = std::thread(watch, sigFd, wakeFd);
      r.sigFd = sigFd;
      r.wakeFd = wakeFd;
      r.running = true;
      return Watcher(true);
    } catch (const std::system_error&) {
    }
  }
  if (sigFd >= 0) ::close(sigFd);
  if (wakeFd >= 0) ::close(wakeFd);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return Watcher();
}

Watcher& Watcher::operator=(Watcher&& o) noexcept {
  if (this != &o) {
    Stop();
    owner_ = std::exchange(o.owner_, false);
  }
  return *this;
}

void Watcher::Stop() {
  if (!std::exchange(owner_, false)) return;
  registry& r = reg();
  std::lock_guard lk(r.watcherMu);
  const std::uint64_t one = 1;
  // An eventfd write of 1 only fails once the counter is near overflow.
  (void)!::write(r.wakeFd, &one, sizeof one);
  r.thread.join();
  ::close(r.sigFd);
  ::close(r.wakeFd);
  r.sigFd = r.wakeFd = -1;
  r.running = false;
  // Nothing takes the signals any more: this thread gets their default
  // action again, as if the module had never blocked them.
  sigset_t set = watchedSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void detail::Unregister(registry* r, std::uint64_t id) {
  std::shared_ptr<context::CancelHandle> cancel;
  {
    std::lock_guard lk(r->mu);
    auto& es = r->entries;
    auto it = std::find_if(es.begin(), es.end(), [id](const entry& e) { return e.id == id; });
    if (it == es.end()) return;
    cancel = std::move(it->cancel);
    es.erase(it);
  }
  (*cancel)();
}

std::pair<context::Context, Registration> NotifyContext(const context::Context& parent,
                                                        std::initializer_list<int> sigs) {
  ensureWatcher();
  auto [ctx, cancel] = context::WithCancel(parent);
  entry e{0, {}, std::make_shared<context::CancelHandle>(std::move(cancel))};
  for (int sig : sigs) {
    if (watched(sig)) e.sigs.push_back(sig);
  }
  std::lock_guard lk(reg().mu);
  e.id = reg().nextID++;
  const std::uint64_t id = e.id;
  reg().entries.push_back(std::move(e));
  return {ctx, Registration(&reg(), id)};
}

bool Notified(int sig) {
  std::lock_guard lk(reg().mu);
  return std::any_of(reg().entries.begin(), reg().entries.end(), [sig](const entry& e) {
    return std::find(e.sigs.begin(), e.sigs.end(), sig) != e.sigs.end();
  });
}

}  // namespace pgvaulter::lib::signals

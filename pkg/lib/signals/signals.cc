#include "pkg/lib/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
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
  context::CancelFunc cancel;
};

struct registry {
  std::once_flag once;
  std::mutex mu;
  std::vector<entry> entries;  // guarded by mu
  std::uint64_t nextID = 1;    // guarded by mu
};

// The watcher thread reads the registry until the process ends, also while
// static objects are being destroyed, so the registry is never destroyed.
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

void watch(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::vector<context::CancelFunc> cancels;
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
      continue;
    }
    // Outside the lock: a context's callbacks may release registrations.
    for (const auto& cancel : cancels) cancel();
  }
}

}  // namespace

void Init() {
  std::call_once(reg().once, [] {
    sigset_t set = watchedSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      // The watcher lives as long as the process; nothing joins it.
      std::thread(watch, set).detach();
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Release() {
  const std::uint64_t id = std::exchange(id_, 0);
  if (id == 0) return;
  context::CancelFunc cancel;
  {
    std::lock_guard lk(reg().mu);
    auto& es = reg().entries;
    auto it = std::find_if(es.begin(), es.end(), [id](const entry& e) { return e.id == id; });
    if (it == es.end()) return;
    cancel = std::move(it->cancel);
    es.erase(it);
  }
  cancel();
}

std::pair<context::Context, Registration> NotifyContext(const context::Context& parent,
                                                        std::initializer_list<int> sigs) {
  Init();
  auto [ctx, cancel] = context::WithCancel(parent);
  entry e{0, {}, std::move(cancel)};
  for (int sig : sigs) {
    if (watched(sig)) e.sigs.push_back(sig);
  }
  std::lock_guard lk(reg().mu);
  e.id = reg().nextID++;
  const std::uint64_t id = e.id;
  reg().entries.push_back(std::move(e));
  return {ctx, Registration(id)};
}

bool Notified(int sig) {
  std::lock_guard lk(reg().mu);
  return std::any_of(reg().entries.begin(), reg().entries.end(), [sig](const entry& e) {
    return std::find(e.sigs.begin(), e.sigs.end(), sig) != e.sigs.end();
  });
}

}  // namespace pgvaulter::lib::signals

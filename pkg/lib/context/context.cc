#include "pkg/lib/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/lib/thread/thread.h"

namespace pgvaulter::lib::context {
namespace detail {

namespace {

// parkWatcher keeps t, the thread calling it, until the next thread parked
// here or the end of the process joins it, by when it has long returned. A
// thread cannot join itself, and this keeps every watcher joined by
// someone.
void parkWatcher(std::jthread t) {
  struct parking {
    std::mutex mu;
    std::jthread parked;  // guarded by mu
    ~parking() {
      std::jthread last;
      {
        std::lock_guard lk(mu);
        last = std::move(parked);
      }
    }
  };
  static parking p;
  std::jthread previous;
  {
    std::lock_guard lk(p.mu);
    previous = std::exchange(p.parked, std::move(t));
  }
  // previous is another watcher, past this point already: it only returns.
}

}  // namespace

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                             // guarded by mu
  std::map<std::uint64_t, std::function<void()>> calls;  // guarded by mu
  std::uint64_t nextId = 1;                              // guarded by mu
  std::uint64_t running = 0;                             // id of callback running, guarded by mu
  std::thread::id runner;                                // guarded by mu
  std::condition_variable callDone;
  Registration parentReg;  // keeps the link to the parent alive
  // The deadline watcher, if any. Set once, right after the thread starts;
  // joined by the first thread other than itself that ends the context, by
  // the cancel handle, or here.
  std::mutex timerMu;
  std::jthread timer;  // guarded by timerMu

  ~State() {
    std::jthread t;
    {
      std::lock_guard lk(timerMu);
      t = std::move(timer);
    }
    if (!t.joinable()) return;
    {
      std::lock_guard lk(mu);
      t.request_stop();
    }
    cv.notify_all();
    if (t.get_id() == std::this_thread::get_id()) {
      // The last reference went in a callback run on the deadline: the
      // watcher is ending right after this, with nobody left to join it.
      parkWatcher(std::move(t));
    } else {
      t.join();
    }
  }

  // JoinTimer waits for the deadline watcher once the context has ended;
  // the watcher returns as soon as it sees that. Does nothing on the
  // watcher itself, which cannot wait for its own end.
  void JoinTimer() {
    std::jthread t;
    {
      std::lock_guard lk(timerMu);
      if (!timer.joinable() || timer.get_id() == std::this_thread::get_id()) return;
      t = std::move(timer);
    }
    t.join();
  }

  void Finish(const Error& e) {
    std::unique_lock lk(mu);
    if (err) {
      // Ended before, maybe by the deadline on the watcher itself, which
      // could not join itself then.
      lk.unlock();
      JoinTimer();
      return;
    }
    err = e;
    cv.notify_all();
    runner = std::this_thread::get_id();
    while (!calls.empty()) {
      auto it = calls.begin();
      auto fn = std::move(it->second);
      running = it->first;
      calls.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      callDone.notify_all();
    }
    lk.unlock();
    JoinTimer();
  }

  void Unregister(std::uint64_t id) {
    std::unique_lock lk(mu);
    calls.erase(id);
    if (runner != std::this_thread::get_id()) {
      callDone.wait(lk, [&] { return running != id; });
    }
  }
};

}  // namespace detail

void detail::Unregister(const std::shared_ptr<State>& st, std::uint64_t id) { st->Unregister(id); }

bool Context::Done() const {
  std::lock_guard lk(st_->mu);
  return static_cast<bool>(st_->err);
}

Error Context::Err() const {
  std::lock_guard lk(st_->mu);
  return st_->err;
}

void Context::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return static_cast<bool>(st_->err); });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, d, [&] { return static_cast<bool>(st_->err); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  std::unique_lock lk(st_->mu);
  if (st_->err) {
    lk.unlock();
    fn();
    return Registration();
  }
  std::uint64_t id = st_->nextId++;
  st_->calls.emplace(id, std::move(fn));
  return Registration(st_, id);
}

Context Background() {
  static const Context bg(std::make_shared<detail::State>());
  return bg;
}

CancelHandle::CancelHandle(std::function<void()> fn) : action_(std::make_unique<action>()) {
  action_->fn = std::move(fn);
}

CancelHandle::CancelHandle(CancelHandle&& o) noexcept = default;

CancelHandle::~CancelHandle() { (*this)(); }

CancelHandle& CancelHandle::operator=(CancelHandle&& o) noexcept {
  if (this != &o) {
    (*this)();
    action_ = std::move(o.action_);
  }
  return *this;
}

void CancelHandle::operator()() const {
  if (action_ && action_->fn) std::call_once(action_->once, action_->fn);
}

namespace {

// cancelFor is the handle of st. It keeps st alive, so the deadline
// watcher, which holds no strong reference of its own for longer than it
// takes to end the context, is joined before st can go.
CancelHandle cancelFor(std::shared_ptr<detail::State> st) {
  return CancelHandle([st = std::move(st)] { st->Finish(ErrCanceled); });
}

}  // namespace

std::pair<Context, CancelHandle> WithCancel(const Context& parent) {
  auto st = std::make_shared<detail::State>();
  std::weak_ptr<detail::State> weak = st;
  std::weak_ptr<detail::State> parentWeak = parent.state();
  st->parentReg = parent.OnDone([weak, parentWeak] {
    auto p = parentWeak.lock();
    auto s = weak.lock();
    if (!p || !s) return;
    Error e;
    {
      std::lock_guard lk(p->mu);
      e = p->err;
    }
    s->Finish(e);
  });
  return {Context(st), cancelFor(st)};
}

std::pair<Context, CancelHandle> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<detail::State> weak = ctx.state();
  detail::State* raw = ctx.state().get();
  auto timer = thread::StartThread("deadline timer", [weak, raw, deadline](std::stop_token stop) {
    {
      std::unique_lock lk(raw->mu);
      raw->cv.wait_until(lk, deadline,
                         [&] { return stop.stop_requested() || static_cast<bool>(raw->err); });
      if (stop.stop_requested() || raw->err) return;
    }
    if (auto s = weak.lock()) s->Finish(ErrDeadlineExceeded);
  });
  // A deadline that nothing watches would let the work run unbounded: the
  // context ends at once with the reason instead.
  if (!timer) {
    raw->Finish(timer.error());
    return {ctx, std::move(cancel)};
  }
  {
    std::lock_guard lk(raw->timerMu);
    raw->timer = std::move(*timer);
  }
  // Whoever ended the context meanwhile found no thread to join.
  if (ctx.Done()) raw->JoinTimer();
  return {ctx, std::move(cancel)};
}

std::pair<Context, CancelHandle> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace pgvaulter::lib::context

#include "pkg/lib/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/lib/thread/thread.h"

namespace pgvaulter::lib::context {
namespace detail {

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
  std::jthread timer;      // deadline watcher, if any

  ~State() {
    if (timer.joinable()) {
      {
        std::lock_guard lk(mu);
        timer.request_stop();
      }
      cv.notify_all();
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
  }

  void Finish(const Error& e) {
    std::unique_lock lk(mu);
    if (err) return;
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

void Registration::Release() {
  if (st_) {
    st_->Unregister(id_);
    st_.reset();
  }
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::move(o.st_);
    id_ = o.id_;
  }
  return *this;
}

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

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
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
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Finish(ErrCanceled);
  };
  return {Context(st), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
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
    return {ctx, cancel};
  }
  raw->timer = std::move(*timer);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace pgvaulter::lib::context

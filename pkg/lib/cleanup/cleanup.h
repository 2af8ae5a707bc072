// A scope guard: an action that runs when the guard leaves scope, on every
// exit path, unless it was cancelled first.
#pragma once

#include <optional>
#include <utility>

namespace pgvaulter::lib::cleanup {

// Cleanup runs its callback once, when it is destroyed, unless Cancel was
// called. It is move-only; a moved-from Cleanup runs nothing. The callback
// must not throw. Not thread-safe: one owner at a time.
//
//   auto closeDir = cleanup::Cleanup([&] { ::closedir(dp); });
template <typename Callback>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(Callback callback) : callback_(std::move(callback)) {}
  Cleanup(Cleanup&& other) noexcept : callback_(std::move(other.callback_)) {
    other.callback_.reset();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (callback_) (*callback_)();
  }

  // Cancel drops the callback without running it.
  void Cancel() { callback_.reset(); }

 private:
  std::optional<Callback> callback_;
};

template <typename Callback>
Cleanup(Callback) -> Cleanup<Callback>;

}  // namespace pgvaulter::lib::cleanup

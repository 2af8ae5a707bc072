// Starting threads without exceptions: the system's refusal to make a thread
// (a process or memory limit reached) comes back as an error value that the
// caller can handle, instead of a std::system_error that ends the process.
#pragma once

#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::lib::thread {

// ErrThreadStart is the identity of every error StartThread returns.
inline const errors::Error ErrThreadStart = errors::New("cannot start thread");

namespace detail {
// takeInjectedFailure reports whether a failure set up with
// FailNextStartsForTest is due, using it up.
bool takeInjectedFailure();
// startError returns "start <what>: <reason>" matching ErrThreadStart, with
// the errno the system gave (EAGAIN, ENOMEM) when there is one.
errors::Error startError(std::string_view what, int err);
}  // namespace detail

// StartThread starts fn on a new std::jthread (with the jthread's stop token
// when fn takes one). It returns the thread, or an error "start <what>:
// <reason>" matching ErrThreadStart when the system refuses the thread or the
// memory for it; fn is then not run and is destroyed in the calling thread.
// Safe to call from any thread.
template <typename Fn>
[[nodiscard]] errors::Result<std::jthread> StartThread(std::string_view what, Fn&& fn) {
  if (detail::takeInjectedFailure()) return errors::Unexpected(detail::startError(what, EAGAIN));
  try {
    return std::jthread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return errors::Unexpected(detail::startError(what, e.code().value()));
  } catch (const std::bad_alloc&) {
    return errors::Unexpected(detail::startError(what, ENOMEM));
  }
}

// FailNextStartsForTest makes the next n calls of StartThread in this
// process fail as if the system had refused them with EAGAIN (n = 0 turns
// the injection off). For tests of the callers' failure paths only.
void FailNextStartsForTest(int n);

}  // namespace pgvaulter::lib::thread

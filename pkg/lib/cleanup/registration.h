// A registration handle: the move-only token that keeps an entry in some
// registry and takes it out again when it is released or dropped.
#pragma once

#include <cstdint>
#include <utility>

namespace pgvaulter::lib::cleanup {

// Registration keeps entry id registered with owner, a pointer-like Owner
// (a std::shared_ptr or a plain pointer) that is null when nothing is
// registered. Release, and dropping the Registration, calls
// Unregister(owner, id), found next to the owner's type, once. Move-only;
// a moved-from Registration holds nothing. What Unregister does and from
// which threads Release may be called is the registry's contract; the
// Registration itself has one owner at a time.
template <typename Owner>
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(Owner owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
  Registration(Registration&& o) noexcept
      : owner_(std::exchange(o.owner_, Owner{})), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Release();
      owner_ = std::exchange(o.owner_, Owner{});
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }

  // Release unregisters the entry now; later calls do nothing.
  void Release() {
    Owner owner = std::exchange(owner_, Owner{});
    if (owner) Unregister(owner, std::exchange(id_, 0));
  }

 private:
  Owner owner_{};
  std::uint64_t id_ = 0;
};

}  // namespace pgvaulter::lib::cleanup

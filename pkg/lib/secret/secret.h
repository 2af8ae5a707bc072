// Buffers for secrets (keys, shared secrets, seeds) that are wiped when they
// are dropped, and a helper to wipe any buffer.
#pragma once

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace pgvaulter::lib::secret {

// Wipe overwrites buf with zeros in a way the compiler cannot drop.
inline void Wipe(std::span<std::uint8_t> buf) {
  if (!buf.empty()) explicit_bzero(buf.data(), buf.size());
}
inline void Wipe(std::vector<std::uint8_t>& v) { Wipe(std::span<std::uint8_t>(v)); }

// Array is a fixed-size secret buffer, zeroed on construction and wiped on
// destruction.
template <std::size_t N>
struct Array {
  std::array<std::uint8_t, N> bytes{};
  Array() = default;
  Array(const Array&) = default;
  Array& operator=(const Array&) = default;
  ~Array() { Wipe(std::span<std::uint8_t>(bytes)); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes); }
};

// Guard wipes a vector when it leaves scope (for secrets held in Bytes).
class Guard {
 public:
  explicit Guard(std::vector<std::uint8_t>& v) : v_(v) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { Wipe(v_); }

 private:
  std::vector<std::uint8_t>& v_;
};

// WipingAllocator hands out memory from Base and zeroes it before giving it
// back, so a vector that grows or dies leaves no copy of its bytes behind.
template <typename T, typename Base = std::allocator<T>>
struct WipingAllocator : Base {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  WipingAllocator() = default;
  template <typename U, typename B>
  WipingAllocator(const WipingAllocator<U, B>& other) noexcept : Base(other) {}
  void deallocate(T* p, std::size_t n) {
    if (p != nullptr && n != 0) explicit_bzero(p, n * sizeof(T));
    Base::deallocate(p, n);
  }
};

// Bytes is a variable-length secret (a shared secret, a KEK, a private key
// body): zeroed when dropped, when it grows into new memory, and in the part
// a shrink gives up. Move-only; Clone makes a copy on purpose.
template <typename Alloc = WipingAllocator<std::uint8_t>>
class BasicBytes {
 public:
  BasicBytes() = default;
  explicit BasicBytes(std::size_t n) : v_(n) {}
  explicit BasicBytes(std::span<const std::uint8_t> b) : v_(b.begin(), b.end()) {}
  BasicBytes(std::initializer_list<std::uint8_t> il) : v_(il) {}
  BasicBytes(BasicBytes&&) noexcept = default;
  BasicBytes& operator=(BasicBytes&& other) noexcept {
    if (this != &other) {
      Wipe(span());
      v_ = std::move(other.v_);
      other.v_.clear();
    }
    return *this;
  }
  BasicBytes(const BasicBytes&) = delete;
  BasicBytes& operator=(const BasicBytes&) = delete;
  ~BasicBytes() = default;  // the allocator wipes

  [[nodiscard]] BasicBytes Clone() const { return BasicBytes(cspan()); }

  [[nodiscard]] std::uint8_t* data() { return v_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return v_.data(); }
  [[nodiscard]] std::size_t size() const { return v_.size(); }
  [[nodiscard]] bool empty() const { return v_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return v_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return v_[i]; }
  [[nodiscard]] auto begin() { return v_.begin(); }
  [[nodiscard]] auto end() { return v_.end(); }
  [[nodiscard]] auto begin() const { return v_.begin(); }
  [[nodiscard]] auto end() const { return v_.end(); }
  [[nodiscard]] std::span<std::uint8_t> span() { return {v_.data(), v_.size()}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {v_.data(), v_.size()}; }
  [[nodiscard]] std::span<const std::uint8_t> cspan() const { return {v_.data(), v_.size()}; }
  operator std::span<const std::uint8_t>() const { return cspan(); }
  operator std::span<std::uint8_t>() { return span(); }

  // resize sets the length; new bytes are zero and bytes cut off are wiped.
  void resize(std::size_t n) {
    if (n < v_.size()) Wipe(span().subspan(n));
    v_.resize(n);
  }
  // assign replaces the contents with n copies of value.
  void assign(std::size_t n, std::uint8_t value) {
    Wipe(span());
    v_.assign(n, value);
  }
  // append adds b at the end.
  void append(std::span<const std::uint8_t> b) { v_.insert(v_.end(), b.begin(), b.end()); }
  void reserve(std::size_t n) { v_.reserve(n); }
  void clear() {
    Wipe(span());
    v_.clear();
  }

  friend bool operator==(const BasicBytes& a, const BasicBytes& b) {
    return std::ranges::equal(a.v_, b.v_);
  }
  friend bool operator==(const BasicBytes& a, const std::vector<std::uint8_t>& b) {
    return std::ranges::equal(a.v_, b);
  }

 private:
  std::vector<std::uint8_t, Alloc> v_;
};

using Bytes = BasicBytes<>;

}  // namespace pgvaulter::lib::secret

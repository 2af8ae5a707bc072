// Buffers for secrets (keys, shared secrets, seeds) that are wiped when they
// are dropped, and a helper to wipe any buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string.h>  // explicit_bzero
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

}  // namespace pgvaulter::lib::secret

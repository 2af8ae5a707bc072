/*
 * Turns 16 bytes from the given reader into UUID text, two hex digits a byte.
 */
#include "pkg/lib/uuid/uuid.h"

#include <array>
#include <cstdint>

namespace pgvaulter::lib::uuid {

errors::Result<std::string> NewV4(io::Reader& rand) {
  std::array<std::uint8_t, 16> b{};
  const io::IoResult r = io::ReadFull(rand, b);
  if (r.err) return errors::Unexpected(r.err);
  // The masks keep the random low bits and force the high ones: 0xff becomes 0x4f here and 0xbf in
  // b[8].
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace pgvaulter::lib::uuid

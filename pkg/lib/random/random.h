// The system's secure random source (getrandom(2)).
#pragma once

#include <cstdint>
#include <span>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::lib::random {

// Fill fills buf with secure random bytes, retrying short reads and EINTR.
// Fails only if the kernel refuses (the error names the system error).
[[nodiscard]] errors::Error Fill(std::span<std::uint8_t> buf);

// SecureReader is a Reader over Fill: every Read fills the whole buffer.
class SecureReader final : public io::Reader {
 public:
  io::IoResult Read(io::ByteSpan buf) override;
};

// Secure returns a process-wide SecureReader (stateless, thread-safe).
io::Reader& Secure();

}  // namespace pgvaulter::lib::random

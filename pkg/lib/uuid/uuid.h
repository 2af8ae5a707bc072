// Random (version 4) UUIDs in their canonical text form.
#pragma once

#include <string>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::lib::uuid {

// NewV4 reads 16 bytes from rand, sets the version (4) and variant (RFC 4122)
// bits and returns the 36-character lower-case form
// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx. A failing read returns the reader's
// error unchanged (io::ErrUnexpectedEOF or io::ErrEOF when it ends early).
// Safe to call from any thread that may use rand.
[[nodiscard]] errors::Result<std::string> NewV4(io::Reader& rand);

}  // namespace pgvaulter::lib::uuid

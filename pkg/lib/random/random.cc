/*
 * Loops over getrandom until the whole buffer is filled, and offers that loop as a shared
 * io::Reader whose reads report either the full length or zero bytes with the error.
 */
#include "pkg/lib/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pgvaulter::lib::random {

errors::Error Fill(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // An empty buf never enters the loop, so it succeeds without a system call.
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errno("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return errors::Error();
}

io::IoResult SecureReader::Read(io::ByteSpan buf) {
  errors::Error err = Fill(buf);
  if (err) return {0, err};
  return {buf.size(), errors::Error()};
}

io::Reader& Secure() {
  static SecureReader r;
  return r;
}

}  // namespace pgvaulter::lib::random

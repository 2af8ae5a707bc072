// Writes the seed files of the backup file reader's fuzz target: small
// complete encrypted files for the fixed recipients, one per plaintext
// length, into the directory given as the only argument.
//
//   gen_decryptor_seeds fuzz/corpus/decryptor
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/decryptor_fixture.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/random/random.h"

namespace composite = pgvaulter::adapters::crypto::composite;
namespace io = pgvaulter::lib::io;
namespace fz = pgvaulter::fuzz;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  fz::fixture f;
  auto enc = composite::NewEncryptor(f.registry);
  // Lengths: shorter than a record, one record, and one byte past a full
  // record (so the last data record is short).
  for (std::uint64_t n : {8u, 9u, 100u, 4096u, 65537u}) {
    io::BytesReader in(fz::plaintext(n));
    io::BytesWriter out;
    if (auto err = enc->Encrypt(in, f.recipients(), out, pgvaulter::lib::random::Secure())) {
      std::fprintf(stderr, "encrypt %llu bytes: %s\n", static_cast<unsigned long long>(n),
                   err.Message().c_str());
      return 1;
    }
    std::string path = std::string(argv[1]) + "/valid_" + std::to_string(n);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.Data().data()),
               static_cast<std::streamsize>(out.Data().size()));
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes\n", path.c_str(), out.Data().size());
  }
  return 0;
}

// Writes the seed files of the backup file reader's fuzz target: small
// complete encrypted files for the fixed recipients, one per plaintext
// length and per encoding (plain records, and records holding a zstd
// stream), into the directory given as the only argument.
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
  composite::EncryptOptions zstd;
  zstd.zstd = true;
  zstd.zstdOptions = {3, 1};
  struct seed {
    const char* prefix;
    composite::EncryptOptions opts;
    std::uint64_t lengths[5];
  };
  // Lengths: shorter than a record, one record, and one byte past a full
  // record (so the last data record is short). Compressed, the plaintext
  // shrinks, so the longest one is there to give a stream of more than one
  // record.
  const seed seeds[] = {{"valid_", {}, {8, 9, 100, 4096, 65537}},
                        {"zstd_", zstd, {8, 100, 4096, 65537, 520000}}};
  for (const seed& s : seeds) {
    auto enc = composite::NewEncryptor(f.registry, s.opts);
    for (std::uint64_t n : s.lengths) {
      io::BytesReader in(fz::plaintext(n));
      io::BytesWriter out;
      if (auto err = enc->Encrypt(in, f.recipients(), out, pgvaulter::lib::random::Secure())) {
        std::fprintf(stderr, "encrypt %llu bytes: %s\n", static_cast<unsigned long long>(n),
                     err.Message().c_str());
        return 1;
      }
      std::string path = std::string(argv[1]) + "/" + s.prefix + std::to_string(n);
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(out.Data().data()),
                 static_cast<std::streamsize>(out.Data().size()));
      if (!file.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      std::printf("%s: %zu bytes\n", path.c_str(), out.Data().size());
    }
  }
  return 0;
}

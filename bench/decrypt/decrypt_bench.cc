// Helper of bench/decrypt/run.sh.
//
//   pgvaulter_bench_decrypt make PQ_PUB CLASSICAL_PUB BYTES OUT
//       writes an encrypted file of BYTES pseudo-random plaintext bytes with
//       pgvaulter's encryptor, streaming (constant memory).
//   pgvaulter_bench_decrypt baseline BYTES [openssl|vaes]
//       opens BYTES worth of distinct 64 KiB AES-256-GCM records from memory
//       (not from the caches) with the AES-GCM code pgvaulter-decrypt uses (or
//       the one named): the raw cipher cost of a file of that size, tags
//       checked. Prints
//       "baseline bytes=N seconds=S backend=B".
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/internal.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/random/random.h"

namespace {

namespace dcrypto = pgvaulter::domain::crypto;
namespace io = pgvaulter::lib::io;

constexpr std::size_t recordSize = 65536;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "pgvaulter_bench_decrypt: %s\n", msg.c_str());
  std::exit(1);
}

// patternReader delivers n pseudo-random bytes.
class patternReader final : public io::Reader {
 public:
  explicit patternReader(std::uint64_t n) : left_(n) {}
  io::IoResult Read(io::ByteSpan buf) override {
    if (left_ == 0) return {0, io::ErrEOF};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    for (std::size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      buf[i] = static_cast<std::uint8_t>(x_);
    }
    left_ -= n;
    return {n, pgvaulter::lib::errors::Error()};
  }

 private:
  std::uint64_t left_;
  std::uint64_t x_ = 0x9e3779b97f4a7c15ull;
};

class fileWriter final : public io::Writer {
 public:
  explicit fileWriter(int fd) : fd_(fd) {}
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) return {done, pgvaulter::lib::errors::New(std::strerror(errno))};
      done += static_cast<std::size_t>(n);
    }
    return {done, pgvaulter::lib::errors::Error()};
  }

 private:
  int fd_;
};

int make(const char* pqPub, const char* classicalPub, std::uint64_t bytes, const char* out) {
  dcrypto::RegistryPtr registry = pgvaulter::adapters::crypto::NewStandardRegistry();
  auto km = pgvaulter::adapters::crypto::keymanager::NewKeyManager(registry);
  auto pq = km->LoadPub(pqPub, dcrypto::SchemeMLKEM768);
  auto classical = km->LoadPub(classicalPub, dcrypto::SchemeX25519);
  if (!pq) die(pq.error().Message());
  if (!classical) die(classical.error().Message());
  int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die(std::string("open ") + out + ": " + std::strerror(errno));
  patternReader plain(bytes);
  fileWriter sink(fd);
  auto enc = pgvaulter::adapters::crypto::composite::NewEncryptor(registry);
  if (auto err = enc->Encrypt(plain, {*pq, *classical}, sink, pgvaulter::lib::random::Secure())) {
    die(err.Message());
  }
  if (::close(fd) != 0) die(std::strerror(errno));
  return 0;
}

// baseline opens `bytes` worth of 64 KiB records with the module's own
// AES-256-GCM context on the backend pgvaulter-decrypt uses (VAES where the
// processor has it, else OpenSSL), or on the one named: the cipher work of
// decrypting a file of that size and nothing else.
//
// The records are distinct and laid out as in a file: each is a 5-byte
// length and flag field, then 64 KiB of ciphertext and its tag, sealed under
// its own nonce (the first nonce's counter advanced by the record's index)
// over its own plaintext. They are sealed into one buffer before the clock
// starts, and every cache line of that buffer is then flushed, so the timed
// loop reads the ciphertext from memory, as pgvaulter-decrypt has to, and
// not from the core's caches. Each record is opened (tag checked) into one
// 64 KiB plaintext buffer that is reused, like pgvaulter-decrypt's record
// buffer. No file and no system call is involved in the timed loop.
int baseline(std::uint64_t bytes, const std::string& backend) {
  namespace composite = pgvaulter::adapters::crypto::composite;
  composite::gcmBackend want =
      backend == "openssl" ? composite::gcmBackend::openssl : composite::gcmBackend::vaes;
  const composite::gcmBackend used = composite::selectGcmBackend(want);
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  std::array<std::uint8_t, composite::firstPayloadNonceLen> first{};
  first.fill(0x24);
  constexpr std::size_t recordHeader = composite::recordHeaderLen;
  constexpr std::size_t stride = recordHeader + recordSize + composite::gcmTagLen;
  const std::uint64_t records = std::max<std::uint64_t>(1, (bytes + recordSize - 1) / recordSize);
  // Huge pages where the kernel gives them, so that the loop is not slowed
  // by page walks the kernel's own copy out of the page cache never makes.
  constexpr std::size_t hugePage = 2 << 20;
  const std::size_t fileLen = (records * stride + hugePage - 1) / hugePage * hugePage;
  void* mem = ::mmap(nullptr, fileLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) die(std::string("mmap: ") + std::strerror(errno));
  (void)::madvise(mem, fileLen, MADV_HUGEPAGE);
  std::unique_ptr<std::uint8_t, std::function<void(std::uint8_t*)>> file(
      static_cast<std::uint8_t*>(mem), [fileLen](std::uint8_t* p) { ::munmap(p, fileLen); });

  // fillRecord writes record i's plaintext (pseudo-random, different for
  // every record) to p.
  auto fillRecord = [](std::uint64_t i, std::uint8_t* p) {
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (i * 0xbf58476d1ce4e5b9ull);
    for (std::size_t k = 0; k < recordSize; k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(p + k, &x, 8);
    }
  };
  {
    composite::gcmCipher s;
    if (s.init(key, composite::gcmCipher::direction::seal)) die("seal init failed");
    for (std::uint64_t i = 0; i < records; ++i) {
      std::uint8_t* rec = file.get() + i * stride;
      const std::uint32_t sealedLen = recordSize + composite::gcmTagLen;
      rec[0] = static_cast<std::uint8_t>(sealedLen >> 24);
      rec[1] = static_cast<std::uint8_t>(sealedLen >> 16);
      rec[2] = static_cast<std::uint8_t>(sealedLen >> 8);
      rec[3] = static_cast<std::uint8_t>(sealedLen);
      rec[4] = 0;
      fillRecord(i, rec + recordHeader);
      const auto nonce = composite::payloadNonce(first, i);
      if (s.seal(nonce, {}, {rec + recordHeader, recordSize}, rec + recordHeader)) {
        die("seal failed");
      }
    }
  }
#if defined(__x86_64__)
  for (std::uint64_t off = 0; off < records * stride; off += 64) _mm_clflush(file.get() + off);
  _mm_mfence();
#endif

  std::vector<std::uint8_t> out(recordSize);
  composite::gcmCipher c;
  if (c.init(key, composite::gcmCipher::direction::open)) die("init");
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    const std::uint8_t* rec = file.get() + i * stride + recordHeader;
    const auto nonce = composite::payloadNonce(first, i);
    if (c.open(nonce, {}, {rec, recordSize + composite::gcmTagLen}, out.data())) {
      die("open failed");
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::uint8_t> last(recordSize);
  fillRecord(records - 1, last.data());
  if (out != last) die("wrong plaintext");
  std::printf("baseline bytes=%llu seconds=%.6f backend=%s\n",
              static_cast<unsigned long long>(records * recordSize), seconds,
              used == composite::gcmBackend::vaes ? "vaes" : "openssl");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 6)
    return make(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argv[5]);
  if (cmd == "baseline" && (argc == 3 || argc == 4)) {
    return baseline(std::strtoull(argv[2], nullptr, 10), argc == 4 ? argv[3] : "");
  }
  std::fprintf(stderr,
               "usage: pgvaulter_bench_decrypt make PQ_PUB CLASSICAL_PUB BYTES OUT\n"
               "       pgvaulter_bench_decrypt baseline BYTES [openssl|vaes]\n");
  return 2;
}

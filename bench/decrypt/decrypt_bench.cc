// Helper of bench/decrypt/run.sh.
//
//   pgvaulter_bench_decrypt make PQ_PUB CLASSICAL_PUB BYTES OUT
//       writes an encrypted file of BYTES pseudo-random plaintext bytes with
//       pgvaulter's encryptor, streaming (constant memory).
//   pgvaulter_bench_decrypt baseline BYTES
//       decrypts BYTES worth of 64 KiB AES-256-GCM records with OpenSSL's EVP
//       interface in memory (the raw cipher cost of a file of that size, tags
//       checked) and prints "baseline bytes=N seconds=S".
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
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
  dcrypto::RegistryPtr registry = dcrypto::NewRegistry();
  (void)registry->Register(dcrypto::SchemeMLKEM768, pgvaulter::adapters::crypto::mlkem768::NewKEM);
  (void)registry->Register(dcrypto::SchemeX25519, pgvaulter::adapters::crypto::x25519::NewKEM);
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

int baseline(std::uint64_t bytes) {
  std::vector<std::uint8_t> key(32, 0x42), nonce(12, 0x24), plain(recordSize, 0x5a);
  std::vector<std::uint8_t> sealed(recordSize), out(recordSize), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // One record sealed once; the loop opens it again and again, as a reader
  // opens one record after another.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(recordSize)) !=
          1 ||
      EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    die("seal failed");
  }
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) die("init");
  const std::uint64_t records = (bytes + recordSize - 1) / recordSize;
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(recordSize)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) {
      die("open failed");
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EVP_CIPHER_CTX_free(ctx);
  if (std::memcmp(out.data(), plain.data(), recordSize) != 0) die("wrong plaintext");
  std::printf("baseline bytes=%llu seconds=%.6f\n",
              static_cast<unsigned long long>(records * recordSize), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 6)
    return make(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argv[5]);
  if (cmd == "baseline" && argc == 3) return baseline(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr,
               "usage: pgvaulter_bench_decrypt make PQ_PUB CLASSICAL_PUB BYTES OUT\n"
               "       pgvaulter_bench_decrypt baseline BYTES\n");
  return 2;
}

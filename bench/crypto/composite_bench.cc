// Throughput of the composite encryptor and decryptor against OpenSSL's own
// AES-256-GCM over the same buffers, in the same run. The encryptor seals
// 64 KiB records from memory it is lent into room it is lent, as in the
// backup stream, and the room is then dropped; the baseline seals the same
// 64 KiB slices with one EVP context keyed once.
// The KEMs are the composite tests' fakes, so a call's fixed cost is the key
// derivation and set-up alone; the real KEMs add theirs once per file.
//
// After the timed loop each benchmark makes one more call with allocation
// tracking on and reports the allocations (operator new and OpenSSL's
// allocator) and the peak of live heap bytes during that call, so that the
// figures for two stream lengths show whether memory grows with the stream.
//
// Two baselines: BM_RawSeal / BM_RawOpen run OpenSSL straight on the
// buffers; BM_CopySeal / BM_CopyOpen first copy each record into one buffer
// and work in place, which is the least any reader of an io::Reader does.
// BM_PairedEncrypt / BM_PairedDecrypt interleave the composite call with
// both baselines and report its throughput as a share of each
// (pct_of_raw, pct_of_copy). BM_Paired*Vaes do the same on the VAES
// backend against that backend's own raw calls; the other benchmarks run
// whichever backend was selected last (the plain BM_Paired* select OpenSSL).

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/crypto/alloc_tracker.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/internal.h"
#include "pkg/adapters/crypto/composite/test_fakes.h"
#include "pkg/lib/io/io.h"

namespace {

namespace composite = pgvaulter::adapters::crypto::composite;
namespace fakes = pgvaulter::adapters::crypto::composite::fakes;
namespace io = pgvaulter::lib::io;

constexpr std::size_t kChunk = composite::chunkSize;
constexpr std::size_t kTag = composite::gcmTagLen;

// spanReader reads a caller-owned buffer and lends it in place, as the
// pipe lends the dumper's buffer to the encryptor and the read-ahead slots
// are lent to the decryptor.
class spanReader final : public io::Reader, public io::Lender {
 public:
  explicit spanReader(io::ConstByteSpan data) : data_(data) {}
  io::IoResult Read(io::ByteSpan buf) override {
    if (buf.empty()) return {0, {}};
    if (pos_ == data_.size()) return {0, io::ErrEOF};
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  io::Loan Borrow(std::size_t max) override {
    if (pos_ == data_.size()) return {{}, io::ErrEOF};
    return {data_.subspan(pos_, std::min(max, data_.size() - pos_)), {}};
  }
  void Consume(std::size_t n) override { pos_ += n; }

 private:
  io::ConstByteSpan data_;
  std::size_t pos_ = 0;
};

// discardRing lends one record's room, as the stream's ring does, and drops
// what is published or written.
class discardRing final : public io::Writer, public io::Reserver {
 public:
  io::IoResult Write(io::ConstByteSpan buf) override { return {buf.size(), {}}; }
  std::size_t MaxReserve() const override { return room_.size(); }
  pgvaulter::lib::errors::Result<io::ByteSpan> Reserve(std::size_t n) override {
    return io::ByteSpan(room_.data(), n);
  }
  pgvaulter::lib::errors::Error Publish(std::size_t) override {
    benchmark::DoNotOptimize(room_.data());
    return {};
  }

 private:
  io::Bytes room_ = io::Bytes(128 * 1024);
};

const io::Bytes& plaintext(std::size_t size) {
  static std::map<std::size_t, io::Bytes> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, fakes::Pattern(size, 7)).first;
  return it->second;
}

fakes::World& world() {
  static fakes::World w;
  return w;
}

const io::Bytes& encryptedFile(std::size_t size) {
  static std::map<std::size_t, io::Bytes> cache;
  auto it = cache.find(size);
  if (it == cache.end()) {
    spanReader in(plaintext(size));
    io::BytesWriter out;
    fakes::ScriptedRandom rand;
    if (composite::NewEncryptor(world().registry)->Encrypt(in, world().recipients(), out, rand)) {
      std::abort();
    }
    it = cache.emplace(size, std::move(out.Data())).first;
  }
  return it->second;
}

using pgvaulter::bench::crypto::track;
using pgvaulter::bench::crypto::Tracked;

void setCounters(benchmark::State& state, std::size_t size, const Tracked& t) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["allocs"] = static_cast<double>(t.allocations);
  state.counters["peak_heap"] = static_cast<double>(t.peakBytes);
}

EVP_CIPHER_CTX* keyedContext(int enc, const unsigned char* key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr, enc);
  return ctx;
}

// rawSeal is the baseline: each 64 KiB slice of the plaintext sealed into
// one reused record buffer, the nonce set per record.
void rawSeal(const io::Bytes& in, io::Bytes& record, EVP_CIPHER_CTX* ctx) {
  unsigned char nonce[12] = {9};
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int len = 0;
    nonce[11]++;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, record.data(), &len, in.data() + off, n);
    EVP_EncryptFinal_ex(ctx, record.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, record.data() + n);
    benchmark::DoNotOptimize(record.data());
  }
}

// copySeal is rawSeal with the plaintext first copied into the record
// buffer and sealed in place: the least a reader of a byte stream can do,
// since io::Reader hands bytes over by copying them into the caller's buffer.
void copySeal(const io::Bytes& in, io::Bytes& record, EVP_CIPHER_CTX* ctx) {
  unsigned char nonce[12] = {9};
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int len = 0;
    nonce[11]++;
    std::copy_n(in.data() + off, n, record.data());
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, record.data(), &len, record.data(), n);
    EVP_EncryptFinal_ex(ctx, record.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, record.data() + n);
    benchmark::DoNotOptimize(record.data());
  }
}

void BM_CopySeal(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& in = plaintext(size);
  io::Bytes record(kChunk + kTag);
  static const unsigned char key[32] = {1, 2, 3};
  EVP_CIPHER_CTX* ctx = keyedContext(1, key);
  for (auto _ : state) copySeal(in, record, ctx);
  Tracked t = track([&] { copySeal(in, record, ctx); });
  EVP_CIPHER_CTX_free(ctx);
  setCounters(state, size, t);
}

void BM_RawSeal(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& in = plaintext(size);
  io::Bytes record(kChunk + kTag);
  static const unsigned char key[32] = {1, 2, 3};
  EVP_CIPHER_CTX* ctx = keyedContext(1, key);
  for (auto _ : state) rawSeal(in, record, ctx);
  Tracked t = track([&] { rawSeal(in, record, ctx); });
  EVP_CIPHER_CTX_free(ctx);
  setCounters(state, size, t);
}

void BM_Encrypt(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& in = plaintext(size);
  auto enc = composite::NewEncryptor(world().registry);
  const auto recipients = world().recipients();
  discardRing out;
  auto once = [&] {
    spanReader reader(in);
    fakes::ScriptedRandom rand;
    if (enc->Encrypt(reader, recipients, out, rand)) state.SkipWithError("Encrypt failed");
  };
  for (auto _ : state) once();
  setCounters(state, size, track(once));
}

// rawOpen is the baseline of the reading side: every data record of the
// file opened from the file buffer into one reused plaintext buffer, under
// the file's own CEK and nonces.
void rawOpen(const io::Bytes& file, const io::Bytes& firstNonce, io::Bytes& plain,
             EVP_CIPHER_CTX* ctx, bool copy) {
  unsigned char nonce[12];
  std::copy_n(firstNonce.begin(), 12, nonce);
  std::size_t off = 1231;
  while (off + 5 + kTag < file.size()) {
    std::size_t sealed = (std::size_t{file[off]} << 24) | (std::size_t{file[off + 1]} << 16) |
                         (std::size_t{file[off + 2]} << 8) | file[off + 3];
    int n = static_cast<int>(sealed - kTag);
    const unsigned char* p = file.data() + off + 5;
    if (copy) {
      std::copy_n(p, sealed, plain.data());
      p = plain.data();
    }
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, plain.data(), &len, p, n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<unsigned char*>(p + n));
    if (EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) != 1) std::abort();
    benchmark::DoNotOptimize(plain.data());
    for (int i = 11; i >= 4 && ++nonce[i] == 0; --i) {
    }
    off += 5 + sealed;
  }
}

template <bool copy>
void openBaseline(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& file = encryptedFile(size);
  io::Bytes head(file.begin(), file.begin() + 1231);
  fakes::ParsedFile parsed = fakes::Parse(head);
  auto cek = fakes::RecoverCek(world(), parsed);
  if (!cek) std::abort();
  io::Bytes plain(kChunk + kTag);
  EVP_CIPHER_CTX* ctx = keyedContext(0, cek->data());
  for (auto _ : state) rawOpen(file, parsed.firstPayloadNonce, plain, ctx, copy);
  Tracked t = track([&] { rawOpen(file, parsed.firstPayloadNonce, plain, ctx, copy); });
  EVP_CIPHER_CTX_free(ctx);
  setCounters(state, size, t);
}

// BM_RawOpen opens straight from the file buffer; BM_CopyOpen first copies
// each record into the buffer and opens it in place, as a stream reader must.
void BM_RawOpen(benchmark::State& state) { openBaseline<false>(state); }
void BM_CopyOpen(benchmark::State& state) { openBaseline<true>(state); }

void BM_Decrypt(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& file = encryptedFile(size);
  const auto keys = world().keys();
  io::DiscardWriter out;
  auto once = [&] {
    spanReader reader(file);
    if (composite::Decrypt(reader, keys, *world().registry, out)) {
      state.SkipWithError("Decrypt failed");
    }
  };
  for (auto _ : state) once();
  setCounters(state, size, track(once));
}

// pairedShares runs the composite call and the two baselines in turn, in a
// rotating order, many times over, and reports the composite throughput as
// a share of each baseline's. Interleaving the three at this grain lets
// them share whatever else the machine is doing, which separate benchmarks
// of a second each do not.
template <typename Ours, typename Raw, typename Copy>
void pairedShares(benchmark::State& state, std::size_t size, Ours ours, Raw raw, Copy copy) {
  using clock = std::chrono::steady_clock;
  std::chrono::duration<double> tOurs{0}, tRaw{0}, tCopy{0};
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3; ++k) {
      auto t0 = clock::now();
      switch ((turn + k) % 3) {
        case 0:
          ours();
          tOurs += clock::now() - t0;
          break;
        case 1:
          raw();
          tRaw += clock::now() - t0;
          break;
        default:
          copy();
          tCopy += clock::now() - t0;
          break;
      }
    }
    ++turn;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["pct_of_raw"] = 100.0 * tRaw.count() / tOurs.count();
  state.counters["pct_of_copy"] = 100.0 * tCopy.count() / tOurs.count();
}

void BM_PairedEncrypt(benchmark::State& state) {
  composite::selectGcmBackend(composite::gcmBackend::openssl);
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& in = plaintext(size);
  auto enc = composite::NewEncryptor(world().registry);
  const auto recipients = world().recipients();
  discardRing out;
  io::Bytes record(kChunk + kTag);
  static const unsigned char key[32] = {1, 2, 3};
  EVP_CIPHER_CTX* ctx = keyedContext(1, key);
  pairedShares(
      state, size,
      [&] {
        spanReader reader(in);
        fakes::ScriptedRandom rand;
        if (enc->Encrypt(reader, recipients, out, rand)) state.SkipWithError("Encrypt failed");
      },
      [&] { rawSeal(in, record, ctx); }, [&] { copySeal(in, record, ctx); });
  EVP_CIPHER_CTX_free(ctx);
}

void BM_PairedDecrypt(benchmark::State& state) {
  composite::selectGcmBackend(composite::gcmBackend::openssl);
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& file = encryptedFile(size);
  io::Bytes head(file.begin(), file.begin() + 1231);
  fakes::ParsedFile parsed = fakes::Parse(head);
  auto cek = fakes::RecoverCek(world(), parsed);
  if (!cek) std::abort();
  const auto keys = world().keys();
  io::DiscardWriter out;
  io::Bytes plain(kChunk + kTag);
  EVP_CIPHER_CTX* ctx = keyedContext(0, cek->data());
  pairedShares(
      state, size,
      [&] {
        spanReader reader(file);
        if (composite::Decrypt(reader, keys, *world().registry, out)) {
          state.SkipWithError("Decrypt failed");
        }
      },
      [&] { rawOpen(file, parsed.firstPayloadNonce, plain, ctx, false); },
      [&] { rawOpen(file, parsed.firstPayloadNonce, plain, ctx, true); });
  EVP_CIPHER_CTX_free(ctx);
}

// The same pairs on the VAES backend, against that backend's own raw seal
// and open (the module's cipher called once per record on the buffers, as
// rawSeal and rawOpen call OpenSSL).
void vaesSeal(const io::Bytes& in, io::Bytes& record, composite::gcmCipher& c, bool copy) {
  std::array<std::uint8_t, 12> nonce{9};
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, in.size() - off);
    nonce[11]++;
    io::ConstByteSpan src(in.data() + off, n);
    if (copy) {
      std::copy_n(src.data(), n, record.data());
      src = io::ConstByteSpan(record.data(), n);
    }
    if (c.seal(nonce, {}, src, record.data())) std::abort();
    benchmark::DoNotOptimize(record.data());
  }
}

void vaesOpen(const io::Bytes& file, const io::Bytes& firstNonce, io::Bytes& plain,
              composite::gcmCipher& c, bool copy) {
  std::size_t off = 1231;
  for (std::uint64_t i = 0; off + 5 + kTag < file.size(); ++i) {
    std::size_t sealed = (std::size_t{file[off]} << 24) | (std::size_t{file[off + 1]} << 16) |
                         (std::size_t{file[off + 2]} << 8) | file[off + 3];
    io::ConstByteSpan src(file.data() + off + 5, sealed);
    if (copy) {
      std::copy_n(src.data(), sealed, plain.data());
      src = io::ConstByteSpan(plain.data(), sealed);
    }
    const auto nonce =
        composite::payloadNonce(std::span<const std::uint8_t, 12>(firstNonce.data(), 12), i);
    if (c.open(nonce, {}, src, plain.data())) std::abort();
    benchmark::DoNotOptimize(plain.data());
    off += 5 + sealed;
  }
}

void BM_PairedEncryptVaes(benchmark::State& state) {
  if (composite::selectGcmBackend(composite::gcmBackend::vaes) != composite::gcmBackend::vaes) {
    state.SkipWithError("no VAES backend on this machine");
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& in = plaintext(size);
  auto enc = composite::NewEncryptor(world().registry);
  const auto recipients = world().recipients();
  discardRing out;
  io::Bytes record(kChunk + kTag);
  static const std::array<std::uint8_t, 32> key = {1, 2, 3};
  composite::gcmCipher c;
  if (c.init(key, composite::gcmCipher::direction::seal)) std::abort();
  pairedShares(
      state, size,
      [&] {
        spanReader reader(in);
        fakes::ScriptedRandom rand;
        if (enc->Encrypt(reader, recipients, out, rand)) state.SkipWithError("Encrypt failed");
      },
      [&] { vaesSeal(in, record, c, false); }, [&] { vaesSeal(in, record, c, true); });
}

void BM_PairedDecryptVaes(benchmark::State& state) {
  if (composite::selectGcmBackend(composite::gcmBackend::vaes) != composite::gcmBackend::vaes) {
    state.SkipWithError("no VAES backend on this machine");
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const io::Bytes& file = encryptedFile(size);
  io::Bytes head(file.begin(), file.begin() + 1231);
  fakes::ParsedFile parsed = fakes::Parse(head);
  auto cek = fakes::RecoverCek(world(), parsed);
  if (!cek) std::abort();
  const auto keys = world().keys();
  io::DiscardWriter out;
  io::Bytes plain(kChunk + kTag);
  composite::gcmCipher c;
  if (c.init(std::span<const std::uint8_t, 32>(cek->data(), 32),
             composite::gcmCipher::direction::open)) {
    std::abort();
  }
  pairedShares(
      state, size,
      [&] {
        spanReader reader(file);
        if (composite::Decrypt(reader, keys, *world().registry, out)) {
          state.SkipWithError("Decrypt failed");
        }
      },
      [&] { vaesOpen(file, parsed.firstPayloadNonce, plain, c, false); },
      [&] { vaesOpen(file, parsed.firstPayloadNonce, plain, c, true); });
}

constexpr int64_t kMiB = 1 << 20;
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_RawSeal)->Apply(sizes);
BENCHMARK(BM_CopySeal)->Apply(sizes);
BENCHMARK(BM_Encrypt)->Arg(0)->Apply(sizes);
BENCHMARK(BM_RawOpen)->Apply(sizes);
BENCHMARK(BM_CopyOpen)->Apply(sizes);
BENCHMARK(BM_Decrypt)->Arg(0)->Apply(sizes);
BENCHMARK(BM_PairedEncrypt)->Apply(sizes);
BENCHMARK(BM_PairedDecrypt)->Apply(sizes);
BENCHMARK(BM_PairedEncryptVaes)->Apply(sizes);
BENCHMARK(BM_PairedDecryptVaes)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  // Route OpenSSL's allocations through the tracker before it allocates.
  pgvaulter::bench::crypto::HookOpenSSL();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

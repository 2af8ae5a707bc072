/*
 * Feeds C++ and OpenSSL heap calls into shared atomic counters, adding a block's usable size after
 * allocation and subtracting it before release, so no size is stored per block.
 */
#include "bench/crypto/alloc_tracker.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace pgvaulter::bench::crypto {
namespace {

std::atomic<bool> tracking{false};
std::atomic<long> allocations{0};
std::atomic<long> liveBytes{0};
std::atomic<long> peakBytes{0};

void noteAlloc(void* p) {
  if (p == nullptr || !tracking.load(std::memory_order_relaxed)) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
  const long size = static_cast<long>(malloc_usable_size(p));
  const long live = liveBytes.fetch_add(size) + size;
  long peak = peakBytes.load();
  // A failed exchange reloads peak, so the loop ends once this figure is stored or another
  // thread's is at least as high.
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
}

void noteFree(void* p) {
  if (p == nullptr || !tracking.load(std::memory_order_relaxed)) return;
  liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)));
}

void* trackedMalloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  noteAlloc(p);
  return p;
}

void* trackedRealloc(void* p, std::size_t n, const char*, int) {
  // Must precede realloc, which may release p; growing from 1000 to 3000 usable bytes subtracts
  // 1000, then adds 3000.
  noteFree(p);
  void* q = std::realloc(p, n);
  noteAlloc(q);
  return q;
}

void trackedFree(void* p, const char*, int) {
  noteFree(p);
  std::free(p);
}

}  // namespace

void HookOpenSSL() { CRYPTO_set_mem_functions(trackedMalloc, trackedRealloc, trackedFree); }

Tracked track(const std::function<void()>& call) {
  allocations = 0;
  liveBytes = 0;
  peakBytes = 0;
  tracking = true;
  call();
  tracking = false;
  return {allocations.load(), peakBytes.load()};
}

}  // namespace pgvaulter::bench::crypto

void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhaustion.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  pgvaulter::bench::crypto::noteAlloc(p);
  return p;
}

void operator delete(void* p) noexcept {
  pgvaulter::bench::crypto::noteFree(p);
  std::free(p);
}

// The size argument is ignored because noteAlloc added the usable size, which can be larger.
void operator delete(void* p, std::size_t) noexcept {
  pgvaulter::bench::crypto::noteFree(p);
  std::free(p);
}

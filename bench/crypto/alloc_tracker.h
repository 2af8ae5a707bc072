// Heap accounting for the benchmarks: this translation unit replaces the
// global operator new and delete, and can route OpenSSL's allocator through
// the same counters. Counting is on only inside track().
#pragma once

#include <functional>

namespace pgvaulter::bench::crypto {

// Tracked is what one tracked call allocated.
struct Tracked {
  long allocations = 0;  // calls to operator new, malloc or realloc
  long peakBytes = 0;    // peak of live heap bytes allocated during the call
};

// HookOpenSSL routes OpenSSL's allocations through the counters; call it
// before the first OpenSSL call.
void HookOpenSSL();

// track runs call with counting on. Not for concurrent use.
Tracked track(const std::function<void()>& call);

}  // namespace pgvaulter::bench::crypto

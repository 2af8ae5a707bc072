/*
 * Each function makes a client from the settings for a single call and drops it on return; the
 * size lookup turns a failure into 0, while pruning passes it back as an error.
 */
#include "pkg/adapters/storage/s3/target.h"

#include <cstdlib>

#include "pkg/adapters/storage/s3/s3_sink.h"

namespace pgvaulter::adapters::storage::s3 {

std::int64_t ObjectSize(const Settings& s, const std::string& key) {
  auto c = Client::New(s);
  if (!c) return 0;
  auto res = (*c)->Do({"HEAD", s.Prefix + key, {}, {}, {}, ""});
  if (!res) return 0;
  auto it = res->Headers.find("content-length");
  return it == res->Headers.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

domain::PruneResult Prune(const lib::context::Context& ctx, const Settings& s,
                          std::int64_t retentionDays, std::chrono::system_clock::time_point now) {
  // Retention 0 returns before a client is made, so unusable settings raise no error here.
  if (retentionDays == 0) return {};
  auto c = Client::New(s);
  if (!c) return {{}, c.error()};
  return PruneBucket(ctx, **c, retentionDays, now);
}

}  // namespace pgvaulter::adapters::storage::s3

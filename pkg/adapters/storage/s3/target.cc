#include "pkg/adapters/storage/s3/target.h"

#include <cstdlib>

#include "pkg/adapters/storage/s3/s3_sink.h"

namespace pgvaulter::adapters::storage::s3 {

bool Selected(const config::Config& cfg) { return !cfg.S3.Bucket.empty(); }

Settings SettingsFrom(const config::Config& cfg) {
  Settings s;
  s.Endpoint = cfg.S3.Endpoint;
  if (!cfg.S3.Region.empty()) s.Region = cfg.S3.Region;
  s.Bucket = cfg.S3.Bucket;
  s.Prefix = cfg.S3.Prefix;
  s.Creds = {cfg.S3.AccessKeyID, cfg.S3.SecretAccessKey, cfg.S3.SessionToken};
  s.PathStyle = cfg.S3.PathStyle.value_or(!cfg.S3.Endpoint.empty());
  if (cfg.S3.PartSize > 0) s.PartSize = static_cast<std::size_t>(cfg.S3.PartSize);
  s.CAFile = cfg.S3.CAFile;
  return s;
}

std::int64_t ObjectSize(const Settings& s, const std::string& key) {
  auto c = Client::New(s);
  if (!c) return 0;
  auto res = (*c)->Do({"HEAD", s.Prefix + key, {}, {}, {}, ""});
  if (!res) return 0;
  auto it = res->Headers.find("content-length");
  return it == res->Headers.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

retention::PruneResult Prune(const lib::context::Context& ctx, const Settings& s,
                             std::int64_t retentionDays,
                             std::chrono::system_clock::time_point now) {
  if (retentionDays == 0) return {};
  auto c = Client::New(s);
  if (!c) return {{}, c.error()};
  return PruneBucket(ctx, **c, retentionDays, now);
}

}  // namespace pgvaulter::adapters::storage::s3

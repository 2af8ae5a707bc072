// The S3 sink: backup objects in a bucket of an S3-compatible object store,
// streamed up as a multipart upload and never replacing an existing object;
// plus listing and age-based pruning of the backups in that bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/adapters/storage/s3/client.h"
#include "pkg/domain/retention.h"
#include "pkg/domain/sink.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::storage::s3 {

// ErrTransactionFinished is what Write returns once the transaction has been
// committed or aborted.
inline const errors::Error ErrTransactionFinished = errors::New("transaction already finished");

// ErrObjectExists marks the refusal to store a backup under a key that is
// taken; the message names the object: "backup object already exists:
// s3://bucket/key".
inline const errors::Error ErrObjectExists = errors::New("backup object already exists");

// MaxParts is the most parts one multipart upload may have.
inline constexpr int MaxParts = 10000;

// NewS3Sink returns a sink that stores each object under s.Prefix + key in
// s.Bucket. Fails only on settings that cannot work (ValidateSettings).
//
// Begin starts a multipart upload (so a missing bucket or refused
// credentials fail before anything is dumped). Write fills a part buffer of
// s.PartSize bytes; a full part is handed to the transaction's upload thread,
// which sends it while Write goes on filling the next, so at most two parts
// are in flight and memory stays near three parts. Commit sends the last
// part, checks with HEAD that the key is still free and completes the upload;
// a backup shorter than one part is sent instead with one PUT carrying
// If-None-Match: *. Either way the stored object's size is checked against
// the bytes written. Abort (and any failure) aborts the upload, so nothing of
// a failed run stays in the bucket under its key. A taken key fails with
// ErrObjectExists.
//
// Write may come from one thread and Commit or Abort later from another;
// Abort may also come while a Write is blocked waiting for an upload, and
// makes it fail. Dropping an unfinished transaction aborts it.
[[nodiscard]] errors::Result<domain::SinkPtr> NewS3Sink(Settings s);

// ObjectInfo is one object of a listing.
struct ObjectInfo {
  std::string Key;  // without the configured prefix
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point LastModified;
};

// ListObjects returns every object whose key starts with prefix (after the
// configured prefix), following continuation tokens, in the order S3 lists
// them (by key). Keys come back without the configured prefix.
[[nodiscard]] errors::Result<std::vector<ObjectInfo>> ListObjects(Client& c,
                                                                  const std::string& prefix);

// ListBackups returns the backups directly under the configured prefix
// (names matching domain::BackupObjectGlob), newest first.
[[nodiscard]] errors::Result<std::vector<ObjectInfo>> ListBackups(Client& c);

// PruneBucket deletes the backups under the configured prefix (base names
// matching domain::BackupObjectGlob, nothing in a deeper "folder") whose
// LastModified is strictly before now minus retentionDays exact days, and
// aborts incomplete multipart uploads of such names initiated more than a
// day before now. Retention 0 does nothing. A failed delete does not stop
// the others: the removed names are returned with an error naming every
// object that could not be deleted. A failed listing stops at once. Each
// removal is logged like the local pruning ("prune retention: removed old
// dump" with file and age_seconds).
[[nodiscard]] domain::PruneResult PruneBucket(const lib::context::Context& ctx, Client& c,
                                              std::int64_t retentionDays,
                                              std::chrono::system_clock::time_point now);

// OpenObject streams the object under key (the configured prefix applies)
// into out; the transfer runs on the caller's thread. Retries only before
// the first byte.
[[nodiscard]] errors::Error OpenObject(Client& c, const std::string& key, lib::io::Writer& out);

// ParseURL splits "s3://bucket/key"; false when url has another form or
// lacks the bucket or the key.
bool ParseURL(std::string_view url, std::string& bucket, std::string& key);

// NewObjectReader returns a stream of the object under key (the configured
// prefix applies), fetched on a thread of its own while it is read; a failed
// transfer (a missing object, say) is the error of a Read. Dropping the
// reader ends the transfer.
[[nodiscard]] errors::Result<std::unique_ptr<lib::io::Reader>> NewObjectReader(
    Settings s, const std::string& key);

}  // namespace pgvaulter::adapters::storage::s3

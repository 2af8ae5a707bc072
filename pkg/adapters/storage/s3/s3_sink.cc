/*
 * Stores backups as S3 objects and lists, prunes and opens them. Begin starts a multipart upload
 * and returns a transaction; Write cuts the stream into parts, which a single worker thread sends
 * while the next one fills. Commit either completes those parts or, if none was handed off, sends
 * the whole object in one request, and then compares the stored size with the bytes written. Abort
 * may come from another thread and interrupts a blocked Write. The listing functions work on keys
 * without the configured prefix, while requests carry the full key.
 */
#include "pkg/adapters/storage/s3/s3_sink.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/domain/naming.h"
#include "pkg/lib/log/log.h"

namespace pgvaulter::adapters::storage::s3 {

namespace {

namespace io = lib::io;
using errors::Error;
using Bytes = std::vector<std::uint8_t>;

// ErrObjectExists is attached as the cause, so a caller can recognise the case without reading the
// text.
Error existsError(const Client& c, const std::string& key) {
  return errors::WithCause(ErrObjectExists.Message() + ": " + c.URL(key), ErrObjectExists);
}

// headSize returns the stored size of key, or the HEAD's error (status 404
// when the key is free).
errors::Result<std::int64_t> headSize(Client& c, const std::string& key) {
  auto res = c.Do({"HEAD", key, {}, {}, {}, ""});
  if (!res) return errors::Unexpected(res.error());
  auto it = res->Headers.find("content-length");
  if (it == res->Headers.end()) {
    return errors::Unexpected(errors::New("s3 HEAD " + c.URL(key) + ": no Content-Length"));
  }
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

Error checkSize(Client& c, const std::string& key, std::uint64_t written) {
  auto size = headSize(c, key);
  if (!size) return errors::Wrap("check stored object", size.error());
  // The sign is tested before the cast because a negative size would turn into a huge unsigned
  // number: -1 becomes 18446744073709551615.
  if (*size < 0 || static_cast<std::uint64_t>(*size) != written) {
    return errors::New("check stored object: " + c.URL(key) + " holds " + std::to_string(*size) +
                       " bytes, " + std::to_string(written) + " were written");
  }
  return Error();
}

// Two locks split the state. mu_ serialises the public calls and is held through waits and
// transfers; queueMu_ covers only the exchange with the worker. Where both are needed, mu_ is
// taken first, and the worker never takes mu_, so joining it while holding mu_ cannot deadlock. Up
// to three part buffers exist at once: fill_, queued_ and the one being sent.
class s3SinkTx final : public domain::SinkTx {
 public:
  s3SinkTx(std::unique_ptr<Client> c, std::string key, std::string uploadID)
      : client_(std::move(c)),
        key_(std::move(key)),
        uploadID_(std::move(uploadID)),
        partSize_(client_->Config().PartSize) {
    // Reserving the full part avoids repeated reallocation and copying while it fills.
    fill_.reserve(partSize_);
    worker_ = std::jthread([this] { uploadLoop(); });
  }

  // Abort does nothing after a Commit, so this drops only an unfinished upload. The worker watches
  // stop_ and not the jthread's stop token, so without the Abort the thread's own destructor would
  // wait for ever.
  ~s3SinkTx() override { (void)Abort(); }

  io::IoResult Write(io::ConstByteSpan buf) override {
    std::lock_guard lock(mu_);
    if (finished_ || aborting_.load()) return {0, ErrTransactionFinished};
    std::size_t done = 0;
    while (done < buf.size()) {
      // Takes what still fits in the current part. With a part size of 8, 6 bytes buffered and 5
      // arriving, 2 complete the part, it is handed off, and the other 3 begin the next.
      const std::size_t take = std::min(buf.size() - done, partSize_ - fill_.size());
      fill_.insert(fill_.end(), buf.begin() + static_cast<std::ptrdiff_t>(done),
                   buf.begin() + static_cast<std::ptrdiff_t>(done + take));
      done += take;
      written_ += take;
      if (fill_.size() == partSize_) {
        if (Error err = handOff()) return {done, err};
      }
    }
    return {done, Error()};
  }

  Error Commit() override {
    std::lock_guard lock(mu_);
    if (finished_) return Error();
    finished_ = true;
    // No part was handed off, so everything written is still in fill_ and is smaller than one
    // part. A backup of exactly one part size has already been handed off by Write and takes the
    // multipart path.
    if (!anyPartHandedOff_) return commitSingle();
    if (!fill_.empty()) {
      if (Error err = handOff()) return failUpload(err);
    }
    // After this the worker has been joined, which is why etags_ can be read below without
    // queueMu_.
    if (Error err = drain()) return failUpload(err);

    // Completing would silently replace an object that appeared meanwhile.
    auto taken = headSize(*client_, key_);
    if (taken) return failUpload(existsError(*client_, key_));
    // Only a 404 proves the key free. Any other failure leaves that open, so the upload is given
    // up rather than completed.
    if (StatusOf(taken.error()) != 404) return failUpload(taken.error());

    std::string body = "<CompleteMultipartUpload>";
    // Part numbers start at 1. One worker sends the parts in the order they were handed off, so
    // etags_[i] belongs to part i + 1.
    for (std::size_t i = 0; i < etags_.size(); ++i) {
      body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags_[i] +
              "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    auto res = client_->Do({"POST", key_, {{"uploadId", uploadID_}}, {}, io::AsBytes(body), ""});
    if (!res) return failUpload(res.error());
    // A completion can fail after the 200 has been sent: the error is then
    // in the body.
    if (!xmlBlocks(res->Body, "Error").empty()) {
      return failUpload(errors::New("s3 POST " + client_->URL(key_) + ": " +
                                    xmlValue(res->Body, "Code") + ": " +
                                    xmlValue(res->Body, "Message")));
    }
    // The upload ceases to exist once completed, so a size mismatch is returned without an attempt
    // to abort it.
    return checkSize(*client_, key_, written_);
  }

  Error Abort() override {
    // Wake a Write that waits for the upload thread, and end a transfer in
    // progress, before waiting for the lock that Write may hold.
    if (!aborting_.exchange(true)) {
      // This also reaches a Commit in progress on another thread: its current request fails, and
      // failUpload then cleans up.
      client_->Cancel();
      // Taking the queue lock orders the flag before a waiter's next check.
      { std::lock_guard q(queueMu_); }
      queueCv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (finished_) return Error();
    finished_ = true;
    stopWorker();
    // Cancel still blocks every request, so without Resume the DELETE in abortUpload would not be
    // sent. The worker is stopped first, so that it cannot send a queued part once requests work
    // again.
    client_->Resume();
    (void)abortUpload();
    return Error();
  }

 private:
  // handOff gives the full part to the upload thread, waiting while the
  // thread still has one waiting (two parts in flight at most).
  Error handOff() {
    if (partNumber_ >= MaxParts) {
      return errors::New("s3: backup needs more than " + std::to_string(MaxParts) +
                         " parts; raise s3.part_size");
    }
    std::unique_lock q(queueMu_);
    // Also wakes on an upload error, because the worker has then exited and would never empty
    // queued_.
    queueCv_.wait(q, [&] { return !queued_ || uploadErr_ || aborting_.load(); });
    if (uploadErr_) return uploadErr_;
    if (aborting_.load()) return ErrTransactionFinished;
    queued_ = std::move(fill_);
    ++partNumber_;
    anyPartHandedOff_ = true;
    q.unlock();
    queueCv_.notify_all();
    // A moved-from vector has no specified content, so fill_ is replaced by a new one before the
    // next part is collected.
    fill_ = Bytes();
    fill_.reserve(partSize_);
    return Error();
  }

  // drain waits for every handed-off part and stops the upload thread.
  Error drain() {
    {
      std::unique_lock q(queueMu_);
      // Both conditions are needed: queued_ is already empty while the worker is still sending the
      // part it took, and its ETag arrives only after that.
      queueCv_.wait(q, [&] { return (!queued_ && !busy_) || uploadErr_; });
    }
    stopWorker();
    std::lock_guard q(queueMu_);
    return uploadErr_;
  }

  // Can be called repeatedly, as the join is skipped once the thread is gone. The caller must not
  // hold queueMu_, which the worker needs in order to finish.
  void stopWorker() {
    {
      std::lock_guard q(queueMu_);
      stop_ = true;
    }
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void uploadLoop() {
    for (int number = 1;; ++number) {
      Bytes part;
      {
        std::unique_lock q(queueMu_);
        queueCv_.wait(q, [&] { return queued_ || stop_; });
        // stop_ alone does not end the loop while a part is queued; that part is still sent first.
        if (!queued_) return;
        part = std::move(*queued_);
        queued_.reset();
        // Set under the same lock that empties queued_, so drain never sees a moment in which the
        // part is in neither place.
        busy_ = true;
      }
      queueCv_.notify_all();
      auto res = client_->Do({"PUT",
                              key_,
                              {{"partNumber", std::to_string(number)}, {"uploadId", uploadID_}},
                              {},
                              part,
                              ""});
      part = Bytes();  // the memory goes back before the next part arrives
      std::lock_guard q(queueMu_);
      busy_ = false;
      if (!res) {
        uploadErr_ = res.error();
      } else if (auto it = res->Headers.find("etag"); it == res->Headers.end()) {
        uploadErr_ = errors::New("s3 PUT " + client_->URL(key_) + ": part " +
                                 std::to_string(number) + " answered without an ETag");
      } else {
        etags_.push_back(it->second);
      }
      queueCv_.notify_all();
      // The loop ends at the first failed part, since the object could not be completed without
      // it. Later handOff and drain calls return the stored error.
      if (uploadErr_) return;
    }
  }

  Error commitSingle() {
    // The multipart upload opened by Begin is not needed here, so it is dropped before the plain
    // PUT.
    stopWorker();
    (void)abortUpload();
    // If-None-Match with * makes the server refuse with 412 when the key exists, so check and
    // write are one step and no HEAD is needed first.
    auto res = client_->Do({"PUT", key_, {}, {{"If-None-Match", "*"}}, fill_, ""});
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    Bytes().swap(fill_);
    if (!res) {
      if (StatusOf(res.error()) == 412) return existsError(*client_, key_);
      return res.error();
    }
    return checkSize(*client_, key_, written_);
  }

  // Returns the error that caused the failure and ignores that of the clean-up. Resume is needed
  // because an Abort on another thread may have cancelled the client.
  Error failUpload(Error err) {
    stopWorker();
    client_->Resume();
    (void)abortUpload();
    return err;
  }

  Error abortUpload() {
    if (uploadID_.empty()) return Error();
    auto res = client_->Do({"DELETE", key_, {{"uploadId", uploadID_}}, {}, {}, ""});
    // Cleared even if the DELETE failed, so it is tried once per transaction. PruneBucket aborts
    // leftovers that match the backup pattern once they are over a day old.
    uploadID_.clear();
    return res ? Error() : res.error();
  }

  std::unique_ptr<Client> client_;
  const std::string key_;
  std::string uploadID_;
  const std::size_t partSize_;

  std::mutex mu_;                  // serialises Write, Commit and Abort
  bool finished_ = false;          // guarded by mu_
  Bytes fill_;                     // guarded by mu_
  std::uint64_t written_ = 0;      // guarded by mu_
  int partNumber_ = 0;             // guarded by mu_
  bool anyPartHandedOff_ = false;  // guarded by mu_
  std::atomic<bool> aborting_{false};

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::optional<Bytes> queued_;     // guarded by queueMu_
  bool busy_ = false;               // guarded by queueMu_
  bool stop_ = false;               // guarded by queueMu_
  Error uploadErr_;                 // guarded by queueMu_
  std::vector<std::string> etags_;  // guarded by queueMu_
  std::jthread worker_;
};

// Each operation creates its own client, so cancelling one transaction does not disturb the
// others.
class s3Sink final : public domain::Sink {
 public:
  explicit s3Sink(Settings s) : s_(std::move(s)) {}

  errors::Result<domain::SinkTxPtr> Begin(const std::string& key) override {
    auto c = Client::New(s_);
    if (!c) return errors::Unexpected(c.error());
    const std::string full = s_.Prefix + key;
    // The upload is opened before any data exists, so wrong credentials or a missing bucket show
    // up here and not after the first part.
    auto res = (*c)->Do({"POST", full, {{"uploads", ""}}, {}, {}, ""});
    if (!res) return errors::Unexpected(res.error());
    std::string id = xmlValue(res->Body, "UploadId");
    if (id.empty()) {
      return errors::Unexpected(
          errors::New("s3 POST " + (*c)->URL(full) + "?uploads: reply carries no UploadId"));
    }
    return domain::SinkTxPtr(std::make_unique<s3SinkTx>(std::move(*c), full, std::move(id)));
  }

  errors::Result<std::vector<std::string>> List(const std::string& prefix) override {
    auto c = Client::New(s_);
    if (!c) return errors::Unexpected(c.error());
    auto objs = ListObjects(**c, prefix);
    if (!objs) return errors::Unexpected(objs.error());
    std::vector<std::string> keys;
    for (auto& o : *objs) keys.push_back(std::move(o.Key));
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  Error Remove(const std::string& key) override {
    auto c = Client::New(s_);
    if (!c) return c.error();
    auto res = (*c)->Do({"DELETE", s_.Prefix + key, {}, {}, {}, ""});
    return res ? Error() : res.error();
  }

 private:
  const Settings s_;
};

// globMatch matches name against a pattern whose only wildcard is '*' (any
// run of characters other than '/').
bool globMatch(std::string_view pat, std::string_view name) {
  const auto star = pat.find('*');
  if (star == std::string_view::npos) return pat == name;
  const auto head = pat.substr(0, star), tail = pat.substr(star + 1);
  // The length test keeps head and tail from overlapping: for ab*ba, the name aba starts with ab
  // and ends with ba but is one character short of 4.
  if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return false;
  }
  const auto middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  // A pattern with a second '*' matches nothing, rather than having that star compared as a plain
  // character.
  return middle.find('/') == std::string_view::npos && tail.find('*') == std::string_view::npos;
}

// The fixed text before the star lets the server narrow the listing; globMatch must still check
// each key, as a prefix says nothing about the ending.
std::string globPrefix() {
  const std::string_view g = domain::BackupObjectGlob;
  return std::string(g.substr(0, g.find('*')));
}

}  // namespace

errors::Result<domain::SinkPtr> NewS3Sink(Settings s) {
  if (Error err = ValidateSettings(s)) return errors::Unexpected(err);
  return domain::SinkPtr(std::make_shared<s3Sink>(std::move(s)));
}

// Follows continuation tokens page by page and returns either the complete list or an error, never
// a partial list. Keys come back without the configured prefix.
errors::Result<std::vector<ObjectInfo>> ListObjects(Client& c, const std::string& prefix) {
  const std::string& base = c.Config().Prefix;
  std::vector<ObjectInfo> out;
  std::string token;
  // A server that keeps handing out continuation tokens or keys is not
  // followed for ever: ten million keys is far beyond any backup prefix.
  constexpr std::size_t maxKeys = 10'000'000;
  // The key limit is tested between pages, so the last page may carry the list past it.
  for (int page = 0; page < 1000000 && out.size() <= maxKeys; ++page) {
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"},
                                                       {"prefix", base + prefix}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    if (c.Config().ListPageSize > 0)
      q.emplace_back("max-keys", std::to_string(c.Config().ListPageSize));
    auto res = c.Do({"GET", "", q, {}, {}, ""});
    if (!res) return errors::Unexpected(res.error());
    for (std::string_view item : xmlBlocks(res->Body, "Contents")) {
      ObjectInfo o;
      std::string key = xmlValue(item, "Key");
      if (!key.starts_with(base)) continue;
      o.Key = key.substr(base.size());
      o.Size = std::strtoll(xmlValue(item, "Size").c_str(), nullptr, 10);
      // An unreadable time fails the whole listing, because pruning and ordering both depend on
      // it.
      if (!ParseTime(xmlValue(item, "LastModified"), o.LastModified)) {
        return errors::Unexpected(
            errors::New("s3 list " + c.URL(base + prefix) + ": unreadable LastModified of " + key));
      }
      out.push_back(std::move(o));
    }
    if (xmlValue(res->Body, "IsTruncated") != "true") return out;
    token = xmlValue(res->Body, "NextContinuationToken");
    if (token.empty()) {
      return errors::Unexpected(errors::New("s3 list " + c.URL(base + prefix) +
                                            ": truncated listing without a continuation token"));
    }
  }
  return errors::Unexpected(
      errors::New("s3 list " + c.URL(base + prefix) + ": more than 10000000 keys or pages"));
}

errors::Result<std::vector<ObjectInfo>> ListBackups(Client& c) {
  auto objs = ListObjects(c, globPrefix());
  if (!objs) return objs;
  std::vector<ObjectInfo> out;
  for (auto& o : *objs) {
    if (globMatch(domain::BackupObjectGlob, o.Key)) out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end(), [](const ObjectInfo& a, const ObjectInfo& b) {
    // Newest first; equal times are ordered by key, descending, so the result does not depend on
    // the server's order.
    return a.LastModified != b.LastModified ? a.LastModified > b.LastModified : a.Key > b.Key;
  });
  return out;
}

// Deletes backups older than the retention period, then aborts stale uploads. A failed deletion
// does not stop the run: messages are collected and joined into one error, while removed lists
// what was deleted. A period of 0 turns off both steps.
domain::PruneResult PruneBucket(const lib::context::Context& ctx, Client& c,
                                std::int64_t retentionDays,
                                std::chrono::system_clock::time_point now) {
  namespace log = lib::log;
  domain::PruneResult out;
  if (retentionDays == 0) return out;
  if (retentionDays < 0 || retentionDays > domain::MaxRetentionDays) {
    out.err =
        errors::New("retention period out of range: " + std::to_string(retentionDays) + " days");
    return out;
  }
  if (Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  // With 7 days and now at noon on 10 March, the cutoff is noon on 3 March. An object dated
  // exactly then is kept, as the comparison below is strict.
  const auto cutoff = now - std::chrono::hours(24) * retentionDays;
  auto objs = ListObjects(c, globPrefix());
  if (!objs) {
    out.err = objs.error();
    return out;
  }
  auto logger = log::Default();
  std::vector<std::string> failed;
  for (const ObjectInfo& o : *objs) {
    if (Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
    if (!globMatch(domain::BackupObjectGlob, o.Key) || !(o.LastModified < cutoff)) continue;
    const std::string full = c.Config().Prefix + o.Key;
    auto res = c.Do({"DELETE", full, {}, {}, {}, ""});
    if (!res) {
      failed.push_back(res.error().Message());
      continue;
    }
    const auto age = std::chrono::duration<double>(now - o.LastModified).count();
    logger->Info("prune retention: removed old dump",
                 {log::String("file", o.Key), log::Float("age_seconds", age)});
    out.removed.push_back(o.Key);
  }

  // Uploads of failed runs (a crash, a lost connection) hold storage until
  // they are aborted; one older than a day belongs to no running backup.
  const std::string base = c.Config().Prefix;
  std::string keyMarker, idMarker;
  for (int page = 0; page < 100000; ++page) {
    std::vector<std::pair<std::string, std::string>> q{{"uploads", ""},
                                                       {"prefix", base + globPrefix()}};
    if (!keyMarker.empty()) q.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) q.emplace_back("upload-id-marker", idMarker);
    auto res = c.Do({"GET", "", q, {}, {}, ""});
    if (!res) {
      failed.push_back(res.error().Message());
      break;
    }
    for (std::string_view up : xmlBlocks(res->Body, "Upload")) {
      const std::string key = xmlValue(up, "Key"), id = xmlValue(up, "UploadId");
      std::chrono::system_clock::time_point started;
      // An upload is skipped unless prefix, pattern, id and start time all check out, so a
      // doubtful entry is left alone. The prefix test comes first because substr would throw on a
      // key shorter than base.
      if (!key.starts_with(base) || !globMatch(domain::BackupObjectGlob, key.substr(base.size())) ||
          id.empty() || !ParseTime(xmlValue(up, "Initiated"), started) ||
          !(started < now - std::chrono::hours(24))) {
        continue;
      }
      auto del = c.Do({"DELETE", key, {{"uploadId", id}}, {}, {}, ""});
      // A 404 means that the upload is already gone, which is the wanted result and not a failure.
      if (!del && StatusOf(del.error()) != 404) failed.push_back(del.error().Message());
    }
    if (xmlValue(res->Body, "IsTruncated") != "true") break;
    keyMarker = xmlValue(res->Body, "NextKeyMarker");
    idMarker = xmlValue(res->Body, "NextUploadIdMarker");
    // Without a marker the next request would fetch the first page again, so the loop ends even
    // though the reply claims there is more.
    if (keyMarker.empty()) break;
  }

  if (!failed.empty()) {
    std::string msg = "prune bucket: " + std::to_string(failed.size()) + " failure(s): ";
    for (std::size_t i = 0; i < failed.size(); ++i) msg += (i ? "; " : "") + failed[i];
    out.err = errors::New(msg);
  }
  return out;
}

// The key is given without the configured prefix, just as ListObjects and ListBackups return it.
Error OpenObject(Client& c, const std::string& key, io::Writer& out) {
  return c.Get(c.Config().Prefix + key, out);
}

}  // namespace pgvaulter::adapters::storage::s3

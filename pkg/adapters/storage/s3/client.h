// A small S3 client on libcurl: path-style or virtual-hosted requests to one
// bucket, signed with Signature Version 4, with timeouts, bounded retries and
// S3's error replies turned into error values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/sigv4/sigv4.h"

namespace pgvaulter::adapters::storage::s3 {

namespace errors = lib::errors;
using namespace std::chrono_literals;

// MinPartSize and MaxPartSize bound Settings::PartSize; S3 refuses parts
// below 5 MiB (except the last).
inline constexpr std::size_t MinPartSize = 5u << 20;
inline constexpr std::size_t MaxPartSize = 512u << 20;
inline constexpr std::size_t DefaultPartSize = 16u << 20;

// Settings describe the bucket and how to reach it. The credentials'
// secret and token are never put in an error message or a log record.
struct Settings {
  // Endpoint is the server's base URL ("https://host[:port]"); empty means
  // AWS's regional endpoint for Region.
  std::string Endpoint;
  std::string Region = "us-east-1";
  std::string Bucket;
  // Prefix is put in front of every object key ("backups/db1/").
  std::string Prefix;
  lib::sigv4::Credentials Creds;
  // PathStyle addresses the bucket as the first path element rather than
  // as part of the host name.
  bool PathStyle = false;
  std::size_t PartSize = DefaultPartSize;
  // CAFile adds trust anchors to the system's; certificates are always
  // verified.
  std::string CAFile;
  std::chrono::milliseconds ConnectTimeout = 10s;
  // StallTimeout ends a transfer that moved no byte for this long.
  std::chrono::milliseconds StallTimeout = 60s;
  // Attempts is how often a request is tried before its failure counts.
  int Attempts = 5;
  std::chrono::milliseconds BackoffBase = 200ms;
  std::chrono::milliseconds BackoffMax = 5s;
  // ListPageSize asks for at most this many keys per listing page (0: the
  // server's default of 1000).
  int ListPageSize = 0;
};

// ValidateSettings reports the first setting that cannot work: an empty or
// malformed bucket name, an endpoint that is not an http(s) URL of a host,
// a part size out of range, missing credentials. Error messages name the
// setting key ("s3.bucket: ...").
[[nodiscard]] errors::Error ValidateSettings(const Settings& s);

// s3Error is the kind of error a request ends with when the server answered
// with a status that is not retried (or still failed after the last
// attempt). Status is the HTTP status, Code and Message S3's error reply
// (Code "NotFound" style fallbacks when the reply has no body).
class s3Error final : public errors::ErrorNode {
 public:
  s3Error(std::string context, long status, std::string code, std::string message)
      : context_(std::move(context)),
        status_(status),
        code_(std::move(code)),
        message_(std::move(message)) {}
  [[nodiscard]] std::string Message() const override;
  long Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  std::string context_;
  long status_;
  std::string code_, message_;
};

// StatusOf returns the HTTP status an error chain carries (0 for none).
long StatusOf(const errors::Error& err);
// CodeOf returns S3's error code an error chain carries ("" for none).
std::string CodeOf(const errors::Error& err);

// ErrCancelled is what a request returns after Cancel.
inline const errors::Error ErrCancelled = errors::New("s3 request cancelled");

// Request is one call on the bucket. Key is the full object key (prefix
// included); empty addresses the bucket itself.
struct Request {
  std::string Method;
  std::string Key;
  std::vector<std::pair<std::string, std::string>> Query;
  std::vector<std::pair<std::string, std::string>> Headers;
  lib::io::ConstByteSpan Body;
  // PayloadHash is the hex SHA-256 of Body; computed when empty.
  std::string PayloadHash;
};

// Response is a finished 2xx answer: headers by lower-case name, and the
// body (at most MaxResponseBody bytes; not kept for streamed GETs).
struct Response {
  long Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

inline constexpr std::size_t MaxResponseBody = 16u << 20;

// Client holds one libcurl handle, so connections are reused from one
// request to the next. A Client is used by one thread at a time; only
// Cancel may be called from another thread at any moment.
// curlAPI is the set of libcurl entry points a Client calls (client.cc).
struct curlAPI;

class Client {
 public:
  // New checks the settings and builds a client. Fails with the settings
  // error or when libcurl cannot start.
  [[nodiscard]] static errors::Result<std::unique_ptr<Client>> New(Settings s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do sends req and returns the 2xx answer. A connection error, a timeout,
  // a 5xx or a 429 is retried with exponential backoff and jitter up to
  // Settings::Attempts tries; any other answer fails at once with an
  // s3Error "s3 <METHOD> s3://bucket/key: <Code>: <Message>".
  [[nodiscard]] errors::Result<Response> Do(const Request& req);

  // Get streams the object under key into out without keeping it. Retries
  // only while no byte has been delivered; a failure after that is final.
  [[nodiscard]] errors::Error Get(const std::string& key, lib::io::Writer& out);

  // Cancel makes the transfer in progress and every later request fail
  // with ErrCancelled. Safe from any thread.
  void Cancel() { cancelled_.store(true); }
  // Resume lifts a Cancel for the requests that follow, once the cancelled
  // one has returned (to clean up after an interrupted upload).
  void Resume() { cancelled_.store(false); }

  // URL returns "s3://bucket/key" for messages.
  std::string URL(std::string_view key) const;
  const Settings& Config() const { return s_; }

 private:
  explicit Client(Settings s);
  struct attempt;
  errors::Result<Response> once(const Request& req, lib::io::Writer* sink, bool& delivered,
                                bool& retryable, errors::Error& err);
  errors::Result<Response> run(const Request& req, lib::io::Writer* sink);

  Settings s_;
  std::string scheme_, host_;     // from the endpoint; host includes a port
  const curlAPI* api_ = nullptr;  // libcurl, loaded by New
  void* curl_ = nullptr;          // CURL*
  std::atomic<bool> cancelled_{false};
};

// xmlValues returns the text of every <tag>...</tag> element in doc, in
// order, with the five XML entities and numeric character references
// decoded. Enough for S3's flat replies; attributes on the tag are allowed.
std::vector<std::string> xmlValues(std::string_view doc, std::string_view tag);
// xmlBlocks returns the raw inner text of every <tag>...</tag> in doc.
std::vector<std::string_view> xmlBlocks(std::string_view doc, std::string_view tag);
// xmlValue is the first of xmlValues, or "".
std::string xmlValue(std::string_view doc, std::string_view tag);

// ParseTime reads S3's ISO 8601 times ("2025-03-03T11:59:59.000Z"); false
// when the text is not such a time.
bool ParseTime(std::string_view s, std::chrono::system_clock::time_point& out);

}  // namespace pgvaulter::adapters::storage::s3

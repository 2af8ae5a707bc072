// Request signing for S3-compatible object stores: AWS Signature Version 4
// (HMAC-SHA256 over a canonical form of the request), header based.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pgvaulter::lib::sigv4 {

// EmptyPayloadHash is the hex SHA-256 of the empty string, the payload hash
// of a request without a body.
inline constexpr std::string_view EmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Credentials are what a request is signed with. SecretAccessKey and
// SessionToken are secrets: never log or show them.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty when the credentials are long-lived
};

// Request is the part of an HTTP request that the signature covers.
struct Request {
  std::string Method;  // "GET", "PUT", ...
  // Path is the absolute path, not yet percent-encoded ("/bucket/a b").
  std::string Path;
  // Query holds the query parameters, names and values not yet encoded;
  // a parameter without a value has an empty one.
  std::vector<std::pair<std::string, std::string>> Query;
  // Headers are the headers to sign, the host header included; names in
  // any case.
  std::vector<std::pair<std::string, std::string>> Headers;
  // PayloadHash is the hex SHA-256 of the body (EmptyPayloadHash for none).
  std::string PayloadHash;
};

// URIEncode percent-encodes s the way the signature expects: everything but
// A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex); '/' is kept when
// keepSlash is set (paths) and encoded otherwise (query names and values).
std::string URIEncode(std::string_view s, bool keepSlash);

// CanonicalQuery returns the encoded query string in signing order
// ("a=1&b=2"), which is also how a client should send it.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// CanonicalRequest returns the canonical request: method, encoded path,
// canonical query, sorted lower-case headers with trimmed values, the signed
// header list and the payload hash, one per line.
std::string CanonicalRequest(const Request& req);

// SignedHeaders returns the ';'-joined sorted lower-case header names.
std::string SignedHeaders(const Request& req);

// HexSHA256 returns the lower-case hex SHA-256 of data.
std::string HexSHA256(std::span<const std::uint8_t> data);
std::string HexSHA256(std::string_view data);

// Authorization returns the value of the Authorization header for req,
// signed with creds for region and service at amzDate ("20130524T000000Z",
// which must also be req's x-amz-date header). Pure; safe from any thread.
std::string Authorization(const Request& req, const Credentials& creds, std::string_view region,
                          std::string_view service, std::string_view amzDate);

// Signature returns just the hex signature that Authorization carries.
std::string Signature(const Request& req, const Credentials& creds, std::string_view region,
                      std::string_view service, std::string_view amzDate);

// AmzDate formats a Unix time (seconds) as "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::int64_t unixSeconds);

}  // namespace pgvaulter::lib::sigv4

#include "pkg/lib/sigv4/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "pkg/lib/secret/secret.h"

namespace pgvaulter::lib::sigv4 {

namespace {

using Digest = secret::Array<SHA256_DIGEST_LENGTH>;

constexpr char hexDigits[] = "0123456789abcdef";

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0xf];
  }
  return out;
}

void hmac(std::span<const std::uint8_t> key, std::string_view msg, Digest& out) {
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// trimValue drops leading and trailing blanks and folds inner runs of
// blanks into one space, as the canonical header form asks.
std::string trimValue(std::string_view v) {
  std::string out;
  bool pendingSpace = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> canonicalHeaders(const Request& req) {
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(req.Headers.size());
  for (const auto& [name, value] : req.Headers) h.emplace_back(lowerASCII(name), trimValue(value));
  std::stable_sort(h.begin(), h.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names are signed as one header with the values comma-joined.
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& kv : h) {
    if (!merged.empty() && merged.back().first == kv.first) {
      merged.back().second += ',' + kv.second;
    } else {
      merged.push_back(std::move(kv));
    }
  }
  return merged;
}

std::string scopeOf(std::string_view amzDate, std::string_view region, std::string_view service) {
  std::string s(amzDate.substr(0, 8));
  s += '/';
  s += region;
  s += '/';
  s += service;
  s += "/aws4_request";
  return s;
}

}  // namespace

std::string URIEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0xf];
    }
  }
  return out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(URIEncode(k, false), URIEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string SignedHeaders(const Request& req) {
  std::string out;
  for (const auto& [name, value] : canonicalHeaders(req)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const Request& req) {
  std::string out = req.Method;
  out += '\n';
  out += URIEncode(req.Path.empty() ? std::string_view("/") : std::string_view(req.Path), true);
  out += '\n';
  out += CanonicalQuery(req.Query);
  out += '\n';
  const auto headers = canonicalHeaders(req);
  std::string signedNames;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
    if (!signedNames.empty()) signedNames += ';';
    signedNames += name;
  }
  out += '\n';
  out += signedNames;
  out += '\n';
  out += req.PayloadHash;
  return out;
}

std::string HexSHA256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  ::SHA256(data.data(), data.size(), d.data());
  return hex(d);
}

std::string HexSHA256(std::string_view data) {
  return HexSHA256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
}

std::string Signature(const Request& req, const Credentials& creds, std::string_view region,
                      std::string_view service, std::string_view amzDate) {
  const std::string scope = scopeOf(amzDate, region, service);
  std::string toSign = "AWS4-HMAC-SHA256\n";
  toSign += amzDate;
  toSign += '\n';
  toSign += scope;
  toSign += '\n';
  toSign += HexSHA256(CanonicalRequest(req));

  // The derived keys are as good as the secret for a day: wipe them.
  std::vector<std::uint8_t> seed(4 + creds.SecretAccessKey.size());
  secret::Guard seedGuard(seed);
  std::copy_n("AWS4", 4, seed.begin());
  std::copy(creds.SecretAccessKey.begin(), creds.SecretAccessKey.end(), seed.begin() + 4);
  Digest kDate, kRegion, kService, kSigning, sig;
  hmac(seed, amzDate.substr(0, 8), kDate);
  hmac(kDate.span(), region, kRegion);
  hmac(kRegion.span(), service, kService);
  hmac(kService.span(), "aws4_request", kSigning);
  hmac(kSigning.span(), toSign, sig);
  return hex(sig.span());
}

std::string Authorization(const Request& req, const Credentials& creds, std::string_view region,
                          std::string_view service, std::string_view amzDate) {
  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out += creds.AccessKeyID;
  out += '/';
  out += scopeOf(amzDate, region, service);
  out += ", SignedHeaders=";
  out += SignedHeaders(req);
  out += ", Signature=";
  out += Signature(req, creds, region, service, amzDate);
  return out;
}

std::string AmzDate(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace pgvaulter::lib::sigv4

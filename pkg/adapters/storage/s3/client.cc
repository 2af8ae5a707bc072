/*
 * Sends signed HTTP requests to one bucket and turns the replies into values or errors. New
 * validates the settings, loads libcurl and fills the client; Do and Get then go through run,
 * which repeats once until it succeeds, fails for good or runs out of attempts. Each attempt
 * builds and signs its request afresh and shares a transfer with the callbacks, which supply the
 * upload, gather status, headers and body, and watch for cancellation. Error replies are read with
 * the small XML helpers at the end, which, like ParseTime, keep no state.
 */
#include "pkg/adapters/storage/s3/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace pgvaulter::adapters::storage::s3 {

// libcurl is loaded when the first client is made, not linked: with the
// libraries it pulls in (TLS, Kerberos, LDAP, IDN, ...) it adds some 5 MiB
// to the resident size of every process that maps it, and a backup to a local
// directory has no use for it. curlAPI holds the entry points this file calls.
struct curlAPI {
  // The decltype expressions only take the signatures from the headers and are never evaluated, so
  // calls stay type-checked without creating a link dependency.
  decltype(&::curl_global_init) globalInit;
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_reset) easyReset;
  // The real function is variadic, and so is this pointer: numeric options must be passed as
  // exactly long or curl_off_t, since no conversion takes place.
  decltype(&::curl_easy_setopt) setopt;
  decltype(&::curl_easy_perform) perform;
  decltype(&::curl_easy_strerror) strerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  // From the libssl that libcurl itself was linked with.
  decltype(&::SSL_CTX_get_cert_store) sslCtxGetCertStore;
};

namespace {

namespace sigv4 = lib::sigv4;
namespace io = lib::io;
using errors::Error;

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char above 0x7f can have.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// validBucket accepts the DNS-compatible names S3 allows today: 3 to 63
// lower-case letters, digits, dots and hyphens, starting and ending with a
// letter or digit. Anything else could change the host or path of a request.
bool validBucket(std::string_view b) {
  // The length check comes first, so front() and back() below have characters to read.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Two dots in a row would make an empty DNS label: "a..b" passes the character test but is
  // refused here.
  return alnum(b.front()) && alnum(b.back()) && b.find("..") == std::string_view::npos;
}

// parseEndpoint splits "scheme://host[:port][/]" and drops a default port,
// so the signed host matches what goes on the wire.
Error parseEndpoint(std::string_view url, std::string& scheme, std::string& host) {
  const auto bad = [&](std::string_view why) {
    return errors::New("s3.endpoint: " + std::string(why) + ": " + std::string(url));
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad("not a URL");
  // The outputs are written as parsing goes on, so scheme may already have changed when an error
  // is returned; use both only on success.
  scheme = lowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return bad("scheme must be http or https");
  std::string_view rest = url.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return bad("no host");
  // Control characters and spaces must not get through, because host is later copied into the URL
  // and the Host header.
  for (char c : rest) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' ||
        static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return bad("must be scheme://host[:port] without path, query or user name");
    }
  }
  host = lowerASCII(rest);
  if ((scheme == "http" && host.ends_with(":80")) ||
      (scheme == "https" && host.ends_with(":443"))) {
    host.resize(host.rfind(':'));
  }
  return Error();
}

// loadCurl opens libcurl once per process; later calls return the first
// outcome. The handle stays open until the process ends.
errors::Result<const curlAPI*> loadCurl() {
  static std::once_flag once;
  static curlAPI api;
  static std::string failure;
  // Concurrent first callers wait here until the load is finished. After that api and failure are
  // only read, so they need no lock, and a failed load is not tried again.
  std::call_once(once, [] {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a request;
    // RTLD_LOCAL keeps libcurl's symbols out of the global lookup scope.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* why = ::dlerror();
      failure = std::string("s3: cannot load libcurl: ") + (why ? why : "unknown error");
      return;
    }
    bool missing = false;
    // A failed lookup only sets missing, so one test after the last lookup covers the whole table.
    auto sym = [&](auto& fn, const char* name) {
      // dlsym on a handle also searches the libraries it depends on.
      void* p = ::dlsym(lib, name);
      if (p == nullptr) missing = true;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    sym(api.globalInit, "curl_global_init");
    sym(api.easyInit, "curl_easy_init");
    sym(api.easyCleanup, "curl_easy_cleanup");
    sym(api.easyReset, "curl_easy_reset");
    sym(api.setopt, "curl_easy_setopt");
    sym(api.perform, "curl_easy_perform");
    sym(api.strerror, "curl_easy_strerror");
    sym(api.slistAppend, "curl_slist_append");
    sym(api.slistFreeAll, "curl_slist_free_all");
    sym(api.sslCtxGetCertStore, "SSL_CTX_get_cert_store");
    if (missing) {
      failure = "s3: libcurl.so.4 lacks a function this program needs";
      return;
    }
    // Global initialisation is not thread-safe in every libcurl build; the once guard keeps two
    // clients from running it together.
    if (api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "s3: cannot start libcurl";
    }
  });
  if (!failure.empty()) return errors::Unexpected(errors::New(failure));
  return &api;
}

// transfer is the state one curl_easy_perform shares with the callbacks.
struct transfer {
  // Only a view: the caller's bytes must stay alive until perform returns.
  io::ConstByteSpan body;
  std::size_t sent = 0;
  // Stays 0 until headerCb has seen a status line.
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string responseBody;
  // Set by writeCb before it aborts. libcurl reports only a generic write error, so this flag and
  // sinkErr tell once the real cause.
  bool tooLarge = false;
  io::Writer* sink = nullptr;  // streamed GET: 2xx body goes here
  Error sinkErr;
  // Once set, a retry would write the start of the object to the sink a second time, so run gives
  // up instead.
  bool delivered = false;
  const std::atomic<bool>* cancelled = nullptr;
  const std::string* caFile = nullptr;
  const curlAPI* api = nullptr;
};

// Hands out the next piece of the body. With 100000 bytes and a 65536-byte buffer, take is 65536,
// then 34464; any further call gives 0, which libcurl reads as the end. Because take is capped by
// what remains, the subtraction cannot wrap.
size_t readCb(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  const std::size_t take = std::min(size * n, t->body.size() - t->sent);
  std::copy_n(t->body.data() + t->sent, take, buf);
  t->sent += take;
  return take;
}

// libcurl passes one complete header line per call, the status line and the closing blank line
// included. Any return value other than the full length would abort the transfer, so lines without
// a colon are skipped but still counted as consumed.
size_t headerCb(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  std::string_view line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue", say) starts a new answer.
    t->headers.clear();
    const auto sp = line.find(' ');
    // In "HTTP/1.1 206 Partial Content" the space is at 8, so the three characters from 9 give
    // 206. The same works for "HTTP/2 200", which has no reason text.
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  const auto colon = line.find(':');
  // The cap bounds memory for a reply with endless headers. Once 256 names are stored, later lines
  // are ignored, even for a name already present.
  if (colon != std::string_view::npos && t->headers.size() < 256) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // A repeated header overwrites the earlier one, so the last value wins.
    t->headers[lowerASCII(line.substr(0, colon))] = std::string(v);
  }
  return size * n;
}

// Headers arrive before the body, so status is already known here. An error reply is buffered even
// when there is a sink, which keeps its XML out of the caller's output and lets once read the code
// from it.
size_t writeCb(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  const std::size_t len = size * n;
  if (t->sink != nullptr && t->status >= 200 && t->status < 300) {
    Error err = io::WriteAll(*t->sink, {reinterpret_cast<const std::uint8_t*>(buf), len});
    if (err) {
      t->sinkErr = err;
      return 0;
    }
    t->delivered = true;
    return len;
  }
  // Checked before appending, so the buffer never grows past the limit; a body of exactly
  // MaxResponseBody bytes is accepted.
  if (t->responseBody.size() + len > MaxResponseBody) {
    t->tooLarge = true;
    return 0;
  }
  t->responseBody.append(buf, len);
  return len;
}

// A nonzero result makes libcurl abort. It also calls this while no data moves, so Cancel can end
// a stalled transfer too.
int progressCb(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(p)->cancelled->load() ? 1 : 0;
}

// sslCtxCb adds the configured trust anchors to the default ones.
CURLcode sslCtxCb(CURL*, void* sslctx, void* p) {
  const auto* t = static_cast<transfer*>(p);
  // The store still belongs to the SSL_CTX and must not be freed here.
  X509_STORE* store = t->api->sslCtxGetCertStore(static_cast<SSL_CTX*>(sslctx));
  if (X509_STORE_load_file(store, t->caFile->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Needed for replies without an XML body, such as those to HEAD: 404 gives "NotFound", and an
// unlisted 503 gives "HTTP503".
std::string fallbackCode(long status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 412:
      return "PreconditionFailed";
    default:
      return "HTTP" + std::to_string(status);
  }
}

}  // namespace

std::string s3Error::Message() const {
  std::string m = context_ + ": " + code_;
  if (!message_.empty()) m += ": " + message_;
  m += " (HTTP " + std::to_string(status_) + ")";
  return m;
}

// The error may be wrapped, as run does after its last attempt, so the chain is searched rather
// than the outer error cast. Connection failures and cancellation carry no HTTP status and give 0.
long StatusOf(const Error& err) {
  const auto* e = errors::As<s3Error>(err);
  return e ? e->Status() : 0;
}

std::string CodeOf(const Error& err) {
  const auto* e = errors::As<s3Error>(err);
  return e ? e->Code() : std::string();
}

Error ValidateSettings(const Settings& s) {
  if (!validBucket(s.Bucket)) {
    return errors::New("s3.bucket: not a valid bucket name: \"" + s.Bucket + "\"");
  }
  if (!s.Endpoint.empty()) {
    std::string scheme, host;
    // The parsed parts are thrown away; New parses the endpoint again to store them.
    if (Error err = parseEndpoint(s.Endpoint, scheme, host)) return err;
  }
  // Required even with a custom endpoint, because the region goes into every signature. Without an
  // endpoint it also becomes part of the host name, hence the narrow character set.
  if (s.Region.empty()) return errors::New("s3.region: must not be empty");
  for (char c : s.Region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return errors::New("s3.region: not a region name: \"" + s.Region + "\"");
    }
  }
  if (s.PartSize < MinPartSize || s.PartSize > MaxPartSize) {
    return errors::New("s3.part_size: must be between 5 MiB and 512 MiB, got " +
                       std::to_string(s.PartSize) + " bytes");
  }
  if (s.Creds.AccessKeyID.empty() || s.Creds.SecretAccessKey.empty()) {
    return errors::New(
        "s3: no credentials: set s3.access_key_id and s3.secret_access_key (or "
        "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)");
  }
  if (s.Attempts < 1) return errors::New("s3: attempts must be at least 1");
  return Error();
}

// Settings are checked before libcurl is loaded, so a configuration mistake is reported even on a
// machine without the library.
errors::Result<std::unique_ptr<Client>> Client::New(Settings s) {
  if (Error err = ValidateSettings(s)) return errors::Unexpected(err);
  auto api = loadCurl();
  if (!api) return errors::Unexpected(api.error());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Client> c(new Client(std::move(s)));
  // Must be set before any libcurl call, including the cleanup in the destructor.
  c->api_ = *api;
  if (c->s_.Endpoint.empty()) {
    c->scheme_ = "https";
    // For region "eu-west-1" this gives "s3.eu-west-1.amazonaws.com"; once puts the bucket in
    // front unless PathStyle is set.
    c->host_ = "s3." + c->s_.Region + ".amazonaws.com";
  } else {
    (void)parseEndpoint(c->s_.Endpoint, c->scheme_, c->host_);  // validated above
  }
  c->curl_ = c->api_->easyInit();
  if (c->curl_ == nullptr) return errors::Unexpected(errors::New("s3: cannot start libcurl"));
  return c;
}

Client::Client(Settings s) : s_(std::move(s)) {}

Client::~Client() {
  // The handle is null when New fails at easyInit and drops the half-built client.
  if (curl_ != nullptr) api_->easyCleanup(static_cast<CURL*>(curl_));
  // The secret does not outlive the client in memory it owned.
  std::fill(s_.Creds.SecretAccessKey.begin(), s_.Creds.SecretAccessKey.end(), '\0');
  std::fill(s_.Creds.SessionToken.begin(), s_.Creds.SessionToken.end(), '\0');
}

// The key is not percent-encoded, so the result suits messages but not requests.
std::string Client::URL(std::string_view key) const {
  return "s3://" + s_.Bucket + "/" + std::string(key);
}

// Makes a single attempt. On failure the error is both returned and stored in err, and retryable
// says whether another try makes sense. delivered only ever goes from false to true, so the caller
// can carry it across attempts.
errors::Result<Response> Client::once(const Request& req, io::Writer* sink, bool& delivered,
                                      bool& retryable, Error& err) {
  retryable = false;
  if (cancelled_.load()) {
    err = ErrCancelled;
    return errors::Unexpected(err);
  }
  CURL* h = static_cast<CURL*>(curl_);
  // The handle still holds pointers to the previous call's transfer and error buffer, which are
  // gone by now. The reset drops them along with all other options, so everything has to be set
  // again below.
  api_->easyReset(h);  // keeps the connection cache

  std::string host = host_, path;
  if (s_.PathStyle) {
    // With bucket "b" and key "a/c" this gives "/b/a/c" on the plain host; the other branch gives
    // "/a/c" on host "b." plus the endpoint.
    path = "/" + s_.Bucket + (req.Key.empty() ? "/" : "/" + req.Key);
  } else {
    host = s_.Bucket + "." + host_;
    path = "/" + req.Key;
  }
  const std::string query = sigv4::CanonicalQuery(req.Query);
  std::string url = scheme_ + "://" + host + sigv4::URIEncode(path, true);
  if (!query.empty()) url += "?" + query;

  // Read once and used for both the header and the signature, which must agree. Each retry gets a
  // new time and so a new signature.
  const std::string amzDate = sigv4::AmzDate(std::time(nullptr));
  sigv4::Request sr;
  sr.Method = req.Method;
  sr.Path = path;
  sr.Query = req.Query;
  // A hash supplied by the caller is used unchecked, which spares hashing a large body again on
  // every retry.
  sr.PayloadHash = req.PayloadHash.empty() ? sigv4::HexSHA256(req.Body) : req.PayloadHash;
  sr.Headers = req.Headers;
  // Everything to be signed must be in sr.Headers before Authorization is computed; the same list
  // is then sent, so the two cannot differ.
  sr.Headers.emplace_back("host", host);
  sr.Headers.emplace_back("x-amz-date", amzDate);
  sr.Headers.emplace_back("x-amz-content-sha256", sr.PayloadHash);
  if (!s_.Creds.SessionToken.empty()) {
    sr.Headers.emplace_back("x-amz-security-token", s_.Creds.SessionToken);
  }
  const std::string auth = sigv4::Authorization(sr, s_.Creds, s_.Region, "s3", amzDate);

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : sr.Headers)
    headers = api_->slistAppend(headers, (k + ": " + v).c_str());
  headers = api_->slistAppend(headers, ("Authorization: " + auth).c_str());
  // A name with an empty value removes the header libcurl would add. Without this, uploads could
  // pause for a "100 Continue"; the POST case below drops the default form content type.
  headers = api_->slistAppend(headers, "Expect:");
  if (req.Method == "POST") headers = api_->slistAppend(headers, "Content-Type:");

  transfer t;
  t.body = req.Body;
  t.sink = sink;
  t.cancelled = &cancelled_;
  t.caFile = &s_.CAFile;
  t.api = api_;

  // Starts empty so that the code after perform can tell whether libcurl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  api_->setopt(h, CURLOPT_URL, url.c_str());
  api_->setopt(h, CURLOPT_HTTPHEADER, headers);
  api_->setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers the host, so it would not hold at a redirect target. A 3xx therefore ends
  // as an s3Error.
  api_->setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api_->setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api_->setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s_.CAFile.empty()) {
    // A callback is used because CURLOPT_CAINFO would replace the default trust anchors instead of
    // adding to them.
    api_->setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslCtxCb);
    api_->setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  api_->setopt(h, CURLOPT_NOSIGNAL, 1L);
  api_->setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_.ConnectTimeout.count()));
  // A transfer that moves less than one byte per second for the stall time
  // has stalled; the whole request has no upper bound beyond that.
  api_->setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The option takes whole seconds: 1500 ms becomes 1, and 500 ms would become 0, which turns the
  // check off, so 1 is the minimum.
  api_->setopt(h, CURLOPT_LOW_SPEED_TIME,
               std::max<long>(1, static_cast<long>(s_.StallTimeout.count() / 1000)));
  api_->setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api_->setopt(h, CURLOPT_HEADERFUNCTION, headerCb);
  api_->setopt(h, CURLOPT_HEADERDATA, &t);
  api_->setopt(h, CURLOPT_WRITEFUNCTION, writeCb);
  api_->setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this progressCb would not run and Cancel could not
  // interrupt a transfer.
  api_->setopt(h, CURLOPT_NOPROGRESS, 0L);
  api_->setopt(h, CURLOPT_XFERINFOFUNCTION, progressCb);
  api_->setopt(h, CURLOPT_XFERINFODATA, &t);

  if (req.Method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD reply's Content-Length announces
    // but never sends.
    api_->setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "GET") {
    api_->setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (!req.Body.empty() || req.Method == "PUT") {
    api_->setopt(h, CURLOPT_UPLOAD, 1L);
    api_->setopt(h, CURLOPT_READFUNCTION, readCb);
    api_->setopt(h, CURLOPT_READDATA, &t);
    // The exact size gives a Content-Length instead of chunked encoding, also for an empty PUT.
    api_->setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    // CURLOPT_UPLOAD implies PUT, so a POST with a body needs its method set explicitly.
    api_->setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "POST") {
    api_->setopt(h, CURLOPT_POST, 1L);
    // Without POSTFIELDS libcurl would ask its read callback for data, which by default reads
    // standard input.
    api_->setopt(h, CURLOPT_POSTFIELDS, "");
    api_->setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    api_->setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  // Blocks until the transfer ends, with the callbacks running inside it; the header list has to
  // live until then.
  const CURLcode rc = api_->perform(h);
  api_->slistFreeAll(headers);
  // Recorded before the result is examined, because a transfer that fails halfway may already have
  // written to the sink.
  delivered = delivered || t.delivered;

  const std::string context = "s3 " + req.Method + " " + URL(req.Key);
  if (rc != CURLE_OK) {
    // A cancellation, a sink error or an oversized reply also shows up as a libcurl failure. These
    // are sorted out first and stay final; only what remains counts as a transport error worth
    // retrying.
    if (cancelled_.load()) {
      err = ErrCancelled;
    } else if (t.sinkErr) {
      err = t.sinkErr;
    } else if (t.tooLarge) {
      err = errors::New(context + ": reply larger than " + std::to_string(MaxResponseBody) +
                        " bytes");
    } else {
      retryable = true;
      std::string why = errbuf[0] != '\0' ? errbuf : api_->strerror(rc);
      err = errors::New(context + ": " + why);
    }
    return errors::Unexpected(err);
  }
  if (t.status >= 200 && t.status < 300) {
    return Response{t.status, std::move(t.headers), std::move(t.responseBody)};
  }
  std::string code = xmlValue(t.responseBody, "Code");
  std::string message = xmlValue(t.responseBody, "Message");
  if (code.empty()) code = fallbackCode(t.status);
  // Server errors and throttling may pass; a 403, a 404 or a redirect would get the same answer
  // again.
  retryable = t.status >= 500 || t.status == 429;
  err = Error(std::make_shared<s3Error>(context, t.status, code, message));
  return errors::Unexpected(err);
}

// Loops until an attempt succeeds or its failure is final. Validation guarantees at least one
// attempt, and with the default of 5 there are at most four waits.
errors::Result<Response> Client::run(const Request& req, io::Writer* sink) {
  // One generator per thread needs no lock, and random seeding keeps clients from retrying in
  // step.
  thread_local std::minstd_rand jitter(std::random_device{}());
  bool delivered = false;
  Error last;
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    auto res = once(req, sink, delivered, retryable, last);
    if (res) return res;
    if (!retryable || delivered) return errors::Unexpected(last);
    if (attempt >= s_.Attempts) {
      // With a single attempt allowed, the error goes out unchanged, as nothing was given up after
      // retries.
      if (s_.Attempts == 1) return errors::Unexpected(last);
      return errors::Unexpected(errors::WithCause(
          last.Message() + " (gave up after " + std::to_string(attempt) + " attempts)", last));
    }
    // Exponential backoff with jitter: between half and all of base * 2^n.
    const std::int64_t ceiling = std::min<std::int64_t>(
        s_.BackoffMax.count(), s_.BackoffBase.count() << std::min(attempt - 1, 20));
    // With the defaults the ceilings are 200, 400, 800 and 1600 ms, so the first wait is 100 to
    // 200 ms and the fourth 800 to 1600 ms. A sixth wait would reach 6400 and is capped at 5000.
    // Limiting the shift to 20 keeps large attempt counts from overflowing.
    std::uniform_int_distribution<std::int64_t> pick(ceiling / 2, ceiling);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(jitter));
    // Sleeps in short slices so a Cancel is noticed quickly; the next call to once then returns
    // ErrCancelled.
    while (std::chrono::steady_clock::now() < until && !cancelled_.load()) {
      std::this_thread::sleep_for(20ms);
    }
  }
}

errors::Result<Response> Client::Do(const Request& req) { return run(req, nullptr); }

// A 2xx body goes straight to out, so the Response is dropped. An empty object succeeds without
// writing anything.
Error Client::Get(const std::string& key, io::Writer& out) {
  Request req{"GET", key, {}, {}, {}, ""};
  auto res = run(req, &out);
  return res ? Error() : res.error();
}

// The results are views into doc, which must outlive them. Elements are found at any depth, and a
// block ends at the first matching close tag. If doc is cut off, the blocks completed so far are
// returned.
std::vector<std::string_view> xmlBlocks(std::string_view doc, std::string_view tag) {
  std::vector<std::string_view> out;
  // The opening pattern has no '>', so tags with attributes match too.
  std::string open(1, '<'), close("</");
  open.append(tag);
  close.append(tag).append(1, '>');
  std::size_t pos = 0;
  while (true) {
    std::size_t s = doc.find(open, pos);
    if (s == std::string_view::npos) break;
    const std::size_t after = s + open.size();
    if (after >= doc.size()) break;
    const char next = doc[after];
    // Searching for "Key" also hits "<KeyCount>"; the 'C' after the match shows it is another
    // element.
    if (next != '>' && next != ' ' && next != '/') {  // a longer tag name
      pos = after;
      continue;
    }
    const std::size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) break;
    if (doc[gt - 1] == '/') {  // <Tag/>
      // An empty view still counts as an element, so the result keeps its place in the order.
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    const std::size_t e = doc.find(close, gt + 1);
    if (e == std::string_view::npos) break;
    // For "<Key>a</Key>" gt is 4 and e is 6, so one character from 5 is taken, and the search
    // resumes at 12.
    out.push_back(doc.substr(gt + 1, e - gt - 1));
    pos = e + close.size();
  }
  return out;
}

namespace {

// Picks the shortest UTF-8 form: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Values from
// 0x110000 up are outside Unicode and add nothing.
void appendUTF8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". An
// unknown or malformed reference is kept as text: the '&' is copied and the rest follows as
// ordinary characters.
std::string xmlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    // The longest usual form, "&#x10FFFF;", has its semicolon 9 places on; one further than 10
    // belongs to later text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent.size() > 1 && ent[0] == '#') {
      const bool hexForm = ent[1] == 'x' || ent[1] == 'X';
      // "#x41" leaves "41", read in base 16 as 'A'; a bare "#x" leaves nothing and is rejected
      // below.
      const std::string digits(ent.substr(hexForm ? 2 : 1));
      char* end = nullptr;
      const unsigned long cp = std::strtoul(digits.c_str(), &end, hexForm ? 16 : 10);
      if (digits.empty() || *end != '\0') {
        out += s[i];
        continue;
      }
      appendUTF8(out, cp);
    } else {
      out += s[i];
      continue;
    }
    // Lands on the semicolon, and the loop's own step moves past it.
    i = semi;
  }
  return out;
}

}  // namespace

std::vector<std::string> xmlValues(std::string_view doc, std::string_view tag) {
  std::vector<std::string> out;
  // Decoding comes after splitting, so an escaped "&lt;" inside a value cannot be taken for
  // markup.
  for (std::string_view b : xmlBlocks(doc, tag)) out.push_back(xmlDecode(b));
  return out;
}

// A missing element and an empty one both give ""; use xmlBlocks to tell them apart.
std::string xmlValue(std::string_view doc, std::string_view tag) {
  auto v = xmlBlocks(doc, tag);
  return v.empty() ? std::string() : xmlDecode(v.front());
}

bool ParseTime(std::string_view s, std::chrono::system_clock::time_point& out) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  if (s.size() < 20) return false;
  // Accepts digits only, so a sign or a space in a field fails.
  auto num = [&](std::size_t at, std::size_t len, int& v) {
    v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec)) {
    return false;
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      // ".5" gives 5 after one digit and is padded to 500000000 ns. Digits past the ninth are
      // skipped but still counted, so longer fractions are cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // Exactly one character, the Z, must remain. The length test comes first and keeps s[i] within
  // the text.
  if (i + 1 != s.size() || (s[i] != 'Z' && s[i] != 'z')) return false;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // ok() refuses dates such as 30 February. Second 60 is allowed for leap seconds and rolls over:
  // 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return false;
  // out is written only once everything has been checked, so a false result leaves it unchanged.
  // The cast drops precision the system clock cannot hold.
  out = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
        std::chrono::seconds(sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanos));
  return true;
}

}  // namespace pgvaulter::adapters::storage::s3

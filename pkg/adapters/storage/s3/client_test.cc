/*
 * Checks the S3 client without a real S3 service: which settings are refused, how XML and times
 * are parsed, and when Do tries again. The settings and parser tests are plain calls on fixed
 * input. The request tests start from good(), point Endpoint at a loopback port that either
 * refuses connections or is served by scriptedServer, and shorten the backoff to milliseconds.
 * scriptedServer counts requests on a thread of its own, so a test can compare how often the
 * client asked with how often it should have.
 */
#include "pkg/adapters/storage/s3/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pgvaulter::adapters::storage::s3 {
namespace {

// Baseline that ValidateSettings accepts. Tests change only what they are about, so a refusal can
// be traced to that change. The secret is a distinctive string because tests search error messages
// for it.
Settings good() {
  Settings s;
  s.Endpoint = "http://127.0.0.1:9000";
  s.Bucket = "backups";
  s.PathStyle = true;
  s.Creds = {"AKID", "Sui3fB5lz8kIcugw", ""};
  return s;
}

TEST(S3SettingsTest, RefusesWhatCouldRedirectARequest) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
    const char* want;  // start of the message; empty: accepted
  };
  // Each row is applied to a fresh good(), so rows do not affect each other and their order is
  // free. The two part size rows lie one byte outside MinPartSize and MaxPartSize, which pins the
  // refusal to the exact edge.
  const Case cases[] = {
      {"good", [](Settings&) {}, ""},
      {"https with port and slash",
       [](Settings& s) { s.Endpoint = "https://s3.example.com:8443/"; }, ""},
      {"AWS default endpoint", [](Settings& s) { s.Endpoint.clear(); }, ""},
      {"bucket with slash", [](Settings& s) { s.Bucket = "a/b"; }, "s3.bucket: not a valid"},
      {"bucket with upper case", [](Settings& s) { s.Bucket = "Backups"; },
       "s3.bucket: not a valid"},
      {"bucket too short", [](Settings& s) { s.Bucket = "ab"; }, "s3.bucket: not a valid"},
      {"bucket empty", [](Settings& s) { s.Bucket.clear(); }, "s3.bucket: not a valid"},
      {"endpoint with user", [](Settings& s) { s.Endpoint = "http://u:p@host"; },
       "s3.endpoint: must"},
      {"endpoint with path", [](Settings& s) { s.Endpoint = "http://host/x"; },
       "s3.endpoint: must"},
      {"endpoint ftp", [](Settings& s) { s.Endpoint = "ftp://host"; }, "s3.endpoint: scheme"},
      {"endpoint no scheme", [](Settings& s) { s.Endpoint = "host:9000"; },
       "s3.endpoint: not a URL"},
      {"endpoint with newline", [](Settings& s) { s.Endpoint = "http://h\r\nX: y"; },
       "s3.endpoint: must"},
      {"region odd", [](Settings& s) { s.Region = "us east"; }, "s3.region: not a region"},
      {"part too small", [](Settings& s) { s.PartSize = MinPartSize - 1; }, "s3.part_size: must"},
      {"part too large", [](Settings& s) { s.PartSize = MaxPartSize + 1; }, "s3.part_size: must"},
      {"no secret", [](Settings& s) { s.Creds.SecretAccessKey.clear(); }, "s3: no credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = good();
    c.change(s);
    errors::Error err = ValidateSettings(s);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // A row that is wrongly accepted ends the whole test here, so the rows after it do not run.
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      EXPECT_EQ(err.Message().find("Sui3fB5lz8kIcugw"), std::string::npos) << "secret leaked";
    }
  }
}

TEST(S3XmlTest, ValuesAndBlocks) {
  const std::string doc =
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3\"><IsTruncated>true"
      "</IsTruncated><Contents><Key>a&amp;b &lt;c&gt; &#233;&#x263A;</Key><Size>12</Size>"
      "</Contents><Contents><Key>k2</Key><KeyCount>9</KeyCount></Contents><Empty/>"
      "<NextContinuationToken>t&quot;1</NextContinuationToken></ListBucketResult>";
  auto blocks = xmlBlocks(doc, "Contents");
  ASSERT_EQ(blocks.size(), 2u);
  // Named, decimal and hexadecimal entities are all decoded, the numeric ones to UTF-8: 233 is
  // U+00E9 and takes two bytes (c3 a9), hexadecimal 263A takes three (e2 98 ba).
  EXPECT_EQ(xmlValue(blocks[0], "Key"), "a&b <c> \xc3\xa9\xe2\x98\xba");
  EXPECT_EQ(xmlValue(blocks[0], "Size"), "12");
  // <KeyCount> must not be taken for <Key>.
  EXPECT_EQ(xmlValues(blocks[1], "Key"), std::vector<std::string>{"k2"});
  EXPECT_EQ(xmlValue(doc, "IsTruncated"), "true");
  EXPECT_EQ(xmlValue(doc, "NextContinuationToken"), "t\"1");
  // A self-closing element still counts as one block, so its presence can be told from its
  // absence.
  EXPECT_EQ(xmlBlocks(doc, "Empty").size(), 1u);
  // An absent element reads as an empty string; Begin in the sink relies on this to notice a reply
  // without an UploadId.
  EXPECT_EQ(xmlValue(doc, "Missing"), "");
  // An opening tag without its end yields no block rather than the rest of the input, so a reply
  // cut short does not pass for a complete item.
  EXPECT_TRUE(xmlBlocks("<Key>unterminated", "Key").empty());
}

TEST(S3XmlTest, ParseTime) {
  using namespace std::chrono;
  system_clock::time_point t;
  ASSERT_TRUE(ParseTime("2025-03-03T11:59:59.000Z", t));
  EXPECT_EQ(t, sys_days(2025y / March / 3) + 11h + 59min + 59s);
  // The fraction is read as a decimal, whatever its number of digits: .5 is 500 ms, not 5. The
  // date also shows that 29 February is accepted in a leap year.
  ASSERT_TRUE(ParseTime("2024-02-29T00:00:00.5Z", t));
  EXPECT_EQ(t, sys_days(2024y / February / 29) + 500ms);
  ASSERT_TRUE(ParseTime("2024-02-29T00:00:00Z", t));
  // Refused in turn: empty input, 29 February in a year that is not a leap year, a space in place
  // of the T, no zone, hour 25, and an offset instead of Z.
  for (const char* bad : {"", "2025-02-29T00:00:00Z", "2025-03-03 11:59:59Z", "2025-03-03T11:59:59",
                          "2025-03-03T25:00:00Z", "2025-03-03T11:59:59.000+01:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTime(bad, t));
  }
}

TEST(S3ClientTest, ConnectionErrorsAreRetriedThenReported) {
  // A port that was just free: nothing listens, every connect is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);

  Settings s = good();
  s.Endpoint = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  s.BackoffBase = std::chrono::milliseconds(10);
  s.BackoffMax = std::chrono::milliseconds(40);
  auto c = Client::New(s);
  ASSERT_TRUE(c) << c.error().Message();
  // The request fields are, in order, method, key, query parameters, extra headers and body.
  auto res = (*c)->Do({"HEAD", "corvane-x", {}, {}, {}, ""});
  ASSERT_FALSE(res);
  const std::string msg = res.error().Message();
  EXPECT_TRUE(msg.starts_with("s3 HEAD s3://backups/corvane-x: ")) << msg;
  EXPECT_NE(msg.find("gave up after 5 attempts"), std::string::npos) << msg;
  // Status 0 means that no HTTP answer arrived at all, which sets a refused connection apart from
  // an error status sent by a server.
  EXPECT_EQ(StatusOf(res.error()), 0);

  // After Cancel nothing is tried any more.
  (*c)->Cancel();
  // Cancel is sticky: it also fails requests started after it, not just one in progress. The sink
  // has to call Resume before it can send its clean-up request.
  auto cancelled = (*c)->Do({"HEAD", "corvane-x", {}, {}, {}, ""});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCancelled));
}

// scriptedServer answers each request on loopback with the next status of
// its script (the last one repeats): the answers a real gateway gives only
// under load (503 SlowDown, 429) cannot be had from one on demand.
class scriptedServer {
 public:
  // The thread starts last because serve uses fd_ and must find it listening. EXPECT is used
  // rather than ASSERT, which cannot return from a constructor.
  explicit scriptedServer(std::vector<int> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes a blocked accept fail, which is what ends serve and
  // lets the join return.
  ~scriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      while (true) {  // one request per connection is enough here
        // The search covers all input so far, since the blank line that ends the headers may be
        // split over two reads. A request body would not be waited for; the tests here send none.
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before the reply goes out, so a client that has its answer finds its request
      // already included in requests().
      const int i = requests_++;
      // The index is held at the last entry: with {503, 500, 200} the fourth request gets 200
      // again.
      const int status = script_[std::min<std::size_t>(i, script_.size() - 1)];
      // The message carries the zero-based request number, so a test can tell which answer an
      // error came from: m4 belongs to the fifth request.
      const std::string body = status == 200 ? ""
                                             : "<Error><Code>Code" + std::to_string(status) +
                                                   "</Code><Message>m" + std::to_string(i) +
                                                   "</Message></Error>";
      const std::string reply =
          "HTTP/1.1 " + std::to_string(status) +
          " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::vector<int> script_;
  int fd_ = -1, port_ = 0;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(S3ClientTest, RetriesBusyAndFailingServersButNotRefusals) {
  struct Case {
    const char* name;
    std::vector<int> script;
    int wantRequests;
    const char* want;  // "" for success, else a part of the message
  };
  // The 404 row has a 200 waiting behind it, so a client that wrongly retried would succeed and
  // fail the test. In the row that stays at 503, m4 shows that the error of the last attempt is
  // reported, not that of the first.
  const Case cases[] = {
      {"503 then success", {503, 500, 200}, 3, ""},
      {"429 then success", {429, 200}, 2, ""},
      {"always 503", {503}, 5, "Code503: m4 (HTTP 503) (gave up after 5 attempts)"},
      {"403 at once", {403}, 1, "Code403: m0 (HTTP 403)"},
      {"404 at once", {404, 200}, 1, "Code404: m0 (HTTP 404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so it is destroyed after it and outlives every request.
    scriptedServer srv(c.script);
    Settings s = good();
    s.Endpoint = srv.endpoint();
    s.BackoffBase = std::chrono::milliseconds(5);
    auto client = Client::New(s);
    ASSERT_TRUE(client);
    auto res = (*client)->Do({"GET", "k", {}, {}, {}, ""});
    EXPECT_EQ(srv.requests(), c.wantRequests);
    if (*c.want == '\0') {
      EXPECT_TRUE(res) << res.error().Message();
    } else {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
      EXPECT_EQ(res.error().Message().find("Sui3fB5lz8kIcugw"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pgvaulter::adapters::storage::s3

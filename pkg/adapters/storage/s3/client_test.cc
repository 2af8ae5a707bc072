#include "pkg/adapters/storage/s3/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace pgvaulter::adapters::storage::s3 {
namespace {

Settings good() {
  Settings s;
  s.Endpoint = "http://127.0.0.1:9000";
  s.Bucket = "backups";
  s.PathStyle = true;
  s.Creds = {"AKID", "Sup3rS3cr3tValue", ""};
  return s;
}

TEST(S3SettingsTest, RefusesWhatCouldRedirectARequest) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
    const char* want;  // start of the message; empty: accepted
  };
  const Case cases[] = {
      {"good", [](Settings&) {}, ""},
      {"https with port and slash", [](Settings& s) { s.Endpoint = "https://s3.example.com:8443/"; },
       ""},
      {"AWS default endpoint", [](Settings& s) { s.Endpoint.clear(); }, ""},
      {"bucket with slash", [](Settings& s) { s.Bucket = "a/b"; }, "s3.bucket: not a valid"},
      {"bucket with upper case", [](Settings& s) { s.Bucket = "Backups"; }, "s3.bucket: not a valid"},
      {"bucket too short", [](Settings& s) { s.Bucket = "ab"; }, "s3.bucket: not a valid"},
      {"bucket empty", [](Settings& s) { s.Bucket.clear(); }, "s3.bucket: not a valid"},
      {"endpoint with user", [](Settings& s) { s.Endpoint = "http://u:p@host"; }, "s3.endpoint: must"},
      {"endpoint with path", [](Settings& s) { s.Endpoint = "http://host/x"; }, "s3.endpoint: must"},
      {"endpoint ftp", [](Settings& s) { s.Endpoint = "ftp://host"; }, "s3.endpoint: scheme"},
      {"endpoint no scheme", [](Settings& s) { s.Endpoint = "host:9000"; }, "s3.endpoint: not a URL"},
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
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      EXPECT_EQ(err.Message().find("Sup3rS3cr3tValue"), std::string::npos) << "secret leaked";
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
  EXPECT_EQ(xmlValue(blocks[0], "Key"), "a&b <c> \xc3\xa9\xe2\x98\xba");
  EXPECT_EQ(xmlValue(blocks[0], "Size"), "12");
  // <KeyCount> must not be taken for <Key>.
  EXPECT_EQ(xmlValues(blocks[1], "Key"), std::vector<std::string>{"k2"});
  EXPECT_EQ(xmlValue(doc, "IsTruncated"), "true");
  EXPECT_EQ(xmlValue(doc, "NextContinuationToken"), "t\"1");
  EXPECT_EQ(xmlBlocks(doc, "Empty").size(), 1u);
  EXPECT_EQ(xmlValue(doc, "Missing"), "");
  EXPECT_TRUE(xmlBlocks("<Key>unterminated", "Key").empty());
}

TEST(S3XmlTest, ParseTime) {
  using namespace std::chrono;
  system_clock::time_point t;
  ASSERT_TRUE(ParseTime("2025-03-03T11:59:59.000Z", t));
  EXPECT_EQ(t, sys_days(2025y / March / 3) + 11h + 59min + 59s);
  ASSERT_TRUE(ParseTime("2024-02-29T00:00:00.5Z", t));
  EXPECT_EQ(t, sys_days(2024y / February / 29) + 500ms);
  ASSERT_TRUE(ParseTime("2024-02-29T00:00:00Z", t));
  for (const char* bad : {"", "2025-02-29T00:00:00Z", "2025-03-03 11:59:59Z", "2025-03-03T11:59:59",
                          "2025-03-03T25:00:00Z", "2025-03-03T11:59:59.000+01:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTime(bad, t));
  }
}

TEST(S3ClientTest, ConnectionErrorsAreRetriedThenReported) {
  // A port that was just free: nothing listens, every connect is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
  auto res = (*c)->Do({"HEAD", "corvane-x", {}, {}, {}, ""});
  ASSERT_FALSE(res);
  const std::string msg = res.error().Message();
  EXPECT_TRUE(msg.starts_with("s3 HEAD s3://backups/corvane-x: ")) << msg;
  EXPECT_NE(msg.find("gave up after 5 attempts"), std::string::npos) << msg;
  EXPECT_EQ(StatusOf(res.error()), 0);

  // After Cancel nothing is tried any more.
  (*c)->Cancel();
  auto cancelled = (*c)->Do({"HEAD", "corvane-x", {}, {}, {}, ""});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCancelled));
}

}  // namespace
}  // namespace pgvaulter::adapters::storage::s3

#include "pkg/lib/sigv4/sigv4.h"

#include <gtest/gtest.h>

#include <string>

namespace pgvaulter::lib::sigv4 {
namespace {

const Credentials suiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credentials s3Creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr std::string_view E = EmptyPayloadHash;

struct Case {
  const char* name;
  Request req;
  const Credentials* creds;
  const char* service;
  const char* amzDate;
  const char* canonical;      // empty: not published for this vector
  const char* canonicalHash;  // empty: not published
  const char* signedHeaders;
  const char* signature;
};

// The published known-answer examples: the general test suite's get-vanilla
// and post-vanilla, and the S3 GetObject, PutObject and ListObjects examples.
std::vector<Case> cases() {
  const std::string s3Host = "examplebucket.s3.amazonaws.com";
  return {
      {"get-vanilla",
       {"GET",
        "/",
        {},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        std::string(E)},
       &suiteCreds,
       "service",
       "20150830T123600Z",
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST",
        "/",
        {},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        std::string(E)},
       &suiteCreds,
       "service",
       "20150830T123600Z",
       "",
       "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"s3-get-object-range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", s3Host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", std::string(E)},
         {"x-amz-date", "20130524T000000Z"}},
        std::string(E)},
       &s3Creds,
       "s3",
       "20130524T000000Z",
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object-dollar-key",
       {"PUT",
        "/test$file.text",
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"Host", s3Host},
         {"x-amz-content-sha256", HexSHA256("Welcome to Amazon S3.")},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        HexSHA256("Welcome to Amazon S3.")},
       &s3Creds,
       "s3",
       "20130524T000000Z",
       "",
       "",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-list-objects-query",
       // Given out of order: the canonical query must sort them.
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", s3Host},
         {"x-amz-content-sha256", std::string(E)},
         {"x-amz-date", "20130524T000000Z"}},
        std::string(E)},
       &s3Creds,
       "s3",
       "20130524T000000Z",
       "",
       "",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SigV4Test, KnownAnswerVectors) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string canonical = CanonicalRequest(c.req);
    if (*c.canonical) {
      EXPECT_EQ(canonical, c.canonical);
    }
    if (*c.canonicalHash) {
      EXPECT_EQ(HexSHA256(canonical), c.canonicalHash);
    }
    EXPECT_EQ(SignedHeaders(c.req), c.signedHeaders);
    EXPECT_EQ(Signature(c.req, *c.creds, "us-east-1", c.service, c.amzDate), c.signature);
    const std::string want = "AWS4-HMAC-SHA256 Credential=" + c.creds->AccessKeyID + "/" +
                             std::string(c.amzDate, 8) + "/us-east-1/" + c.service +
                             "/aws4_request, SignedHeaders=" + c.signedHeaders +
                             ", Signature=" + c.signature;
    EXPECT_EQ(Authorization(c.req, *c.creds, "us-east-1", c.service, c.amzDate), want);
  }
}

TEST(SigV4Test, CanonicalFormDetails) {
  // Paths keep '/' and encode everything else outside the unreserved set;
  // query values encode '/' too; header values are trimmed and folded.
  EXPECT_EQ(URIEncode("/test$file.text", true), "/test%24file.text");
  EXPECT_EQ(URIEncode("a b/c+~", true), "a%20b/c%2B~");
  EXPECT_EQ(URIEncode("a/b=c", false), "a%2Fb%3Dc");
  EXPECT_EQ(URIEncode("\xc3\xa9", false), "%C3%A9");
  EXPECT_EQ(CanonicalQuery({{"uploads", ""}, {"prefix", "corvane-"}, {"list-type", "2"}}),
            "list-type=2&prefix=corvane-&uploads=");
  Request r{"GET", "", {}, {{"X-Foo", "  a   b  "}, {"host", "h"}}, std::string(E)};
  EXPECT_EQ(CanonicalRequest(r), "GET\n/\n\nhost:h\nx-foo:a b\n\nhost;x-foo\n" + std::string(E));
  EXPECT_EQ(AmzDate(1369353600), "20130524T000000Z");
}

}  // namespace
}  // namespace pgvaulter::lib::sigv4

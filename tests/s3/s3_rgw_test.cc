// The S3 sink, listing and pruning against a real RADOS Gateway. Run by
// s3_rgw.sh, which starts the gateway and passes it in RGW_ENDPOINT,
// RGW_ACCESS_KEY, RGW_SECRET_KEY, RGW_BUCKET and RGW_PID; without them every
// test is skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/adapters/storage/s3/client.h"
#include "pkg/adapters/storage/s3/s3_sink.h"
#include "pkg/lib/context/context.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::adapters::storage::s3 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class RGWTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("RGW_ENDPOINT").empty()) GTEST_SKIP() << "no gateway (run through s3_rgw.sh)";
    s_.Endpoint = env("RGW_ENDPOINT");
    s_.Bucket = env("RGW_BUCKET");
    s_.PathStyle = true;
    s_.Creds = {env("RGW_ACCESS_KEY"), env("RGW_SECRET_KEY"), ""};
    s_.PartSize = MinPartSize;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    s_.Prefix = std::string("t-") + info->name() + "/";
    auto c = Client::New(s_);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }

  domain::SinkPtr sink(const Settings& s) {
    auto sk = NewS3Sink(s);
    EXPECT_TRUE(sk) << sk.error().Message();
    return sk ? *sk : nullptr;
  }

  // get returns the object's bytes, or the error's message as a marker.
  std::string get(const std::string& key) {
    lib::io::BytesWriter w;
    if (auto err = OpenObject(*client_, key, w)) return "ERROR " + err.Message();
    return std::string(w.Data().begin(), w.Data().end());
  }

  // uploads lists the incomplete multipart uploads under the prefix.
  std::vector<std::string> uploads() {
    auto res = client_->Do({"GET", "", {{"uploads", ""}, {"prefix", s_.Prefix}}, {}, {}, ""});
    EXPECT_TRUE(res) << res.error().Message();
    return res ? xmlValues(res->Body, "Key") : std::vector<std::string>{};
  }

  static Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
  }

  // writeInPieces writes data in 1 MiB pieces on another thread, as the
  // backup's writer thread does; the caller commits on its own thread.
  static lib::errors::Error writeInPieces(domain::SinkTx& tx, const Bytes& data) {
    lib::errors::Error err;
    std::thread([&] {
      for (std::size_t off = 0; off < data.size() && !err; off += 1 << 20) {
        const std::size_t n = std::min<std::size_t>(1 << 20, data.size() - off);
        err = tx.Write({data.data() + off, n}).err;
      }
    }).join();
    return err;
  }

  Settings s_;
  std::unique_ptr<Client> client_;
};

TEST_F(RGWTest, MultipartAndSinglePutStoreExactlyWhatWasWritten) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Below one part (one PUT), exactly one part, several parts with a short
  // last one, and an empty backup.
  const Case cases[] = {
      {"small", 1000}, {"one-part", MinPartSize}, {"multi", 2 * MinPartSize + 12345}, {"empty", 0}};
  auto sk = sink(s_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("corvane-") + c.name + ".dump.pqenc";
    const Bytes data = pattern(c.size, static_cast<std::uint8_t>(c.size));
    auto tx = sk->Begin(key);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_FALSE(writeInPieces(**tx, data));
    EXPECT_EQ(get(key).substr(0, 6), "ERROR ") << "visible before Commit";
    auto err = (*tx)->Commit();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(get(key) == std::string(data.begin(), data.end()));
    // Finished: Commit and Abort do nothing, Write fails.
    EXPECT_FALSE((*tx)->Commit());
    EXPECT_FALSE((*tx)->Abort());
    EXPECT_TRUE(lib::errors::Is((*tx)->Write(data).err, ErrTransactionFinished));
    EXPECT_TRUE(get(key) == std::string(data.begin(), data.end()))
        << "Abort after Commit removed it";
  }
  EXPECT_TRUE(uploads().empty());
  auto keys = sk->List("corvane-");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 4u);
}

TEST_F(RGWTest, NeverReplacesAnExistingBackup) {
  auto sk = sink(s_);
  const std::string key = "corvane-20250101-000000.dump.pqenc";
  const Bytes first = pattern(100, 1);
  auto tx = sk->Begin(key);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(writeInPieces(**tx, first));
  ASSERT_FALSE((*tx)->Commit());

  for (std::size_t size : {std::size_t{200}, MinPartSize + 1}) {  // single PUT, then multipart
    SCOPED_TRACE(size);
    auto again = sk->Begin(key);
    ASSERT_TRUE(again);
    ASSERT_FALSE(writeInPieces(**again, pattern(size, 2)));
    auto err = (*again)->Commit();
    ASSERT_TRUE(err);
    EXPECT_TRUE(lib::errors::Is(err, ErrObjectExists));
    EXPECT_EQ(err.Message(),
              "backup object already exists: s3://" + s_.Bucket + "/" + s_.Prefix + key);
    EXPECT_FALSE((*again)->Abort());
    EXPECT_TRUE(get(key) == std::string(first.begin(), first.end()));
  }
  EXPECT_TRUE(uploads().empty()) << "the refused upload was not aborted";
}

TEST_F(RGWTest, AbortLeavesNothing) {
  auto sk = sink(s_);
  const std::string key = "corvane-20250102-000000.dump.pqenc";
  auto tx = sk->Begin(key);
  ASSERT_TRUE(tx);
  ASSERT_EQ(uploads().size(), 1u);
  ASSERT_FALSE(writeInPieces(**tx, pattern(2 * MinPartSize + 5, 3)));
  EXPECT_FALSE((*tx)->Abort());
  EXPECT_TRUE(lib::errors::Is((*tx)->Write(pattern(1, 1)).err, ErrTransactionFinished));
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_EQ(get(key).substr(0, 6), "ERROR ");
  EXPECT_TRUE(uploads().empty());

  // Dropping an unfinished transaction aborts it too.
  {
    auto dropped = sk->Begin(key);
    ASSERT_TRUE(dropped);
    ASSERT_FALSE(writeInPieces(**dropped, pattern(MinPartSize + 5, 4)));
  }
  EXPECT_TRUE(uploads().empty());
}

TEST_F(RGWTest, RefusalsFailAtOnceWithS3sCode) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
    const char* code;
  };
  const Case cases[] = {
      {"wrong secret", [](Settings& s) { s.Creds.SecretAccessKey += "x"; },
       "SignatureDoesNotMatch"},
      {"unknown key", [](Settings& s) { s.Creds.AccessKeyID = "NOSUCHKEY000000000000"; },
       "InvalidAccessKeyId"},
      {"missing bucket", [](Settings& s) { s.Bucket = "pgvaulter-no-such-bucket"; },
       "NoSuchBucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = s_;
    c.change(s);
    const auto start = std::chrono::steady_clock::now();
    auto tx = sink(s)->Begin("corvane-20250103-000000.dump.pqenc");
    ASSERT_FALSE(tx);
    EXPECT_EQ(CodeOf(tx.error()), c.code) << tx.error().Message();
    EXPECT_NE(tx.error().Message().find(c.code), std::string::npos) << tx.error().Message();
    EXPECT_EQ(tx.error().Message().find("gave up"), std::string::npos) << "a 4xx was retried";
    EXPECT_EQ(tx.error().Message().find(s.Creds.SecretAccessKey), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST_F(RGWTest, PruneDeletesOldBackupsOnlyAndAbortsStaleUploads) {
  s_.ListPageSize = 2;  // several pages: continuation must be followed
  auto c = Client::New(s_);
  ASSERT_TRUE(c);
  const char* names[] = {
      "corvane-20250101-000000.dump.pqenc",     "corvane-20250102-000000.dump.pqenc",
      "corvane-20250103-000000.dump.pqenc",     "corvane-20250104-000000.dump.pqenc",
      "corvane-20250104-000000.dump.pqenc.tmp", "other.txt",
      "sub/corvane-20250105-000000.dump.pqenc"};
  for (const char* n : names) {
    auto res = (*c)->Do({"PUT", s_.Prefix + n, {}, {}, lib::io::AsBytes(n), ""});
    ASSERT_TRUE(res) << res.error().Message();
  }
  auto open = sink(s_)->Begin("corvane-20250106-000000.dump.pqenc");  // left incomplete
  ASSERT_TRUE(open);
  auto ctx = lib::context::Background();

  // Everything was just written: nothing is old yet.
  auto none = PruneBucket(ctx, **c, 7, std::chrono::system_clock::now());
  EXPECT_FALSE(none.err) << none.err.Message();
  EXPECT_TRUE(none.removed.empty());
  EXPECT_EQ(uploads().size(), 1u);

  // Ten days on, the four backups at the top of the prefix are old; the
  // others are not backups of this scheme.
  auto later = PruneBucket(ctx, **c, 7, std::chrono::system_clock::now() + 24h * 10);
  EXPECT_FALSE(later.err) << later.err.Message();
  EXPECT_EQ(later.removed, (std::vector<std::string>{names[0], names[1], names[2], names[3]}));
  auto left = ListObjects(**c, "");
  ASSERT_TRUE(left);
  std::vector<std::string> keys;
  for (auto& o : *left) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{names[4], "other.txt", names[6]}));
  EXPECT_TRUE(uploads().empty()) << "the stale upload was not aborted";
  EXPECT_FALSE((*open)->Abort());  // its upload is gone already: still no error

  EXPECT_TRUE(
      PruneBucket(ctx, **c, 0, std::chrono::system_clock::now() + 24h * 1000).removed.empty());
}

TEST_F(RGWTest, PruneGoesOnPastAFailedDeleteAndReportsIt) {
  const char* names[] = {"corvane-20250201-000000.dump.pqenc", "corvane-20250202-000000.dump.pqenc",
                         "corvane-20250203-000000.dump.pqenc"};
  for (const char* n : names) {
    auto res = client_->Do({"PUT", s_.Prefix + n, {}, {}, lib::io::AsBytes(n), ""});
    ASSERT_TRUE(res) << res.error().Message();
  }
  // A bucket policy that refuses to delete the middle one, even to its owner.
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Deny","Principal":{"AWS":["*"]},)"
      R"("Action":"s3:DeleteObject","Resource":"arn:aws:s3:::)" +
      s_.Bucket + "/" + s_.Prefix + names[1] + R"("}]})";
  auto put = client_->Do({"PUT", "", {{"policy", ""}}, {}, lib::io::AsBytes(policy), ""});
  ASSERT_TRUE(put) << put.error().Message();
  auto r =
      PruneBucket(lib::context::Background(), *client_, 1, std::chrono::system_clock::now() + 48h);
  auto drop = client_->Do({"DELETE", "", {{"policy", ""}}, {}, {}, ""});
  EXPECT_TRUE(drop) << drop.error().Message();
  EXPECT_EQ(r.removed, (std::vector<std::string>{names[0], names[2]}));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("prune bucket: 1 failure(s): s3 DELETE s3://" +
                                          s_.Bucket + "/" + s_.Prefix + names[1] +
                                          ": AccessDenied"))
      << r.err.Message();
}

TEST_F(RGWTest, StalledServerHitsTheTimeouts) {
  const int pid = std::atoi(env("RGW_PID").c_str());
  if (pid <= 0) GTEST_SKIP() << "RGW_PID not given";
  Settings s = s_;
  s.StallTimeout = 1s;
  s.Attempts = 2;
  s.BackoffBase = 10ms;
  auto sk = sink(s);
  // The kernel still accepts the connection and the request of a stopped
  // server; the answer never comes.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  auto tx = sk->Begin("corvane-20250107-000000.dump.pqenc");
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(tx) << "a stalled server let the backup begin";
  EXPECT_NE(tx.error().Message().find("gave up after 2 attempts"), std::string::npos)
      << tx.error().Message();
  EXPECT_NE(tx.error().Message().find("Operation too slow"), std::string::npos)
      << tx.error().Message();
  // Two attempts of a one-second stall each; far below the default minute.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

TEST_F(RGWTest, AbortEndsAWriteBlockedOnAStalledServer) {
  const int pid = std::atoi(env("RGW_PID").c_str());
  if (pid <= 0) GTEST_SKIP() << "RGW_PID not given";
  auto sk = sink(s_);  // default timeouts: a minute of stall per attempt
  auto tx = sk->Begin("corvane-20250108-000000.dump.pqenc");
  ASSERT_TRUE(tx);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::atomic<bool> writerDone{false};
  lib::errors::Error writeErr;
  std::chrono::steady_clock::time_point writerEnd;
  std::thread writer([&] {
    // Four parts: the writer blocks once two are in flight.
    writeErr = writeInPieces(**tx, pattern(4 * MinPartSize, 6));
    writerEnd = std::chrono::steady_clock::now();
    writerDone = true;
  });
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(writerDone.load()) << "the writer was not blocked";
  const auto abortAt = std::chrono::steady_clock::now();
  std::thread aborter([&] { EXPECT_FALSE((*tx)->Abort()); });
  for (int i = 0; i < 100 && !writerDone.load(); ++i) std::this_thread::sleep_for(50ms);
  const bool returned = writerDone.load();
  ::kill(pid, SIGCONT);  // lets the abort of the upload through
  writer.join();
  aborter.join();
  EXPECT_TRUE(returned) << "Abort did not release the blocked Write";
  EXPECT_TRUE(writeErr);
  EXPECT_LT(writerEnd - abortAt, 5s);
  EXPECT_TRUE(uploads().empty());
}

TEST_F(RGWTest, CertificatesAreVerifiedAgainstTheSystemAndTheCAFile) {
  if (env("RGW_TLS_ENDPOINT").empty()) GTEST_SKIP() << "no TLS endpoint";
  Settings s = s_;
  s.Endpoint = env("RGW_TLS_ENDPOINT");
  s.Attempts = 1;
  // Self-signed: not trusted by the system, so refused.
  auto refused = sink(s)->Begin("corvane-20250109-000000.dump.pqenc");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("certificate"), std::string::npos)
      << refused.error().Message();
  // The same certificate as an extra anchor: trusted.
  s.CAFile = env("RGW_CA_FILE");
  auto tx = sink(s)->Begin("corvane-20250109-000000.dump.pqenc");
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_FALSE(writeInPieces(**tx, pattern(100, 9)));
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_EQ(get("corvane-20250109-000000.dump.pqenc").size(), 100u);
  // A CA file that cannot be read fails rather than falling back.
  s.CAFile = "/nonexistent/ca.pem";
  auto badCA = sink(s)->Begin("corvane-20250110-000000.dump.pqenc");
  ASSERT_FALSE(badCA);
}

// Run by s3_rgw.sh after a backup was cut off by a killed gateway: pruning
// at the bucket's top, two days on, aborts the upload the run left open.
TEST(RGWSweep, PruningAbortsTheUploadOfAKilledRun) {
  if (env("RGW_SWEEP").empty()) GTEST_SKIP() << "only after the killed-gateway run of s3_rgw.sh";
  Settings s;
  s.Endpoint = env("RGW_ENDPOINT");
  s.Bucket = env("RGW_BUCKET");
  s.PathStyle = true;
  s.Creds = {env("RGW_ACCESS_KEY"), env("RGW_SECRET_KEY"), ""};
  auto c = Client::New(s);
  ASSERT_TRUE(c);
  auto open = [&] {
    auto res = (*c)->Do({"GET", "", {{"uploads", ""}, {"prefix", "corvane-"}}, {}, {}, ""});
    EXPECT_TRUE(res) << res.error().Message();
    return res ? xmlValues(res->Body, "UploadId").size() : 0;
  };
  ASSERT_GE(open(), 1u) << "the killed run left no upload";
  // A long retention: the backups themselves stay.
  auto r = PruneBucket(lib::context::Background(), **c, 30, std::chrono::system_clock::now() + 48h);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.removed.empty());
  EXPECT_EQ(open(), 0u);
}

}  // namespace
}  // namespace pgvaulter::adapters::storage::s3

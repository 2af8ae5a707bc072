#include "pkg/adapters/pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/composite/test_fakes.h"
#include "pkg/adapters/pgdump/pgdump.h"

namespace pgvaulter::adapters::pipeline {
namespace {

namespace fs = std::filesystem;
namespace io = lib::io;
namespace context = lib::context;
using namespace std::chrono_literals;
using domain::pgdump::Options;
using lib::errors::Error;

// event is a one-shot flag threads can wait for (with a bound, so a broken
// runner fails the test instead of hanging it).
class event {
 public:
  // Set notifies under the lock: a waiter may destroy the event as soon as
  // it wakes, and the setter must not touch it after that.
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lk(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// txRecord is what a fake transaction saw; it outlives the transaction.
struct txRecord {
  std::mutex mu;
  std::string data;                 // guarded by mu
  int commits = 0;                  // guarded by mu
  int aborts = 0;                   // guarded by mu
  bool committed = false;           // guarded by mu
  bool discarded = false;           // guarded by mu
  std::vector<std::size_t> writes;  // each write's size; guarded by mu
  int failWriteAt = 0;              // write number (1-based) that fails with writeErr
  Error writeErr = lib::errors::New("no space left on device");
};

class fakeTx final : public domain::SinkTx {
 public:
  fakeTx(std::shared_ptr<txRecord> rec, Error commitErr)
      : rec_(std::move(rec)), commitErr_(std::move(commitErr)) {}
  Error Abort() override {
    std::lock_guard lk(rec_->mu);
    ++rec_->aborts;
    if (finished_) return Error();
    finished_ = true;
    rec_->discarded = true;
    return Error();
  }
  Error Commit() override {
    std::lock_guard lk(rec_->mu);
    ++rec_->commits;
    if (finished_) return Error();
    finished_ = true;
    if (commitErr_) return commitErr_;
    rec_->committed = true;
    return Error();
  }
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::lock_guard lk(rec_->mu);
    if (finished_) return {0, lib::errors::New("transaction already finished")};
    rec_->writes.push_back(buf.size());
    if (static_cast<int>(rec_->writes.size()) == rec_->failWriteAt) return {0, rec_->writeErr};
    rec_->data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), Error()};
  }

 private:
  std::shared_ptr<txRecord> rec_;
  Error commitErr_;
  bool finished_ = false;  // guarded by rec_->mu
};

class fakeSink final : public domain::Sink {
 public:
  Error beginErr;
  Error commitErr;
  std::vector<std::string> begun;
  std::shared_ptr<txRecord> tx = std::make_shared<txRecord>();

  lib::errors::Result<domain::SinkTxPtr> Begin(const std::string& key) override {
    begun.push_back(key);
    if (beginErr) return lib::errors::Unexpected(beginErr);
    return std::make_unique<fakeTx>(tx, commitErr);
  }
  lib::errors::Result<std::vector<std::string>> List(const std::string&) override { return {}; }
  Error Remove(const std::string&) override { return Error(); }
};

// funcDumper runs a test's body, then closes the output with its result as
// every dumper must.
class funcDumper final : public domain::pgdump::Dumper {
 public:
  using Body = std::function<Error(const context::Context&, io::Writer&)>;
  explicit funcDumper(Body body) : body_(std::move(body)) {}
  Error Dump(const context::Context& ctx, const Options& opts, io::Writer& out) override {
    calls.fetch_add(1);
    key = opts.Key;
    Error err = body_(ctx, out);
    if (auto* ec = dynamic_cast<io::ErrorCloser*>(&out)) ec->CloseWithError(err);
    result = err;
    returned.Set();
    return err;
  }
  std::atomic<int> calls{0};
  std::string key;
  Error result;  // valid once returned is set
  event returned;

 private:
  Body body_;
};

class funcEncryptor final : public domain::crypto::Encryptor {
 public:
  using Body = std::function<Error(io::Reader&, io::Writer&)>;
  explicit funcEncryptor(Body body) : body_(std::move(body)) {}
  Error Encrypt(io::Reader& plaintext, const std::vector<domain::crypto::RecipientPubPtr>& r,
                io::Writer& sink, io::Reader&) override {
    calls.fetch_add(1);
    recipients = r.size();
    Error err = body_(plaintext, sink);
    returned.Set();
    return err;
  }
  std::atomic<int> calls{0};
  std::size_t recipients = 0;
  event returned;

 private:
  Body body_;
};

// readAll reads r to its end; returns the bytes and the error that ended it.
std::pair<std::string, Error> readAll(io::Reader& r) {
  std::string got;
  std::vector<std::uint8_t> buf(3);
  for (;;) {
    io::IoResult res = r.Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) return {got, res.err};
  }
}

Options optsFor(const std::string& key) {
  Options o;
  o.Key = key;
  return o;
}

std::unique_ptr<Runner> runnerOf(std::shared_ptr<domain::pgdump::Dumper> d,
                                 std::shared_ptr<domain::crypto::Encryptor> e) {
  return NewRunner({WithDumper(std::move(d)), WithEncryptor(std::move(e))});
}

Error runWith(Runner& r, fakeSink& sink, const context::Context& ctx = context::Background()) {
  io::BytesReader rand(io::Bytes(64, 7));
  return r.Run(ctx, optsFor("corvane-20250131-030000.dump.pqenc"), {nullptr, nullptr}, sink, rand);
}

TEST(RunnerTest, OutcomeForEachOrderOfArrival) {
  const Error dumpErr = lib::errors::New("dump broke");
  const Error encErr = lib::errors::New("encryption broke");
  enum Want { kEncErr, kDumpErr, kCommitted };
  struct Case {
    const char* name;
    bool dumpFirst;
    bool encFails;
    bool dumpFails;
    Want want;
  };
  const Case cases[] = {
      {"dump first, encryption failed, dump failed", true, true, true, kEncErr},
      {"dump first, encryption failed, dump ok", true, true, false, kEncErr},
      {"dump first, encryption ok, dump failed", true, false, true, kDumpErr},
      {"dump first, both ok", true, false, false, kCommitted},
      {"encryption first, encryption failed", false, true, false, kEncErr},
      {"encryption first, encryption ok, dump failed", false, false, true, kDumpErr},
      {"encryption first, both ok", false, false, false, kCommitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    event runReturned;
    std::shared_ptr<funcEncryptor> enc;
    Error dumpWrite;
    auto dumper = std::make_shared<funcDumper>([&](const context::Context&, io::Writer& out) {
      dumpWrite = io::WriteAll(out, io::AsBytes("payload"));
      if (!c.dumpFirst) {
        // Let the encryptor see the end of the stream, then hold the result
        // back until the encryption result is in.
        if (c.encFails) {
          runReturned.Wait();
        } else {
          EXPECT_FALSE(dynamic_cast<io::Closer&>(out).Close());
          enc->returned.Wait();
          std::this_thread::sleep_for(20ms);
        }
      }
      return c.dumpFails ? dumpErr : Error();
    });
    std::shared_ptr<funcDumper> d = dumper;
    enc = std::make_shared<funcEncryptor>([&, d](io::Reader& in, io::Writer& out) -> Error {
      if (!c.dumpFirst && c.encFails) return encErr;  // before reading anything
      std::string got;
      if (c.dumpFirst) {
        // Take the payload, then let the dump result reach the runner before
        // reading the end of the stream.
        std::uint8_t buf[7];
        EXPECT_FALSE(io::ReadFull(in, buf).err);
        got.assign(reinterpret_cast<char*>(buf), 7);
        d->returned.Wait();
        std::this_thread::sleep_for(20ms);
      }
      auto [rest, end] = readAll(in);
      got += rest;
      EXPECT_EQ(got, "payload");
      EXPECT_TRUE(end.SameAs(c.dumpFails && c.dumpFirst ? dumpErr : io::ErrEOF)) << end.Message();
      if (Error err = io::WriteAll(out, io::AsBytes("ENC(" + got + ")"))) return err;
      return c.encFails ? encErr : Error();
    });

    fakeSink sink;
    auto r = runnerOf(dumper, enc);
    Error err = runWith(*r, sink);
    const bool dumperDoneAtReturn = dumper->returned.IsSet();
    runReturned.Set();
    r.reset();  // waits for a dump task still running
    EXPECT_TRUE(dumper->returned.IsSet());

    switch (c.want) {
      case kEncErr:
        EXPECT_TRUE(err.SameAs(encErr)) << err.Message();
        break;
      case kDumpErr:
        EXPECT_TRUE(err.SameAs(dumpErr)) << err.Message();
        break;
      case kCommitted:
        EXPECT_FALSE(err) << err.Message();
        break;
    }
    std::lock_guard lk(sink.tx->mu);
    EXPECT_EQ(sink.begun, std::vector<std::string>{"corvane-20250131-030000.dump.pqenc"});
    EXPECT_EQ(dumper->key, "corvane-20250131-030000.dump.pqenc");
    EXPECT_EQ(enc->recipients, 2u);
    if (c.want == kCommitted) {
      EXPECT_TRUE(sink.tx->committed);
      EXPECT_EQ(sink.tx->aborts, 0);
      EXPECT_EQ(sink.tx->data, "ENC(payload)");
    } else {
      EXPECT_FALSE(sink.tx->committed);
      EXPECT_EQ(sink.tx->commits, 0);
      EXPECT_TRUE(sink.tx->discarded);
    }
    if (!c.dumpFirst && c.encFails) {
      EXPECT_FALSE(dumperDoneAtReturn) << "Run waited for the dump";
      EXPECT_TRUE(dumpWrite.SameAs(context::ErrCanceled)) << dumpWrite.Message();
    }
  }
}

TEST(RunnerTest, FailedEncryptionCancelsTheDumpWhichEndsBeforeTheRunnerIsGone) {
  const Error encErr = lib::errors::New("no recipients");
  event runReturned;
  auto dumper = std::make_shared<funcDumper>([&](const context::Context& ctx, io::Writer& out) {
    // This write comes after Run has returned: the pipe, the transaction and
    // Run's frame are gone by then.
    ctx.Wait();
    runReturned.Wait();
    return io::WriteAll(out, io::AsBytes("late"));
  });
  {
    auto enc = std::make_shared<funcEncryptor>([&](io::Reader&, io::Writer&) { return encErr; });
    fakeSink sink;
    auto r = runnerOf(dumper, enc);
    Error err = runWith(*r, sink);
    EXPECT_TRUE(err.SameAs(encErr));
    EXPECT_FALSE(dumper->returned.IsSet());
    runReturned.Set();
  }
  EXPECT_TRUE(dumper->returned.IsSet()) << "the dump task outlived its runner";
  EXPECT_TRUE(dumper->result.SameAs(context::ErrCanceled)) << dumper->result.Message();
}

TEST(RunnerTest, BeginFailureStartsNothing) {
  const Error beginErr = lib::errors::New("backup dir not writable");
  auto dumper =
      std::make_shared<funcDumper>([](const context::Context&, io::Writer&) { return Error(); });
  auto enc = std::make_shared<funcEncryptor>([](io::Reader&, io::Writer&) { return Error(); });
  fakeSink sink;
  sink.beginErr = beginErr;
  Error err = runWith(*runnerOf(dumper, enc), sink);
  EXPECT_TRUE(err.SameAs(beginErr));
  EXPECT_EQ(dumper->calls, 0);
  EXPECT_EQ(enc->calls, 0);
}

TEST(RunnerTest, EmptyDumpCommitsWhatTheEncryptorWrote) {
  auto dumper =
      std::make_shared<funcDumper>([](const context::Context&, io::Writer&) { return Error(); });
  auto enc = std::make_shared<funcEncryptor>([](io::Reader& in, io::Writer& out) -> Error {
    std::uint8_t b[16];
    io::IoResult first = in.Read(b);
    EXPECT_EQ(first.n, 0u);
    EXPECT_TRUE(first.err.SameAs(io::ErrEOF));
    return io::WriteAll(out, io::AsBytes("HEADER"));
  });
  fakeSink sink;
  EXPECT_FALSE(runWith(*runnerOf(dumper, enc), sink));
  ASSERT_TRUE(dumper->returned.Wait());
  EXPECT_TRUE(sink.tx->committed);
  EXPECT_EQ(sink.tx->data, "HEADER");
}

TEST(RunnerTest, CommitFailureIsReturnedAndTheAbortAfterItChangesNothing) {
  const Error commitErr = lib::errors::New("rename failed");
  auto dumper = std::make_shared<funcDumper>([](const context::Context&, io::Writer& out) {
    return io::WriteAll(out, io::AsBytes("data"));
  });
  auto enc = std::make_shared<funcEncryptor>(
      [](io::Reader& in, io::Writer& out) -> Error { return io::Copy(out, in).err; });
  fakeSink sink;
  sink.commitErr = commitErr;
  Error err = runWith(*runnerOf(dumper, enc), sink);
  ASSERT_TRUE(dumper->returned.Wait());
  EXPECT_TRUE(err.SameAs(commitErr)) << err.Message();
  EXPECT_EQ(sink.tx->commits, 1);
  EXPECT_EQ(sink.tx->aborts, 1);
  EXPECT_FALSE(sink.tx->discarded) << "Abort after a failed Commit must not undo it";
}

TEST(RunnerTest, MissingCollaboratorsAreReportedBeforeTheSinkIsTouched) {
  fakeSink sink;
  io::BytesReader rand({});
  auto dumper =
      std::make_shared<funcDumper>([](const context::Context&, io::Writer&) { return Error(); });
  auto enc = std::make_shared<funcEncryptor>([](io::Reader&, io::Writer&) { return Error(); });
  EXPECT_TRUE(NewRunner({WithEncryptor(enc)})
                  ->Run(context::Background(), {}, {}, sink, rand)
                  .SameAs(ErrNoDumper));
  EXPECT_TRUE(NewRunner({WithDumper(dumper)})
                  ->Run(context::Background(), {}, {}, sink, rand)
                  .SameAs(ErrNoEncryptor));
  // A later option for the same field replaces the earlier one.
  auto other =
      std::make_shared<funcDumper>([](const context::Context&, io::Writer&) { return Error(); });
  EXPECT_FALSE(NewRunner({WithDumper(dumper), WithDumper(other), WithEncryptor(enc)})
                   ->Run(context::Background(), {}, {}, sink, rand));
  EXPECT_EQ(dumper->calls, 0);
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(sink.begun.size(), 1u);
}

// The tests below stream through the real encryptor (with fake KEMs and
// scripted randomness), so the whole path of the bytes is the one a backup
// takes: dumper, pipe, encryptor, ring, writer thread, transaction.
namespace fakes = crypto::composite::fakes;

// patternDumper writes `size` pattern bytes in writes of uneven sizes, then
// ends with `end` (or stops with the context's error once it is done).
std::shared_ptr<funcDumper> patternDumper(const io::Bytes& data, Error end = Error()) {
  return std::make_shared<funcDumper>([&data, end](const context::Context& ctx,
                                                   io::Writer& out) -> Error {
    std::size_t off = 0;
    for (std::size_t i = 0; off < data.size(); ++i) {
      if (ctx.Err()) return ctx.Err();
      const std::size_t n = std::min<std::size_t>(data.size() - off, i % 3 == 0 ? 4093 : 300000);
      if (Error err = io::WriteAll(out, io::ConstByteSpan(data.data() + off, n))) return err;
      off += n;
    }
    return end;
  });
}

io::Bytes encryptDirectly(const fakes::World& w, const io::Bytes& plaintext) {
  io::BytesReader in(plaintext);
  fakes::ScriptedRandom rand;
  io::BytesWriter out;
  EXPECT_FALSE(crypto::composite::NewEncryptor(w.registry)->Encrypt(in, w.recipients(), out, rand));
  return out.Data();
}

// expectEncryptorsFile runs a backup of plaintext into sink and checks that
// it committed exactly the file the encryptor writes on its own; returns it.
template <class SinkT>
io::Bytes expectEncryptorsFile(const fakes::World& w, const io::Bytes& plaintext, SinkT& sink) {
  const io::Bytes want = encryptDirectly(w, plaintext);
  fakes::ScriptedRandom rand;
  auto r = runnerOf(patternDumper(plaintext), crypto::composite::NewEncryptor(w.registry));
  EXPECT_FALSE(r->Run(context::Background(), optsFor("k"), w.recipients(), sink, rand));
  std::lock_guard lk(sink.tx->mu);
  EXPECT_TRUE(sink.tx->committed);
  EXPECT_EQ(sink.tx->data.size(), want.size());
  EXPECT_TRUE(sink.tx->data.size() == want.size() &&
              std::equal(want.begin(), want.end(),
                         reinterpret_cast<const std::uint8_t*>(sink.tx->data.data())));
  return want;
}

TEST(RunnerStreamTest, OutputIsTheEncryptorsFileInWholeMiBPieces) {
  fakes::World w;
  for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    fakeSink sink;
    const io::Bytes want = expectEncryptorsFile(w, fakes::Pattern(size, 11), sink);
    std::lock_guard lk(sink.tx->mu);
    ASSERT_EQ(sink.tx->writes.size(), (want.size() + (1 << 20) - 1) >> 20);
    for (std::size_t i = 0; i + 1 < sink.tx->writes.size(); ++i) {
      EXPECT_EQ(sink.tx->writes[i], std::size_t{1} << 20) << "write " << i;
    }
  }
}

TEST(RunnerStreamTest, FailedSinkWriteIsTheRunsErrorAndNothingIsCommitted) {
  // 5 MiB of plaintext makes six pieces: the failure comes in the first, in
  // the middle while the encryptor is still sealing, or in the last, which
  // goes out only when the encryptor has finished.
  fakes::World w;
  const io::Bytes plaintext = fakes::Pattern(std::size_t{5} << 20, 12);
  for (int failAt : {1, 3, 6}) {
    SCOPED_TRACE(failAt);
    fakeSink sink;
    sink.tx->failWriteAt = failAt;
    fakes::ScriptedRandom rand;
    auto dumper = patternDumper(plaintext);
    auto r = runnerOf(dumper, crypto::composite::NewEncryptor(w.registry));
    Error err = r->Run(context::Background(), optsFor("k"), w.recipients(), sink, rand);
    EXPECT_TRUE(err.SameAs(sink.tx->writeErr)) << err.Message();
    r.reset();  // waits for the dump task
    std::lock_guard lk(sink.tx->mu);
    EXPECT_EQ(sink.tx->writes.size(), static_cast<std::size_t>(failAt))
        << "nothing is written after a failed write";
    EXPECT_EQ(sink.tx->commits, 0);
    EXPECT_TRUE(sink.tx->discarded);
  }
}

TEST(RunnerStreamTest, CancellationMidStreamEndsTheRunWithoutCommit) {
  fakes::World w;
  const io::Bytes plaintext = fakes::Pattern(std::size_t{64} << 20, 13);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The sink cancels the run once the first pieces have reached it, as a
  // shutdown in the middle of a backup would.
  class cancellingTx final : public domain::SinkTx {
   public:
    cancellingTx(std::shared_ptr<txRecord> rec, std::function<void()> cancel)
        : inner_(std::move(rec), Error()), cancel_(std::move(cancel)) {}
    io::IoResult Write(io::ConstByteSpan buf) override {
      if (++writes_ == 2) cancel_();
      return inner_.Write(buf);
    }
    Error Commit() override { return inner_.Commit(); }
    Error Abort() override { return inner_.Abort(); }

   private:
    fakeTx inner_;
    std::function<void()> cancel_;
    int writes_ = 0;
  };
  class cancellingSink final : public domain::Sink {
   public:
    std::shared_ptr<txRecord> tx = std::make_shared<txRecord>();
    std::function<void()> cancel;
    lib::errors::Result<domain::SinkTxPtr> Begin(const std::string&) override {
      return std::make_unique<cancellingTx>(tx, cancel);
    }
    lib::errors::Result<std::vector<std::string>> List(const std::string&) override { return {}; }
    Error Remove(const std::string&) override { return Error(); }
  } sink;
  sink.cancel = [&cancel] { cancel(); };
  fakes::ScriptedRandom rand;
  auto r = runnerOf(patternDumper(plaintext), crypto::composite::NewEncryptor(w.registry));
  Error err = r->Run(ctx, optsFor("k"), w.recipients(), sink, rand);
  EXPECT_TRUE(lib::errors::Is(err, context::ErrCanceled)) << err.Message();
  std::lock_guard lk(sink.tx->mu);
  EXPECT_EQ(sink.tx->commits, 0);
  EXPECT_TRUE(sink.tx->discarded);
  EXPECT_LT(sink.tx->writes.size(), 64u) << "the stream went on after the cancellation";
}

// positionalRecord is what a positionalTx saw; it outlives the transaction.
struct positionalRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;  // the object as written; guarded by mu
  int inFlight = 0;  // guarded by mu
  int commits = 0;   // guarded by mu
  bool together = false, failed = false, committed = false, discarded = false;  // guarded by mu
  Error writeErr = lib::errors::New("no space left on device");
};

// positionalTx takes the pieces at their offsets, several at once, as the
// local sink does. Piece failAt (0-based; -1 for none) fails with writeErr,
// but only once another piece is in flight beside it (or after a bound);
// the piece before it waits for the failure before it finishes.
class positionalTx final : public domain::SinkTx, public io::WriterAt {
 public:
  positionalTx(std::shared_ptr<positionalRecord> rec, int failAt)
      : rec_(std::move(rec)), failAt_(failAt) {}
  Error Abort() override {
    std::lock_guard lk(rec_->mu);
    if (!rec_->committed) rec_->discarded = true;
    return Error();
  }
  Error Commit() override {
    std::lock_guard lk(rec_->mu);
    ++rec_->commits;
    rec_->committed = !rec_->discarded;
    return Error();
  }
  io::IoResult Write(io::ConstByteSpan) override {
    ADD_FAILURE() << "the runner writes to a WriterAt at offsets only";
    return {0, lib::errors::New("unexpected Write")};
  }
  Error WriteAt(io::ConstByteSpan buf, std::uint64_t off) override {
    positionalRecord& r = *rec_;
    std::unique_lock lk(r.mu);
    const auto index = static_cast<int>(off >> 20);
    ++r.inFlight;
    r.cv.notify_all();
    if (index == failAt_) {
      r.together = r.cv.wait_for(lk, 10s, [&] { return r.inFlight >= 2; });
      r.failed = true;
      --r.inFlight;
      r.cv.notify_all();
      return r.writeErr;
    }
    if (index + 1 == failAt_) (void)r.cv.wait_for(lk, 10s, [&] { return r.failed; });
    --r.inFlight;
    if (r.data.size() < off + buf.size()) r.data.resize(off + buf.size());
    std::memcpy(r.data.data() + off, buf.data(), buf.size());
    return Error();
  }

 private:
  std::shared_ptr<positionalRecord> rec_;
  const int failAt_;
};

class positionalSink final : public domain::Sink {
 public:
  explicit positionalSink(int failAt = -1) : failAt_(failAt) {}
  lib::errors::Result<domain::SinkTxPtr> Begin(const std::string&) override {
    return std::make_unique<positionalTx>(tx, failAt_);
  }
  lib::errors::Result<std::vector<std::string>> List(const std::string&) override { return {}; }
  Error Remove(const std::string&) override { return Error(); }
  std::shared_ptr<positionalRecord> tx = std::make_shared<positionalRecord>();

 private:
  const int failAt_;
};

TEST(RunnerStreamTest, PiecesAtOffsetsMakeTheEncryptorsFile) {
  fakes::World w;
  for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    positionalSink sink;
    expectEncryptorsFile(w, fakes::Pattern(size, 14), sink);
  }
}

TEST(RunnerStreamTest, FailedWriteAmongSeveralInFlightIsTheRunsErrorAndNothingIsCommitted) {
  // 5 MiB of plaintext makes six pieces; the second fails while the first
  // is still being written.
  fakes::World w;
  const io::Bytes plaintext = fakes::Pattern(std::size_t{5} << 20, 15);
  positionalSink sink(1);
  fakes::ScriptedRandom rand;
  auto r = runnerOf(patternDumper(plaintext), crypto::composite::NewEncryptor(w.registry));
  Error err = r->Run(context::Background(), optsFor("k"), w.recipients(), sink, rand);
  r.reset();  // waits for the dump task
  EXPECT_TRUE(err.SameAs(sink.tx->writeErr)) << err.Message();
  std::lock_guard lk(sink.tx->mu);
  EXPECT_TRUE(sink.tx->together) << "the failing write had no other beside it";
  EXPECT_EQ(sink.tx->commits, 0);
  EXPECT_TRUE(sink.tx->discarded);
}

// The tests below run the real pg_dump adapter against a fake pg_dump put in
// front of PATH.
class RunnerWithPgDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pgv-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void install(const std::string& body) {
    fs::path p = dir_ / "pg_dump";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path dir_;
  std::string oldPath_;
};

// passThrough copies the plaintext and, like the real encryptor, returns an
// error of its input unchanged.
std::shared_ptr<funcEncryptor> passThrough() {
  return std::make_shared<funcEncryptor>(
      [](io::Reader& in, io::Writer& out) { return io::Copy(out, in).err; });
}

TEST_F(RunnerWithPgDumpTest, FailedPgDumpIsTheRunsErrorAndNothingIsCommitted) {
  install("printf 'partial dump'\nexit 1");
  fakeSink sink;
  io::BytesReader rand({});
  auto r = NewRunner({WithDumper(pgdump::New()), WithEncryptor(passThrough())});
  Error err = r->Run(context::Background(), optsFor("k"), {}, sink, rand);
  EXPECT_TRUE(lib::errors::Is(lib::errors::Wrap("backup", err), domain::pgdump::ErrPgDumpFailed(1)))
      << err.Message();
  EXPECT_FALSE(sink.tx->committed);
  EXPECT_TRUE(sink.tx->discarded);
}

TEST_F(RunnerWithPgDumpTest, EncryptionFailingFirstKillsPgDumpAtOnce) {
  const fs::path pidFile = dir_ / "pid";
  install("echo $$ > " + pidFile.string() + ".tmp\nmv " + pidFile.string() + ".tmp " +
          pidFile.string() + "\nexec sleep 1000");
  const Error encErr = lib::errors::New("bad recipient key");
  auto enc = std::make_shared<funcEncryptor>([&](io::Reader&, io::Writer&) {
    for (int i = 0; i < 2000 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(5ms);
    return encErr;
  });
  // Watch the real adapter's result from the outside.
  auto real = pgdump::New();
  event dumpDone;
  Error dumpResult;
  class watching final : public domain::pgdump::Dumper {
   public:
    watching(domain::pgdump::DumperPtr d, event& done, Error& res)
        : d_(d), done_(done), res_(res) {}
    Error Dump(const context::Context& ctx, const Options& o, io::Writer& out) override {
      res_ = d_->Dump(ctx, o, out);
      done_.Set();
      return res_;
    }

   private:
    domain::pgdump::DumperPtr d_;
    event& done_;
    Error& res_;
  };
  fakeSink sink;
  io::BytesReader rand({});
  auto r = NewRunner(
      {WithDumper(std::make_shared<watching>(real, dumpDone, dumpResult)), WithEncryptor(enc)});
  Error err = r->Run(context::Background(), optsFor("k"), {}, sink, rand);
  EXPECT_TRUE(err.SameAs(encErr));
  EXPECT_TRUE(sink.tx->discarded);
  ASSERT_TRUE(dumpDone.Wait(5s)) << "pg_dump was left running";
  EXPECT_TRUE(lib::errors::Is(dumpResult, domain::pgdump::ErrPgDumpFailed(-1)))
      << dumpResult.Message();
  pid_t pid = std::stoi([&] {
    std::ifstream in(pidFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }());
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace pgvaulter::adapters::pipeline

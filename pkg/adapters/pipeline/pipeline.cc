// The backup stream. One run has three threads of its own besides the
// caller's, and every buffer has one owner at a time:
//
//   dump task        pg_dump's stdout -> the dumper's 1 MiB buffer
//                        | pipe: a synchronous hand-over; the encryptor
//                        | borrows the pending write's bytes in place
//   encryption task  seals each record from the borrowed bytes straight
//                    into the current slot of the ring (RingWriter)
//                        | ring: a few 1 MiB slots, allocated once
//   writer thread    writes whole 1 MiB pieces to the sink transaction
//                    (its writeback runs there too)
//
// The dumper's buffer belongs to the dump task except while a Write of it is
// pending, when the encryptor may read it until it gives it back; a slot
// belongs to the encryption task until it is queued and to the writer
// thread until written. So the memory of a run is those buffers, whatever
// the size of the dump, and a slow disk holds the encryptor back, which
// holds the dumper and pg_dump back.
//
// Errors travel as values: a failed dump closes the pipe's write end with
// its error, which the encryptor's next borrow returns and Encrypt returns
// unchanged; a failed write on the writer thread stops that thread and is
// returned by the ring's next Reserve, Write or Close, so Encrypt (or the
// encryption task's Close after it) returns the sink's own error. Run takes
// the encryption error, else the dump error, else what Commit returns; it
// calls Commit or Abort on its own thread, and only once the writer thread
// has drained the ring and ended. A failed run stops the writer thread
// without writing what is left.
#include "pkg/adapters/pipeline/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/adapters/pipeline/ring_writer.h"
#include "pkg/lib/pipe/pipe.h"

namespace pgvaulter::adapters::pipeline {
namespace {

namespace context = lib::context;

// results holds the two one-slot result queues of a run. Each slot receives
// exactly one value, so its producer never blocks. Shared with the dump task,
// which may still be running after Run has returned.
struct results {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> dump;        // guarded by mu
  std::optional<Error> encryption;  // guarded by mu

  void put(std::optional<Error> results::*slot, Error err) {
    {
      std::lock_guard lk(mu);
      this->*slot = std::move(err);
    }
    cv.notify_all();
  }

  Error take(std::optional<Error> results::*slot) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return (this->*slot).has_value(); });
    return *(this->*slot);
  }

  // dumpFirst waits for either result and reports whether it is the dump's.
  bool dumpFirst() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return dump.has_value() || encryption.has_value(); });
    return dump.has_value();
  }
};

}  // namespace

Option WithDumper(domain::pgdump::DumperPtr dumper) {
  return [dumper = std::move(dumper)](runner& r) { r.dumper = dumper; };
}

Option WithEncryptor(std::shared_ptr<domain::crypto::Encryptor> encryptor) {
  return [encryptor = std::move(encryptor)](runner& r) { r.encryptor = encryptor; };
}

runner::~runner() {
  std::vector<backgroundDump> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(background_);
  }
  // Dropping the tasks joins each of them.
}

void runner::keep(backgroundDump task) {
  std::vector<backgroundDump> finished;
  {
    std::lock_guard lk(mu_);
    // Tasks that have ended are joined here, so a long-lived runner does not
    // collect them.
    auto ended = std::partition(background_.begin(), background_.end(),
                                [](const backgroundDump& t) { return !t.done->load(); });
    std::move(ended, background_.end(), std::back_inserter(finished));
    background_.erase(ended, background_.end());
    background_.push_back(std::move(task));
  }
}

std::unique_ptr<Runner> NewRunner(std::vector<Option> opts) {
  auto r = std::make_unique<runner>();
  for (const Option& o : opts) {
    if (o) o(*r);
  }
  return r;
}

Error runner::Run(const context::Context& ctx, const domain::pgdump::Options& opts,
                  const std::vector<domain::crypto::RecipientPubPtr>& recipients,
                  domain::Sink& sink, lib::io::Reader& rand) {
  if (!dumper) return ErrNoDumper;
  if (!encryptor) return ErrNoEncryptor;

  auto begun = sink.Begin(opts.Key);
  if (!begun) return begun.error();
  domain::SinkTxPtr tx = std::move(*begun);

  // The ring and its writer thread come first: until the dump task runs,
  // a failure here has nothing to stop.
  auto ring = RingWriter::Start(*tx);
  if (!ring) {
    (void)tx->Abort();
    return ring.error();
  }

  lib::pipe::Pipe pipe = lib::pipe::New();
  auto queues = std::make_shared<results>();
  // The dump gets a context of its own, so that a failed encryption stops it
  // at once instead of leaving pg_dump running until its next write.
  auto [dumpCtx, cancelDump] = context::WithCancel(ctx);

  // Thread creation is the one place a library call may throw here.
  auto threadError = [&](const std::system_error& e) {
    pipe.Reader->CloseWithError(context::ErrCanceled);
    cancelDump();
    (*ring)->Stop();
    (void)tx->Abort();
    return lib::errors::New(std::string("start pipeline task: ") + e.what());
  };

  // The dump task owns everything it touches (dumper, options, write end,
  // queues, context), so it may go on after Run has returned.
  backgroundDump dumpTask{std::jthread(), std::make_shared<std::atomic<bool>>(false)};
  try {
    dumpTask.thread =
        std::jthread([dumper = dumper, dumpCtx = dumpCtx, opts, writer = std::move(pipe.Writer),
                      queues, done = dumpTask.done]() mutable {
          Error err = dumper->Dump(dumpCtx, opts, *writer);
          // The dumper has closed the write end with err already; this only
          // keeps the reader from waiting on a dumper that forgot to.
          writer->CloseWithError(err);
          queues->put(&results::dump, std::move(err));
          done->store(true);
        });
  } catch (const std::system_error& e) {
    return threadError(e);
  }

  // The encryption task always delivers its result before Run returns; it
  // is joined below, before the pipe's read end and the transaction go.
  std::jthread encryption;
  try {
    encryption = std::jthread([&, queues] {
      RingWriter& out = **ring;
      Error err = encryptor->Encrypt(*pipe.Reader, recipients, out, rand);
      // The output is complete only once the writer thread has written it;
      // a failed one is not worth writing out.
      if (err) {
        out.Stop();
      } else {
        err = out.Close();
      }
      queues->put(&results::encryption, std::move(err));
    });
  } catch (const std::system_error& e) {
    Error err = threadError(e);
    keep(std::move(dumpTask));
    return err;
  }

  Error result;
  bool dumpAwaited = true;
  if (queues->dumpFirst()) {
    // The dumper closed the write end with its result: the encryptor reads
    // the stream to its end, or fails with the dump's error.
    Error dumpErr = queues->take(&results::dump);
    Error encErr = queues->take(&results::encryption);
    if (encErr) {
      result = encErr;
    } else if (dumpErr) {
      result = dumpErr;
    } else {
      result = tx->Commit();
    }
  } else {
    Error encErr = queues->take(&results::encryption);
    if (encErr) {
      result = encErr;
      dumpAwaited = false;
    } else if (Error dumpErr = queues->take(&results::dump)) {
      result = dumpErr;
    } else {
      result = tx->Commit();
    }
  }
  encryption.join();

  // Exit actions: a dumper still running fails its next write with the
  // cancellation error (and is cancelled outright); a failed run leaves no
  // object behind.
  pipe.Reader->CloseWithError(context::ErrCanceled);
  cancelDump();
  if (result) (void)tx->Abort();
  if (dumpAwaited) {
    dumpTask.thread.join();  // it has delivered its result and is ending
  } else {
    keep(std::move(dumpTask));
  }
  return result;
}

}  // namespace pgvaulter::adapters::pipeline

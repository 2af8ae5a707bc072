// The backup stream. One run has three tasks of its own besides the
// caller's thread, and every buffer has one owner at a time:
//
//   dump task        pg_dump's stdout -> the dumper's 1 MiB buffer
//                        | pipe: a synchronous hand-over; the encryptor
//                        | borrows the pending write's bytes in place
//   encryption task  seals each record from the borrowed bytes straight
//                    into the current slot of the ring (RingWriter)
//                        | ring: four 1 MiB slots, allocated once
//   writer threads   write whole 1 MiB pieces to the sink transaction:
//                    up to three at once, each at its offset, when the
//                    transaction takes writes at offsets (io::WriterAt,
//                    as the local sink's does), else one thread in order
//                    (its writeback runs there too)
//
// The dumper's buffer belongs to the dump task except while a Write of it is
// pending, when the encryptor may read it until it gives it back; a slot
// belongs to the encryption task until it is queued and to the writer
// threads until it and every slot before it is written. So the memory of a
// run is those buffers, whatever the size of the dump, and a slow disk
// holds the encryptor back, which holds the dumper and pg_dump back.
//
// Errors travel as values: a failed dump closes the pipe's write end with
// its error, which the encryptor's next borrow returns and Encrypt returns
// unchanged; the first failed write stops the writer threads (writes
// already in flight finish, no other starts) and is returned by the ring's
// next Reserve, Write or Close, so Encrypt (or the encryption task's Close
// after it) returns the sink's own error. Run takes the encryption error,
// else the dump error, else what Commit returns; it calls Commit or Abort
// on its own thread, and only once the writer threads have drained the
// ring and ended, so Commit's fsync follows every write. A failed run stops
// the writer threads without writing what is left.
#include "pkg/adapters/pipeline/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/adapters/pipeline/ring_writer.h"
#include "pkg/lib/cleanup/cleanup.h"
#include "pkg/lib/pipe/pipe.h"

namespace pgvaulter::adapters::pipeline {
namespace {

namespace context = lib::context;

// writesInFlight is how many pieces of the ring go to a sink that takes
// writes at offsets at once: with one, the disk idles each time the writer
// thread waits to be woken for the next piece; three keep it busy with the
// ring's four slots, so memory stays what it was.
constexpr std::size_t writesInFlight = 3;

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

std::unique_ptr<Runner> NewRunner(const std::vector<Option>& opts) {
  auto r = std::make_unique<runner>();
  for (const Option& o : opts) {
    if (o) o(*r);
  }
  return r;
}

namespace {

// taskError is the error of a task thread that could not be made; thread
// creation is the one place a library call may throw in a run.
Error taskError(const std::system_error& e) {
  return lib::errors::New(std::string("start pipeline task: ") + e.what());
}

// startDump starts the dump task. It owns everything it touches (dumper,
// options, write end, queues, context), so it may go on after Run has
// returned. Throws std::system_error when no thread can be made.
std::jthread startDump(domain::pgdump::DumperPtr dumper, context::Context dumpCtx,
                       const domain::pgdump::Options& opts,
                       std::unique_ptr<lib::pipe::PipeWriter> writer,
                       std::shared_ptr<results> queues, std::shared_ptr<std::atomic<bool>> done) {
  return std::jthread([dumper = std::move(dumper), dumpCtx = std::move(dumpCtx), opts,
                       writer = std::move(writer), queues = std::move(queues),
                       done = std::move(done)]() mutable {
    Error err = dumper->Dump(dumpCtx, opts, *writer);
    // The dumper has closed the write end with err already; this only keeps
    // the reader from waiting on a dumper that forgot to.
    writer->CloseWithError(err);
    queues->put(&results::dump, std::move(err));
    done->store(true);
  });
}

// awaitResult waits for the task results and returns the run's: the
// encryption error, else the dump error, else what Commit returns. It sets
// dumpAwaited when the dump task has delivered its result.
Error awaitResult(results& queues, domain::SinkTx& tx, bool& dumpAwaited) {
  if (queues.dumpFirst()) {
    // The dumper closed the write end with its result: the encryptor reads
    // the stream to its end, or fails with the dump's error.
    Error dumpErr = queues.take(&results::dump);
    dumpAwaited = true;
    if (Error encErr = queues.take(&results::encryption)) return encErr;
    if (dumpErr) return dumpErr;
    return tx.Commit();
  }
  if (Error encErr = queues.take(&results::encryption)) return encErr;
  Error dumpErr = queues.take(&results::dump);
  dumpAwaited = true;
  if (dumpErr) return dumpErr;
  return tx.Commit();
}

}  // namespace

Error runner::Run(const context::Context& ctx, const domain::pgdump::Options& opts,
                  const std::vector<domain::crypto::RecipientPubPtr>& recipients,
                  domain::Sink& sink, lib::io::Reader& rand) {
  if (!dumper) return ErrNoDumper;
  if (!encryptor) return ErrNoEncryptor;

  auto begun = sink.Begin(opts.Key);
  if (!begun) return begun.error();
  domain::SinkTxPtr tx = std::move(*begun);
  // A run that does not end in a successful Commit leaves no object behind.
  auto abortTx = lib::cleanup::Cleanup([&tx] { (void)tx->Abort(); });

  // The ring and its writer thread come first: until the dump task runs,
  // a failure here has nothing to stop.
  auto ring = RingWriter::Start(*tx, RingWriter::defaultPieceSize, RingWriter::defaultPieces,
                                RingWriter::defaultMaxReserve, writesInFlight);
  if (!ring) return ring.error();

  lib::pipe::Pipe pipe = lib::pipe::New();
  auto queues = std::make_shared<results>();
  // The dump gets a context of its own, so that a failed encryption stops it
  // at once instead of leaving pg_dump running until its next write.
  auto [dumpCtx, cancelDump] = context::WithCancel(ctx);

  // Exit actions, on every path from here: a dumper still running fails its
  // next write with the cancellation error (and is cancelled outright), the
  // writer thread ends, and a dump task that has delivered its result is
  // joined; one still running is kept until it ends.
  backgroundDump dumpTask{std::jthread(), std::make_shared<std::atomic<bool>>(false)};
  bool dumpAwaited = false;
  auto stopRun = lib::cleanup::Cleanup([&] {
    pipe.Reader->CloseWithError(context::ErrCanceled);
    cancelDump();
    (*ring)->Stop();
    if (!dumpTask.thread.joinable()) return;
    if (dumpAwaited) {
      dumpTask.thread.join();  // it has delivered its result and is ending
    } else {
      keep(std::move(dumpTask));
    }
  });

  try {
    dumpTask.thread =
        startDump(dumper, dumpCtx, opts, std::move(pipe.Writer), queues, dumpTask.done);
  } catch (const std::system_error& e) {
    return taskError(e);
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
    return taskError(e);
  }

  Error result = awaitResult(*queues, *tx, dumpAwaited);
  encryption.join();
  if (!result) abortTx.Cancel();
  return result;
}

}  // namespace pgvaulter::adapters::pipeline

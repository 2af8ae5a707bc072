#include "pkg/lib/pipe/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace pgvaulter::lib::pipe {
namespace detail {

struct State {
  // writeMu serialises writers so the bytes of two writes never mix. It is
  // taken before mu and held for a whole Write.
  std::mutex writeMu;

  std::mutex mu;
  // Readers wait on readable (bytes offered or a close), the writer on
  // taken (its bytes all taken or a close). Notifications are sent after mu
  // is released, so the woken thread does not block again on mu at once;
  // the notifier's own end keeps the state alive meanwhile.
  std::condition_variable readable;
  std::condition_variable taken;
  const std::uint8_t* data = nullptr;  // bytes of the pending write; guarded by mu
  std::size_t len = 0;                 // bytes of it not yet taken; guarded by mu
  bool lent = false;                   // a Borrow's view is out; guarded by mu
  bool readClosed = false;             // guarded by mu
  bool writeClosed = false;            // guarded by mu
  Error readErr;                       // what writers get once readClosed; guarded by mu
  Error writeErr;                      // what readers get once writeClosed; guarded by mu

  // writeFailure is what a writer receives after a close: its own end being
  // closed wins over the reader's error.
  Error writeFailure() const { return writeClosed ? io::ErrClosedPipe : readErr; }

  // closeEnd closes one end, given as its two fields (readClosed and
  // readErr, or writeClosed and writeErr): the first close keeps err, or
  // fallback when err is nil, and wakes the waiters on both sides; later
  // closes change nothing.
  void closeEnd(bool& closed, Error& endErr, Error err, const Error& fallback) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      endErr = err ? std::move(err) : fallback;
    }
    readable.notify_all();
    taken.notify_all();
  }
};

}  // namespace detail

Pipe New() {
  auto st = std::make_shared<detail::State>();
  return Pipe{std::make_unique<PipeReader>(st), std::make_unique<PipeWriter>(st)};
}

PipeReader::~PipeReader() {
  {
    // A loan ends with its borrower.
    std::lock_guard lk(st_->mu);
    st_->lent = false;
  }
  CloseWithError(io::ErrClosedPipe);
}

io::IoResult PipeReader::Read(io::ByteSpan buf) {
  std::unique_lock lk(st_->mu);
  st_->readable.wait(
      lk, [&] { return st_->readClosed || st_->writeClosed || st_->len > 0 || buf.empty(); });
  if (st_->readClosed) return {0, io::ErrClosedPipe};
  // Bytes of a write that was pending when its own end was closed are not
  // delivered: that Write reports the close.
  if (st_->writeClosed) return {0, st_->writeErr};
  if (st_->len == 0) return {0, Error()};  // empty buf on an open pipe
  std::size_t n = std::min(buf.size(), st_->len);
  std::memcpy(buf.data(), st_->data, n);
  st_->data += n;
  st_->len -= n;
  const bool done = st_->len == 0;
  lk.unlock();
  if (done) st_->taken.notify_all();
  return {n, Error()};
}

io::Loan PipeReader::Borrow(std::size_t max) {
  std::unique_lock lk(st_->mu);
  st_->readable.wait(
      lk, [&] { return st_->readClosed || st_->writeClosed || st_->len > 0 || max == 0; });
  if (st_->readClosed) return {{}, io::ErrClosedPipe};
  if (st_->writeClosed) return {{}, st_->writeErr};
  if (st_->len == 0) return {{}, Error()};  // max == 0 on an open pipe
  st_->lent = true;
  return {io::ConstByteSpan(st_->data, std::min(max, st_->len)), Error()};
}

void PipeReader::Consume(std::size_t n) {
  bool wake = false;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->lent) return;
    st_->lent = false;
    n = std::min(n, st_->len);
    st_->data += n;
    st_->len -= n;
    // The writer may go once its bytes are all taken, or once a close it
    // was held back from by the loan has happened.
    wake = st_->len == 0 || st_->readClosed || st_->writeClosed;
  }
  if (wake) st_->taken.notify_all();
}

Error PipeReader::Close() {
  CloseWithError(Error());
  return Error();
}

void PipeReader::CloseWithError(Error err) {
  st_->closeEnd(st_->readClosed, st_->readErr, std::move(err), io::ErrClosedPipe);
}

PipeWriter::~PipeWriter() { CloseWithError(io::ErrClosedPipe); }

io::IoResult PipeWriter::Write(io::ConstByteSpan buf) {
  std::lock_guard wl(st_->writeMu);
  std::unique_lock lk(st_->mu);
  if (st_->readClosed || st_->writeClosed) return {0, st_->writeFailure()};
  if (buf.empty()) return {0, Error()};
  st_->data = buf.data();
  st_->len = buf.size();
  lk.unlock();
  st_->readable.notify_all();
  lk.lock();
  // A lent view points into buf, so buf stays the pipe's until it is back.
  st_->taken.wait(
      lk, [&] { return !st_->lent && (st_->len == 0 || st_->readClosed || st_->writeClosed); });
  std::size_t taken = buf.size() - st_->len;
  // Whatever happens, the buffer is the caller's again once Write returns.
  st_->data = nullptr;
  st_->len = 0;
  if (taken == buf.size()) return {taken, Error()};
  return {taken, st_->writeFailure()};
}

Error PipeWriter::Close() {
  CloseWithError(Error());
  return Error();
}

void PipeWriter::CloseWithError(Error err) {
  st_->closeEnd(st_->writeClosed, st_->writeErr, std::move(err), io::ErrEOF);
}

}  // namespace pgvaulter::lib::pipe

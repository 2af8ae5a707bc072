#include "pkg/adapters/pipeline/ring_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace pgvaulter::adapters::pipeline {
namespace {

const Error errRingClosed = lib::errors::New("ring writer: already closed");
const Error errRingReserve = lib::errors::New("ring writer: reservation out of bounds");

}  // namespace

Result<std::unique_ptr<RingWriter>> RingWriter::Start(lib::io::Writer& dst, std::size_t pieceSize,
                                                      std::size_t pieces, std::size_t maxReserve,
                                                      std::size_t inFlight) {
  // The producer keeps one slot while the writer threads work on others,
  // and a reservation always fits behind a slot's piece.
  if (pieces < 2 || pieceSize == 0 || maxReserve > pieceSize || inFlight == 0 ||
      inFlight >= pieces) {
    return lib::errors::Unexpected(lib::errors::New("ring writer: bad ring geometry"));
  }
  auto* dstAt = dynamic_cast<lib::io::WriterAt*>(&dst);
  if (dstAt == nullptr) inFlight = 1;
  std::unique_ptr<RingWriter> w;
  try {
    w.reset(new RingWriter(dst, pieceSize, pieces, maxReserve));
    if (inFlight > 1) w->dstAt_ = dstAt;
    // A thread that cannot be started leaves the ones before it to the
    // destructor, which stops them.
    w->threads_.reserve(inFlight);
    for (std::size_t i = 0; i < inFlight; ++i) {
      w->threads_.emplace_back([p = w.get()] { p->run(); });
    }
  } catch (const std::system_error& e) {
    return lib::errors::Unexpected(
        lib::errors::New(std::string("start stream writer: ") + e.what()));
  } catch (const std::bad_alloc&) {
    return lib::errors::Unexpected(lib::errors::New("start stream writer: out of memory"));
  }
  return w;
}

RingWriter::RingWriter(lib::io::Writer& dst, std::size_t pieceSize, std::size_t pieces,
                       std::size_t maxReserve)
    : dst_(dst), pieceSize_(pieceSize), maxReserve_(maxReserve), slots_(pieces) {
  constexpr std::size_t align = 4096;
  const std::size_t size = (pieceSize + maxReserve + align - 1) / align * align;
  for (slot& s : slots_) {
    s.data.reset(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{align})));
  }
}

void RingWriter::alignedFree::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{4096});
}

RingWriter::~RingWriter() {
  if (!finished_) Stop();
}

void RingWriter::run() {
  for (;;) {
    std::unique_lock lk(mu_);
    queuedCv_.wait(lk, [&] { return stopping_ || err_ || queued_ > taken_ || closing_; });
    if (stopping_ || err_ || queued_ == taken_) return;
    // The slot is this thread's until written_ moves past it.
    const std::uint64_t i = taken_++;
    slot& s = slots_[i % slots_.size()];
    lk.unlock();
    Error err = put(s, i);
    lk.lock();
    if (err) {
      // The first failure is the stream's; the other writers stop before
      // their next piece.
      if (!err_) err_ = std::move(err);
      lk.unlock();
      freedCv_.notify_all();
      queuedCv_.notify_all();
      return;
    }
    // Pieces may finish out of order; a slot is free once every one before
    // it is written too.
    s.done = true;
    while (written_ < taken_ && slots_[written_ % slots_.size()].done) {
      slots_[written_ % slots_.size()].done = false;
      ++written_;
    }
    lk.unlock();
    freedCv_.notify_all();
  }
}

Error RingWriter::put(const slot& s, std::uint64_t i) {
  const lib::io::ConstByteSpan piece(s.data.get(), s.len);
  if (dstAt_ == nullptr) return lib::io::WriteAll(dst_, piece);
  // Every piece before the last is exactly pieceSize long.
  return dstAt_->WriteAt(piece, i * pieceSize_);
}

Error RingWriter::afterEnd() const { return closeErr_ ? closeErr_ : errRingClosed; }

Error RingWriter::failure() {
  std::lock_guard lk(mu_);
  return err_;
}

Error RingWriter::rotate() {
  std::unique_lock lk(mu_);
  // The next slot must be free before the overflow can move into it.
  freedCv_.wait(lk, [&] { return err_ || queued_ + 1 - written_ < slots_.size(); });
  if (err_) return err_;
  slot& cur = slots_[queued_ % slots_.size()];
  slot& next = slots_[(queued_ + 1) % slots_.size()];
  lk.unlock();
  // The overflow is at most one reservation, a few per cent of a piece; the
  // copy keeps every piece the writer sees exactly pieceSize long.
  const std::size_t over = used_ - pieceSize_;
  std::memcpy(next.data.get(), cur.data.get() + pieceSize_, over);
  cur.len = pieceSize_;
  used_ = over;
  lk.lock();
  ++queued_;
  lk.unlock();
  queuedCv_.notify_one();
  return Error();
}

lib::io::IoResult RingWriter::Write(lib::io::ConstByteSpan buf) {
  if (finished_) return {0, afterEnd()};
  if (Error err = failure()) return {0, err};
  std::size_t done = 0;
  while (done < buf.size()) {
    slot& cur = slots_[queued_ % slots_.size()];  // queued_ changes only on this thread
    const std::size_t k = std::min(buf.size() - done, pieceSize_ - used_);
    std::memcpy(cur.data.get() + used_, buf.data() + done, k);
    used_ += k;
    done += k;
    if (used_ == pieceSize_) {
      if (Error err = rotate()) return {done, err};
    }
  }
  return {done, Error()};
}

Result<lib::io::ByteSpan> RingWriter::Reserve(std::size_t n) {
  if (finished_) return lib::errors::Unexpected(afterEnd());
  if (n > maxReserve_) return lib::errors::Unexpected(errRingReserve);
  if (Error err = failure()) return lib::errors::Unexpected(err);
  reserved_ = n;
  slot& cur = slots_[queued_ % slots_.size()];
  return lib::io::ByteSpan(cur.data.get() + used_, n);
}

Error RingWriter::Publish(std::size_t n) {
  if (finished_) return afterEnd();
  if (n > reserved_) return errRingReserve;
  reserved_ = 0;
  used_ += n;
  if (used_ >= pieceSize_) return rotate();
  return Error();
}

void RingWriter::finish(bool drain) {
  {
    std::lock_guard lk(mu_);
    if (drain && !err_ && used_ > 0) {
      // The last piece is the only one shorter than pieceSize. Close runs
      // on the producer thread, so the current slot is still its own.
      slots_[queued_ % slots_.size()].len = used_;
      ++queued_;
      used_ = 0;
    }
    closing_ = true;
    if (!drain) stopping_ = true;
  }
  queuedCv_.notify_all();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  finished_ = true;
}

Error RingWriter::Close() {
  if (finished_) return closeErr_;
  finish(true);
  closeErr_ = failure();
  return closeErr_;
}

void RingWriter::Stop() {
  if (finished_) return;
  finish(false);
  closeErr_ = failure();
  if (!closeErr_) closeErr_ = errRingClosed;
}

}  // namespace pgvaulter::adapters::pipeline

// The writer side of the backup stream: a bounded ring of buffers that the
// encryption task fills and writer threads of its own empty into the sink
// transaction in whole pieces.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::adapters::pipeline {

using lib::errors::Error;
using lib::errors::Result;

// RingWriter buffers a byte stream in a fixed ring of `pieces` slots and
// writes it to dst from writer threads, in pieces of exactly pieceSize
// bytes (the last one shorter), so dst sees few, large, aligned writes and
// whatever dst does inside a write (writeback of a file) runs on those
// threads. Memory is the ring, allocated once: pieces * (pieceSize +
// maxReserve).
//
// When dst is also an io::WriterAt, up to inFlight pieces are written at
// once, each at its offset in the stream (piece i at i * pieceSize), from
// that many writer threads; a slot is free again once it and every slot
// before it has been written. Otherwise one writer thread writes the pieces
// in order with Write.
//
// Write, Reserve, Publish, Close and Stop are called from one producer
// thread. Once a write to dst fails, no further write to dst starts (those
// already started finish), everything not yet written is dropped, and
// every later Write, Reserve, Publish and Close returns the first failure
// unchanged. dst is used only by the writer threads and only until Close or
// Stop has returned; it must outlive both.
class RingWriter final : public lib::io::Writer, public lib::io::Reserver {
 public:
  static constexpr std::size_t defaultPieceSize = std::size_t{1} << 20;
  static constexpr std::size_t defaultPieces = 4;
  static constexpr std::size_t defaultMaxReserve = std::size_t{128} << 10;
  static constexpr std::size_t defaultInFlight = 1;

  // Start allocates the ring and starts the writer threads: inFlight of
  // them for a dst that is an io::WriterAt, else one. inFlight must be at
  // least one and fewer than pieces, so the producer always has a slot. A
  // thread that cannot be started is an error value.
  [[nodiscard]] static Result<std::unique_ptr<RingWriter>> Start(
      lib::io::Writer& dst, std::size_t pieceSize = defaultPieceSize,
      std::size_t pieces = defaultPieces, std::size_t maxReserve = defaultMaxReserve,
      std::size_t inFlight = defaultInFlight);

  // The destructor stops the writer threads as Stop does.
  ~RingWriter() override;
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  // Write copies buf into the ring, waiting for a free slot when the ring
  // is full. It fails only with the writer threads' error (or after Close
  // or Stop).
  lib::io::IoResult Write(lib::io::ConstByteSpan buf) override;
  std::size_t MaxReserve() const override { return maxReserve_; }
  [[nodiscard]] Result<lib::io::ByteSpan> Reserve(std::size_t n) override;
  [[nodiscard]] Error Publish(std::size_t n) override;

  // Close hands over what is buffered, waits until the writer threads have
  // written it all and ended, and returns the first write error (nil when
  // every byte reached dst). Calling it again returns the same.
  [[nodiscard]] Error Close();
  // Stop ends the writer threads without writing what is still buffered:
  // writes in progress finish, nothing else goes to dst. Used when the
  // stream has failed and its object will be discarded.
  void Stop();

 private:
  // The slots are page-aligned, so a piece that is a whole number of pages
  // suits a file written with O_DIRECT.
  struct alignedFree {
    void operator()(std::uint8_t* p) const;
  };
  struct slot {
    std::unique_ptr<std::uint8_t[], alignedFree> data;  // pieceSize + maxReserve bytes, not cleared
    std::size_t len = 0;                                // bytes to write once queued
    bool done = false;  // written, ahead of a slot before it; guarded by mu_
  };

  RingWriter(lib::io::Writer& dst, std::size_t pieceSize, std::size_t pieces,
             std::size_t maxReserve);
  void run();
  // put writes slot i's piece to dst.
  Error put(const slot& s, std::uint64_t i);
  // rotate queues the current slot with its first pieceSize bytes and moves
  // whatever lies beyond them to the start of the next slot.
  Error rotate();
  Error failure();  // takes mu_
  // afterEnd is what the stream answers once Close or Stop has run: the
  // write error it ended with, if any.
  Error afterEnd() const;
  void finish(bool drain);

  lib::io::Writer& dst_;
  lib::io::WriterAt* dstAt_ = nullptr;  // dst_ as a WriterAt, when more than one write runs
  const std::size_t pieceSize_;
  const std::size_t maxReserve_;
  std::vector<slot> slots_;

  std::mutex mu_;
  std::condition_variable queuedCv_;  // writers wait: a slot queued, or an end
  std::condition_variable freedCv_;   // the producer waits: a slot written, or a failure
  // Slots queued by the producer, taken by a writer thread and written (all
  // of them up to there), counted from the start; slot i lives at
  // i % slots_.size(). Slots in [written_, queued_) belong to the writer
  // threads, slot queued_ to the producer, the others are free. Slots in
  // [written_, taken_) are being written, or are done ahead of one that is.
  std::uint64_t queued_ = 0;   // guarded by mu_
  std::uint64_t taken_ = 0;    // guarded by mu_
  std::uint64_t written_ = 0;  // guarded by mu_
  bool closing_ = false;       // no more slots come; guarded by mu_
  bool stopping_ = false;      // write nothing more; guarded by mu_
  Error err_;                  // the first write error; guarded by mu_

  // Producer side only.
  std::size_t used_ = 0;      // bytes in the current slot
  std::size_t reserved_ = 0;  // size of the open reservation
  bool finished_ = false;     // Close or Stop has run
  Error closeErr_;            // what Close returned

  std::vector<std::jthread> threads_;  // last: start after every field above exists
};

}  // namespace pgvaulter::adapters::pipeline

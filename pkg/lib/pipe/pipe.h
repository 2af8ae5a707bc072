// A synchronous in-memory pipe: the two ends of one byte stream between two
// threads, with no buffer of its own. A Write hands its bytes straight to
// Reads on the other end and returns only when they have all been taken (or
// the pipe was closed). Either end can be closed with an error, which the
// other end then receives in place of further data.
#pragma once

#include <memory>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::lib::pipe {

using errors::Error;

namespace detail {
struct State;
}

// PipeReader is the read end. Read blocks until a writer offers bytes or the
// pipe is closed. After the write end was closed it returns the write end's
// error (io::ErrEOF for a plain close); after the read end itself was closed
// it returns io::ErrClosedPipe. Safe to use from any thread; concurrent Reads
// each take a part of the pending write. Dropping the end closes it with
// io::ErrClosedPipe, so a writer never waits for a reader that is gone.
//
// As an io::Lender it lends the pending write's own bytes: Borrow returns a
// view into the writer's buffer and that Write does not return, not even
// when either end is closed meanwhile, until Consume has given the view
// back (or the read end is dropped). One thread borrows at a time.
class PipeReader final : public io::Reader,
                         public io::Lender,
                         public io::Closer,
                         public io::ErrorCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::State> st) : st_(std::move(st)) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() override;

  io::IoResult Read(io::ByteSpan buf) override;
  io::Loan Borrow(std::size_t max) override;
  void Consume(std::size_t n) override;
  // Close closes the read end: writes fail with io::ErrClosedPipe.
  [[nodiscard]] Error Close() override;
  // CloseWithError closes the read end: writes fail with err
  // (io::ErrClosedPipe when err is nil). Only the first close counts.
  void CloseWithError(Error err) override;

 private:
  std::shared_ptr<detail::State> st_;
};

// PipeWriter is the write end. Write blocks until readers have taken all of
// buf, or until either end is closed; then it returns the bytes taken so far
// with io::ErrClosedPipe (write end closed) or the read end's error. Writes
// from several threads are serialised, never interleaved. Dropping the end
// closes it with io::ErrClosedPipe, so a reader never mistakes an abandoned
// stream for a complete one.
class PipeWriter final : public io::Writer, public io::Closer, public io::ErrorCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::State> st) : st_(std::move(st)) {}
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter() override;

  io::IoResult Write(io::ConstByteSpan buf) override;
  // Close closes the write end: readers see io::ErrEOF after the last byte.
  [[nodiscard]] Error Close() override;
  // CloseWithError closes the write end: readers receive err in place of
  // further data (io::ErrEOF when err is nil). Only the first close counts.
  void CloseWithError(Error err) override;

 private:
  std::shared_ptr<detail::State> st_;
};

// Pipe holds the two ends of a new pipe. Each end shares the pipe's state, so
// either may outlive the other and be handed to another thread.
struct Pipe {
  std::unique_ptr<PipeReader> Reader;
  std::unique_ptr<PipeWriter> Writer;
};

// New returns a new, open pipe.
Pipe New();

}  // namespace pgvaulter::lib::pipe

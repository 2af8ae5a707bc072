// Byte streams shared by every module: readers, writers and closers with the
// usual contracts, plus a few helpers over them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::lib::io {

using errors::Error;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<std::uint8_t>;
using ConstByteSpan = std::span<const std::uint8_t>;

// ErrEOF is returned by Read when the stream has ended and no byte is left.
inline const Error ErrEOF = errors::New("EOF");
// ErrUnexpectedEOF is returned by ReadFull when the stream ends early.
inline const Error ErrUnexpectedEOF = errors::New("unexpected EOF");
// ErrShortWrite is returned when a writer accepted fewer bytes than offered.
inline const Error ErrShortWrite = errors::New("short write");
// ErrClosedPipe is returned by an operation on a closed pipe end.
inline const Error ErrClosedPipe = errors::New("io: read/write on closed pipe");

// IoResult is the outcome of one Read or Write: the bytes moved and an error.
struct IoResult {
  std::size_t n = 0;
  Error err;
};

// Reader is a byte input stream. Read fills up to buf.size() bytes and returns
// how many it delivered. It may deliver bytes and an error together; callers
// process the n bytes before looking at err. ErrEOF marks the end. A Read with
// n == 0 and no error is allowed only for an empty buf.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(ByteSpan buf) = 0;
};

// Writer is a byte output stream. Write takes all of buf or returns an error;
// n < buf.size() always comes with an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(ConstByteSpan buf) = 0;
};

// Closer releases a stream. Closing twice is harmless unless documented.
class Closer {
 public:
  virtual ~Closer() = default;
  [[nodiscard]] virtual Error Close() = 0;
};

// ErrorCloser is a stream end that can be closed with an error, which the
// other end then receives in place of further data (a pipe end). Closing an
// end that is already closed changes nothing; the first error stays.
class ErrorCloser {
 public:
  virtual ~ErrorCloser() = default;
  virtual void CloseWithError(Error err) = 0;
};

// Loan is the outcome of one Lender::Borrow: a view of bytes the stream
// holds, and an error. Like a Read, it may carry bytes and an error together.
struct Loan {
  ConstByteSpan bytes;
  Error err;
};

// Lender is a byte input stream that can lend the bytes it already holds
// instead of copying them into the caller's buffer. Borrow waits like Read
// and returns a view of up to max of the next bytes (never an empty view
// without an error, for max > 0); ErrEOF marks the end. The view stays
// valid, and its bytes count as unread, until Consume(n) takes the first n
// of them (n at most the view's size); every Borrow is followed by one
// Consume before the next Borrow or Read. A Lender is used from one thread
// at a time.
class Lender {
 public:
  virtual ~Lender() = default;
  virtual Loan Borrow(std::size_t max) = 0;
  virtual void Consume(std::size_t n) = 0;
};

// Reserver is a byte output stream that lends room in its own buffer, so a
// producer can build its output in place. Reserve returns n writable bytes
// (n at most MaxReserve()), or the error the stream has failed with; Publish
// then appends the first n of them to the stream (n at most the reserved
// size) and ends the reservation. Bytes written and published go out in
// order. A Reserver is used from one thread at a time.
class Reserver {
 public:
  virtual ~Reserver() = default;
  virtual std::size_t MaxReserve() const = 0;
  [[nodiscard]] virtual errors::Result<ByteSpan> Reserve(std::size_t n) = 0;
  [[nodiscard]] virtual Error Publish(std::size_t n) = 0;
};

// WriterAt is an output that also takes bytes at a given offset, so that
// several pieces can be on their way at once. WriteAt writes all of buf at
// off or returns an error (bytes it did write stay, like a Write's); calls
// for ranges that do not overlap may run at the same time from different
// threads. The output's length is the end of the furthest byte written.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  [[nodiscard]] virtual Error WriteAt(ConstByteSpan buf, std::uint64_t off) = 0;
};

class WriteCloser : public Writer, public Closer {};
class ReadCloser : public Reader, public Closer {};

// ReadFull reads exactly buf.size() bytes. It returns ErrUnexpectedEOF when
// the stream ends after some but not all bytes, ErrEOF when it ends before the
// first byte, and any other read error unchanged. n counts bytes delivered.
IoResult ReadFull(Reader& r, ByteSpan buf);

// WriteAll writes buf and turns a short write without error into
// ErrShortWrite.
[[nodiscard]] Error WriteAll(Writer& w, ConstByteSpan buf);

// Copy moves everything from src to dst through one buffer of `bufSize`
// bytes until src ends (returns nil) or a read or write fails (returns that
// error). Bytes a failing read delivered are written first.
IoResult Copy(Writer& dst, Reader& src, std::size_t bufSize = 64 * 1024);

// BytesReader reads from a fixed byte string (tests and small inputs), and
// lends it in place.
class BytesReader final : public Reader, public Lender {
 public:
  explicit BytesReader(Bytes data) : data_(std::move(data)) {}
  IoResult Read(ByteSpan buf) override;
  Loan Borrow(std::size_t max) override;
  void Consume(std::size_t n) override { pos_ += std::min(n, data_.size() - pos_); }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// BytesWriter appends everything written to an in-memory byte string.
class BytesWriter final : public WriteCloser {
 public:
  IoResult Write(ConstByteSpan buf) override;
  [[nodiscard]] Error Close() override { return Error(); }
  const Bytes& Data() const { return data_; }
  Bytes& Data() { return data_; }

 private:
  Bytes data_;
};

// DiscardWriter accepts and drops everything (benchmarks, --verify).
class DiscardWriter final : public Writer {
 public:
  IoResult Write(ConstByteSpan buf) override { return {buf.size(), Error()}; }
};

// AsBytes views text as bytes.
inline ConstByteSpan AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace pgvaulter::lib::io

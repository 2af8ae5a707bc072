// Byte streams of pgvaulter-decrypt: file descriptors as readers and writers,
// a read-ahead reader for regular files, a reader that can hand back what it
// has already delivered, and an output file that only appears under its name
// once it is complete.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/lib/errors/errors.h"
#include "pkg/lib/fs/fs.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::cmd::decrypt {

using lib::errors::Error;
using lib::errors::Result;
using lib::io::Bytes;
using lib::io::ByteSpan;
using lib::io::ConstByteSpan;
using lib::io::IoResult;

// FdReader reads a file descriptor it does not own. name is used in error
// messages ("read <name>: ...").
class FdReader final : public lib::io::Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  IoResult Read(ByteSpan buf) override;

 private:
  int fd_;
  std::string name_;
};

// PrefetchReader reads a regular file ahead of its consumer on threads of
// its own, so that the copy out of the page cache overlaps with decryption.
// It holds a fixed number of fixed-size slots, whatever the file's length;
// slot i holds the file's i-th piece of slotSize bytes from the offset the
// descriptor had at Start (read with pread; the descriptor's offset is left
// alone). The read-ahead threads claim pieces in turn and read them side by
// side, so that where the copy is the slower part it is spread over the
// cores there are; when the consumer finds the next piece not yet read, it
// reads a later one itself instead of waiting idle. Read is called from one
// thread; the destructor stops and joins the read-ahead threads (reads of a
// regular file never block for long). As an io::Lender it lends a slot's
// bytes in place, never past the slot's end.
class PrefetchReader final : public lib::io::Reader, public lib::io::Lender {
 public:
  static constexpr std::size_t slotSize = 128 * 1024;
  static constexpr std::size_t slotCount = 16;

  static constexpr std::size_t maxThreads = 3;

  // DefaultThreads is the number of read-ahead threads for the CPUs this
  // process may run on (its affinity mask, so a limit set with taskset or a
  // cgroup's cpuset counts): one fewer than those, leaving one to decrypt,
  // at least one and at most maxThreads.
  [[nodiscard]] static std::size_t DefaultThreads();

  // Start makes the reader and starts up to `threads` read-ahead threads (at
  // least one, at most maxThreads). When the system refuses some of them the
  // reader works with those it got; it fails (matching
  // lib::thread::ErrThreadStart) only when it refuses every one.
  [[nodiscard]] static Result<std::unique_ptr<PrefetchReader>> Start(
      int fd, std::string name, std::size_t threads = DefaultThreads());
  ~PrefetchReader() override;
  PrefetchReader(const PrefetchReader&) = delete;
  PrefetchReader& operator=(const PrefetchReader&) = delete;

  IoResult Read(ByteSpan buf) override;
  lib::io::Loan Borrow(std::size_t max) override;
  void Consume(std::size_t n) override;

 private:
  static constexpr std::uint64_t noEnd = ~std::uint64_t{0};
  struct slot {
    std::unique_ptr<std::uint8_t[]> data;  // slotSize bytes, not cleared
    std::size_t len = 0;
    Error end;  // set on the last piece: ErrEOF or the read error
    // Index + 1 of the piece whose bytes, len and end the slot holds; set
    // (release) by whoever read the piece once it is complete.
    std::atomic<std::uint64_t> filled{0};
  };
  PrefetchReader(int fd, std::string name);
  void fill();
  // claim takes the next unread piece for the caller to read, when its slot
  // is free and the end of the file has not been seen.
  bool claim(std::uint64_t& piece);
  void readPiece(std::uint64_t piece);
  // ready waits for the consumer's current piece, reading later pieces in
  // the meantime, and returns its slot.
  slot& ready();

  int fd_;
  std::string name_;
  off_t start_ = 0;  // file offset of piece 0
  std::vector<slot> slots_;
  // Pieces claimed for reading and released by the consumer, counted from
  // the start; piece i lives in slot i % slotCount. A piece is claimed only
  // while it is below consumed_ + slotCount, so its slot is free.
  std::atomic<std::uint64_t> claimed_{0};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<std::uint64_t> endPiece_{noEnd};  // lowest piece read with an end
  std::atomic<bool> stop_{false};
  // Consumer side only.
  std::uint64_t readIndex_ = 0;
  std::size_t readPos_ = 0;
  Error end_;
  // Last: joined before any field above is destroyed.
  std::vector<std::jthread> threads_;
};

// ReplayReader first records what it reads from its source; after Rewind it
// delivers the recorded bytes again and then continues with the source. It
// lets a header be examined and then read once more by a consumer that wants
// the whole stream. As an io::Lender it lends the recorded bytes, then,
// after Rewind, the source's own when the source lends; otherwise it reads
// into a buffer of its own and lends that.
class ReplayReader final : public lib::io::Reader, public lib::io::Lender {
 public:
  explicit ReplayReader(lib::io::Reader& src)
      : src_(src), srcLender_(dynamic_cast<lib::io::Lender*>(&src)) {}
  IoResult Read(ByteSpan buf) override;
  lib::io::Loan Borrow(std::size_t max) override;
  void Consume(std::size_t n) override;
  void Rewind() {
    recording_ = false;
    pos_ = 0;
  }

 private:
  IoResult readThrough(ByteSpan buf);  // Read without the spare buffer
  enum class lentFrom { none, recorded, source, spare };
  lib::io::Reader& src_;
  lib::io::Lender* srcLender_;
  Bytes recorded_;
  bool recording_ = true;
  std::size_t pos_ = 0;
  lentFrom lent_ = lentFrom::none;
  Bytes spare_;  // bytes read for lending from a source that cannot lend
  std::size_t sparePos_ = 0;
  Error spareErr_;
};

// FdWriter writes to a file descriptor it does not own, retrying partial
// writes and EINTR. name is used in error messages ("write <name>: ...").
class FdWriter final : public lib::io::Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  IoResult Write(ConstByteSpan buf) override;

 private:
  int fd_;
  std::string name_;
};

// AtomicOutput is an output file that gets its name only by Commit. The
// plaintext goes to an unnamed file in the target's directory (O_TMPFILE),
// so that nothing of it stays on disk if the program is killed; where the
// file system refuses unnamed files a temporary name beside the target is
// used and removed unless committed. The file is created with mode 0600: it
// holds a decrypted dump. Write and Commit come from the decrypting thread,
// Discard also from the signal thread.
class AtomicOutput final : public lib::io::Writer {
 public:
  // Create refuses an existing path that is not a regular file (a device
  // such as /dev/null, a link, a directory) and otherwise makes the file.
  [[nodiscard]] static Result<std::unique_ptr<AtomicOutput>> Create(
      const std::filesystem::path& path);
  ~AtomicOutput() override;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  IoResult Write(ConstByteSpan buf) override;
  // Commit fsyncs, gives the file its final name (replacing a regular file
  // of that name, nothing else) and fsyncs the directory. On a failure
  // before the name was given nothing is left behind.
  [[nodiscard]] Error Commit();
  // Discard drops the file now.
  void Discard();
  // TempPath is the temporary file's name while there is one (empty for an
  // unnamed file and after Commit or Discard).
  std::string TempPath();

 private:
  explicit AtomicOutput(std::unique_ptr<lib::fs::AtomicFile> file) : file_(std::move(file)) {}
  std::mutex mu_;
  std::unique_ptr<lib::fs::AtomicFile> file_;  // guarded by mu_
  bool finished_ = false;                      // guarded by mu_
};

// IncompleteTrailer ends the plaintext on standard output when decryption
// fails after some plaintext went out. A restore reads the stream with psql,
// which at the end of its input commits whatever it has run; these lines
// make psql fail in whatever state the cut left it: "\." ends a COPY block,
// the unknown meta-command stops psql under ON_ERROR_STOP, and the query on
// an unknown column aborts the transaction otherwise. Inside an open quoted
// literal, identifier, dollar quote or comment, everything is swallowed and
// the statement stays unterminated, which fails too. Nothing here runs a
// command or changes data.
inline constexpr std::string_view IncompleteTrailer =
    "\n\\.\n\\pgvaulter_decrypt_failed\nSELECT pgvaulter_decrypt_failed;\n";

// StdoutWriter writes plaintext to standard output and remembers whether any
// went out, so that a failure can end the stream with IncompleteTrailer.
// Write is called from the decrypting thread, Poison from that thread or the
// signal thread; a mutex keeps a trailer from landing inside a write.
class StdoutWriter final : public lib::io::Writer {
 public:
  IoResult Write(ConstByteSpan buf) override;
  // Poison writes IncompleteTrailer once, if any plaintext was written.
  void Poison();

 private:
  std::mutex mu_;
  FdWriter fd_{1, "standard output"};  // guarded by mu_
  bool wrote_ = false;                 // guarded by mu_
  bool poisoned_ = false;              // guarded by mu_
};

// SignalCleanup runs onSignal and ends the process with status 1 when SIGINT,
// SIGTERM or SIGHUP arrives: it removes the temporary file of -o, or ends
// standard output with IncompleteTrailer. The signals are blocked in the
// calling thread (and so in threads it starts later) and taken by one thread
// of its own with sigwait. Construct it before any other thread starts.
class SignalCleanup {
 public:
  // Start blocks the signals and starts the thread that takes them. When the
  // system refuses the thread it unblocks them again and fails (matching
  // lib::thread::ErrThreadStart).
  [[nodiscard]] static Result<std::unique_ptr<SignalCleanup>> Start(std::function<void()> onSignal,
                                                                    std::string program);
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  SignalCleanup() = default;
  std::jthread thread_;
};

}  // namespace pgvaulter::cmd::decrypt

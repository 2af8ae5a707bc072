#include "cmd/pgvaulter-decrypt/streams.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "pkg/lib/thread/thread.h"

namespace pgvaulter::cmd::decrypt {

namespace fs = std::filesystem;

IoResult FdReader::Read(ByteSpan buf) {
  if (buf.empty()) return {0, Error()};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), Error()};
    if (n == 0) return {0, lib::io::ErrEOF};
    if (errno != EINTR) return {0, lib::errors::Errno("read", name_, errno)};
  }
}

PrefetchReader::PrefetchReader(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), slots_(slotCount) {
  for (slot& s : slots_) s.data = std::make_unique_for_overwrite<std::uint8_t[]>(slotSize);
  // Standard input may be a regular file that was partly read before.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  start_ = at > 0 ? at : 0;
  ::posix_fadvise(fd_, start_, 0, POSIX_FADV_SEQUENTIAL);
}

std::size_t PrefetchReader::DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int cpus = CPU_COUNT(&set);
  return std::clamp<std::size_t>(cpus > 1 ? static_cast<std::size_t>(cpus) - 1 : 1, 1, maxThreads);
}

Result<std::unique_ptr<PrefetchReader>> PrefetchReader::Start(int fd, std::string name,
                                                              std::size_t threads) {
  std::unique_ptr<PrefetchReader> r(new PrefetchReader(fd, std::move(name)));
  threads = std::clamp<std::size_t>(threads, 1, maxThreads);
  r->threads_.reserve(threads);
  Error refused;
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = lib::thread::StartThread("read-ahead thread", [p = r.get()] { p->fill(); });
    if (!t) {
      refused = t.error();
      continue;
    }
    r->threads_.push_back(std::move(*t));
  }
  // More threads only read faster; one is enough to be correct.
  if (r->threads_.empty()) return lib::errors::Unexpected(refused);
  return r;
}

PrefetchReader::~PrefetchReader() {
  stop_.store(true);  // the read-ahead threads see it within one pause
}

bool PrefetchReader::claim(std::uint64_t& piece) {
  std::uint64_t next = claimed_.load();
  for (;;) {
    if (next > endPiece_.load() || next >= consumed_.load() + slotCount) return false;
    if (claimed_.compare_exchange_weak(next, next + 1)) {
      piece = next;
      return true;
    }
  }
}

void PrefetchReader::readPiece(std::uint64_t piece) {
  // The slot is free: only this thread touches it until it is published.
  slot& s = slots_[piece % slotCount];
  s.len = 0;
  s.end = Error();
  const off_t at = start_ + static_cast<off_t>(piece * slotSize);
  while (s.len < slotSize) {
    ssize_t n =
        ::pread(fd_, s.data.get() + s.len, slotSize - s.len, at + static_cast<off_t>(s.len));
    if (n > 0) {
      s.len += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      s.end = lib::io::ErrEOF;
      break;
    }
    if (errno == EINTR) continue;
    s.end = lib::errors::Errno("read", name_, errno);
    break;
  }
  if (s.end) {
    // Pieces after the first one with an end are never delivered; a piece
    // read past it while the file grew is ignored the same way.
    std::uint64_t end = endPiece_.load();
    while (piece < end && !endPiece_.compare_exchange_weak(end, piece)) {
    }
  }
  s.filled.store(piece + 1, std::memory_order_release);
  s.filled.notify_one();
}

// The ring is handed over with counters. The consumer never makes a system
// call for it while the read-ahead threads keep ahead (an atomic notify costs
// nothing when nobody waits); each of them sleeps while the ring is full.
void PrefetchReader::fill() {
  for (;;) {
    if (stop_.load()) return;
    std::uint64_t piece = 0;
    if (claim(piece)) {
      readPiece(piece);
      continue;
    }
    if (endPiece_.load() != noEnd) return;
    // The ring is full. Poll with a growing pause until the consumer has
    // emptied half of it, rather than have the consumer wake this thread:
    // a wake-up costs the decrypting thread more than the copy it saves.
    // The pause stays well below the time a fast consumer needs for half
    // the ring.
    const std::uint64_t target = claimed_.load() - slotCount / 2;
    auto pause = std::chrono::microseconds(10);
    while (consumed_.load() < target && !stop_.load() && endPiece_.load() == noEnd) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(200));
    }
  }
}

PrefetchReader::slot& PrefetchReader::ready() {
  slot& s = slots_[readIndex_ % slotCount];
  for (;;) {
    const std::uint64_t filled = s.filled.load(std::memory_order_acquire);
    if (filled == readIndex_ + 1) return s;
    // Rather than wait while a read-ahead thread copies, copy a later piece.
    std::uint64_t piece = 0;
    if (claim(piece)) {
      readPiece(piece);
      continue;
    }
    s.filled.wait(filled, std::memory_order_acquire);
  }
}

IoResult PrefetchReader::Read(ByteSpan buf) {
  if (buf.empty()) return {0, Error()};
  if (end_) return {0, end_};
  std::size_t got = 0;
  while (got < buf.size()) {
    if (got > 0 &&
        slots_[readIndex_ % slotCount].filled.load(std::memory_order_acquire) != readIndex_ + 1) {
      return {got, Error()};
    }
    slot& s = ready();
    std::size_t n = std::min(buf.size() - got, s.len - readPos_);
    std::memcpy(buf.data() + got, s.data.get() + readPos_, n);
    got += n;
    readPos_ += n;
    if (readPos_ == s.len) {
      if (s.end) {
        // The last slot stays unreleased; nothing after it is read.
        end_ = s.end;
        return {got, got > 0 ? Error() : end_};
      }
      readPos_ = 0;
      ++readIndex_;
      consumed_.store(readIndex_);
    }
  }
  return {got, Error()};
}

lib::io::Loan PrefetchReader::Borrow(std::size_t max) {
  if (max == 0) return {{}, Error()};
  if (end_) return {{}, end_};
  const slot& s = ready();
  if (readPos_ == s.len) {  // only the last slot is ever left fully read
    end_ = s.end;
    return {{}, end_};
  }
  return {ConstByteSpan(s.data.get() + readPos_, std::min(max, s.len - readPos_)), Error()};
}

void PrefetchReader::Consume(std::size_t n) {
  if (end_ || n == 0) return;
  const slot& s = slots_[readIndex_ % slotCount];
  readPos_ += std::min(n, s.len - readPos_);
  if (readPos_ < s.len) return;
  if (s.end) {
    end_ = s.end;
    return;
  }
  readPos_ = 0;
  ++readIndex_;
  consumed_.store(readIndex_);
}

lib::io::Loan ReplayReader::Borrow(std::size_t max) {
  if (sparePos_ < spare_.size() || spareErr_) {
    lent_ = lentFrom::spare;
    const std::size_t n = std::min(max, spare_.size() - sparePos_);
    if (n == 0) return {{}, spareErr_};
    return {ConstByteSpan(spare_.data() + sparePos_, n), Error()};
  }
  if (!recording_ && pos_ < recorded_.size()) {
    lent_ = lentFrom::recorded;
    return {ConstByteSpan(recorded_.data() + pos_, std::min(max, recorded_.size() - pos_)),
            Error()};
  }
  if (!recording_ && srcLender_ != nullptr) {
    lent_ = lentFrom::source;
    return srcLender_->Borrow(max);
  }
  lent_ = lentFrom::spare;
  spare_.resize(std::min<std::size_t>(max, 64 * 1024));
  IoResult r = readThrough(spare_);
  spare_.resize(r.n);
  sparePos_ = 0;
  spareErr_ = r.err;
  if (r.n == 0) return {{}, spareErr_};
  return {ConstByteSpan(spare_.data(), r.n), Error()};
}

void ReplayReader::Consume(std::size_t n) {
  switch (std::exchange(lent_, lentFrom::none)) {
    case lentFrom::recorded:
      pos_ += std::min(n, recorded_.size() - pos_);
      if (pos_ == recorded_.size()) {
        Bytes().swap(recorded_);
        pos_ = 0;
      }
      break;
    case lentFrom::source:
      srcLender_->Consume(n);
      break;
    case lentFrom::spare:
      sparePos_ += std::min(n, spare_.size() - sparePos_);
      break;
    case lentFrom::none:
      break;
  }
}

IoResult ReplayReader::Read(ByteSpan buf) {
  if (sparePos_ < spare_.size()) {  // read for a loan but not consumed
    std::size_t n = std::min(buf.size(), spare_.size() - sparePos_);
    std::memcpy(buf.data(), spare_.data() + sparePos_, n);
    sparePos_ += n;
    return {n, Error()};
  }
  if (spareErr_) return {0, spareErr_};
  return readThrough(buf);
}

IoResult ReplayReader::readThrough(ByteSpan buf) {
  if (!recording_ && pos_ < recorded_.size()) {
    std::size_t n = std::min(buf.size(), recorded_.size() - pos_);
    std::memcpy(buf.data(), recorded_.data() + pos_, n);
    pos_ += n;
    if (pos_ == recorded_.size()) {
      Bytes().swap(recorded_);  // replayed in full; the source follows
      pos_ = 0;
    }
    return {n, Error()};
  }
  IoResult r = src_.Read(buf);
  if (recording_ && r.n > 0) recorded_.insert(recorded_.end(), buf.begin(), buf.begin() + r.n);
  return r;
}

IoResult FdWriter::Write(ConstByteSpan buf) { return lib::fs::WriteFull(fd_, buf, name_); }

Result<std::unique_ptr<AtomicOutput>> AtomicOutput::Create(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string dir = path.parent_path().string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return lib::errors::Unexpected(
        lib::errors::New("refusing " + path.string() + ": not a regular file"));
  }
  if (name.empty() || name == "." || name == "..") {
    return lib::errors::Unexpected(
        lib::errors::New("refusing " + path.string() + ": not a regular file"));
  }
  lib::fs::AtomicFileOptions opts;
  opts.mode = 0600;
  opts.unnamed = true;
  opts.replace = true;
  // A relative name stays relative, so messages show what the user typed.
  auto file = lib::fs::AtomicFile::Create(path.has_parent_path() ? dir : "", name, opts);
  if (!file) return lib::errors::Unexpected(file.error());
  return std::unique_ptr<AtomicOutput>(new AtomicOutput(std::move(*file)));
}

AtomicOutput::~AtomicOutput() { Discard(); }

IoResult AtomicOutput::Write(ConstByteSpan buf) {
  std::lock_guard lock(mu_);
  if (finished_) return {0, lib::errors::New("write " + file_->Path() + ": output already closed")};
  return file_->Write(buf);
}

Error AtomicOutput::Commit() {
  std::lock_guard lock(mu_);
  if (finished_) return lib::errors::New("output " + file_->Path() + " already closed");
  finished_ = true;
  return file_->Commit();
}

void AtomicOutput::Discard() {
  std::lock_guard lock(mu_);
  finished_ = true;
  file_->Discard();
}

std::string AtomicOutput::TempPath() {
  std::lock_guard lock(mu_);
  return finished_ ? std::string() : file_->TempPath();
}

IoResult StdoutWriter::Write(ConstByteSpan buf) {
  std::lock_guard lock(mu_);
  if (poisoned_) return {0, lib::errors::New("write standard output: output already ended")};
  IoResult r = fd_.Write(buf);
  if (r.n > 0) wrote_ = true;
  return r;
}

void StdoutWriter::Poison() {
  std::lock_guard lock(mu_);
  if (!wrote_ || poisoned_) return;
  poisoned_ = true;
  (void)fd_.Write(lib::io::AsBytes(IncompleteTrailer));
}

namespace {

sigset_t cleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);  // wakes the thread when the program ends normally
  return set;
}

}  // namespace

Result<std::unique_ptr<SignalCleanup>> SignalCleanup::Start(std::function<void()> onSignal,
                                                            std::string program) {
  sigset_t set = cleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<SignalCleanup> c(new SignalCleanup());
  auto t = lib::thread::StartThread(
      "signal thread", [onSignal = std::move(onSignal), program = std::move(program), set] {
        int sig = 0;
        while (sigwait(&set, &sig) == 0) {
          if (sig == SIGUSR1) return;
          onSignal();
          std::string msg = program + ": interrupted by SIG" + ::sigabbrev_np(sig) + "\n";
          (void)!::write(STDERR_FILENO, msg.data(), msg.size());
          ::_exit(1);
        }
      });
  if (!t) {
    // Nobody would take them: leave the signals to their default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return lib::errors::Unexpected(t.error());
  }
  c->thread_ = std::move(*t);
  return c;
}

SignalCleanup::~SignalCleanup() {
  if (thread_.joinable()) pthread_kill(thread_.native_handle(), SIGUSR1);
}

}  // namespace pgvaulter::cmd::decrypt

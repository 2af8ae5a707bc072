// Helpers shared by the integration tests: temporary directories, fake
// pg_dump programs on PATH, freshly generated recipient keys, and decryption
// of a finished backup file. The file helpers are files.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"
#include "tests/support/files.h"

namespace pgvaulter::tests {

// TempDir creates a private temporary directory and removes it, with
// everything inside, when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  const std::filesystem::path& path() const { return fsPath_; }
  std::filesystem::path operator/(const std::string& name) const { return fsPath_ / name; }

 private:
  std::string path_;
  std::filesystem::path fsPath_;
};

// ScopedOverride keeps the value a global had when it was made (a
// replaceable factory, an output writer) and puts it back when dropped, so
// a test may replace the global freely meanwhile. The two-argument form also
// sets the global to value.
template <class T>
class ScopedOverride {
 public:
  explicit ScopedOverride(T& global) : global_(global), saved_(global) {}
  ScopedOverride(T& global, T value)
      : global_(global), saved_(std::exchange(global, std::move(value))) {}
  ~ScopedOverride() { global_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& global_;
  T saved_;
};

// CountingReader serves fixed bytes and counts what it delivered.
class CountingReader final : public lib::io::Reader {
 public:
  explicit CountingReader(lib::io::Bytes data) : inner_(std::move(data)) {}
  lib::io::IoResult Read(lib::io::ByteSpan buf) override {
    lib::io::IoResult r = inner_.Read(buf);
    delivered += r.n;
    return r;
  }
  std::size_t delivered = 0;

 private:
  lib::io::BytesReader inner_;
};

// Pattern returns n bytes of xorshift32 output from the starting state
// (which must not be 0): data that compresses badly and differs at every
// offset, the same for the same state.
inline lib::io::Bytes Pattern(std::size_t n, std::uint32_t state) {
  lib::io::Bytes out(n);
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state);
  }
  return out;
}

// FakePgDump installs an executable named pg_dump holding the shell script
// body under dir/bin and puts dir/bin first on PATH; the previous PATH comes
// back when the object is dropped.
class FakePgDump {
 public:
  FakePgDump(const std::string& dir, const std::string& scriptBody);
  ~FakePgDump();
  FakePgDump(const FakePgDump&) = delete;
  FakePgDump& operator=(const FakePgDump&) = delete;
  const std::string& BinDir() const { return bin_; }

 private:
  std::string bin_;
  std::string oldPath_;
};

// KeyFiles are the four key files GenerateKeys writes.
struct KeyFiles {
  std::string pqPub, pqPriv, classicalPub, classicalPriv;
};

// GenerateKeys writes a fresh ML-KEM-768 and X25519 key pair into dir.
KeyFiles GenerateKeys(const std::string& dir);

// DecryptFile opens the backup file at path with the private keys and
// returns its plaintext, or the decryptor's error.
lib::errors::Result<std::string> DecryptFile(const std::string& path, const KeyFiles& keys);

}  // namespace pgvaulter::tests

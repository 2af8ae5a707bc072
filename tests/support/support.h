// Helpers shared by the integration tests: temporary directories, fake
// pg_dump programs on PATH, freshly generated recipient keys, and decryption
// of a finished backup file.
#pragma once

#include <string>

#include "pkg/lib/errors/errors.h"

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

 private:
  std::string path_;
};

// WriteFile writes content to path (mode 0644, or 0755 when executable).
void WriteFile(const std::string& path, const std::string& content, bool executable = false);
// ReadFile returns the whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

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

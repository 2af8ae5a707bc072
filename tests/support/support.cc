/*
 * Sets up what an integration test needs around a backup run and undoes it afterwards. TempDir and
 * FakePgDump tie a directory and the process-wide PATH to object lifetime: constructors make the
 * change, destructors reverse it. GenerateKeys writes PEM files whose paths DecryptFile later
 * takes to load the private halves, so keys must be generated before anything is decrypted. Setup
 * failures throw, while DecryptFile hands load and decryption errors back as a Result.
 */
#include "tests/support/support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/random/random.h"

namespace pgvaulter::tests {

namespace fs = std::filesystem;
namespace dcrypto = domain::crypto;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pgvaulter-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and tmpl holds the real
  // name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fsPath_ = path_;
}

TempDir::~TempDir() {
  // The error_code overloads keep filesystem failures from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // This runs before the iterator advances, so a directory is opened up before the walk descends
    // into it.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

FakePgDump::FakePgDump(const std::string& dir, const std::string& scriptBody) {
  bin_ = dir + "/bin";
  fs::create_directories(bin_);
  WriteFile(bin_ + "/pg_dump", "#!/bin/sh\n" + scriptBody + "\n", true);
  // The value is copied before setenv, which may invalidate the pointer getenv returned. With dir
  // /tmp/t and PATH /usr/bin, the result is /tmp/t/bin:/usr/bin.
  const char* old = getenv("PATH");
  oldPath_ = old ? old : "";
  setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
}

// Overlapping instances must be destroyed in reverse order, since each restores the PATH it found.
FakePgDump::~FakePgDump() { setenv("PATH", oldPath_.c_str(), 1); }

namespace {

void generate(dcrypto::KeyManager& km, dcrypto::SchemeID id, const std::string& pub,
              const std::string& priv) {
  lib::io::BytesWriter pubOut, privOut;
  if (auto err = km.Generate(id, pubOut, privOut, lib::random::Secure())) {
    throw std::runtime_error("generate keys: " + err.Message());
  }
  WriteFile(pub, std::string(pubOut.Data().begin(), pubOut.Data().end()));
  // WriteFile sets mode 0644 itself, so the chmod to 0600 has to follow it.
  WriteFile(priv, std::string(privOut.Data().begin(), privOut.Data().end()));
  ::chmod(priv.c_str(), 0600);
}

}  // namespace

KeyFiles GenerateKeys(const std::string& dir) {
  // The initializers are positional and must follow the field order of KeyFiles.
  KeyFiles k{dir + "/mlkem768.pub.pem", dir + "/mlkem768.key.pem", dir + "/x25519.pub.pem",
             dir + "/x25519.key.pem"};
  auto km = adapters::crypto::keymanager::NewKeyManager(adapters::crypto::NewStandardRegistry());
  generate(*km, dcrypto::SchemeMLKEM768, k.pqPub, k.pqPriv);
  generate(*km, dcrypto::SchemeX25519, k.classicalPub, k.classicalPriv);
  return k;
}

lib::errors::Result<std::string> DecryptFile(const std::string& path, const KeyFiles& keys) {
  auto reg = adapters::crypto::NewStandardRegistry();
  auto km = adapters::crypto::keymanager::NewKeyManager(reg);
  auto pq = km->LoadPriv(keys.pqPriv, dcrypto::SchemeMLKEM768);
  if (!pq) return lib::errors::Unexpected(pq.error());
  auto cl = km->LoadPriv(keys.classicalPriv, dcrypto::SchemeX25519);
  if (!cl) return lib::errors::Unexpected(cl.error());
  // An unreadable file arrives here as empty data, so Decrypt decides the outcome.
  std::string data = ReadFile(path);
  lib::io::BytesReader in(lib::io::Bytes(data.begin(), data.end()));
  lib::io::BytesWriter out;
  if (auto err = adapters::crypto::composite::Decrypt(in, {*pq, *cl}, *reg, out)) {
    return lib::errors::Unexpected(err);
  }
  return std::string(out.Data().begin(), out.Data().end());
}

}  // namespace pgvaulter::tests

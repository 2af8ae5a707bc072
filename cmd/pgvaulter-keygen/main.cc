// pgvaulter-keygen: makes the two recipient key pairs that pgvaulter encrypts
// backups to (ML-KEM-768 and X25519) and writes them as four PEM files.
//
// The files are never overwritten: if any of them exists the program refuses
// before writing anything. Each file is written to an unnamed file in the
// output directory (a temporary name only where the file system has no
// unnamed files), fsynced, and then given its final name without ever
// replacing a file that appeared there meanwhile; the directory is fsynced
// after each.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/cli/cli.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/fs/fs.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/random/random.h"
#include "pkg/lib/secret/secret.h"
#include "pkg/lib/startup/startup.h"
#include "pkg/lib/version/version.h"

namespace pgvaulter::cmd::keygen {
namespace {

namespace fs = std::filesystem;
namespace dcrypto = domain::crypto;
using lib::errors::Error;
using lib::io::Bytes;

constexpr std::string_view programName = "pgvaulter-keygen";
constexpr std::string_view usageLine = "Usage: pgvaulter-keygen [--out-dir DIR]\n";

// keyFile is one of the four files: where it goes, what it holds, its mode.
struct keyFile {
  std::string name;
  std::string what;
  mode_t mode = 0;
  fs::path path;                              // final path
  std::unique_ptr<lib::fs::AtomicFile> file;  // until published
  bool published = false;
  dev_t dev = 0;  // identity of the written file, for the roll-back
  ino_t ino = 0;
  lib::secret::Bytes contents;  // a private key file holds the key
};

struct keyPairSpec {
  dcrypto::SchemeID scheme;
  const char* label;  // human name of the scheme
  const char* pubName;
  const char* privName;
};

constexpr keyPairSpec keyPairs[] = {
    {dcrypto::SchemeMLKEM768, "ML-KEM-768", "mlkem768.pub.pem", "mlkem768.key.pem"},
    {dcrypto::SchemeX25519, "X25519", "x25519.pub.pem", "x25519.key.pem"},
};

void writeText(lib::io::Writer& w, std::string_view text) {
  (void)lib::io::WriteAll(w, lib::io::AsBytes(text));
}

std::string hex(const Bytes& b) {
  std::string s;
  for (std::uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// shellQuote returns text as one shell word, quoted only when it has to be.
std::string shellQuote(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,@%:=", c))) {
      plain = false;
    }
  }
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// yamlScalar returns text as a YAML scalar, double-quoted unless it is a
// plain path that YAML reads back unchanged.
std::string yamlScalar(const std::string& text) {
  bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+ ", c))) plain = false;
  }
  if (plain && !std::isalnum(static_cast<unsigned char>(text.front())) && text.front() != '/' &&
      text.front() != '.') {
    plain = false;
  }
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// writeTemp creates f's file in the output directory, unnamed where the file
// system allows (mode set exactly, not through the umask), writes the
// contents and leaves the flush and the name to publish.
Error writeTemp(keyFile& f) {
  lib::fs::AtomicFileOptions opts;
  opts.mode = 0600;
  opts.unnamed = true;
  auto file = lib::fs::AtomicFile::Create(f.path.parent_path().string(), f.name, opts);
  if (!file) return file.error();
  f.file = std::move(*file);
  if (::fchmod(f.file->Fd(), f.mode) != 0)
    return lib::errors::Errno("chmod", f.path.string(), errno);
  struct stat st {};
  if (::fstat(f.file->Fd(), &st) != 0) return lib::errors::Errno("stat", f.path.string(), errno);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f.file->Write(f.contents).err;
}

// publish flushes the file and gives it its final name without ever
// replacing a file that appeared there in the meantime.
Error publish(keyFile& f) {
  Error err = f.file->Commit();
  if (err && lib::errors::Is(err, lib::fs::ErrExists)) {
    return lib::errors::WithCause(f.path.string() + " already exists", err);
  }
  // Only a failed directory fsync comes after the name is given.
  struct stat st {};
  f.published = ::lstat(f.path.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
  return err;
}

// rollBack removes what this run created, so a failed run leaves no partial
// key set behind: unpublished files go with their AtomicFile, published ones
// only while their name still holds the file written here.
void rollBack(std::vector<keyFile>& files) {
  for (keyFile& f : files) {
    f.file.reset();
    struct stat st {};
    if (f.published && ::lstat(f.path.c_str(), &st) == 0 && st.st_dev == f.dev &&
        st.st_ino == f.ino) {
      ::unlink(f.path.c_str());
    }
  }
}

int fail(const Error& err) {
  writeText(lib::cli::Stderr(), fmt::format("{}: {}\n", programName, err.Message()));
  return 1;
}

// resolveOutDir makes the --out-dir value absolute and checks that it names
// a directory.
lib::errors::Result<fs::path> resolveOutDir(const std::string& outDirFlag) {
  std::error_code ec;
  fs::path outDir = fs::absolute(outDirFlag.empty() ? fs::path(".") : fs::path(outDirFlag), ec);
  if (ec) {
    return lib::errors::Unexpected(
        lib::errors::New("output directory " + outDirFlag + ": " + ec.message()));
  }
  outDir = outDir.lexically_normal();
  if (!outDir.has_filename() && outDir != outDir.root_path()) outDir = outDir.parent_path();
  struct stat st {};
  if (::stat(outDir.c_str(), &st) != 0) {
    return lib::errors::Unexpected(lib::errors::Errno("output directory", outDir.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return lib::errors::Unexpected(
        lib::errors::New("output directory " + outDir.string() + " is not a directory"));
  }
  return outDir;
}

// planFiles lists the four files in outDir: per key pair, the public key
// then the private key.
std::vector<keyFile> planFiles(const fs::path& outDir) {
  std::vector<keyFile> files;
  auto add = [&](const char* name, const char* label, const char* what, mode_t mode) {
    keyFile f;
    f.name = name;
    f.what = std::string(label) + " " + what;
    f.mode = mode;
    f.path = outDir / name;
    files.push_back(std::move(f));
  };
  for (const keyPairSpec& kp : keyPairs) {
    add(kp.pubName, kp.label, "public key", 0644);
    add(kp.privName, kp.label, "private key", 0600);
  }
  return files;
}

// refuseExisting fails when any of the files exists, before anything is
// generated or written. lstat, so that a dangling symbolic link counts as an
// existing file too.
Error refuseExisting(const std::vector<keyFile>& files) {
  std::vector<std::string> existing;
  for (const keyFile& f : files) {
    struct stat fst {};
    if (::lstat(f.path.c_str(), &fst) == 0) {
      existing.push_back(f.path.string());
    } else if (errno != ENOENT) {
      return lib::errors::Errno("check", f.path.string(), errno);
    }
  }
  if (existing.empty()) return {};
  std::string list;
  for (const std::string& p : existing) list += (list.empty() ? "" : ", ") + p;
  return lib::errors::New(
      fmt::format("refusing to overwrite existing key file{}: {}; nothing was written",
                  existing.size() == 1 ? "" : "s", list));
}

// contentsWriter appends what is written to a file's contents.
class contentsWriter final : public lib::io::Writer {
 public:
  explicit contentsWriter(keyFile& f) : f_(f) {}
  lib::io::IoResult Write(lib::io::ConstByteSpan buf) override {
    f_.contents.append(buf);
    return {buf.size(), Error()};
  }

 private:
  keyFile& f_;
};

// generateKeys fills the contents of every file with a fresh key pair.
Error generateKeys(dcrypto::KeyManager& keys, std::vector<keyFile>& files) {
  for (std::size_t i = 0; i < std::size(keyPairs); ++i) {
    contentsWriter pub(files[2 * i]);
    contentsWriter priv(files[2 * i + 1]);
    if (Error err = keys.Generate(keyPairs[i].scheme, pub, priv, lib::random::Secure())) {
      return lib::errors::Wrap(fmt::format("generate {} key pair", keyPairs[i].label), err);
    }
  }
  return {};
}

// writeFiles writes and publishes the whole set, or rolls back what it
// created and fails.
Error writeFiles(std::vector<keyFile>& files) {
  for (keyFile& f : files) {
    if (Error err = writeTemp(f)) {
      rollBack(files);
      return err;
    }
  }
  // A file in place whose directory fsync failed is complete; only its
  // durability is unsure. The set is finished and the first such failure
  // reported at the end.
  Error durability;
  for (keyFile& f : files) {
    Error err = publish(f);
    if (!err) continue;
    if (f.published) {
      if (!durability) durability = err;
      continue;
    }
    rollBack(files);
    return lib::errors::Wrap("nothing was kept", err);
  }
  return durability;
}

// readKeyIDs returns the key ID of each pair, from reading the public files
// back exactly as pgvaulter will when it loads them.
lib::errors::Result<std::vector<std::string>> readKeyIDs(dcrypto::KeyManager& keys,
                                                         const std::vector<keyFile>& files) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(keyPairs); ++i) {
    auto pub = keys.LoadPub(files[2 * i].path.string(), keyPairs[i].scheme);
    if (!pub) {
      return lib::errors::Unexpected(
          lib::errors::Wrap("read back " + files[2 * i].path.string(), pub.error()));
    }
    ids.push_back(hex((*pub)->KeyID()));
  }
  return ids;
}

// summary is the report on standard output: the files, the key IDs and how
// to point pgvaulter at the public keys.
std::string summary(const fs::path& outDir, const std::vector<keyFile>& files,
                    const std::vector<std::string>& ids) {
  const std::string pqPub = files[0].path.string();
  const std::string classicalPub = files[2].path.string();
  std::string out;
  out += fmt::format("Wrote the key files to {}:\n", outDir.string());
  for (const keyFile& f : files) {
    out +=
        fmt::format("  {:<18} {:<24} mode {:04o}\n", f.name, f.what, static_cast<unsigned>(f.mode));
  }
  out += "\nKey IDs (the header of every backup names the keys it is encrypted to):\n";
  for (std::size_t i = 0; i < std::size(keyPairs); ++i) {
    out += fmt::format("  {:<11} scheme 0x{:04x}  key ID {}\n", keyPairs[i].label,
                       keyPairs[i].scheme, ids[i]);
  }
  out += "\nPoint pgvaulter at the public keys, with environment variables:\n";
  out += "  APP_PQ_PUBLIC_KEY_PATH=" + shellQuote(pqPub) + "\n";
  out += "  APP_CLASSICAL_PUBLIC_KEY_PATH=" + shellQuote(classicalPub) + "\n";
  out += "or with flags:\n";
  out += "  --pq-public-key-path=" + shellQuote(pqPub) +
         " --classical-public-key-path=" + shellQuote(classicalPub) + "\n";
  out += "or in the configuration file:\n";
  out += "  pq_public_key_path: " + yamlScalar(pqPub) + "\n";
  out += "  classical_public_key_path: " + yamlScalar(classicalPub) + "\n";
  out += "\nBoth private keys, " + files[1].name + " and " + files[3].name +
         ", are needed to restore a backup.\n"
         "Keep them offline, away from the backups and from the machine that makes them;\n"
         "pgvaulter itself needs only the public keys.\n";
  return out;
}

int run(const std::string& outDirFlag) {
  auto outDir = resolveOutDir(outDirFlag);
  if (!outDir) return fail(outDir.error());
  std::vector<keyFile> files = planFiles(*outDir);
  if (Error err = refuseExisting(files)) return fail(err);

  auto keys = adapters::crypto::keymanager::NewKeyManager(adapters::crypto::NewStandardRegistry());

  if (Error err = generateKeys(*keys, files)) return fail(err);
  if (Error err = writeFiles(files)) return fail(err);
  auto ids = readKeyIDs(*keys, files);
  if (!ids) return fail(ids.error());
  writeText(lib::cli::Stdout(), summary(*outDir, files, *ids));
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  lib::cli::Command root(std::string(programName),
                         "Generate the ML-KEM-768 and X25519 key pairs for pgvaulter");
  root.SetLong(
      "Generate the ML-KEM-768 and X25519 key pairs that pgvaulter encrypts backups to.\n"
      "Writes mlkem768.pub.pem, mlkem768.key.pem, x25519.pub.pem and x25519.key.pem to the\n"
      "output directory; existing files are never overwritten.");
  root.Flags().String("out-dir", "",
                      "directory for the key files (default: the working directory)");
  root.EnableCompletionFlag();
  root.SetVersion(fmt::format("{} {}\nbackup format version {}", programName,
                              lib::version::Version(), adapters::crypto::composite::version));
  int status = 0;
  std::string outDir;
  root.SetAction([&](lib::cli::Command& cmd, const std::vector<std::string>& positional) -> Error {
    if (!positional.empty()) return lib::errors::New("unexpected argument " + positional[0]);
    outDir = cmd.Flags().Lookup("out-dir")->GetString();
    if (cmd.Flags().Lookup("out-dir")->Changed() && outDir.empty()) {
      return lib::errors::New("--out-dir needs a directory");
    }
    status = run(outDir);
    return Error();
  });
  // The parser's own error text is replaced by this program's usage line.
  lib::io::BytesWriter parserErrors;
  root.SetErr(&parserErrors);
  if (Error err = root.Execute(args)) {
    writeText(lib::cli::Stderr(), fmt::format("{}: {}\n{}", programName, err.Message(), usageLine));
    return 2;
  }
  return status;
}

}  // namespace pgvaulter::cmd::keygen

int main(int argc, char** argv) {
  pgvaulter::lib::startup::Init();  // first: standard fds, signal dispositions, no core dumps
  return pgvaulter::cmd::keygen::Main(argc, argv);
}

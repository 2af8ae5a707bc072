// pgvaulter-keygen: makes the two recipient key pairs that pgvaulter encrypts
// backups to (ML-KEM-768 and X25519) and writes them as four PEM files.
//
// The files are never overwritten: if any of them exists the program refuses
// before writing anything. Each file is written under a temporary name,
// fsynced and then moved to its final name with a rename that cannot replace
// an existing file; the directory is fsynced at the end.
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
#include <string>
#include <string_view>
#include <vector>

#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/mlkem768/mlkem768.h"
#include "pkg/adapters/crypto/x25519/x25519.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/cli/cli.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/random/random.h"
#include "pkg/lib/secret/secret.h"
#include "pkg/lib/startup/startup.h"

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
  fs::path path;  // final path
  fs::path temp;  // temporary name while written; empty once published
  bool published = false;
  Bytes contents;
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

Error errnoError(const std::string& what) {
  return lib::errors::New(what + ": " + std::strerror(errno));
}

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

Error fsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open directory " + dir.string());
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) return errnoError("fsync directory " + dir.string());
  return Error();
}

// writeTemp creates f's temporary file beside its final name (O_EXCL, mode
// set exactly, not through the umask), writes the contents and fsyncs.
Error writeTemp(keyFile& f) {
  std::string base = ".";  // built in steps: g++ 12 warns wrongly about "." + string
  base += f.name;
  base += ".tmp-XXXXXX";
  std::string templ = (f.path.parent_path() / base).string();
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return errnoError("create temporary file for " + f.path.string());
  f.temp = templ;
  auto fail = [&](const std::string& what) {
    Error err = errnoError(what + " " + f.temp.string());
    ::close(fd);
    return err;
  };
  if (::fchmod(fd, f.mode) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < f.contents.size()) {
    ssize_t n = ::write(fd, f.contents.data() + done, f.contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) return errnoError("close " + f.temp.string());
  return Error();
}

// publish gives the temporary file its final name without ever replacing a
// file that appeared there in the meantime.
Error publish(keyFile& f) {
  if (::renameat2(AT_FDCWD, f.temp.c_str(), AT_FDCWD, f.path.c_str(), RENAME_NOREPLACE) == 0) {
    f.temp.clear();
    f.published = true;
    return Error();
  }
  if (errno == EEXIST) return lib::errors::New(f.path.string() + " already exists");
  if (errno != EINVAL && errno != ENOSYS) return errnoError("rename to " + f.path.string());
  // File systems without RENAME_NOREPLACE: link() refuses an existing name too.
  if (::link(f.temp.c_str(), f.path.c_str()) != 0) {
    if (errno == EEXIST) return lib::errors::New(f.path.string() + " already exists");
    return errnoError("link " + f.path.string());
  }
  f.published = true;
  ::unlink(f.temp.c_str());
  f.temp.clear();
  return Error();
}

// rollBack removes what this run created, so a failed run leaves no partial
// key set behind.
void rollBack(std::vector<keyFile>& files) {
  for (keyFile& f : files) {
    if (!f.temp.empty()) ::unlink(f.temp.c_str());
    if (f.published) ::unlink(f.path.c_str());
  }
}

int fail(const Error& err) {
  writeText(lib::cli::Stderr(), fmt::format("{}: {}\n", programName, err.Message()));
  return 1;
}

int run(const std::string& outDirFlag) {
  std::error_code ec;
  fs::path outDir = fs::absolute(outDirFlag.empty() ? fs::path(".") : fs::path(outDirFlag), ec);
  if (ec) return fail(lib::errors::New("output directory " + outDirFlag + ": " + ec.message()));
  outDir = outDir.lexically_normal();
  if (!outDir.has_filename() && outDir != outDir.root_path()) outDir = outDir.parent_path();
  struct stat st {};
  if (::stat(outDir.c_str(), &st) != 0) {
    return fail(errnoError("output directory " + outDir.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(lib::errors::New("output directory " + outDir.string() + " is not a directory"));
  }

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

  // Refuse before anything is generated or written. lstat, so that a
  // dangling symbolic link counts as an existing file too.
  std::vector<std::string> existing;
  for (const keyFile& f : files) {
    struct stat fst {};
    if (::lstat(f.path.c_str(), &fst) == 0) {
      existing.push_back(f.path.string());
    } else if (errno != ENOENT) {
      return fail(errnoError("check " + f.path.string()));
    }
  }
  if (!existing.empty()) {
    std::string list;
    for (const std::string& p : existing) list += (list.empty() ? "" : ", ") + p;
    return fail(lib::errors::New(
        fmt::format("refusing to overwrite existing key file{}: {}; nothing was written",
                    existing.size() == 1 ? "" : "s", list)));
  }

  dcrypto::RegistryPtr registry = dcrypto::NewRegistry();
  (void)registry->Register(dcrypto::SchemeMLKEM768, adapters::crypto::mlkem768::NewKEM);
  (void)registry->Register(dcrypto::SchemeX25519, adapters::crypto::x25519::NewKEM);
  auto keys = adapters::crypto::keymanager::NewKeyManager(registry);

  struct wipeAll {
    std::vector<keyFile>& files;
    ~wipeAll() {
      for (keyFile& f : files) lib::secret::Wipe(f.contents);
    }
  } wiper{files};

  for (std::size_t i = 0; i < std::size(keyPairs); ++i) {
    lib::io::BytesWriter pub;
    lib::io::BytesWriter priv;
    lib::secret::Guard privGuard(priv.Data());
    if (Error err = keys->Generate(keyPairs[i].scheme, pub, priv, lib::random::Secure())) {
      return fail(lib::errors::Wrap(fmt::format("generate {} key pair", keyPairs[i].label), err));
    }
    files[2 * i].contents = pub.Data();
    files[2 * i + 1].contents = priv.Data();
  }

  for (keyFile& f : files) {
    if (Error err = writeTemp(f)) {
      rollBack(files);
      return fail(err);
    }
  }
  for (keyFile& f : files) {
    if (Error err = publish(f)) {
      rollBack(files);
      return fail(lib::errors::Wrap("nothing was kept", err));
    }
  }
  if (Error err = fsyncDir(outDir)) {
    // The files are complete and in place; only their durability is unsure.
    return fail(err);
  }

  // The key IDs come from reading the public files back, exactly as
  // pgvaulter will when it loads them.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(keyPairs); ++i) {
    auto pub = keys->LoadPub(files[2 * i].path.string(), keyPairs[i].scheme);
    if (!pub)
      return fail(lib::errors::Wrap("read back " + files[2 * i].path.string(), pub.error()));
    ids.push_back(hex((*pub)->KeyID()));
  }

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
  writeText(lib::cli::Stdout(), out);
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

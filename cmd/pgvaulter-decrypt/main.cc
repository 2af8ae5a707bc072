// pgvaulter-decrypt: restores the plaintext dump from a pgvaulter backup file
// with both private keys, checks a file without writing plaintext (--verify),
// or describes a file's header and records without keys (--inspect).
//
// Plaintext leaves the program one authenticated record at a time; on the
// first fault no further plaintext is written, standard output is ended with
// a few lines that make psql fail (see IncompleteTrailer) and the program
// exits with status 1, so a restore piped into psql in a single transaction
// is rolled back instead of committing the part that arrived.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pgvaulter-decrypt/streams.h"
#include "pkg/adapters/crypto/composite/composite.h"
#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/adapters/crypto/standard/standard.h"
#include "pkg/adapters/storage/s3/s3_sink.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/cli/cli.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/fs/fs.h"
#include "pkg/lib/io/io.h"
#include "pkg/lib/startup/startup.h"
#include "pkg/lib/version/version.h"

namespace pgvaulter::cmd::decrypt {
namespace {

namespace composite = adapters::crypto::composite;
namespace dcrypto = domain::crypto;

constexpr std::string_view programName = "pgvaulter-decrypt";
constexpr std::string_view usageText =
    "Usage: pgvaulter-decrypt --pq-key FILE --classical-key FILE [-o OUT | --verify] BACKUP\n"
    "       pgvaulter-decrypt --inspect BACKUP\n";

struct options {
  std::string pqKey;
  std::string classicalKey;
  std::string output;  // empty: standard output
  bool verify = false;
  bool inspect = false;
  std::string backup;
  std::string s3Endpoint, s3Region;  // for an s3://bucket/key backup
};

void writeText(lib::io::Writer& w, std::string_view text) {
  (void)lib::io::WriteAll(w, lib::io::AsBytes(text));
}

int fail(const std::string& message) {
  writeText(lib::cli::Stderr(), fmt::format("{}: {}\n", programName, message));
  return 1;
}

std::string hex(lib::io::ConstByteSpan b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string schemeName(dcrypto::SchemeID id) {
  switch (id) {
    case dcrypto::SchemeMLKEM768:
      return "ML-KEM-768";
    case dcrypto::SchemeX25519:
      return "X25519";
    default:
      return "unknown scheme";
  }
}

// flagNames names the set bits of a header's flags ("zstd"), or is empty.
std::string flagNames(std::uint32_t flags) {
  std::string names;
  if (flags & composite::flagZstd) names += "zstd";
  return names;
}

// input is the opened backup: its descriptor (or, for an object in S3, the
// stream of its download) and the name errors use.
struct input {
  lib::fs::Fd owned;  // none for standard input
  std::unique_ptr<lib::io::Reader> remote;
  int fd = -1;
  bool regular = false;
  std::string name;
};

// openS3 starts the download of an s3://bucket/key backup; the credentials
// come from the AWS_ variables only, never from the command line.
lib::errors::Result<std::unique_ptr<input>> openS3(const options& opt) {
  namespace s3 = adapters::storage::s3;
  auto in = std::make_unique<input>();
  in->name = opt.backup;
  s3::Settings s;
  std::string key;
  if (!s3::ParseURL(opt.backup, s.Bucket, key)) {
    return lib::errors::Unexpected(lib::errors::New(opt.backup + ": want s3://bucket/key"));
  }
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  s.Endpoint = opt.s3Endpoint;
  if (!opt.s3Region.empty()) s.Region = opt.s3Region;
  s.PathStyle = !s.Endpoint.empty();
  s.Creds = {env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  auto r = s3::NewObjectReader(std::move(s), key);
  if (!r) return lib::errors::Unexpected(r.error());
  in->remote = std::move(*r);
  return in;
}

lib::errors::Result<std::unique_ptr<input>> openInput(const options& opt) {
  const std::string& backup = opt.backup;
  if (backup.starts_with("s3://")) return openS3(opt);
  auto in = std::make_unique<input>();
  if (backup == "-") {
    in->fd = STDIN_FILENO;
    in->name = "standard input";
  } else {
    in->owned.Reset(::open(backup.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in->owned.Valid())
      return lib::errors::Unexpected(lib::errors::Errno("open", backup, errno));
    in->fd = in->owned.Get();
    in->name = backup;
  }
  struct stat st {};
  if (::fstat(in->fd, &st) != 0) {
    return lib::errors::Unexpected(lib::errors::Errno("stat", in->name, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return lib::errors::Unexpected(lib::errors::New(in->name + " is a directory"));
  }
  in->regular = S_ISREG(st.st_mode);
  return in;
}

// makeReader reads a regular file ahead on threads of its own (one per spare
// CPU, up to three); pipes and terminals are read directly.
lib::errors::Result<std::unique_ptr<lib::io::Reader>> makeReader(input& in) {
  if (in.remote) return std::move(in.remote);
  if (in.regular) {
    auto r = PrefetchReader::Start(in.fd, in.name);
    if (!r) return lib::errors::Unexpected(r.error());
    return std::unique_ptr<lib::io::Reader>(std::move(*r));
  }
  return std::make_unique<FdReader>(in.fd, in.name);
}

int runInspect(const options& opt) {
  auto in = openInput(opt);
  if (!in) return fail(in.error().Message());
  auto reader = makeReader(**in);
  if (!reader) return fail(reader.error().Message());
  auto ins = composite::Inspect(**reader);
  if (!ins) return fail((*in)->name + ": " + ins.error().Message());

  const composite::Header& h = ins->header;
  std::string out;
  out += fmt::format("version: {}\n", composite::version);
  if (std::string names = flagNames(h.flags); names.empty()) {
    out += fmt::format("flags: 0x{:08x}\n", h.flags);
  } else {
    out += fmt::format("flags: 0x{:08x} ({})\n", h.flags, names);
  }
  out += fmt::format("recipients: {}\n", h.recipients.size());
  for (std::size_t i = 0; i < h.recipients.size(); ++i) {
    const composite::RecipientEntry& r = h.recipients[i];
    out += fmt::format("recipient {}: scheme 0x{:04x} ({}), key ID {}, ciphertext {} bytes\n", i,
                       r.schemeID, schemeName(r.schemeID), hex(r.keyID), r.ciphertext.size());
  }
  out += fmt::format("header: {} bytes\n", h.size);
  out += fmt::format("data records: {}\n", ins->dataRecords);
  // The records of a compressed file carry the zstd stream; its plaintext
  // length is only known once decompressed.
  out += fmt::format("{} bytes: {}\n", (h.flags & composite::flagZstd) ? "compressed" : "plaintext",
                     ins->plaintextBytes);
  out += fmt::format("final record: {}\n", ins->finalRecord ? "yes" : "no");
  writeText(lib::cli::Stdout(), out);
  if (ins->problem) return fail((*in)->name + ": " + ins->problem.Message());
  return 0;
}

// checkKeyIDs compares the header's key IDs with the loaded keys before any
// decryption, so that a wrong key file is reported as such and not as a
// file that fails to authenticate.
std::optional<std::string> checkKeyIDs(const composite::Header& h, const options& opt,
                                       const std::vector<dcrypto::RecipientPrivPtr>& keys) {
  const std::string files[] = {opt.pqKey, opt.classicalKey};
  const char* flagNames[] = {"--pq-key", "--classical-key"};
  for (std::size_t i = 0; i < h.recipients.size(); ++i) {
    const composite::RecipientEntry& r = h.recipients[i];
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k]->SchemeID() != r.schemeID) continue;
      const lib::io::Bytes& id = keys[k]->KeyID();
      if (id.size() == r.keyID.size() && std::equal(id.begin(), id.end(), r.keyID.begin())) break;
      return fmt::format(
          "wrong key: recipient {} (scheme 0x{:04x}, {}) of the backup has key ID {}, but {} {} "
          "holds key ID {}",
          i, r.schemeID, schemeName(r.schemeID), hex(r.keyID), flagNames[k], files[k], hex(id));
    }
  }
  return std::nullopt;
}

int runDecrypt(const options& opt) {
  dcrypto::RegistryPtr registry = adapters::crypto::NewStandardRegistry();
  auto keyManager = adapters::crypto::keymanager::NewKeyManager(registry);
  std::vector<dcrypto::RecipientPrivPtr> keys;
  struct keyArg {
    const char* flag;
    const std::string& path;
    dcrypto::SchemeID scheme;
  };
  const keyArg keyArgs[] = {{"--pq-key", opt.pqKey, dcrypto::SchemeMLKEM768},
                            {"--classical-key", opt.classicalKey, dcrypto::SchemeX25519}};
  for (const keyArg& k : keyArgs) {
    auto key = keyManager->LoadPriv(k.path, k.scheme);
    if (!key) return fail(fmt::format("load {} {}: {}", k.flag, k.path, key.error().Message()));
    keys.push_back(std::move(*key));
  }

  auto in = openInput(opt);
  if (!in) return fail(in.error().Message());
  const std::string& name = (*in)->name;
  if (!opt.output.empty()) {
    struct stat inSt {
    }, outSt{};
    if (::fstat((*in)->fd, &inSt) == 0 && ::stat(opt.output.c_str(), &outSt) == 0 &&
        inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino) {
      return fail("refusing to replace the backup " + name + " with its plaintext (-o " +
                  opt.output + " is the same file)");
    }
  }

  // The output and its clean-up on a signal exist before the read-ahead
  // thread, which then inherits the blocked signal mask.
  std::unique_ptr<AtomicOutput> file;
  std::unique_ptr<SignalCleanup> cleanup;
  StdoutWriter stdoutWriter;
  lib::io::DiscardWriter discard;
  lib::io::Writer* out = &stdoutWriter;
  if (opt.verify) {
    out = &discard;
  } else if (!opt.output.empty()) {
    auto created = AtomicOutput::Create(opt.output);
    if (!created) return fail(created.error().Message());
    file = std::move(*created);
    auto started =
        SignalCleanup::Start([f = file.get()] { f->Discard(); }, std::string(programName));
    if (!started) return fail(started.error().Message());
    cleanup = std::move(*started);
    out = file.get();
  } else {
    auto started =
        SignalCleanup::Start([w = &stdoutWriter] { w->Poison(); }, std::string(programName));
    if (!started) return fail(started.error().Message());
    cleanup = std::move(*started);
  }
  auto reader = makeReader(**in);
  if (!reader) return fail(reader.error().Message());

  ReplayReader replay(**reader);
  auto header = composite::ReadHeader(replay);
  if (!header) return fail(name + ": " + header.error().Message());
  if (auto mismatch = checkKeyIDs(*header, opt, keys)) return fail(*mismatch);
  replay.Rewind();

  composite::DecryptStats stats;
  stats.hashPlaintext = opt.verify;
  if (Error err = composite::Decrypt(replay, keys, *registry, *out, &stats)) {
    std::string msg = name + ": " + err.Message();
    if (file) {
      file->Discard();
      msg += "; " + opt.output + " was not written";
    } else if (!opt.verify) {
      stdoutWriter.Poison();
    }
    return fail(msg);
  }
  if (file) {
    if (Error err = file->Commit()) return fail(err.Message());
  }
  if (opt.verify) {
    const std::string compressed =
        stats.compressed ? fmt::format(" compressed_bytes={}", stats.recordBytes) : "";
    writeText(lib::cli::Stdout(),
              fmt::format("verified records={}{} plaintext_bytes={} sha256={}\n", stats.records,
                          compressed, stats.plaintextBytes, hex(stats.plaintextSHA256)));
  }
  return 0;
}

// parse reads the command line into opt. It returns an exit status when the
// program should end at once (help shown: 0; usage error: 2).
std::optional<int> parse(int argc, char** argv, options& opt) {
  lib::cli::Command root(std::string(programName), "Decrypt, verify or inspect a pgvaulter backup");
  root.SetLong(
      "Decrypt a pgvaulter backup file with both private keys and write the SQL dump to\n"
      "standard output (or to OUT with -o), check it without writing plaintext (--verify),\n"
      "or show its header and records without keys (--inspect). BACKUP may be - for\n"
      "standard input, or s3://bucket/key for a backup in object storage (credentials\n"
      "from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN).");
  root.SetArgsUsage("BACKUP");
  root.Flags().String("pq-key", "", "ML-KEM-768 private key file (mlkem768.key.pem)");
  root.Flags().String("classical-key", "", "X25519 private key file (x25519.key.pem)");
  root.Flags().String("output", "",
                      "write the plaintext to this file, created only once it verified", 'o');
  root.Flags().Bool("verify", false,
                    "authenticate the whole file and print a summary; write no plaintext");
  root.Flags().Bool("inspect", false, "print the header and record layout; needs no keys");
  root.EnableCompletionFlag();
  root.SetVersion(fmt::format("{} {}\nbackup format version {}", programName,
                              lib::version::Version(), adapters::crypto::composite::version));
  root.Flags().String("s3-endpoint", "", "S3 endpoint URL for an s3:// backup (empty: AWS)");
  root.Flags().String("s3-region", "", "S3 region for an s3:// backup (default us-east-1)");

  std::optional<std::string> usageError;
  bool ran = false;
  root.SetAction([&](lib::cli::Command& cmd, const std::vector<std::string>& positional) -> Error {
    ran = true;
    lib::cli::FlagSet& f = cmd.Flags();
    opt.pqKey = f.Lookup("pq-key")->GetString();
    opt.classicalKey = f.Lookup("classical-key")->GetString();
    opt.output = f.Lookup("output")->GetString();
    opt.verify = f.Lookup("verify")->GetBool();
    opt.inspect = f.Lookup("inspect")->GetBool();
    opt.s3Endpoint = f.Lookup("s3-endpoint")->GetString();
    opt.s3Region = f.Lookup("s3-region")->GetString();
    if (opt.output == "-") opt.output.clear();
    if (positional.size() != 1) {
      usageError = positional.empty() ? "missing BACKUP (a file, or - for standard input)"
                                      : "unexpected argument " + positional[1];
    } else if (f.Lookup("output")->Changed() && f.Lookup("output")->GetString().empty()) {
      usageError = "-o needs a file name";
    } else if (opt.inspect && (opt.verify || !opt.output.empty())) {
      usageError = "--inspect cannot be combined with --verify or -o";
    } else if (opt.verify && !opt.output.empty()) {
      usageError = "--verify writes no plaintext; it cannot be combined with -o";
    } else if (!opt.inspect && (opt.pqKey.empty() || opt.classicalKey.empty())) {
      usageError = "both --pq-key and --classical-key are needed";
    } else {
      opt.backup = positional[0];
    }
    return Error();
  });
  // The parser's own error text is replaced by this program's usage line.
  lib::io::BytesWriter parserErrors;
  root.SetErr(&parserErrors);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = root.Execute(args)) usageError = err.Message();
  if (usageError) {
    writeText(lib::cli::Stderr(), fmt::format("{}: {}\n{}", programName, *usageError, usageText));
    return 2;
  }
  if (!ran) return 0;  // help was shown
  return std::nullopt;
}

}  // namespace

int Main(int argc, char** argv) {
  options opt;
  if (auto status = parse(argc, argv, opt)) return *status;
  // A reader that goes away (psql stopping on an error) must give a write
  // error and a message, not a silent death by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  return opt.inspect ? runInspect(opt) : runDecrypt(opt);
}

}  // namespace pgvaulter::cmd::decrypt

int main(int argc, char** argv) {
  pgvaulter::lib::startup::Init();  // first: standard fds, signal dispositions, no core dumps
  return pgvaulter::cmd::decrypt::Main(argc, argv);
}

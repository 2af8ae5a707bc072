// Runs the built pgvaulter-keygen: the four files with their modes, the key
// IDs and configuration lines it prints, and its refusal to overwrite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/adapters/crypto/keymanager/keymanager.h"
#include "pkg/domain/crypto/crypto.h"
#include "tests/support/programs.h"

namespace pgvaulter::cmd::keygen {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::RunProgram;
using tests::TempDir;
namespace dcrypto = domain::crypto;
namespace fs = std::filesystem;

// The tests compare this list with tests::Entries by ==, so its order matters as much as its
// names. It is in name order, private before public, while the program plans each pair public file
// first.
const std::vector<std::string> keyNames = {"mlkem768.key.pem", "mlkem768.pub.pem", "x25519.key.pem",
                                           "x25519.pub.pem"};

std::string keygen() { return tests::Program("pgvaulter-keygen").string(); }

// Writes two lower-case digits for each byte, high half first, so 0x0a becomes "0a". The program
// prints key IDs in the same form, which lets the test search for them in its output as plain
// text.
std::string hex(const lib::io::Bytes& b) {
  std::string s;
  for (std::uint8_t c : b) {
    s += "0123456789abcdef"[c >> 4];
    s += "0123456789abcdef"[c & 15];
  }
  return s;
}

TEST(KeygenProgram, WritesFourKeyFilesWithTheirModesAndPrintsKeyIDsAndConfiguration) {
  TempDir dir;
  // A strict umask must not change the modes: they are set exactly.
  mode_t old = ::umask(077);
  tests::RunResult r = RunProgram(keygen(), {"--out-dir", dir.path().string()});
  ::umask(old);
  // The old umask is already back here, because a failing ASSERT returns from the test and would
  // otherwise leave the strict one to the tests that follow.
  ASSERT_EQ(r.status, 0) << tests::Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tests::Entries(dir.path()), keyNames) << "no temporary files may remain";

  // These two modes show that the umask was bypassed: under 077, a file merely created with 0644
  // would end up as 0600.
  EXPECT_EQ(tests::Mode(dir / "mlkem768.pub.pem"), 0644u);
  EXPECT_EQ(tests::Mode(dir / "x25519.pub.pem"), 0644u);
  EXPECT_EQ(tests::Mode(dir / "mlkem768.key.pem"), 0600u);
  EXPECT_EQ(tests::Mode(dir / "x25519.key.pem"), 0600u);

  // No registry is passed here, unlike in the program, and the test only loads keys with this
  // manager.
  auto km = adapters::crypto::keymanager::NewKeyManager(nullptr);
  struct Pair {
    dcrypto::SchemeID scheme;
    const char* pub;
    const char* priv;
    // Length of the raw public key in bytes, without its PEM wrapping: 1184 for ML-KEM-768 and 32
    // for X25519.
    std::size_t pubLen;
  };
  const Pair pairs[] = {{dcrypto::SchemeMLKEM768, "mlkem768.pub.pem", "mlkem768.key.pem", 1184},
                        {dcrypto::SchemeX25519, "x25519.pub.pem", "x25519.key.pem", 32}};
  std::vector<std::string> ids;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.pub);
    auto pub = km->LoadPub((dir / p.pub).string(), p.scheme);
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    EXPECT_EQ((*pub)->Raw().size(), p.pubLen);
    auto priv = km->LoadPriv((dir / p.priv).string(), p.scheme);
    ASSERT_TRUE(priv.has_value()) << priv.error().Message();
    // The private file belongs to the public file written beside it.
    EXPECT_EQ(hex((*priv)->KeyID()), hex((*pub)->KeyID()));
    ids.push_back(hex((*pub)->KeyID()));
    EXPECT_THAT(r.out, HasSubstr("key ID " + ids.back()));
  }
  // Both entries exist by now, since a failed load in the loop would have ended the test.
  EXPECT_NE(ids[0], ids[1]);

  const std::string pq = (dir / "mlkem768.pub.pem").string();
  const std::string classical = (dir / "x25519.pub.pem").string();
  // The paths are expected unquoted, so the temporary directory's name must need no quoting. With
  // "/tmp/a b", for example, the program would put the path in single quotes on the environment
  // and flag lines.
  for (const std::string& line :
       {"APP_PQ_PUBLIC_KEY_PATH=" + pq, "APP_CLASSICAL_PUBLIC_KEY_PATH=" + classical,
        "--pq-public-key-path=" + pq, "--classical-public-key-path=" + classical,
        "pq_public_key_path: " + pq, "classical_public_key_path: " + classical}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  EXPECT_THAT(r.out, HasSubstr("offline, away from the backups"));

  // A second run makes a different key set.
  TempDir other;
  // The flag is given in its "=" form this time, so both spellings are exercised.
  tests::RunResult r2 = RunProgram(keygen(), {"--out-dir=" + other.path().string()});
  ASSERT_EQ(r2.status, 0) << tests::Describe(r2);
  EXPECT_NE(tests::ReadText(other / "x25519.key.pem"), tests::ReadText(dir / "x25519.key.pem"));
  EXPECT_NE(tests::ReadText(other / "mlkem768.key.pem"), tests::ReadText(dir / "mlkem768.key.pem"));
}

TEST(KeygenProgram, DefaultsToTheWorkingDirectoryAndPrintsAbsolutePaths) {
  TempDir dir;
  tests::RunOptions opts;
  // Without the flag the program resolves "." against its working directory, so the run has to
  // start in the temporary directory.
  opts.cwd = dir.path();
  tests::RunResult r = RunProgram(keygen(), {}, opts);
  ASSERT_EQ(r.status, 0) << tests::Describe(r);
  EXPECT_EQ(tests::Entries(dir.path()), keyNames);
  // The program learns its working directory from the system, which reports it with symbolic links
  // resolved. The expected path is resolved too, or the comparison would fail where the temporary
  // directory is reached through a link.
  const std::string abs = fs::canonical(dir.path()).string();
  EXPECT_THAT(r.out, HasSubstr("APP_PQ_PUBLIC_KEY_PATH=" + abs + "/mlkem768.pub.pem\n"));
}

TEST(KeygenProgram, RefusesBeforeWritingAnythingWhenAKeyFileExists) {
  // Each name gets a run of its own in a fresh directory, so a check that skipped one of the four
  // files would show up.
  for (const std::string& name : keyNames) {
    SCOPED_TRACE(name);
    TempDir dir;
    tests::WriteText(dir / name, "keep me\n");
    tests::RunResult r = RunProgram(keygen(), {"--out-dir", dir.path().string()});
    EXPECT_EQ(r.status, 1) << tests::Describe(r);
    EXPECT_THAT(r.err, StartsWith("pgvaulter-keygen: "));
    EXPECT_THAT(r.err, HasSubstr((dir / name).string()));
    // The summary is printed only after the files are written and read back, so a refusal leaves
    // standard output empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tests::ReadText(dir / name), "keep me\n");
    EXPECT_EQ(tests::Entries(dir.path()), std::vector<std::string>{name});
  }

  // A dangling symbolic link counts as existing: following it would create
  // a file somewhere else.
  TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "x25519.key.pem");
  tests::RunResult r = RunProgram(keygen(), {"--out-dir", dir.path().string()});
  EXPECT_EQ(r.status, 1) << tests::Describe(r);
  EXPECT_THAT(r.err, HasSubstr("x25519.key.pem"));
  // This looks at the link's target, which would exist if the program had written through the
  // link.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(tests::Entries(dir.path()), std::vector<std::string>{"x25519.key.pem"});

  // Every existing file is named, not only the first.
  TempDir two;
  tests::WriteText(two / "mlkem768.pub.pem", "a");
  tests::WriteText(two / "x25519.key.pem", "b");
  r = RunProgram(keygen(), {"--out-dir", two.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("mlkem768.pub.pem"));
  EXPECT_THAT(r.err, HasSubstr("x25519.key.pem"));
}

TEST(KeygenProgram, FailsOnAMissingOrUnusableDirectory) {
  TempDir dir;
  tests::WriteText(dir / "file", "x");
  // The first path fails when the program calls stat on it, the second only at the check that it
  // is a directory.
  const std::string cases[] = {(dir / "missing").string(), (dir / "file").string()};
  for (const std::string& out : cases) {
    SCOPED_TRACE(out);
    tests::RunResult r = RunProgram(keygen(), {"--out-dir", out});
    EXPECT_EQ(r.status, 1) << tests::Describe(r);
    // The program prints the path after making it absolute and normalizing it, so this match
    // relies on the test's paths already having that form.
    EXPECT_THAT(r.err, StartsWith("pgvaulter-keygen: output directory " + out));
  }
  EXPECT_EQ(tests::Entries(dir.path()), std::vector<std::string>{"file"});
}

TEST(KeygenProgram, UsageErrorsExitWithStatusTwo) {
  // The last case differs from leaving the flag out: an empty value given explicitly is an error,
  // while an absent flag means the working directory.
  const std::vector<std::string> cases[] = {{"extra"}, {"--bogus"}, {"--out-dir"}, {"--out-dir="}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    tests::RunOptions opts;
    // A run that wrongly got past the argument check could write its keys here, where the check
    // for an empty directory would find them.
    opts.cwd = dir.path();
    tests::RunResult r = RunProgram(keygen(), args, opts);
    EXPECT_EQ(r.status, 2) << tests::Describe(r);
    EXPECT_THAT(r.err, StartsWith("pgvaulter-keygen: "));
    EXPECT_THAT(r.err, HasSubstr("\nUsage: pgvaulter-keygen [--out-dir DIR]\n"));
    EXPECT_TRUE(tests::Entries(dir.path()).empty());
  }
}

TEST(Programs, VersionNamesTheReleaseAndTheFormatVersion) {
  for (const char* program : {"pgvaulter", "pgvaulter-keygen", "pgvaulter-decrypt"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    tests::RunOptions opts;
    opts.cwd = dir.path();
    tests::RunResult r = RunProgram(tests::Program(program).string(), {"--version"}, opts);
    EXPECT_EQ(r.status, 0) << tests::Describe(r);
    // PGV_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
    // The 2 must be changed here whenever the backup format version changes.
    EXPECT_EQ(r.out, std::string(program) + " " PGV_VERSION "\nbackup format version 2\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tests::Entries(dir.path()).empty()) << "nothing else ran";
  }
}

TEST(Programs, KeygenAndDecryptWriteCompletionScripts) {
  struct Case {
    const char* program;
    const char* partial;  // a flag's beginning, completed by the bash script
    const char* want;
  };
  const Case cases[] = {
      {"pgvaulter-keygen", "--ou", "--out-dir\n"},
      {"pgvaulter-decrypt", "--classical", "--classical-key\n"},
  };
  for (const auto& c : cases) {
    for (const char* shell : {"bash", "zsh", "fish"}) {
      SCOPED_TRACE(std::string(c.program) + " " + shell);
      tests::RunResult r = RunProgram(tests::Program(c.program).string(), {"--completion", shell});
      ASSERT_EQ(r.status, 0) << tests::Describe(r);
      TempDir dir;
      const fs::path script = dir.path() / "script";
      // The stream is a temporary that closes at the end of this statement, so the script is fully
      // on disk before a shell reads it.
      std::ofstream(script) << r.out;
      // With -n the shell parses the script without running it. The shell must be installed, or
      // the status is not 0.
      EXPECT_EQ(std::system((std::string(shell) + " -n '" + script.string() + "'").c_str()), 0);
      if (std::string(shell) != "bash") continue;
      // The completion function is named after the program, with underscores for hyphens:
      // pgvaulter-keygen gives _pgvaulter_keygen.
      std::string fn = std::string("_") + c.program;
      std::replace(fn.begin(), fn.end(), '-', '_');
      const fs::path got = dir.path() / "got";
      // Stands in for pressing Tab in bash: COMP_WORDS holds the program and the partial flag, and
      // COMP_CWORD=1 selects the flag. For "--ou" the function should leave just "--out-dir" in
      // COMPREPLY. Candidates are printed one per line, so an extra one would break the exact
      // comparison below.
      const std::string cmd = "bash -c 'source \"" + script.string() + "\"; COMP_WORDS=(" +
                              c.program + " " + c.partial + "); COMP_CWORD=1; " + fn +
                              "; printf \"%s\\n\" \"${COMPREPLY[@]}\"' > '" + got.string() + "'";
      // This status is that of the final printf, so it says little about the completion itself;
      // the comparison of the output does that.
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_EQ(tests::ReadText(got), c.want);
    }
  }
}

}  // namespace
}  // namespace pgvaulter::cmd::keygen

#include "pkg/adapters/pgdump/pgdump.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

namespace pgvaulter::adapters::pgdump {
namespace {

namespace io = lib::io;
namespace process = lib::process;
using domain::pgdump::Options;

constexpr std::size_t kStderrTail = std::size_t{4} * 1024;

// kShortRead marks a read that took so little of the pipe that pg_dump was
// caught writing: the pause after it lets a larger piece gather.
constexpr std::size_t kShortRead = std::size_t{64} * 1024;
constexpr auto kGatherPause = std::chrono::milliseconds(1);

// fillBlock reads in until buf is full, in ends or a read fails, and returns
// the bytes read with the error that stopped it (nil when full). pg_dump
// writes a few KiB at a time; reading each of those pieces as it comes
// costs a system call per 4 KiB, so after a short read it waits a
// millisecond, which the pipe's 1 MiB easily absorbs, and takes what has
// gathered in one read.
io::IoResult fillBlock(io::Reader& in, io::ByteSpan buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    io::IoResult r = in.Read(buf.subspan(got));
    got += r.n;
    if (r.err) return {got, r.err};
    if (got < buf.size() && r.n < kShortRead) std::this_thread::sleep_for(kGatherPause);
  }
  return {got, Error()};
}

// copyBlocks copies in to out through buf, writing only full buffers (and
// the rest at the end). Every write to a pipe end hands control to the
// reader, so large blocks keep those handoffs rare. Returns nil at the end
// of in, else the first read or write error; bytes read before a read error
// are written first.
Error copyBlocks(io::Writer& out, io::Reader& in, std::vector<std::uint8_t>& buf) {
  for (;;) {
    io::IoResult r = fillBlock(in, buf);
    if (r.n > 0) {
      if (Error err = io::WriteAll(out, io::ConstByteSpan(buf.data(), r.n))) return err;
    }
    if (!r.err) continue;
    if (lib::errors::Is(r.err, io::ErrEOF)) return Error();
    return r.err;
  }
}

// closeOutput is the exit action of Dump: a pipe end learns the result, any
// other closable stream is closed plainly.
void closeOutput(io::Writer& out, const Error& result) {
  if (auto* ec = dynamic_cast<io::ErrorCloser*>(&out)) {
    ec->CloseWithError(result);
  } else if (auto* c = dynamic_cast<io::Closer*>(&out)) {
    (void)c->Close();
  }
}

void setVar(std::vector<std::string>& env, std::string_view name, const std::string& value) {
  // libpq reads its settings with getenv, which returns the first entry of a
  // name; drop the inherited ones so the configured value is the only one.
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lowerASCII(text[at + i]) != word[i]) return false;
  }
  return true;
}

// firstLine is the first complete, non-empty line of pg_dump's standard
// error as kept: when the tail was cut, its first line is a fragment.
std::string firstLine(std::string_view tail, bool cut) {
  if (cut) {
    std::size_t nl = tail.find('\n');
    tail = nl == std::string_view::npos ? std::string_view() : tail.substr(nl + 1);
  }
  while (!tail.empty()) {
    std::size_t nl = tail.find('\n');
    std::string_view line = tail.substr(0, nl);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    tail.remove_prefix(nl + 1);
  }
  return "";
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  static constexpr std::string_view mask = "***";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (startsWithNoCase(text, i, "password")) {
      std::size_t j = i + 8;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < text.size() && text[j] == '=') {
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        out.append(text.substr(i, j - i));
        if (j < text.size() && text[j] == '\'') {
          // A quoted value runs to the quote that no backslash escapes.
          std::size_t k = j + 1;
          while (k < text.size() && text[k] != '\'') k += text[k] == '\\' ? 2 : 1;
          j = std::min(k + 1, text.size());
        } else {
          while (j < text.size() && !space(text[j])) ++j;
        }
        out.append(mask);
        i = j;
        continue;
      }
    }
    if (startsWithNoCase(text, i, "postgres://") || startsWithNoCase(text, i, "postgresql://")) {
      std::size_t userStart = text.find("://", i) + 3;
      std::size_t end = userStart;
      while (end < text.size() && !space(text[end]) && text[end] != '/' && text[end] != '@') ++end;
      // The password is what follows the first colon of the user part,
      // which ends at the last '@' before the host.
      std::size_t at = end;
      for (std::size_t k = end; k < text.size() && !space(text[k]) && text[k] != '/'; ++k) {
        if (text[k] == '@') at = k;
      }
      if (at < text.size() && text[at] == '@') {
        std::size_t colon = text.find(':', userStart);
        if (colon != std::string_view::npos && colon < at) {
          out.append(text.substr(i, colon + 1 - i));
          out.append(mask);
          i = at;
          continue;
        }
      }
      out.append(text.substr(i, userStart - i));
      i = userStart;
      continue;
    }
    out += text[i++];
  }
  return out;
}

const std::vector<std::string>& DefaultExcludeTables() {
  static const std::vector<std::string> tables{"e2e_one_time_keys_json"};
  return tables;
}

std::vector<std::string> buildArgs(const Options& opts) {
  const std::vector<std::string>& tables =
      opts.ExcludeTables.empty() ? DefaultExcludeTables() : opts.ExcludeTables;
  std::vector<std::string> args{"--format=plain"};
  for (const std::string& t : tables) args.push_back("--exclude-table=" + t);
  return args;
}

std::vector<std::string> buildEnv(std::vector<std::string> base, const Options& opts) {
  if (!opts.Password.empty()) setVar(base, "PGPASSWORD", opts.Password);
  if (!opts.Host.empty()) setVar(base, "PGHOST", opts.Host);
  if (opts.Port != 0) setVar(base, "PGPORT", std::to_string(opts.Port));
  if (!opts.User.empty()) setVar(base, "PGUSER", opts.User);
  if (!opts.Database.empty()) setVar(base, "PGDATABASE", opts.Database);
  if (!opts.SSLMode.empty()) setVar(base, "PGSSLMODE", opts.SSLMode);
  return base;
}

Error adapter::Dump(const lib::context::Context& ctx, const Options& opts, io::Writer& out) {
  Error result = [&]() -> Error {
    process::Command cmd = commandContext_(ctx, "pg_dump", buildArgs(opts));
    cmd.Env = buildEnv(process::Environ(), opts);
    cmd.StderrTailSize = kStderrTail;
    cmd.StdoutPipeSize = CopyBufferSize;
    auto child = process::Start(std::move(cmd));
    if (!child) return child.error();

    std::vector<std::uint8_t> buf(CopyBufferSize);
    Error copyErr = copyBlocks(out, child->Stdout(), buf);
    // A child blocked on a full pipe would never end on its own; with the
    // read end gone its next write ends it (SIGPIPE).
    if (copyErr) child->CloseStdout();
    auto status = child->Wait();
    if (copyErr) return copyErr;
    if (!status) return status.error();
    if (!status->Success()) {
      const std::string raw = child->StderrTail();
      const std::string tail = MaskPasswords(raw);
      Error failed = domain::pgdump::ErrPgDumpFailed(status->ExitCode(), tail);
      // pg_dump's own first words say what to do ("database ... does not
      // exist"); the exit code alone does not.
      const std::string why = firstLine(tail, raw.size() >= kStderrTail);
      if (why.empty()) return failed;
      return lib::errors::WithCause(failed.Message() + ": " + why, failed);
    }
    return Error();
  }();
  closeOutput(out, result);
  return result;
}

domain::pgdump::DumperPtr New() {
  return std::make_shared<adapter>(
      [](const lib::context::Context& ctx, std::string program, std::vector<std::string> args) {
        return lib::process::CommandContext(ctx, std::move(program), std::move(args));
      });
}

}  // namespace pgvaulter::adapters::pgdump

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

}  // namespace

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
      return domain::pgdump::ErrPgDumpFailed(status->ExitCode(), child->StderrTail());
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

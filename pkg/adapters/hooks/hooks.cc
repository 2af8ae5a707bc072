#include "pkg/adapters/hooks/hooks.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cctype>

#include "pkg/lib/context/context.h"
#include "pkg/lib/duration/duration.h"
#include "pkg/lib/process/process.h"

namespace pgvaulter::adapters::hooks {

namespace errors = lib::errors;
namespace process = lib::process;
namespace context = lib::context;

namespace {

// dropped reports whether a variable of the daemon must not reach a hook:
// anything that looks like a password, and our own names, which the hook
// gets fresh.
bool dropped(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  if (name.starts_with("PGVAULTER_")) return true;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name.find("PASSWORD") != std::string::npos;
}

double secondsOf(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::vector<std::string> Environment(const std::vector<std::string>& base, const Event& ev) {
  std::vector<std::string> env;
  env.reserve(base.size() + 6);
  for (const std::string& e : base) {
    if (!dropped(e)) env.push_back(e);
  }
  env.push_back(std::string("PGVAULTER_RESULT=") + (ev.Success ? "success" : "failure"));
  env.push_back("PGVAULTER_RUN_ID=" + ev.RunID);
  env.push_back("PGVAULTER_FILE=" + ev.File);
  env.push_back("PGVAULTER_BYTES=" + std::to_string(ev.Bytes));
  env.push_back("PGVAULTER_ERROR=" + ev.Error);
  env.push_back(fmt::format("PGVAULTER_DURATION_SECONDS={:.3f}", secondsOf(ev.Duration)));
  return env;
}

Outcome Run(const std::string& commandLine, const Event& ev, const Options& opts) {
  const auto began = std::chrono::steady_clock::now();
  Outcome out;
  auto [ctx, cancel] = context::WithTimeout(
      context::Background(), std::chrono::duration_cast<context::Clock::duration>(opts.Timeout));

  // Standard output joins standard error before the operator's line runs,
  // so both land in one bounded tail and nothing has to be read while the
  // hook runs; the line itself is parsed as the shell would parse it alone.
  process::Command cmd =
      process::CommandContext(ctx, opts.Shell, {"-c", "exec 1>&2\n" + commandLine});
  cmd.Env = Environment(opts.Base.empty() ? process::Environ() : opts.Base, ev);
  cmd.StderrTailSize = opts.OutputLimit;
  // A hook's children (curl in a pipeline, say) are killed with it.
  cmd.NewProcessGroup = true;

  auto p = process::Start(std::move(cmd));
  if (!p) {
    cancel();
    out.Err = p.error();
    out.Duration = std::chrono::steady_clock::now() - began;
    return out;
  }
  p->CloseStdout();
  auto status = p->Wait();
  const bool timedOut = errors::Is(ctx.Err(), context::ErrDeadlineExceeded);
  cancel();
  out.Duration = std::chrono::steady_clock::now() - began;
  out.Output = p->StderrTail();
  while (!out.Output.empty() && (out.Output.back() == '\n' || out.Output.back() == '\r')) {
    out.Output.pop_back();
  }
  if (!status) {
    out.Err = status.error();
  } else if (timedOut && status->Signal() == SIGKILL) {
    out.Err = errors::New("timed out after " + lib::duration::Format(opts.Timeout) + ", killed");
  } else if (!status->Success()) {
    out.Err = errors::New(status->String());
  }
  return out;
}

void RunAfter(const std::string& onSuccess, const std::string& onFailure, const Event& ev,
              lib::log::Logger& logger, const Options& opts) {
  const std::string& line = ev.Success ? onSuccess : onFailure;
  if (line.empty()) return;
  Outcome o = Run(line, ev, opts);
  namespace log = lib::log;
  std::vector<log::Attr> attrs{log::String("hook", ev.Success ? "on_success" : "on_failure"),
                               log::String("run_id", ev.RunID),
                               log::Float("duration_seconds", secondsOf(o.Duration))};
  if (o.Err) attrs.push_back(log::Err("error", o.Err));
  if (!o.Output.empty()) attrs.push_back(log::String("output", o.Output));
  if (o.Err) {
    logger.Warn("hook failed", std::move(attrs));
  } else {
    logger.Info("hook completed", std::move(attrs));
  }
}

}  // namespace pgvaulter::adapters::hooks

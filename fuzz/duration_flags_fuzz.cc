// The duration syntax and the flag parser. The whole input is read as a
// duration text and, split at newlines, as a command line for a small
// command tree with one flag of every type; its first 8 bytes also give a
// duration value to print and read back.
//
// Properties: Parse and Format round-trip (a parsed value printed by Format
// parses back to the same value, and so does every printed value); running
// the same command line twice on one tree gives the same outcome, output and
// flag values (flags are reset between runs).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/lib/cli/cli.h"
#include "pkg/lib/duration/duration.h"
#include "pkg/lib/io/io.h"

namespace cli = pgvaulter::lib::cli;
namespace duration = pgvaulter::lib::duration;
namespace io = pgvaulter::lib::io;
using pgvaulter::fuzz::Check;

namespace {

void checkFormatParses(duration::Duration d, std::string_view what) {
  std::string text = duration::Format(d);
  auto back = duration::Parse(text);
  Check(back.has_value(),
        std::string(what) + ": Format wrote \"" + text +
            "\", which Parse refuses: " + (back ? std::string() : back.error().Message()));
  Check(*back == d, std::string(what) + ": \"" + text + "\" reads back as another value");
}

// tree is built once; each run must leave it as it found it.
struct tree {
  io::BytesWriter out, err;
  std::string seen;  // what the last action saw
  cli::Command root{"app", "App tool"};
  cli::Command run{
      "run", "Run things", [this](cli::Command& cmd, const std::vector<std::string>& args) {
        seen.clear();
        for (const auto& f : cmd.Flags().All()) {
          seen += f->Name() + (f->Changed() ? "*=" : "=");
          seen += f->GetString() + "|" + std::to_string(f->GetInt64()) + "|" +
                  std::to_string(f->GetUint16()) + "|" + duration::Format(f->GetDuration()) + "|" +
                  (f->GetBool() ? "true" : "false") + "|";
          for (const auto& s : f->GetStringList()) seen += s + ",";
          seen += "\n";
        }
        for (const auto& a : args) seen += "arg " + a + "\n";
        return cli::Error();
      }};
  cli::Command group{"db", "Database commands"};
  cli::Command leaf{"init", "Create", [](cli::Command&, const std::vector<std::string>& args) {
                      return args.empty() ? cli::Error()
                                          : pgvaulter::lib::errors::New("unexpected arguments");
                    }};

  tree() {
    root.SetOut(&out);
    root.SetErr(&err);
    run.Flags().String("name", "dflt", "A name", 'n');
    run.Flags().Int64("count", 3, "A count", 'c');
    run.Flags().Uint16("port", 8080, "A port", 'p');
    run.Flags().DurationFlag("wait", std::chrono::seconds(30), "A wait", 'w');
    run.Flags().StringListFlag("tables", {"a", "b"}, "Some tables", 't');
    run.Flags().Bool("verbose", false, "Talk more", 'v');
    run.Flags().Bool("quiet", true, "Talk less", 'q');
    root.AddCommand(&run);
    root.AddCommand(&group);
    group.AddCommand(&leaf);
  }

  std::string execute(const std::vector<std::string>& args) {
    out.Data().clear();
    err.Data().clear();
    seen = "(not run)";
    cli::Error e = root.Execute(args);
    std::string result = e ? "error: " + e.Message() : "ok";
    result += "\nout:" + std::string(out.Data().begin(), out.Data().end());
    result += "\nerr:" + std::string(err.Data().begin(), err.Data().end());
    result += "\nseen:" + seen;
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = duration::Parse(text)) {
    checkFormatParses(*d, "parsed \"" + std::string(text) + "\"");
  } else {
    Check(!d.error().Message().empty(), "duration refusal without a message");
  }
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    checkFormatParses(duration::Duration(n), "value " + std::to_string(n));
  }

  static tree t;
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\n') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (size == 0) args.clear();
  std::string first = t.execute(args);
  std::string second = t.execute(args);
  Check(first == second,
        "a second run of the same command line differs:\n" + first + "\n---\n" + second);
  return 0;
}

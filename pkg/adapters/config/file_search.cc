#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/adapters/config/config.h"
#include "pkg/adapters/config/internal.h"
#include "pkg/domain/crypto/crypto.h"
#include "pkg/lib/duration/duration.h"
#include "pkg/lib/fs/fs.h"
#include "pkg/lib/fspath/fspath.h"

namespace pgvaulter::adapters::config::internal {

// ---- paths ----

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string absoluteFrom(std::string_view wd, std::string_view p) {
  if (!p.empty() && p[0] == '/') return lib::fspath::CleanPath(p);
  if (wd.empty()) return lib::fspath::CleanPath(p);
  return lib::fspath::CleanPath(joinPath(wd, p));
}

// ---- files ----

// maxConfigSize bounds what the loader reads: a configuration file is a
// few hundred bytes, and a path that names a device must not be read for
// ever.
constexpr std::size_t maxConfigSize = 1 << 20;

// readFile returns the whole file or the operating system's error. Only
// regular files are read: a FIFO would block and a device may never end. A
// file that someone other than root or the running user could have written
// is refused: its settings choose the keys and the directory of every backup.
errors::Result<std::string> readFile(const std::string& path) {
  return lib::fs::ReadSmallRegularFile(path, maxConfigSize, {.trusted = true});
}

std::string markText(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

// unclosedText finds a quoted scalar or a flow collection that is still
// open at the end of data and describes it with its line and column. Some
// YAML readers take such a scalar to the end of the file, which turns the
// rest of the file into one value and leaves every later key unset; the
// file must be refused instead. The scan follows only what decides where a
// token starts: comments, plain scalars, block scalars (skipped by their
// indentation), quoted scalars and flow brackets.
std::optional<std::string> unclosedText(std::string_view data) {
  struct opener {
    char c;
    std::size_t line, column;
  };
  std::vector<opener> flow;
  std::optional<opener> quote;
  std::optional<std::size_t> blockParent;  // indentation above a block scalar
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };

  std::size_t lineNo = 0, pos = 0;
  while (pos <= data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(pos, end - pos);
    ++lineNo;
    pos = end + 1;

    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::size_t i = 0;
    if (!quote && blockParent) {
      bool blank = true;
      for (char c : line) blank = blank && space(c);
      if (blank || indent > *blockParent) continue;
      blockParent.reset();
    }
    bool plain = false;
    if (!quote && flow.empty() && line.size() >= 3 &&
        (line.starts_with("---") || line.starts_with("...")) &&
        (line.size() == 3 || space(line[3]))) {
      i = 3;
    } else if (!quote && flow.empty() && line.starts_with("%")) {
      continue;  // a directive
    }
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (quote->c == '"' && c == '\\') {
          ++i;  // the escaped character, whatever it is
        } else if (c == quote->c) {
          if (c == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;  // '' stands for one quote
          } else {
            quote.reset();
          }
        }
        continue;
      }
      const bool last = i + 1 == line.size();
      const char next = last ? ' ' : line[i + 1];
      if (c == '#' && (i == 0 || space(line[i - 1]))) break;
      if (plain) {
        if (!flow.empty() && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) {
          plain = false;  // the indicator is handled below
        } else if (c == ':' && (space(next) || last ||
                                (!flow.empty() && (next == ',' || next == ']' || next == '}')))) {
          plain = false;
          continue;
        } else {
          continue;
        }
      }
      if (space(c)) continue;
      if (c == '"' || c == '\'') {
        quote = opener{c, lineNo, i + 1};
      } else if (c == '[' || c == '{') {
        flow.push_back({c, lineNo, i + 1});
      } else if (c == ']' || c == '}') {
        if (!flow.empty() && flow.back().c == (c == ']' ? '[' : '{')) flow.pop_back();
      } else if (c == ',' && !flow.empty()) {
        // the next entry starts
      } else if ((c == '-' || c == '?' || c == ':') && (space(next) || last)) {
        // an indicator; a value may follow
      } else if (c == ':' && !flow.empty()) {
        // an adjacent value in a flow mapping
      } else if ((c == '|' || c == '>') && flow.empty()) {
        blockParent = indent;
        break;  // the rest of the line is the block header
      } else if (c == '&' || c == '!' || c == '*') {
        while (
            i + 1 < line.size() && !space(line[i + 1]) &&
            !(!flow.empty() && (line[i + 1] == ',' || line[i + 1] == ']' || line[i + 1] == '}'))) {
          ++i;
        }
      } else {
        plain = true;
      }
    }
    if (end == data.size()) break;
  }
  auto at = [](const opener& o) {
    return "line " + std::to_string(o.line) + ", column " + std::to_string(o.column) + ": ";
  };
  if (quote) {
    return at(*quote) + (quote->c == '"' ? "double" : "single") +
           "-quoted scalar is never closed (missing " + quote->c + ")";
  }
  if (!flow.empty()) {
    const opener& o = flow.back();
    return at(o) + (o.c == '[' ? "flow sequence" : "flow mapping") + " is never closed (missing " +
           (o.c == '[' ? ']' : '}') + ")";
  }
  return std::nullopt;
}

// parseYaml parses the first document of data. The top level must be a
// mapping; an empty document (or a bare null) sets nothing. Returns the
// YAML reader's message, prefixed with the file name and the position.
errors::Result<YAML::Node> parseYaml(const std::string& data, const std::string& name) {
  try {
    YAML::Node root;
    try {
      root = YAML::Load(data);
    } catch (const YAML::DeepRecursion&) {
      throw;
    } catch (const YAML::Exception&) {
      // Where the reader notices an open quote or bracket at all, it names
      // the end of the file; the opening one is what the operator needs.
      if (auto open = unclosedText(data)) {
        return errors::Unexpected(errors::New(name + ": " + *open));
      }
      throw;
    }
    if (auto open = unclosedText(data)) return errors::Unexpected(errors::New(name + ": " + *open));
    if (root.IsNull() || root.IsMap()) return root;
    return errors::Unexpected(
        errors::New(name + ": " + markText(root.Mark()) + "the top level must be a mapping"));
  } catch (const YAML::DeepRecursion& e) {
    // The reader's own text for this case does not say what went wrong.
    return errors::Unexpected(errors::New(name + ": " + markText(e.mark) + "nesting too deep"));
  } catch (const YAML::Exception& e) {
    return errors::Unexpected(errors::New(name + ": " + markText(e.mark) + e.msg));
  } catch (const std::exception& e) {
    return errors::Unexpected(errors::New(name + ": " + e.what()));
  }
}

// findKey returns the value under key in a mapping, letter case ignored;
// when several keys match, the last one wins.
std::optional<YAML::Node> findKey(const YAML::Node& map, std::string_view key) {
  std::optional<YAML::Node> found;
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && lower(kv.first.Scalar()) == key) found = kv.second;
  }
  return found;
}

const char* typeName(const YAML::Node& n) {
  if (n.IsSequence()) return "a sequence";
  if (n.IsMap()) return "a mapping";
  return "a scalar";
}

// editDistance is the Levenshtein distance of a and b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string_view leafOf(std::string_view key) {
  std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// closestKey returns the setting a misspelt or misplaced key most likely
// meant, or nullptr when none is close.
const char* closestKey(std::string_view unknown) {
  const char* best = nullptr;
  std::size_t bestDistance = 0;
  const std::string_view leaf = leafOf(unknown);
  const std::size_t limit = std::max<std::size_t>(1, leaf.size() / 3);
  for (const keyDef& k : keys) {
    std::size_t d = std::min(editDistance(unknown, k.key), editDistance(leaf, leafOf(k.key)));
    if (d <= limit && (!best || d < bestDistance)) {
      best = k.key;
      bestDistance = d;
    }
  }
  return best;
}

bool isGroup(std::string_view name) {
  for (const keyDef& k : keys) {
    std::string_view key = k.key;
    if (key.size() > name.size() && key.starts_with(name) && key[name.size()] == '.') return true;
  }
  return false;
}

bool isKey(std::string_view name) {
  for (const keyDef& k : keys) {
    if (name == k.key) return true;
  }
  return false;
}

void writeLine(const std::string& line) {
  if (!outputWriter) return;
  std::string l = line + "\n";
  (void)lib::io::WriteAll(*outputWriter, lib::io::AsBytes(l));
}

errors::Result<fileSettings> findFile(const Environment& env) {
  auto getenv = [&env](const std::string& name) -> std::string {
    if (!env.Getenv) return "";
    return env.Getenv(name).value_or("");
  };

  std::string explicitPath = getenv("APP_CONFIG_LOCATION");
  if (!explicitPath.empty()) {
    std::string openPath = explicitPath[0] == '/' || env.WorkingDir.empty()
                               ? explicitPath
                               : joinPath(env.WorkingDir, explicitPath);
    auto data = readFile(openPath);
    errors::Result<YAML::Node> root =
        data ? parseYaml(*data, explicitPath)
             : errors::Result<YAML::Node>(errors::Unexpected(data.error()));
    if (!root) {
      // The fixed wording stays first; the reason follows so that a file with
      // a syntax error is not mistaken for a missing one.
      return errors::Unexpected(errors::WithCause(
          "config file specified in APP_CONFIG_LOCATION not found: " + explicitPath + " (" +
              root.error().Message() + ")",
          root.error()));
    }
    writeLine("Config file found: " + explicitPath + " (from APP_CONFIG_LOCATION)");
    return fileSettings{*root, explicitPath};
  }

  const std::string& wd = env.WorkingDir;
  std::string home = getenv("HOME");
  std::string userDir = home.empty() ? absoluteFrom(wd, ".config/pgvaulter")
                                     : absoluteFrom(wd, joinPath(home, ".config/pgvaulter"));
  std::string binDir = env.ExecutableDir.empty() ? wd : absoluteFrom(wd, env.ExecutableDir);
  std::string sysDir = env.SystemDir.empty() ? "" : absoluteFrom(wd, env.SystemDir);

  static constexpr const char* names[] = {
      "config.json",  "config.toml", "config.yaml", "config.yml",    "config.properties",
      "config.props", "config.prop", "config.hcl",  "config.tfvars", "config.dotenv",
      "config.env",   "config.ini",  "config",
  };
  std::vector<std::string> searched;
  for (const std::string& dir : {wd, userDir, binDir, sysDir}) {
    if (dir.empty()) continue;
    std::string d = lib::fspath::CleanPath(dir);
    if (std::find(searched.begin(), searched.end(), d) != searched.end()) continue;
    searched.push_back(d);
    for (const char* name : names) {
      std::string path = joinPath(d, name);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      auto data = readFile(path);
      if (!data) return errors::Unexpected(errors::Wrap("error reading config", data.error()));
      auto root = parseYaml(*data, path);
      if (!root) {
        return errors::Unexpected(errors::Wrap(
            "error reading config",
            errors::WithCause("While parsing config: " + root.error().Message(), root.error())));
      }
      writeLine("Config file found: " + path);
      return fileSettings{*root, path};
    }
  }

  writeLine("Configuration file not found. Using defaults and env/args.");
  writeLine("Search paths checked:");
  writeLine("  Working directory: " + joinPath(wd, "config.yaml"));
  writeLine("  User config: " + joinPath(userDir, "config.yaml"));
  writeLine("  Binary directory: " + joinPath(binDir, "config.yaml"));
  writeLine("  System config: " + joinPath(sysDir, "config.yaml"));
  return fileSettings{};
}

}  // namespace pgvaulter::adapters::config::internal

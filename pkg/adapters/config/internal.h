// What the parts of the configuration loader share: the setting types, the
// table of settings (keys.cc), the configuration file (file_search.cc), the
// YAML values (yaml_values.cc) and the conversions the loader runs (load.cc).
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/adapters/config/config.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::config::internal {

namespace cli = lib::cli;
using errors::Error;
using Nanos = std::chrono::nanoseconds;
using StringList = std::vector<std::string>;
using namespace std::chrono_literals;

// kind is a setting's field type, which decides its flag type and how its
// text or YAML value converts.
enum class kind { Text, Int, Scheme, Duration, List };

using value = std::variant<std::string, std::int64_t, std::uint16_t, Nanos, StringList>;

struct keyDef {
  const char* key;   // dotted key; also the path in the file
  const char* flag;  // flag name without dashes
  const char* help;
  kind k;
  void (*set)(Config&, value&);
};

template <typename T>
T take(value& v) {
  return std::move(std::get<T>(v));
}

// keys are the settings, in the order their flags are registered.
extern const std::span<const keyDef> keys;

// Keys (keys.cc).
std::optional<value> builtinDefault(std::string_view key);
value zeroOf(kind k);
std::string envName(std::string_view key);
std::string lower(std::string_view s);

// File search (file_search.cc).
std::string joinPath(std::string_view dir, std::string_view name);
std::string absoluteFrom(std::string_view wd, std::string_view p);
errors::Result<std::string> readFile(const std::string& path);
std::string markText(const YAML::Mark& m);
std::optional<std::string> unclosedText(std::string_view data);
errors::Result<YAML::Node> parseYaml(const std::string& data, const std::string& name);
std::optional<YAML::Node> findKey(const YAML::Node& map, std::string_view key);
const char* typeName(const YAML::Node& n);
std::size_t editDistance(std::string_view a, std::string_view b);
std::string_view leafOf(std::string_view key);
const char* closestKey(std::string_view unknown);
bool isGroup(std::string_view name);
bool isKey(std::string_view name);
void writeLine(const std::string& line);

// fileSettings is the top-level mapping of the configuration file, if any.
struct fileSettings {
  std::optional<YAML::Node> root;
  std::string path;  // as the notices name it

  // lookup returns the file's value for a dotted key, or nullopt when the
  // key (or its group) is absent or null, or its group is not a mapping.
  std::optional<YAML::Node> lookup(std::string_view key) const {
    if (!root || !root->IsMap()) return std::nullopt;
    std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return present(findKey(*root, key));
    auto group = present(findKey(*root, key.substr(0, dot)));
    if (!group || !group->IsMap()) return std::nullopt;
    return present(findKey(*group, key.substr(dot + 1)));
  }

  // groupProblem describes a group of the file that is present but not a
  // mapping, or returns nullopt.
  std::optional<std::string> groupProblem(std::string_view group) const {
    if (!root || !root->IsMap()) return std::nullopt;
    auto g = present(findKey(*root, group));
    if (!g || g->IsMap()) return std::nullopt;
    return std::string("expected a mapping, got ") + typeName(*g);
  }

  static std::optional<YAML::Node> present(std::optional<YAML::Node> n) {
    if (!n || n->IsNull() || !n->IsDefined()) return std::nullopt;
    return n;
  }

  // unknownKeys returns one notice per key of the file that names no
  // setting. Such keys stay ignored, but a misspelt "databse" would
  // otherwise back up the wrong database without a word.
  std::vector<std::string> unknownKeys() const {
    std::vector<std::string> out;
    if (!root || !root->IsMap()) return out;
    auto note = [&](const std::string& name, const YAML::Node& keyNode) {
      std::string line = "unknown setting " + cli::Quote(name) + " in " + path;
      if (!keyNode.Mark().is_null()) line += " line " + std::to_string(keyNode.Mark().line + 1);
      if (const char* near = closestKey(name)) line += " (did you mean " + cli::Quote(near) + "?)";
      out.push_back(std::move(line));
    };
    for (const auto& kv : *root) {
      if (!kv.first.IsScalar()) continue;
      const std::string name = lower(kv.first.Scalar());
      if (isGroup(name)) {
        if (!kv.second.IsMap()) continue;  // reported as a broken group
        for (const auto& inner : kv.second) {
          if (!inner.first.IsScalar()) continue;
          const std::string dotted = name + "." + lower(inner.first.Scalar());
          if (!isKey(dotted)) note(dotted, inner.first);
        }
      } else if (!isKey(name)) {
        note(name, kv.first);
      }
    }
    return out;
  }
};

errors::Result<fileSettings> findFile(const Environment& env);

// Conversions.
using converted = std::expected<value, std::string>;

inline std::unexpected<std::string> refuse(std::string why) {
  return std::unexpected(std::move(why));
}

constexpr std::int64_t maxScheme = 65535;

converted intFromText(const std::string& t);
converted schemeFromText(const std::string& t);
converted durationFromText(const std::string& t);
StringList splitCommas(const std::string& t);
converted fromText(kind k, const std::string& t);

// YAML values (yaml_values.cc).
converted fromNode(kind k, const YAML::Node& n);

// Checks (load.cc).
value fromFlag(kind k, const cli::Flag& f);
std::optional<std::string> checkValue(std::string_view key, value& v);
std::string schemeText(std::uint16_t id);
std::optional<std::string> checkSchemes(const Config& c);

}  // namespace pgvaulter::adapters::config::internal

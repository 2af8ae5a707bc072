/*
 * Cleans and joins paths purely as text and builds errors that name a path. Links are not looked
 * up, so "a/link/.." becomes "a" wherever link points.
 */
#include "pkg/lib/fspath/fspath.h"

#include <system_error>
#include <vector>

namespace pgvaulter::lib::fspath {

// CleanPath resolves a path lexically: single separators, no "." elements,
// ".." removed together with the element before it ("." for nothing left).
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." with nothing to cancel is kept in a relative path and dropped at the root:
      // "a/../../b" gives "../b", "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view el : parts) {
    if (rooted || !out.empty()) out += '/';
    out += el;
  }
  return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Joining an empty dir with a separator would turn "db.sql" into "/db.sql".
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  return CleanPath(dir + "/" + name);
}

errors::Error PathError(std::string_view op, const std::string& path, int err) {
  return errors::Errno(op, path, err);
}

}  // namespace pgvaulter::lib::fspath

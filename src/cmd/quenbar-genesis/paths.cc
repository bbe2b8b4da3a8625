/*
 * Cleans paths by their text alone. CleanPath splits on '/', drops empty and "." elements, cancels
 * ".." against a kept element and rejoins the rest; JoinPath puts one '/' between its parts and
 * cleans the result. Examples: "a//b/../c/." becomes "a/c", "../../x" stays as it is, and "/../x"
 * becomes "/x".
 */
#include "cmd/quenbar-genesis/paths.h"

#include <vector>

namespace quenbar::quenbar_genesis {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace quenbar::quenbar_genesis

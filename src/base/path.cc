/*
 * Works on paths purely as text. CleanPath splits a path into elements and keeps the surviving
 * ones on a stack; joining and DirName pass their results through it, while BaseName only trims
 * the ends.
 */
#include "base/path.h"

#include <vector>

namespace lodemark {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // "a/../../b" drops "a" and keeps the second "..", giving "../b"; "/a/../../b" gives "/b",
      // as nothing lies above the root. A ".." already kept is not removed by the next one, so
      // "../.." stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Returning the literal rather than assigning it also keeps g++ 12 at -O2 from a false
  // -Wrestrict warning inside std::string.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // If a already ends in "/", the doubled slash is folded by CleanPath.
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = JoinPath(a, b);
  return JoinPath(ab, c);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/"; without it the empty rest would be cleaned to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The trimming above leaves one slash of a path such as "//", which would otherwise end as an
  // empty name.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace lodemark

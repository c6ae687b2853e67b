/*
 * Cleans slash-separated paths by splitting them into elements and rebuilding them; Dir and Join
 * only cut or join text and then pass the result through Clean.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes the element before it. At the root it is dropped, and in a relative path it
      // stays, so "a/../../b" gives "../b" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" rather than "."; "a/b/" gives "a/b".
  return Clean(path.substr(0, slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  return Clean(std::string(a) + "/" + std::string(b));
}

}  // namespace base

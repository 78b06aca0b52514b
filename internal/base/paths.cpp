/*
 * Handles slash-separated paths purely as text. cleanPath gives the normal form that joinPath,
 * dirName, absPath and isWithin all pass their results through, so their outputs can be compared
 * as strings. Only absPath touches the system, to read the current directory.
 */
#include "internal/base/paths.h"

#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace base {

// The build fails if kMaxUnixSocketPath no longer equals this platform's sun_path size less one.
static_assert(kMaxUnixSocketPath == sizeof(sockaddr_un::sun_path) - 1);

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view el = p.substr(start, i - start);
    // Empty elements left by repeated slashes, and "." elements, are dropped.
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the last real element. With nothing to cancel, a relative path keeps the
      // ".." and a rooted one drops it: "a/../.." gives ".." and "/../x" gives "/x".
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
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Unlike cleanPath, two empty inputs give "" rather than ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string dirName(std::string_view p) {
  auto k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/" rather than "". "/a/b" becomes "/a/" and is then
  // cleaned to "/a".
  return cleanPath(p.substr(0, k + 1));
}

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string absPath(std::string_view p) {
  if (isAbs(p)) return cleanPath(p);
  char buf[4096];
  // If the current directory cannot be read, for example because it is longer than the buffer, the
  // cleaned relative path comes back.
  if (!getcwd(buf, sizeof buf)) return cleanPath(p);
  return joinPath(buf, p);
}

bool isPlainPathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isWithin(std::string_view root, std::string_view path) {
  std::string r = cleanPath(root), p = cleanPath(path);
  if (p == r) return true;
  if (r == "/") return isAbs(p);
  // The slash test rejects a sibling that shares the prefix: "/usr/share/novncx" is not within
  // "/usr/share/novnc".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace base

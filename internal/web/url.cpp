/*
 * Percent-encodes path and query components and splits an HTTP request target into a decoded path,
 * an optional raw path and a raw query. Both escapers share escapeBytes and differ only in which
 * bytes they keep and whether a space becomes '+'. parseTarget strips the scheme and authority
 * from an absolute target and rejects path bytes below 0x21 or 0x7f. It then decodes the path with
 * base::pathUnescape and keeps the raw path only when re-escaping the decoded path would not give
 * the same bytes back.
 */
#include "internal/web/url.h"

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace web {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool keepInPath(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Bytes a client may leave unescaped in a path we still accept as encoded.
bool validInEncodedPath(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@': case '[': case ']': case '%':
      return true;
    default:
      return keepInPath(c);
  }
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

// Escapes every byte that keep() refuses as %XX; spaceAsPlus writes ' ' as '+'.
template <typename Keep>
std::string escapeBytes(std::string_view s, Keep keep, bool spaceAsPlus) {
  std::string out;
  // The result is at least as long as the input; each escaped byte grows to three.
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high and low four bits index the uppercase hex table, so '/' (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) { return escapeBytes(s, isUnreserved, true); }

std::string pathEscape(std::string_view s) { return escapeBytes(s, keepInPath, false); }

std::string Target::escapedPath() const { return rawPath.empty() ? pathEscape(path) : rawPath; }

base::Result<Target> parseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = "*";
    return t;
  }
  std::string_view rest = target;
  // Absolute form: drop the scheme and authority.
  if (auto colon = rest.find("://"); colon != std::string_view::npos && !rest.starts_with("/")) {
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (rest.empty() || (rest.front() != '/' && rest.front() != '?')) {
    return base::fail(base::errorf("invalid request URI {}", base::quote(target)));
  }
  std::string_view rawPath = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    t.rawQuery = std::string(rest.substr(q + 1));
  }
  for (unsigned char c : rawPath) {
    if (c < 0x21 || c == 0x7f) return base::fail(base::errorf("invalid request URI {}", base::quote(target)));
  }
  auto decoded = base::pathUnescape(rawPath);
  if (!decoded) return base::fail(decoded.error());
  t.path = std::move(*decoded);
  // Example: "/a!b" re-escapes to "/a%21b", so the raw form differs and, since '!' is accepted, it
  // is kept.
  if (pathEscape(t.path) != rawPath) {
    bool valid = true;
    for (unsigned char c : rawPath) valid = valid && validInEncodedPath(c);
    // A raw form that does not decode to the path (or holds odd bytes) is dropped.
    t.rawPath = valid ? std::string(rawPath) : "";
  }
  return t;
}

}  // namespace web

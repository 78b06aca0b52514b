/*
 * Parses URL text into a URL's scheme, opaque part, userinfo, host, path, raw path, raw query and
 * fragment, and reads query strings into ordered key/value pairs. parseURL hands the text to
 * parseInto, which cuts off the fragment, then the scheme, then the query, and then the authority.
 * Each part is decoded with unescape under a Mode that sets which escapes and characters are
 * allowed, and any error is wrapped with the quoted input. The query helpers work later on the raw
 * query, so a malformed pair is skipped instead of failing the parse.
 */
#include "internal/base/url.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace base {
namespace {

// Only Host and Query change how unescape behaves; Path, Fragment and Userinfo decode alike.
enum class Mode { Path, Host, Query, Fragment, Userinfo };

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold as they are (sub-delims and the IPv6 brackets).
bool hostByteOK(unsigned char c) {
  if (c >= 0x80 || isAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool userinfoByteOK(unsigned char c) {
  if (c >= 0x80 || isAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it. Near the end of the text, the error quotes
      // only the bytes that remain.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return fail(newError("invalid URL escape " + quote(bad)));
      }
      // A host may escape only non-ASCII bytes and the percent sign itself.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(newError("invalid URL escape " + quote(s.substr(i, 3))));
      }
      // The two hex digits form one byte: "%41" gives 0x41.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // In queries a plus is a space. An escaped plus (%2B) stays a plus, because the percent branch
    // above has already decoded it.
    if (c == '+' && mode == Mode::Query) {
      out += ' ';
      continue;
    }
    if (mode == Mode::Host && !hostByteOK(static_cast<unsigned char>(c))) {
      return fail(newError("invalid character " + quote(std::string_view(&s[i], 1)) + " in host name"));
    }
    out += c;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Only the port is checked here: after the closing bracket for bracketed hosts, otherwise after
// the last colon. The whole text, port included, is then unescaped as a host.
Result<std::string> parseHost(std::string_view host) {
  if (startsWith(host, "[")) {
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return fail(newError("missing ']' in host"));
    std::string_view colonPort = host.substr(end + 1);
    if (!validOptionalPort(colonPort)) return fail(newError(fmt::format("invalid port {} after host", quote(colonPort))));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail(newError(fmt::format("invalid port {} after host", quote(colonPort))));
  }
  return unescape(host, Mode::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
  // Splitting at the last @ keeps an @ inside the userinfo from ending it early.
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto host = parseHost(hostPart);
  if (!host) return host.error();
  u.host = *host;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info)
      if (!userinfoByteOK(static_cast<unsigned char>(c))) return newError("invalid userinfo");
    // Decoding here only checks that the escapes are well formed; the raw text is what gets stored
    // in userinfo.
    auto decoded = unescape(info, Mode::Userinfo);
    if (!decoded) return decoded.error();
    u.userinfo = std::string(info);
  }
  return {};
}

// Splits "scheme:rest"; a text whose first ":" comes after a character that
// no scheme may hold has no scheme.
Error splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so a leading digit, +, - or . means the text has no
      // scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A colon as the first byte is an error rather than an empty scheme.
      if (i == 0) return newError("missing protocol scheme");
      scheme = toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  // With no scheme, the whole text becomes rest and the scheme stays empty.
  rest = raw;
  return {};
}

Error parseInto(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    // Control bytes anywhere are rejected before any splitting.
    if (c < 0x20 || c == 0x7f) return newError("invalid control character in URL");
  }
  std::string_view frag;
  bool hasFrag = false;
  // The fragment is cut at the first # before the scheme and query are examined, so a ? or : after
  // it never counts.
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    frag = raw.substr(h + 1);
    raw = raw.substr(0, h);
    hasFrag = true;
  }
  std::string_view rest;
  if (Error e = splitScheme(raw, u.scheme, rest)) return e;

  // A lone trailing ? is dropped without setting a query. Otherwise everything after the first ?
  // becomes the raw query, kept undecoded.
  if (endsWith(rest, "?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!startsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      // Rootless forms such as "magnet:?xt=..." or "mailto:a@b" are opaque.
      u.opaque = std::string(rest);
      rest = {};
    } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return newError("first path segment in URL cannot contain colon");
    }
  }
  // An authority follows // when a scheme is present. Without a scheme, "///x" is left as a path
  // rather than given an empty authority.
  if (u.opaque.empty() && startsWith(rest, "//") && (!u.scheme.empty() || !startsWith(rest, "///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The authority ends at the first slash, which starts the path; with no slash, the path is
    // empty.
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = parseAuthority(authority, u)) return e;
  }
  if (u.opaque.empty()) {
    auto path = unescape(rest, Mode::Path);
    if (!path) return path.error();
    u.path = *path;
    // rawPath keeps the escaped form, so path and rawPath differ whenever rest holds escapes.
    u.rawPath = std::string(rest);
  }
  if (hasFrag) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return f.error();
    u.fragment = *f;
  }
  return {};
}

}  // namespace

Result<URL> parseURL(std::string_view raw) {
  URL u;
  if (Error e = parseInto(raw, u)) return fail(wrap(e, "parse " + quote(raw)));
  return u;
}

std::string URL::hostname() const {
  std::string_view h = host;
  // The port is removed only when the text after the last colon is a valid port and, for bracketed
  // hosts, that colon follows the ]. "[::1]:80" gives "::1", and so does "[::1]", because ":1]" is
  // not a port.
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon)) &&
                                   (!startsWith(h, "[") || h.substr(0, colon).ends_with(']'))) {
    h = h.substr(0, colon);
  }
  if (startsWith(h, "[") && endsWith(h, "]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return "";
  // For "[::1]" the last colon is inside the brackets, so there is no port; "host:" gives an empty
  // port.
  if (startsWith(h, "[") && !h.substr(0, colon).ends_with(']')) return "";
  return std::string(h.substr(colon + 1));
}

// The query is parsed from rawQuery on each call, not stored.
QueryValues URL::query() const { return parseQuery(rawQuery); }

namespace {

// Calls f for each non-empty "&"-separated pair of q, in order.
template <typename F>
void forEachPair(std::string_view q, F f) {
  while (!q.empty()) {
    std::string_view pair = q;
    if (size_t amp = q.find('&'); amp != std::string_view::npos) {
      pair = q.substr(0, amp);
      q = q.substr(amp + 1);
    } else {
      q = {};
    }
    // Empty pieces from leading, trailing or doubled & are skipped.
    if (!pair.empty()) f(pair);
  }
}

// A pair's key and value, split at its first "=".
std::pair<std::string_view, std::string_view> splitPair(std::string_view pair) {
  size_t eq = pair.find('=');
  // A pair without = has an empty value.
  if (eq == std::string_view::npos) return {pair, {}};
  return {pair.substr(0, eq), pair.substr(eq + 1)};
}

}  // namespace

QueryValues parseQuery(std::string_view q) {
  QueryValues out;
  forEachPair(q, [&](std::string_view pair) {
    // Pairs holding ; and pairs whose key or value fails to unescape are skipped without error;
    // queryDropsKey reports when this happens to a given key.
    if (pair.find(';') != std::string_view::npos) return;
    auto [key, value] = splitPair(pair);
    auto k = unescape(key, Mode::Query);
    if (!k) return;
    auto v = unescape(value, Mode::Query);
    if (!v) return;
    out.emplace_back(std::move(*k), std::move(*v));
  });
  return out;
}

bool queryDropsKey(std::string_view q, std::string_view key) {
  bool dropped = false;
  forEachPair(q, [&](std::string_view pair) {
    if (pair.find(';') == std::string_view::npos) {
      auto [k, v] = splitPair(pair);
      auto uk = unescape(k, Mode::Query);
      // A plain pair counts only when its key decodes to key but its value does not decode, which
      // is the case parseQuery drops.
      if (uk && *uk == key && !unescape(v, Mode::Query)) dropped = true;
      return;
    }
    // A client that separates pairs with ";" still means each piece.
    for (const std::string& piece : split(pair, ';')) {
      auto uk = unescape(splitPair(piece).first, Mode::Query);
      // Any piece with the key marks it as dropped, since parseQuery discards the whole pair that
      // holds the ;.
      if (uk && *uk == key) dropped = true;
    }
  });
  return dropped;
}

std::string queryGet(const QueryValues& q, std::string_view key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return "";
}

bool hasQueryKey(const QueryValues& q, std::string_view key) {
  for (const auto& kv : q)
    if (kv.first == key) return true;
  return false;
}

// Exposes unescape's Path and Query modes; only the query form turns + into a space.
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Mode::Path); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::Query); }

}  // namespace base

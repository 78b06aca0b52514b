/*
 * Decides from a request's Origin, Host, X-Forwarded-Host and Sec-Fetch-Site headers whether a
 * browser page may use the API. Origins and Host values are parsed through base::parseURL into a
 * lower-cased host and a port, with a missing port filled from the scheme, and compared as pairs.
 * Failing that, the origin is checked against a comma-separated allow list. Each public rule has
 * an overload that reads that list from ALLOWED_ORIGINS on every call.
 */
#include "internal/web/origin.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/web/answer.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace web {

const base::Error ErrOriginNotAllowed = base::sentinel("origin not allowed");

namespace {

struct HostPort {
  std::string host;  // lower-cased, IPv6 without brackets
  std::string port;  // digits, or "" when not given
  bool operator==(const HostPort&) const = default;
};

// Only the four web schemes have a default. With any other scheme the port stays empty, so an
// origin without an explicit port matches only a Host that also omits one.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// "host", "host:port" or "[v6]:port", as a Host header holds it.
std::optional<HostPort> parseHostHeader(std::string_view v) {
  std::string text = base::trimSpace(v);
  if (text.empty()) return std::nullopt;
  auto u = base::parseURL("http://" + text);
  // Requiring the parsed host to equal the whole trimmed text refuses any value that holds more
  // than a host and port.
  if (!u || u->host != text || !u->userinfo.empty() || !u->rawPath.empty() || !u->rawQuery.empty()) {
    return std::nullopt;
  }
  return HostPort{base::toLower(u->hostname()), u->port()};
}

struct Origin {
  std::string scheme;
  HostPort at;  // port filled with the scheme's default
};

// "scheme://host[:port]"; "null" and anything with a path, query or user
// part is no origin that could match.
std::optional<Origin> parseOrigin(std::string_view v) {
  std::string text = base::trimSpace(v);
  auto u = base::parseURL(text);
  if (!u || u->scheme.empty() || u->host.empty() || !u->userinfo.empty() || !u->rawQuery.empty() ||
      !(u->rawPath.empty() || u->rawPath == "/")) {
    return std::nullopt;
  }
  Origin o{u->scheme, HostPort{base::toLower(u->hostname()), u->port()}};
  if (o.at.port.empty()) o.at.port = defaultPort(o.scheme);
  return o;
}

bool sameHost(const Origin& o, std::string_view header) {
  auto h = parseHostHeader(header);
  if (!h) return false;
  if (h->port.empty()) h->port = defaultPort(o.scheme);
  return *h == o.at;
}

bool listed(std::string_view origin, const std::optional<Origin>& parsed, std::string_view allowed) {
  for (const std::string& raw : base::split(allowed, ',')) {
    std::string entry = base::trimSpace(raw);
    if (entry.empty()) continue;
    if (entry == "*" || entry == base::trimSpace(origin)) return true;
    auto e = parseOrigin(entry);
    if (e && parsed && e->scheme == parsed->scheme && e->at == parsed->at) return true;
  }
  return false;
}

std::string_view allowedOrigins() {
  const char* env = std::getenv("ALLOWED_ORIGINS");
  return env ? env : "";
}

bool isChange(std::string_view method) { return method == "POST" || method == "PUT" || method == "DELETE"; }

bool hasOrigin(const Request& r) { return r.msg.find(beasthttp::field::origin) != r.msg.end(); }

std::string fetchSite(const Request& r) { return base::toLower(base::trimSpace(r.header("Sec-Fetch-Site"))); }

}  // namespace

bool originAllowed(const Request& r, std::string_view allowed) {
  auto it = r.msg.find(beasthttp::field::origin);
  if (it == r.msg.end()) return true;
  std::string_view origin(it->value().data(), it->value().size());
  auto parsed = parseOrigin(origin);
  if (parsed) {
    if (sameHost(*parsed, r.header("Host"))) return true;
    // A reverse proxy may list several hosts, the client's first.
    for (const std::string& fwd : base::split(r.header("X-Forwarded-Host"), ',')) {
      if (sameHost(*parsed, fwd)) return true;
    }
  }
  return listed(origin, parsed, allowed);
}

bool originAllowed(const Request& r) { return originAllowed(r, allowedOrigins()); }

bool changeOriginAllowed(const Request& r, std::string_view allowed) {
  if (!isChange(r.method)) return true;
  // fetchSite lower-cases, so "Cross-Site" counts. With an Origin present, or with "same-site",
  // the origin rule decides, and that rule passes a request that lacks an Origin.
  if (!hasOrigin(r) && fetchSite(r) == "cross-site") return false;
  return originAllowed(r, allowed);
}

bool changeOriginAllowed(const Request& r) { return changeOriginAllowed(r, allowedOrigins()); }

bool originMayCreate(const Request& r, std::string_view allowed) {
  if (hasOrigin(r)) return originAllowed(r, allowed);
  std::string site = fetchSite(r);
  // Without an Origin the allow list is never read, so "same-site" and unknown values are refused
  // even under "*".
  return site.empty() || site == "same-origin" || site == "none";
}

bool originMayCreate(const Request& r) { return originMayCreate(r, allowedOrigins()); }

std::string allowOriginHeader(const Request& r, std::string_view allowed) {
  if (base::trimSpace(allowed) == "*") return "*";
  auto it = r.msg.find(beasthttp::field::origin);
  if (it == r.msg.end() || !originAllowed(r, allowed)) return "";
  return std::string(it->value());
}

std::string allowOriginHeader(const Request& r) { return allowOriginHeader(r, allowedOrigins()); }

void writeOriginRefused(ResponseWriter& w, const Request& r) {
  base::logf("origin not allowed method={} path={} origin={} remote={}", r.method, base::quote(r.url.path),
             base::quote(r.header("Origin")), r.remoteAddr);
  writeErr(w, 403, ErrOriginNotAllowed);
}

}  // namespace web

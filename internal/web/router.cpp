/*
 * Routes requests by path alone. handle stores each pattern and keeps those ending in '/' in a
 * list sorted longest first. serve cleans the request path and may redirect: to the slashed form
 * when only the subtree is registered, or to the cleaned path when cleaning changed it. Otherwise
 * it calls the handler match finds. match tries an exact pattern before any subtree, and the first
 * subtree prefix it meets is the longest one.
 */
#include "internal/web/router.h"

#include <algorithm>
#include <stdexcept>

#include "internal/base/paths.h"

namespace web {

std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? p : "/" + p;
  std::string np = base::cleanPath(rooted);
  // Puts back a trailing slash the request had: "/a/./b/" stays "/a/b/". A result of "/" is left
  // as it is.
  if (rooted.back() == '/' && np != "/") np += "/";
  return np;
}

void Router::handle(const std::string& pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("router: invalid pattern " + pattern);
  if (patterns_.count(pattern)) throw std::logic_error("router: multiple registrations for " + pattern);
  patterns_[pattern] = std::move(h);
  if (pattern.back() == '/') {
    subtrees_.push_back(pattern);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

const Handler* Router::match(const std::string& path) const {
  if (auto it = patterns_.find(path); it != patterns_.end()) return &it->second;
  for (const std::string& s : subtrees_) {
    if (path.starts_with(s)) return &patterns_.at(s);
  }
  return nullptr;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  std::string path = cleanRequestPath(r.url.path);
  std::string query = r.url.rawQuery.empty() ? "" : "?" + r.url.rawQuery;
  // Runs before the cleanliness check, so "/api/v1/vm/logs" goes straight to "/api/v1/vm/logs/".
  // An exact pattern such as "/novnc" stops this redirect even when "/novnc/" is also registered.
  if (path.back() != '/' && !patterns_.count(path) && patterns_.count(path + "/")) {
    redirect(w, r, pathEscape(path + "/") + query, 301);
    return;
  }
  // Any change made by cleaning, such as "//x" or "/a/./b", answers 301 to the cleaned path before
  // routing.
  if (path != r.url.path) {
    redirect(w, r, pathEscape(path) + query, 301);
    return;
  }
  const Handler* h = match(path);
  if (!h) {
    notFound(w, r);
    return;
  }
  (*h)(w, r);
}

}  // namespace web

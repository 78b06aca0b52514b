// The path router: a pattern without a trailing slash matches only itself;
// one with a trailing slash matches itself and every path below it; the
// longest match wins. A registered subtree asked for without its slash, and
// a path with doubled slashes or dot segments, are redirected (301, query
// kept); a path matching nothing gets the plain-text "404 page not found".
// The router looks at paths only: handlers check the method.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/web/http.h"

namespace web {

class Router {
 public:
  // Registers a pattern ("/healthz" or "/api/v1/vm/logs/"). Registering the
  // same pattern twice is a programming error and throws std::logic_error.
  void handle(const std::string& pattern, Handler h);
  void serve(ResponseWriter& w, Request& r) const;

 private:
  const Handler* match(const std::string& path) const;

  std::map<std::string, Handler> patterns_;
  std::vector<std::string> subtrees_;  // patterns ending in '/', longest first
};

// The path with doubled slashes and dot segments removed, rooted, keeping a
// trailing slash: "/a//b/../c/" -> "/a/c/".
std::string cleanRequestPath(const std::string& p);

}  // namespace web

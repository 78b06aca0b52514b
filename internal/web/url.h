// URL pieces the HTTP layer adds to base/url.h: percent-encoding of paths
// and query components, and the parts of a request target.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace web {

// Query component encoding: unreserved characters kept, ' ' as '+', every
// other byte as %XX ("ws/vnc?workspace=lab" -> "ws%2Fvnc%3Fworkspace%3Dlab").
std::string queryEscape(std::string_view s);
// Path encoding: '/' and the sub-delimiters a path may hold are kept.
std::string pathEscape(std::string_view s);

// The parts of a request target ("/a%2Fb?x=1", or an absolute URL).
struct Target {
  std::string path;     // decoded
  std::string rawPath;  // the escaped form when it differs from pathEscape(path), else ""
  std::string rawQuery;  // after '?', not decoded
  // The escaped path: rawPath when set, else pathEscape(path).
  std::string escapedPath() const;
};
base::Result<Target> parseTarget(std::string_view target);

}  // namespace web

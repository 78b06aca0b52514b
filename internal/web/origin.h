// The origin rule: which browser pages may drive this API. There is no login,
// so a page from another site open in the user's browser must not be able to
// change anything or open a machine's screen.
#pragma once

#include <string>
#include <string_view>

#include "internal/web/http.h"

namespace web {

// True when the request carries no Origin header (curl, scripts, the
// platform); when the origin's host and port equal those of the request's
// Host or X-Forwarded-Host (a port left out is the default of the origin's
// scheme, 80 or 443; hosts compare without case); or when the origin is
// listed in allowed (comma-separated; "*" accepts every origin).
bool originAllowed(const Request& r, std::string_view allowed);
// The same, with the list from the environment variable ALLOWED_ORIGINS.
bool originAllowed(const Request& r);

// The rule for a request that changes something: POST, PUT and DELETE
// follow the origin rule, and one the browser marks
// "Sec-Fetch-Site: cross-site" must also carry an Origin that the rule
// allows; other methods always pass.
bool changeOriginAllowed(const Request& r, std::string_view allowed);
bool changeOriginAllowed(const Request& r);

// The rule for a request that would build what does not exist yet (a
// workspace), whatever its method: one with an Origin passes when the origin
// rule allows it; one without passes only when it says
// "Sec-Fetch-Site: same-origin" or "none", or says nothing of the kind
// (curl, scripts). An <img> on a page of another port of this host, or of a
// sibling name, sends "same-site" and no Origin.
bool originMayCreate(const Request& r, std::string_view allowed);
bool originMayCreate(const Request& r);

// The Access-Control-Allow-Origin value of an answer to r: "*" when allowed
// is "*"; the request's own Origin when the origin rule allows it; otherwise
// "" (no header), so that no other site's page can read the answer. The
// answer then varies by Origin.
std::string allowOriginHeader(const Request& r, std::string_view allowed);
std::string allowOriginHeader(const Request& r);

// "origin not allowed".
extern const base::Error ErrOriginNotAllowed;
// The answer to a refused request: a log line naming the origin, then 403
// {"error":"origin not allowed"}.
void writeOriginRefused(ResponseWriter& w, const Request& r);

}  // namespace web

// JSON answers: Content-Type "application/json", the body compact,
// newline-ended and with '<' '>' '&' escaped; and the error object
// {"error": text}.
#pragma once

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/web/http.h"

namespace web {

void writeJSON(ResponseWriter& w, int status, const base::json& v);
void writeErr(ResponseWriter& w, int status, const base::Error& err);

}  // namespace web

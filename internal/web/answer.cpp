/*
 * Sends JSON answers: the content type is set before writeHeader fixes the status, then
 * marshalAnswer's body follows; writeErr sends {"error": text} the same way.
 */
#include "internal/web/answer.h"

#include "internal/base/json.h"

namespace web {

void writeJSON(ResponseWriter& w, int status, const base::json& v) {
  w.header().set(beasthttp::field::content_type, "application/json");
  w.writeHeader(status);
  w.write(base::marshalAnswer(v));
}

void writeErr(ResponseWriter& w, int status, const base::Error& err) {
  base::json body = base::json::object();
  body["error"] = err.text();
  writeJSON(w, status, body);
}

}  // namespace web

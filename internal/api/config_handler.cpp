#include "internal/api/server_internal.h"

namespace api {

void serverImpl::handleConfig(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    writeJSON(w, 200, config::toJSON(ws->configCopy()));
    return;
  }
  if (r.method != "PUT") {
    w.writeHeader(405);
    return;
  }
  // The body replaces the configuration as a whole: no merging with the
  // current values or the defaults.
  auto body = base::parseJSON(r.body());
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  config::Config next;
  if (auto e = config::fromJSON(*body, next)) {
    writeErr(w, 400, e);
    return;
  }
  if (auto e = next.Validate()) {
    writeErr(w, 400, e);
    return;
  }
  // One write lock across compare, replace and save, so that two concurrent
  // PUTs cannot leave memory and file holding different values.
  int failure = 500;
  base::Error err = ws->changeConfig([&](config::Config& cfg) -> base::Error {
    if (auto key = config::FirstLockedKeyChange(cfg, next)) {
      failure = 400;
      return base::errorf("{} cannot be changed through the API", *key);
    }
    // Memory follows the file only once the file holds the new values.
    if (auto e = config::Save(ws->cfgPath, next)) return e;
    cfg = next;
    return base::Error{};
  });
  if (err) {
    writeErr(w, failure, err);
    return;
  }
  writeJSON(w, 200, config::toJSON(next));
}

}  // namespace api

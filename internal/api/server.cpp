// Lock order: workspacesMu before any lock of a runtime; activeVMMu and
// activePrepareMu are never held together.
#include "internal/api/server.h"

#include "internal/api/origin.h"
#include "internal/base/files.h"
#include "internal/base/log.h"

namespace api {

const base::Error ErrServerShuttingDown = base::sentinel("server is shutting down");

serverOptions defaultServerOptions() {
  return serverOptions{
      .vmImageDir = "/rodizu/var/images",
      .isoCacheDir = "/rodizu/cache/iso",
      .driversArchivePath = "/rodizu/share/virtio/drivers.txz",
  };
}

Option WithVMImageDir(std::string dir) {
  return [dir = std::move(dir)](serverOptions& o) {
    if (!dir.empty()) o.vmImageDir = dir;
  };
}

Option WithISOCacheDir(std::string dir) {
  return [dir = std::move(dir)](serverOptions& o) {
    if (!dir.empty()) o.isoCacheDir = dir;
  };
}

Option WithDriversArchivePath(std::string path) {
  return [path = std::move(path)](serverOptions& o) {
    if (!path.empty()) o.driversArchivePath = path;
  };
}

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

std::string marshalCompact(const base::json& v) {
  if (v.is_null()) return "";
  return base::marshalCompact(v);
}

base::Result<std::shared_ptr<Server>> Server::New(const std::string& addr, const std::string& cfgPath,
                                                  const std::string& cfgBaseDir, const std::string& definePath,
                                                  const std::string& assetsDir, const std::string& statePath,
                                                  const std::vector<Option>& opts) {
  serverOptions o = defaultServerOptions();
  for (const Option& opt : opts) opt(o);
  if (auto e = base::mkdirAll(o.vmImageDir, 0755)) return base::fail(e);
  if (auto e = base::mkdirAll(o.isoCacheDir, 0755)) return base::fail(e);
  // The script shim (definePath, platform "x64") and the built-in catalog
  // come with their modules.

  std::shared_ptr<Server> s(new Server());
  std::tie(s->lifecycleCtx, s->lifecycleCancel) = base::Context::withCancel(base::Context::background());
  std::tie(s->eventsCtx, s->eventsCancel) = base::Context::withCancel(base::Context::background());
  // Nothing starts until the first BitTorrent download.
  s->torrentManager = downloader::NewTorrentManager(o.isoCacheDir);
  s->cfgPath = cfgPath;
  s->cfgBaseDir = cfgBaseDir;
  s->statePath = statePath;
  s->definePath = definePath;
  s->defaultAssets = assetsDir;
  s->driversArchivePath = o.driversArchivePath;
  s->vmImageDir = o.vmImageDir;
  s->isoCacheDir = o.isoCacheDir;
  try {
    s->registerRoutes();
  } catch (const std::exception& e) {
    return base::fail(base::newError(e.what()));
  }
  Server* self = s.get();
  s->root = s->withCORS([self](ResponseWriter& w, Request& r) { self->mux.serve(w, r); });
  s->httpServer = std::make_unique<HTTPServer>(addr, [self](ResponseWriter& w, Request& r) { self->serveHTTP(w, r); });
  return s;
}

Server::~Server() = default;

base::Error Server::Start() { return httpServer->listenAndServe(); }

base::Error Server::ShutdownHTTP(const base::Context& ctx) {
  if (!httpServer) return {};
  return httpServer->shutdown(ctx);
}

void Server::quiesce() {
  std::call_once(quiesceOnce, [this] {
    shuttingDown.store(true);
    // Pending restarts are cancelled per runtime once that piece exists.
    if (lifecycleCancel) lifecycleCancel();
    // Every BitTorrent download and the seeding end.
    if (torrentManager) torrentManager->Close();
  });
}

base::Error Server::StopVMs(const base::Context& ctx, VMShutdownOptions opts) {
  (void)ctx;
  (void)opts;
  quiesce();
  std::vector<std::shared_ptr<workspaceRuntime>> runtimes = snapshotWorkspaces();
  // The machines of the runtimes are stopped here once the machine manager
  // exists; until then no runtime has a machine.
  base::Error err;
  stopRuntimeEventLoops(runtimes);
  return err;
}

void Server::stopRuntimeEventLoops(const std::vector<std::shared_ptr<workspaceRuntime>>& runtimes) {
  if (eventsCancel) eventsCancel();
  for (const auto& ws : runtimes) {
    if (ws->eventsDone) (void)ws->eventsDone->wait(base::Context::background());
    // The final machine state is written here once the machine manager exists.
  }
}

void Server::serveHTTP(ResponseWriter& w, Request& r) { root(w, r); }

Handler Server::withCORS(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Headers", "Content-Type");
    w.header().set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    if (!changeOriginAllowed(r)) {
      writeOriginRefused(w, r);
      return;
    }
    next(w, r);
  };
}

Handler Server::workspaceHandler(workspaceHandlerFunc fn) {
  return [this, fn = std::move(fn)](ResponseWriter& w, Request& r) {
    if (shuttingDown.load() && r.method != "GET" && r.method != "HEAD") {
      writeErr(w, 503, ErrServerShuttingDown);
      return;
    }
    auto ws = getWorkspaceForRequest(r);
    if (!ws) {
      writeErr(w, 400, ws.error());
      return;
    }
    fn(*ws, w, r);
  };
}

Handler Server::workspaceHandler(void (Server::*fn)(const std::shared_ptr<workspaceRuntime>&, ResponseWriter&,
                                                    Request&)) {
  return workspaceHandler(workspaceHandlerFunc(
      [this, fn](const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) { (this->*fn)(ws, w, r); }));
}

Handler Server::method(void (Server::*fn)(ResponseWriter&, Request&)) {
  return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
}

}  // namespace api

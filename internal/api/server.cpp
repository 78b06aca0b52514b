/*
 * Builds the API server and tears it down. The option functions fill serverOptions over the
 * defaults; New checks the listen port, creates the folders, loads the catalog, sets up the
 * download clients, the two cancellable scopes and the route table, and puts the cross-origin
 * wrapper in front of the router. The destructor cancels both scopes, stops each workspace's
 * pending restart and VM action, and waits for the event loops, the prepare jobs and the detached
 * tasks, in that order. One VM slot, a workspace ID guarded by activeVMMu, decides which workspace
 * may run the machine. The request wrappers refuse changes while shutting down.
 */
#include "internal/api/server_internal.h"

#include <thread>

#include "internal/api/transport.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace api {

// Sentinels that callers match with base::is; the messages are what the API returns.
const base::Error ErrServerShuttingDown = base::sentinel("server is shutting down");
const base::Error ErrPreparedISONotFound = base::sentinel("prepared ISO not found; call /api/v1/prepare first");
const base::Error ErrAttachedMediaPathUnavailable = base::sentinel("attached media path is not available");
const base::Error ErrAttachedMediaDownloadFailed = base::sentinel("attached media download failed");
const base::Error ErrWorkspaceNotFound = base::sentinel("workspace not found");

// The message names the quoted ID, and the cause keeps base::is(err, ErrWorkspaceNotFound) true
// for callers that branch on it.
base::Error workspaceNotFound(const std::string& id) {
  return base::withCause(fmt::format("workspace {} not found", base::quote(id)), ErrWorkspaceNotFound);
}

// An empty catalogDocument means the built-in catalog, and a zero slot-release delay means no
// wait.
serverOptions defaultServerOptions() {
  return serverOptions{
      .vmImageDir = "/rodizu/var/images",
      .isoCacheDir = "/rodizu/cache/iso",
      .driversArchivePath = "/rodizu/share/virtio/drivers.txz",
      .catalogDocument = "",
      .caFile = "",
      .attachedMediaTimeout = std::chrono::minutes(30),
      .httpLimits = {},
      .prepareSlotReleaseDelay = base::Duration::zero(),
      .creationPauseStep = "",
      .removalPauseStep = "",
  };
}

// Like most With* options below, an empty argument leaves the current value, so an unset flag can
// be passed through without clearing the default.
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

Option WithCatalogDocument(std::string yaml) {
  return [yaml = std::move(yaml)](serverOptions& o) {
    if (!yaml.empty()) o.catalogDocument = yaml;
  };
}

Option WithCAFile(std::string path) {
  return [path = std::move(path)](serverOptions& o) {
    if (!path.empty()) o.caFile = path;
  };
}

// A zero or negative limit is ignored, so the 30 minute default stays.
Option WithAttachedMediaTimeout(base::Duration limit) {
  return [limit](serverOptions& o) {
    if (limit > base::Duration::zero()) o.attachedMediaTimeout = limit;
  };
}

// Applied unconditionally: passing a default-built HTTPLimits replaces any earlier limits.
Option WithHTTPLimits(HTTPLimits limits) {
  return [limits](serverOptions& o) { o.httpLimits = limits; };
}

// Also unconditional; zero turns the delay off again.
Option WithPrepareSlotReleaseDelay(base::Duration delay) {
  return [delay](serverOptions& o) { o.prepareSlotReleaseDelay = delay; };
}

Option WithCreationPause(std::string step) {
  return [step = std::move(step)](serverOptions& o) {
    if (!step.empty()) o.creationPauseStep = step;
  };
}

Option WithRemovalPause(std::string step) {
  return [step = std::move(step)](serverOptions& o) {
    if (!step.empty()) o.removalPauseStep = step;
  };
}

// The log line is written before the body, once per call; sortedObject orders the keys, so the
// body reads blockingWorkspace, error, operation, workspace.
void writeWorkspaceConflict(ResponseWriter& w, const std::string& operation, const std::string& workspace,
                            const std::string& blockingWorkspace) {
  base::logf("[workspace] operation={} workspace={} blocked_by={} result=conflict", operation, workspace,
             blockingWorkspace);
  std::string message;
  // Only "prepare" gets the media wording; every other operation gets the VM wording.
  if (operation == "prepare") {
    message = fmt::format("workspace {} is preparing installation media; wait for it to finish before preparing "
                          "workspace {}",
                          base::quote(blockingWorkspace), base::quote(workspace));
  } else {
    message = fmt::format("workspace {} is using the VM; stop it before starting workspace {}",
                          base::quote(blockingWorkspace), base::quote(workspace));
  }
  std::map<std::string, std::string> body{
      {"error", message}, {"operation", operation}, {"workspace", workspace}, {"blockingWorkspace", blockingWorkspace}};
  writeJSON(w, 409, base::sortedObject(body));
}

namespace {

// The socket layer would take 99998 modulo 65536, or a service name, and
// listen on a port nobody asked for.
base::Error checkListenPort(const std::string& addr) {
  // rfind takes the text after the last colon, so "[::1]:8080" yields "8080".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {};  // the listener reports the missing port
  std::string_view port = std::string_view(addr).substr(colon + 1);
  // Five digits at most keeps value within int; an empty port passes as 0, which asks for a free
  // port. For "99998" every char is a digit but 99998 > 65535, so it fails; for "http" the first
  // letter clears ok.
  bool ok = port.size() <= 5;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    else value = value * 10 + (c - '0');
  }
  if (ok && value <= 65535) return {};
  return base::errorf("listen tcp {}: invalid port {}: not a number from 0 to 65535", addr, base::quote(port));
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::New(const ServerPaths& paths, const std::vector<Option>& opts) {
  // Options apply in order over the defaults, so a later option wins.
  serverOptions o = defaultServerOptions();
  for (const Option& opt : opts) opt(o);
  // The port is checked before any folder is created, so a bad address leaves nothing on disk.
  if (auto e = checkListenPort(paths.addr)) return base::fail(e);
  if (auto e = base::mkdirAll(o.vmImageDir, 0755)) return base::fail(e);
  if (auto e = base::mkdirAll(o.isoCacheDir, 0755)) return base::fail(e);
  // A ranged download is never resumed: what a run that ended mid-way left
  // only takes up room, the size of the whole ISO.
  if (auto e = downloader::RemoveRangedPartFiles(o.isoCacheDir)) base::logf("iso cache: {}", e.text());
  auto catalog = o.catalogDocument.empty() ? imagecatalog::LoadEmbedded() : imagecatalog::Parse(o.catalogDocument);
  if (!catalog) return base::fail(catalog.error());

  std::shared_ptr<serverImpl> s(new serverImpl());
  s->shim = dockur::NewShim(paths.definePath);
  s->imageCatalog = std::move(*catalog);
  downloader::ClientOptions clientOpts;
  clientOpts.caFile = o.caFile;
  s->downloadClient = std::make_shared<downloader::HTTPClient>(clientOpts);
  // Two independent scopes; the destructor cancels both before waiting for the tasks that use
  // them.
  std::tie(s->lifecycleCtx, s->lifecycleCancel) = base::Context::withCancel(base::Context::background());
  std::tie(s->eventsCtx, s->eventsCancel) = base::Context::withCancel(base::Context::background());
  // Nothing starts until the first BitTorrent download.
  s->torrentManager = downloader::NewTorrentManager(o.isoCacheDir);
  s->cfgPath = paths.cfgPath;
  s->cfgBaseDir = paths.cfgBaseDir;
  s->statePath = paths.statePath;
  s->definePath = paths.definePath;
  s->defaultAssets = paths.assetsDir;
  s->driversArchivePath = o.driversArchivePath;
  s->vmImageDir = o.vmImageDir;
  s->isoCacheDir = o.isoCacheDir;
  s->slotReleaseDelay = o.prepareSlotReleaseDelay;
  s->creationPause = o.creationPauseStep;
  s->removalPause = o.removalPauseStep;
  // Before anything can build a workspace: a removal an earlier process
  // began must not leave folders that a new workspace of that ID would take.
  s->finishRemovals();
  downloader::ClientOptions mediaOpts;
  mediaOpts.timeout = o.attachedMediaTimeout;
  mediaOpts.caFile = o.caFile;
  // A second client so that only attached-medium downloads carry the whole-download timeout.
  s->mediaClient = std::make_unique<downloader::HTTPClient>(mediaOpts);
  // An exception thrown while registering routes becomes New's error instead of escaping.
  try {
    s->registerRoutes();
  } catch (const std::exception& e) {
    return base::fail(base::newError(e.what()));
  }
  // Handlers capture the raw pointer; httpServer is a member of *s, so it goes away with the
  // object the pointer names.
  serverImpl* self = s.get();
  // root is the cross-origin wrapper around the router; serveHTTP forwards every request to it.
  s->root = s->withCORS([self](ResponseWriter& w, Request& r) { self->mux.serve(w, r); });
  s->httpServer = std::make_unique<HTTPServer>(paths.addr, [self](ResponseWriter& w, Request& r) { self->serveHTTP(w, r); },
                                                o.httpLimits);
  return s;
}

// Prepare jobs, event loops and restart tasks call back into the server
// until their last step: end them and wait for them before anything here
// goes away.
serverImpl::~serverImpl() {
  // Cancel first so that loops and jobs blocked on these scopes return and the waits below can
  // end.
  if (lifecycleCancel) lifecycleCancel();
  if (eventsCancel) eventsCancel();
  for (const auto& ws : snapshotWorkspaces()) {
    ws->cancelPendingRestart();
    ws->cancelVMAction();
    // Waits without a deadline for each workspace's event loop to finish.
    if (ws->eventsDone) (void)ws->eventsDone->wait(base::Context::background());
  }
  {
    // Prepare jobs are waited for next, then the detached tasks counted by startTask.
    std::unique_lock<std::mutex> lk(prepareTasksMu);
    prepareTasksDone.wait(lk, [this] { return prepareTasks == 0; });
  }
  std::unique_lock<std::mutex> lk(tasksMu);
  tasksCv.wait(lk, [&] { return tasksRunning == 0; });
}

// Paired with prepareTaskEnded; the count must reach 0 for the destructor to finish.
void serverImpl::prepareTaskStarted() {
  std::lock_guard<std::mutex> g(prepareTasksMu);
  prepareTasks++;
}

void serverImpl::prepareTaskEnded() {
  std::lock_guard<std::mutex> g(prepareTasksMu);
  // Wakes both the destructor and waitForPrepareTasks once the last job ends.
  if (--prepareTasks == 0) prepareTasksDone.notify_all();
}

// The count is raised before the thread exists, so the destructor cannot see 0 while a task is
// still about to start.
void serverImpl::startTask(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(tasksMu);
    tasksRunning++;
  }
  // The thread is detached; tasksRunning is the only record of it, lowered under tasksMu after fn
  // returns.
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> g(tasksMu);
    tasksRunning--;
    tasksCv.notify_all();
  }).detach();
}

// Unlike the destructor, this wait is bounded by ctx; on expiry it logs how many jobs remain and
// returns anyway.
void serverImpl::waitForPrepareTasks(const base::Context& ctx) {
  std::unique_lock<std::mutex> lk(prepareTasksMu);
  if (!ctx.waitUntil(lk, prepareTasksDone, [this] { return prepareTasks == 0; })) {
    base::logf("[shutdown] {} prepare job(s) still running: {}", prepareTasks, ctx.err());
  }
}

// Returns "" when the slot is granted, either free or already held by id; otherwise returns the
// holder's ID and leaves the slot as it is. Example: a holds, b asks and gets "a", a asks again
// and gets "".
std::string serverImpl::reserveVMWorkspaceForStart(const std::string& id) {
  std::lock_guard<std::mutex> g(activeVMMu);
  if (activeVMWorkspace.empty() || activeVMWorkspace == id) {
    activeVMWorkspace = id;
    return "";
  }
  return activeVMWorkspace;
}

// Overwrites any holder without checking it.
void serverImpl::markActiveVMWorkspace(const std::string& id) {
  std::lock_guard<std::mutex> g(activeVMMu);
  activeVMWorkspace = id;
}

// Only the current holder's ID clears the slot; another workspace's release changes nothing.
void serverImpl::releaseVMWorkspace(const std::string& id) {
  std::lock_guard<std::mutex> g(activeVMMu);
  if (activeVMWorkspace == id) activeVMWorkspace.clear();
}

// A copy taken under the lock; it may be stale once returned.
std::string serverImpl::vmSlotHolder() {
  std::lock_guard<std::mutex> g(activeVMMu);
  return activeVMWorkspace;
}

// Blocks until the HTTP server stops.
base::Error serverImpl::Start() { return httpServer->listenAndServe(); }

base::Error serverImpl::ShutdownHTTP(const base::Context& ctx) {
  // Before the HTTP server exists there is nothing to shut down.
  if (!httpServer) return {};
  return httpServer->shutdown(ctx);
}

void serverImpl::serveHTTP(ResponseWriter& w, Request& r) { root(w, r); }

Handler serverImpl::withCORS(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Reads from another site follow the rule that guards its writes.
    std::string allow = allowOriginHeader(r);
    if (!allow.empty()) w.header().set("Access-Control-Allow-Origin", allow);
    // The answer depends on the request's origin unless it is the wildcard, so caches are told to
    // key on Origin.
    if (allow != "*") w.header().set(beasthttp::field::vary, "Origin");
    w.header().set("Access-Control-Allow-Headers", "Content-Type");
    w.header().set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    // Preflight requests get 204 here, before the origin check and without reaching the router.
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    // Non-preflight requests whose origin may not make changes are refused before routing.
    if (!changeOriginAllowed(r)) {
      writeOriginRefused(w, r);
      return;
    }
    next(w, r);
  };
}

Handler serverImpl::workspaceHandler(workspaceHandlerFunc fn) {
  return [this, fn = std::move(fn)](ResponseWriter& w, Request& r) {
    // During shutdown only GET and HEAD pass; every other method gets 503 before the workspace is
    // resolved.
    if (shuttingDown.load() && r.method != "GET" && r.method != "HEAD") {
      writeErr(w, 503, ErrServerShuttingDown);
      return;
    }
    auto ws = getWorkspaceForRequest(r);
    if (!ws) return writeWorkspaceRequestError(w, r, ws.error());
    fn(*ws, w, r);
  };
}

// An origin refusal keeps its own answer; every other resolution failure is a 400.
void serverImpl::writeWorkspaceRequestError(ResponseWriter& w, const Request& r, const base::Error& err) {
  if (base::is(err, ErrOriginNotAllowed)) return writeOriginRefused(w, r);
  writeErr(w, 400, err);
}

// Adapts a member handler to the workspace wrapper, binding this.
Handler serverImpl::workspaceHandler(void (serverImpl::*fn)(const std::shared_ptr<workspaceRuntime>&, ResponseWriter&,
                                                    Request&)) {
  return workspaceHandler(workspaceHandlerFunc(
      [this, fn](const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) { (this->*fn)(ws, w, r); }));
}

// Adapts a member handler that resolves workspaces itself; no shutdown check is added here.
Handler serverImpl::method(void (serverImpl::*fn)(ResponseWriter&, Request&)) {
  return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); };
}

}  // namespace api

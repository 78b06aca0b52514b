// Workspace management: which workspaces exist on disk, the collection and
// item routes, removal, and the install images of the shared cache.
//
// Lock order of a removal: the runtime's lifecycleMu (only for the job test
// and the flag), then its vmActionMu (held to the end), and inside it the
// workspace table's write lock and then the VM slot's lock. Creations take
// createMu first, so two creations of one ID cannot both pass the test.
#include <algorithm>
#include <set>

#include "internal/api/install.h"
#include "internal/api/prepare.h"
#include "internal/api/server_internal.h"
#include "internal/api/workspace_summary.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace api {

namespace {

constexpr std::string_view kWorkspacesPrefix = "/api/v1/workspaces/";
constexpr std::string_view kInstallImagesPrefix = "/api/v1/media/install-images/";

// The string member key of a JSON object body; absent or null gives "".
// Other members are ignored; an empty body is an error.
base::Result<std::string> decodeStringMember(std::string_view body, const char* key) {
  if (base::trimSpace(body).empty()) return base::fail(base::newError("request body is empty"));
  auto v = base::parseJSON(body);
  if (!v) return base::fail(v.error());
  if (!v->is_object()) return base::fail(base::newError("request body must be a JSON object"));
  auto it = v->find(key);
  if (it == v->end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::fail(base::errorf("{} must be a string", key));
  return it->get<std::string>();
}

// The escaped path below prefix, or "" when the path is not below it.
std::string escapedPathBelow(const Request& r, std::string_view prefix) {
  std::string p = r.url.escapedPath();
  return p.starts_with(prefix) ? p.substr(prefix.size()) : "";
}

// Trims "/" then blanks, splits at "/", drops empty segments and decodes
// each; an empty path or a bad escape is an error.
base::Result<std::vector<std::string>> splitWorkspacePath(std::string_view raw) {
  size_t b = raw.find_first_not_of('/');
  size_t e = raw.find_last_not_of('/');
  std::string trimmed = b == std::string_view::npos ? "" : base::trimSpace(raw.substr(b, e - b + 1));
  if (trimmed.empty()) return base::fail(base::newError("empty workspace path"));
  std::vector<std::string> out;
  for (const std::string& seg : base::split(trimmed, '/')) {
    if (seg.empty()) continue;
    auto decoded = base::pathUnescape(seg);
    if (!decoded) return base::fail(decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

void writeRemoved(ResponseWriter& w) {
  base::json body = base::json::object();
  body["removed"] = true;
  writeJSON(w, 200, body);
}

void writeSnapshots(ResponseWriter& w, int status, const std::vector<vm::Snapshot>& list) {
  base::json body = base::json::object();
  body["snapshots"] = vm::toJSON(list);
  writeJSON(w, status, body);
}

// A snapshot change's error: 409 while the machine runs, 400 otherwise.
void writeSnapshotChangeErr(ResponseWriter& w, const base::Error& e) {
  writeErr(w, base::is(e, vm::ErrCannotManageSnapshotsWhileRunning) ? 409 : 400, e);
}

bool hasImageSuffix(std::string_view name) {
  std::string lower = base::toLower(name);
  return lower.ends_with(".iso") || lower.ends_with(".esd");
}

// The cleaned absolute form of p.
std::string cleanAbs(std::string_view p) { return base::absPath(base::cleanPath(p)); }

// What a workspace creation makes, taken before it starts, so that a
// creation the disk refuses leaves nothing the API shows.
class creationUndo {
 public:
  creationUndo(serverImpl& server, const std::string& id)
      : server_(server),
        id_(id),
        paths_(server.workspacePaths(id)),
        runtimeExisted_(server.getWorkspaceByID(id) != nullptr) {
    // The folders of "default" hold the other workspaces' too; another
    // workspace's own folders are new when discovery did not find it.
    if (id == kDefaultWorkspace) return;
    for (const std::string& dir : {base::dirName(paths_.cfgPath), base::dirName(paths_.statePath), paths_.cfgBaseDir,
                                   paths_.vmImageDir}) {
      if (!base::statPath(dir)) newDirs_.push_back(dir);
    }
  }

  // Unregisters ws when the creation built it and ends its loop, as a
  // removal does; then removes the workspace's files and the new folders.
  void run(const std::shared_ptr<workspaceRuntime>& ws) {
    if (ws && !runtimeExisted_) {
      ws->setRemoving(true);
      server_.dropWorkspace(id_, ws);
      ws->stopRuntimeLoop();
    }
    // Discovery did not find the workspace, so both files were missing or
    // empty before.
    (void)base::removeFile(paths_.cfgPath);
    (void)base::removeFile(paths_.statePath);
    for (const std::string& dir : newDirs_) (void)base::removeAll(dir);
  }

 private:
  serverImpl& server_;
  const std::string id_;
  const workspacePathSet paths_;
  const bool runtimeExisted_;          // registered before the creation began
  std::vector<std::string> newDirs_;  // the workspace's own folders that did not exist
};

}  // namespace

// ---- Removal.

void serverImpl::removeWorkspaceData(const std::string& id) {
  // Every delete is best effort: a removal always succeeds.
  if (id == kDefaultWorkspace) {
    auto cfg = config::Load(cfgPath, cfgBaseDir);
    std::string storage = cfg ? base::trimSpace(cfg->storageDir) : "";
    if (!storage.empty() && defaultStorageIsRemovable(storage)) (void)base::removeAll(storage);
    (void)base::removeFile(cfgPath);
    (void)base::removeFile(statePath);
    // Folders in the image root are the other workspaces' and the TPM state;
    // the instance lock is the serving process's.
    if (auto entries = base::listDir(vmImageDir)) {
      for (const base::DirEntry& ent : *entries) {
        if (ent.isDir || ent.name == kInstanceLockFileName) continue;
        (void)base::removeFile(base::joinPath(vmImageDir, ent.name));
      }
    }
  } else {
    workspacePathSet paths = workspacePaths(id);
    (void)base::removeAll(base::dirName(paths.cfgPath));
    (void)base::removeAll(base::dirName(paths.statePath));
    (void)base::removeAll(paths.vmImageDir);
  }
  {
    std::unique_lock<std::shared_mutex> lk(workspacesMu);
    workspaces.erase(id);
  }
  releaseVMWorkspace(id);
}

void serverImpl::dropWorkspace(const std::string& id, const std::shared_ptr<workspaceRuntime>& ws) {
  std::unique_lock<std::shared_mutex> lk(workspacesMu);
  if (auto it = workspaces.find(id); it != workspaces.end() && it->second == ws) workspaces.erase(it);
}

// The storage folder of "default" goes only when it lies strictly inside the
// configuration base and holds none of the shared folders: a setting that
// points it at the image root or a parent of the other workspaces must not
// take them along.
bool serverImpl::defaultStorageIsRemovable(const std::string& storage) const {
  std::string dir = cleanAbs(storage);
  std::string base = cleanAbs(cfgBaseDir);
  if (dir == base || !base::isWithin(base, dir)) return false;
  const std::string kept[] = {
      base::joinPath(base::dirName(cfgPath), "workspaces"),
      base::joinPath(base::dirName(statePath), "workspaces"),
      base::joinPath(cfgBaseDir, "workspaces"),
      vmImageDir,
      isoCacheDir,
      base::dirName(statePath),
  };
  for (const std::string& k : kept) {
    if (base::isWithin(dir, cleanAbs(k))) return false;
  }
  return true;
}

// ---- Routes.

void serverImpl::handleWorkspaceCollection(ResponseWriter& w, Request& r) {
  if (shuttingDown.load() && r.method != "GET" && r.method != "HEAD") {
    writeErr(w, 503, ErrServerShuttingDown);
    return;
  }
  if (r.method == "GET") {
    auto ids = discoverWorkspaceIDs();
    if (!ids) {
      writeErr(w, 500, ids.error());
      return;
    }
    std::vector<workspaceSummary> list;
    for (const std::string& id : *ids) {
      auto ws = getOrCreateWorkspace(id);
      if (ws) list.push_back((*ws)->summary());
    }
    std::stable_sort(list.begin(), list.end(), [](const workspaceSummary& a, const workspaceSummary& b) {
      if (a.Active != b.Active) return a.Active;
      return a.ID < b.ID;
    });
    base::json out = base::json::array();
    for (const auto& s : list) out.push_back(toJSON(s));
    base::json body = base::json::object();
    body["workspaces"] = std::move(out);
    writeJSON(w, 200, body);
    return;
  }
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }
  auto raw = decodeStringMember(r.body(), "id");
  if (!raw) {
    writeErr(w, 400, raw.error());
    return;
  }
  auto id = parseWorkspaceID(*raw);
  if (!id) {
    writeErr(w, 400, id.error());
    return;
  }
  std::lock_guard<std::mutex> created(createMu);
  if (workspaceExists(*id)) {
    writeErr(w, 409, base::errorf("workspace {} already exists", base::quote(*id)));
    return;
  }
  creationUndo undo(*this, *id);
  auto ws = getOrCreateWorkspace(*id);
  if (!ws) {
    undo.run(nullptr);
    writeErr(w, 500, ws.error());
    return;
  }
  if (auto e = config::Save((*ws)->cfgPath, (*ws)->configCopy())) {
    undo.run(*ws);
    writeErr(w, 500, e);
    return;
  }
  if (auto e = (*ws)->store->UpdateOrRevert([](state::RuntimeState& st) {
        st.installState = kInstallNotStarted;
        st.installMode.clear();
        st.installMediaDetached = false;
        st.lastError.clear();
        st.viewerURL.clear();
        st.vmRunning = false;
        st.vmPid = 0;
      })) {
    undo.run(*ws);
    writeErr(w, 500, e);
    return;
  }
  writeJSON(w, 201, toJSON((*ws)->summary()));
}

void serverImpl::handleWorkspaceItem(ResponseWriter& w, Request& r) {
  if (shuttingDown.load() && r.method != "GET" && r.method != "HEAD") {
    writeErr(w, 503, ErrServerShuttingDown);
    return;
  }
  auto segs = splitWorkspacePath(escapedPathBelow(r, kWorkspacesPrefix));
  if (!segs || segs->empty()) {
    writeErr(w, 400, base::newError("valid workspace path is required"));
    return;
  }
  auto id = parseWorkspaceID((*segs)[0]);
  if (!id) {
    writeErr(w, 400, id.error());
    return;
  }
  if (!workspaceExists(*id)) {
    writeErr(w, 404, base::errorf("workspace {} not found", base::quote(*id)));
    return;
  }
  auto found = getOrCreateWorkspace(*id);
  if (!found) {
    writeErr(w, 500, found.error());
    return;
  }
  const std::shared_ptr<workspaceRuntime>& ws = *found;
  const std::vector<std::string>& s = *segs;

  if (s.size() == 1) {
    if (r.method == "GET") {
      writeJSON(w, 200, toJSON(ws->summary()));
    } else if (r.method == "DELETE") {
      removeWorkspace(ws, w, r);
    } else {
      w.writeHeader(405);
    }
    return;
  }
  const std::string& action = s[1];
  if (action == "restart") {
    handleWorkspaceRestart(ws, w, r);
  } else if (action == "snapshots") {
    handleWorkspaceSnapshots(ws, std::vector<std::string>(s.begin() + 2, s.end()), w, r);
  } else if (action == "install-mode") {
    handleWorkspaceInstallMode(ws, w, r);
  } else if (action == "install-state") {
    if (r.method != "GET") {
      w.writeHeader(405);
      return;
    }
    writeJSON(w, 200, toJSON(ws->summary()));
  } else if (action == "install-complete") {
    if (r.method != "POST") {
      w.writeHeader(405);
      return;
    }
    if (auto e = ws->markInstallReady()) {
      writeErr(w, 409, e);
      return;
    }
    writeJSON(w, 200, toJSON(ws->summary()));
  } else {
    writeErr(w, 404, base::newError("unknown workspace action"));
  }
}

void serverImpl::removeWorkspace(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  {
    std::unique_lock<std::mutex> lk = ws->lockLifecycle();
    if (std::optional<state::PrepareJobState> job = ws->activePrepareJob()) {
      lk.unlock();
      base::logf("[workspace] operation=remove workspace={} blocked_by={} result=conflict reason=prepare-job-running",
                 ws->workspaceID, ws->workspaceID);
      base::json body = base::json::object();
      body["error"] = "cannot remove workspace while installation media is being prepared";
      body["operation"] = "workspace-remove";
      body["workspace"] = ws->workspaceID;
      body["job"] = state::toJSON(*job);
      writeJSON(w, 409, body);
      return;
    }
    ws->setRemoving(true);
  }
  ws->cancelPendingRestart();

  workspaceRuntime::vmActionLock action = ws->lockVMAction();
  if (ws->vmMgr->GetStatus().running) {
    if (auto res = ws->vmMgr->ForcePowerOff(r.ctx); !res) {
      ws->setRemoving(false);
      vm::Status status = ws->vmMgr->GetStatus();
      ws->updateState([&](state::RuntimeState& st) {
        st.vmRunning = status.running;
        st.vmPid = status.pid;
        st.viewerURL = status.viewerURL;
      });
      action.unlock();
      writeErr(w, 500, res.error());
      return;
    }
  }
  removeWorkspaceData(ws->workspaceID);
  // The loop never takes vmActionMu, so it can be waited for here; with it
  // goes the runtime.
  ws->stopRuntimeLoop();
  action.unlock();
  writeRemoved(w);
}

void serverImpl::handleWorkspaceSnapshots(const std::shared_ptr<workspaceRuntime>& ws,
                                      const std::vector<std::string>& rest, ResponseWriter& w, Request& r) {
  auto listAndAnswer = [&](int status) {
    auto list = ws->vmMgr->ListSnapshots(r.ctx);
    if (!list) {
      writeErr(w, 500, list.error());
      return;
    }
    writeSnapshots(w, status, *list);
  };
  if (rest.empty()) {
    if (r.method == "GET") {
      listAndAnswer(200);
    } else if (r.method == "POST") {
      auto name = decodeStringMember(r.body(), "name");
      if (!name) {
        writeErr(w, 400, name.error());
        return;
      }
      if (auto e = ws->vmMgr->CreateSnapshot(r.ctx, *name)) {
        writeSnapshotChangeErr(w, e);
        return;
      }
      listAndAnswer(201);
    } else {
      w.writeHeader(405);
    }
    return;
  }
  if (rest.size() == 1 && r.method == "DELETE") {
    if (auto e = ws->vmMgr->DeleteSnapshot(r.ctx, rest[0])) {
      writeSnapshotChangeErr(w, e);
      return;
    }
    listAndAnswer(200);
    return;
  }
  if (rest.size() == 2 && rest[1] == "restore" && r.method == "POST") {
    if (auto e = ws->vmMgr->RestoreSnapshot(r.ctx, rest[0])) {
      writeSnapshotChangeErr(w, e);
      return;
    }
    listAndAnswer(200);
    return;
  }
  writeErr(w, 400, base::newError("invalid snapshot path"));
}

void serverImpl::handleWorkspaceInstallMode(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w,
                                        Request& r) {
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }
  auto raw = decodeStringMember(r.body(), "mode");
  if (!raw) {
    writeErr(w, 400, raw.error());
    return;
  }
  std::string mode = base::toLower(base::trimSpace(*raw));
  if (mode != "auto" && mode != "manual") {
    writeErr(w, 400, base::newError("install mode must be auto or manual"));
    return;
  }
  // The file, the record and the stored mode change together under the
  // write lock, as the configuration endpoint does, or not at all.
  base::Error refused = ws->changeConfig([&](config::Config& cfg) {
    config::Config next = cfg;
    next.install.manual = mode == "manual";
    if (auto e = config::Save(ws->cfgPath, next)) return e;
    base::Error stored = ws->store->UpdateOrRevert([&](state::RuntimeState& st) { st.installMode = mode; });
    if (!stored) {
      cfg = next;
      return base::Error{};
    }
    if (auto e = config::Save(ws->cfgPath, cfg)) {
      // The file keeps the new value, so the change stands: the record
      // follows it, and the store writes the mode once the disk takes it.
      base::logf("[workspace] operation=install-mode workspace={} restore configuration failed: {}; change kept",
                 ws->workspaceID, e);
      cfg = next;
      ws->updateState([&](state::RuntimeState& st) { st.installMode = mode; });
      return base::Error{};
    }
    return stored;
  });
  if (refused) {
    writeErr(w, 500, refused);
    return;
  }
  writeJSON(w, 200, toJSON(ws->summary()));
}

// ---- Install images.

std::set<std::string> serverImpl::installImageUsage() {
  std::set<std::string> used;
  auto ids = discoverWorkspaceIDs();
  if (!ids) return used;
  for (const std::string& id : *ids) {
    auto ws = getOrCreateWorkspace(id);
    if (!ws) continue;
    state::RuntimeState snap = (*ws)->runtimeSnapshot();
    bool jobActive = snap.prepareJob && isPrepareJobActive(snap.prepareJob->status);
    if (!jobActive && !isWorkspaceInstallationLocked(normalizeInstallState(snap))) continue;
    std::string path = base::trimSpace(snap.downloadedIsoPath);
    if (!path.empty()) used.insert(path);
  }
  return used;
}

base::Result<std::vector<installImageRecord>> serverImpl::listInstallImages() {
  std::vector<installImageRecord> out;
  auto entries = base::listDir(isoCacheDir);
  if (!entries) {
    if (entries.error().sysErrno() == ENOENT) return out;
    return base::fail(entries.error());
  }
  std::set<std::string> used = installImageUsage();
  for (const base::DirEntry& ent : *entries) {
    if (ent.isDir || !hasImageSuffix(ent.name)) continue;
    std::string path = base::joinPath(isoCacheDir, ent.name);
    auto st = base::lstatPath(path);
    if (!st) continue;
    installImageRecord rec;
    rec.ID = installImageID(path);
    rec.Name = ent.name;
    rec.Path = path;
    rec.Size = st->st_size;
    rec.ModifiedAt = base::fromUnixNanos(static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec);
    rec.InUse = used.contains(path);
    out.push_back(std::move(rec));
  }
  // listDir gives name order already.
  return out;
}

void serverImpl::handleInstallImagesCollection(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    w.writeHeader(405);
    return;
  }
  auto list = listInstallImages();
  if (!list) {
    writeErr(w, 500, list.error());
    return;
  }
  base::json images = base::json::array();
  for (const auto& rec : *list) images.push_back(toJSON(rec));
  base::json body = base::json::object();
  body["images"] = std::move(images);
  writeJSON(w, 200, body);
}

void serverImpl::handleInstallImagesItem(ResponseWriter& w, Request& r) {
  if (shuttingDown.load()) {
    writeErr(w, 503, ErrServerShuttingDown);
    return;
  }
  if (r.method != "DELETE") {
    w.writeHeader(405);
    return;
  }
  auto id = base::pathUnescape(base::trimSpace(escapedPathBelow(r, kInstallImagesPrefix)));
  if (!id || id->empty()) {
    writeErr(w, 400, base::newError("valid install image id is required"));
    return;
  }
  auto list = listInstallImages();
  if (!list) {
    writeErr(w, 500, list.error());
    return;
  }
  auto it = std::find_if(list->begin(), list->end(), [&](const installImageRecord& rec) { return rec.ID == *id; });
  if (it == list->end()) {
    writeErr(w, 404, base::newError("install image not found"));
    return;
  }
  if (it->InUse) {
    writeErr(w, 409, base::newError("cannot delete install image while it is in use"));
    return;
  }
  if (auto e = base::removeFile(it->Path)) {
    writeErr(w, 500, e);
    return;
  }
  writeRemoved(w);
}

}  // namespace api

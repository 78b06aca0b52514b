// Workspace management: which workspaces exist on disk, the collection and
// item routes, removal, and the install images of the shared cache.
//
// Lock order of a removal: the runtime's vmActionMu (held to the end), inside
// it the runtime's lifecycleMu (only for the job test and the flag), then the
// hold of the workspace's ID (see serverImpl::workspaceIDHold), the
// workspace table's write lock and then the VM slot's lock. A creation holds
// the ID from its existence test until the runtime is registered, taking
// the runtime's cfgMu and the state store's lock inside; whoever holds an ID
// never waits for a runtime's vmActionMu.
//
// A creation marks its ID (markWorkspace) before it makes anything and takes
// the mark away only once its files and folders are stored; until then
// discovery passes the ID over, and a start after a crash takes away what
// the creation made, as it finishes a removal.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "internal/api/install.h"
#include "internal/api/prepare.h"
#include "internal/api/server_internal.h"
#include "internal/api/workspace_summary.h"
#include "internal/base/digest.h"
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

// The folders on dir's path that do not exist, dir first.
std::vector<std::string> missingFolders(const std::string& dir) {
  std::vector<std::string> out;
  for (std::string d = base::cleanPath(dir); !base::lstatPath(d); d = base::dirName(d)) {
    out.push_back(d);
    if (base::dirName(d) == d) break;
  }
  return out;
}

// Makes the folders of made and their entries in their parents durable.
base::Error syncNewFolders(const std::set<std::string>& made) {
  std::set<std::string> dirs = made;
  for (const std::string& d : made) dirs.insert(base::dirName(d));
  for (const std::string& d : dirs) {
    if (auto e = base::syncDir(d)) return e;
  }
  return {};
}

// What a workspace creation makes, noted while it holds the ID and before
// it makes anything, so that a creation the disk refuses takes away what
// it made and nothing else.
class creationUndo {
 public:
  creationUndo(const std::string& id, const workspacePathSet& paths, const config::Config& defaults)
      : paths_(paths) {
    const std::string own[] = {base::dirName(paths.cfgPath), base::dirName(paths.statePath), paths.cfgBaseDir,
                               paths.vmImageDir};
    for (const std::string& dir : own) {
      // "default"'s folders hold the other workspaces' too.
      if (id != kDefaultWorkspace && !base::lstatPath(dir)) ownNewDirs_.push_back(dir);
    }
    for (const std::string& dir : own) {
      for (const std::string& d : missingFolders(dir)) newDirs_.insert(d);
    }
    for (const std::string& dir : {defaults.storageDir, defaults.workDir}) {
      if (base::trimSpace(dir).empty()) continue;
      for (const std::string& d : missingFolders(dir)) newDirs_.insert(d);
    }
  }

  void wroteConfig() { wroteConfig_ = true; }
  void wroteState() { wroteState_ = true; }
  // The folders the creation made, each with its entry in its parent.
  base::Error syncFolders() const { return syncNewFolders(newDirs_); }

  // Removes the files it wrote and the workspace's own folders it made, and
  // tells what it could not. Parents it made stay: another creation may use
  // them by now.
  base::Error run() const {
    std::vector<base::Error> errs;
    if (wroteConfig_) errs.push_back(base::removeFile(paths_.cfgPath));
    if (wroteState_) errs.push_back(base::removeFile(paths_.statePath));
    for (const std::string& dir : ownNewDirs_) errs.push_back(base::removeAll(dir));
    return base::join(errs);
  }

 private:
  const workspacePathSet paths_;
  std::vector<std::string> ownNewDirs_;  // the workspace's own folders that did not exist
  std::set<std::string> newDirs_;        // every folder that did not exist, parents included
  bool wroteConfig_ = false;
  bool wroteState_ = false;
};

// Moves path (a folder of the workspace id, or its mark) into the removal
// area beside it and returns where it went, for the caller to delete. A
// rename is one step however many files the folder holds; when it cannot be
// moved (no room for the area on a full disk) it is deleted in place, which
// frees the room all the same, and "" is returned.
std::string moveIntoRemovalArea(const std::string& id, const std::string& path) {
  std::string root = base::dirName(path);
  std::string area = base::joinPath(root, kRemovalAreaName);
  std::string to = base::joinPath(area, id + "-" + base::randomHex(6));
  base::Error e = base::mkdirAll(area);
  if (!e && ::rename(path.c_str(), to.c_str()) != 0) e = base::sysError("rename", path + " " + to, errno);
  if (!e) e = base::syncDir(root);
  if (!e) e = base::syncDir(area);
  if (!e) return to;
  base::logf("[workspace] operation=remove workspace={} move away failed: {}; deleting in place", id, e);
  if (auto left = base::removeAll(path)) base::logf("[workspace] operation=remove workspace={} {}", id, left);
  (void)base::syncDir(root);  // a mark deleted in place stays gone after a power cut
  return base::lstatPath(to) ? to : "";
}

// A DELETE refused because no mark could be made: 507 when the disk is full.
int removalRefusalStatus(const base::Error& e) {
  int err = e.sysErrno();
  return err == ENOSPC || err == EDQUOT ? 507 : 500;
}

// What the list shows of a workspace whose runtime cannot be built (a
// configuration that no longer loads): what its state file and image folder
// still tell, and the error; it can only be removed.
workspaceSummary unloadedWorkspaceSummary(const std::string& id, const workspacePathSet& paths,
                                          const base::Error& e) {
  workspaceSummary s;
  s.ID = id;
  s.Error = e.text();
  s.DiskExists = regularFileExists(base::joinPath(paths.vmImageDir, vm::kDiskFileName));
  s.PreparedISOExists = regularFileExists(base::joinPath(paths.vmImageDir, kPreparedISOName));
  if (auto store = state::Store::New(paths.statePath)) {
    state::RuntimeState snap = (*store)->Snapshot();
    snap.diskExists = s.DiskExists;
    s.InstallState = normalizeInstallState(snap);
    s.RequiresWizard = s.InstallState != kInstallReady;
    s.LifecycleLocked = isWorkspaceInstallationLocked(s.InstallState);
    s.Active = s.LifecycleLocked;
    s.LastUpdated = snap.lastUpdated;
    s.LastError = snap.lastError;
  }
  s.Actions = workspaceActions{.View = false, .Remove = true};
  return s;
}

}  // namespace

// ---- Removal.

base::Error serverImpl::removeWorkspaceData(const std::string& id, const workspaceRuntime* expected) {
  // Nothing builds the workspace while its files go; once the ID is free a
  // request that names it builds a fresh one.
  workspaceIDHold hold = holdWorkspaceID(id);
  // DELETEs of one ID queue on its hold: one that comes after a removal and
  // a new creation of the ID must leave the new workspace alone.
  {
    std::shared_lock<std::shared_mutex> lk(workspacesMu);
    auto it = workspaces.find(id);
    if ((it == workspaces.end() ? nullptr : it->second.get()) != expected) return workspaceNotFound(id);
  }
  if (!expected && !workspaceExists(id)) return workspaceNotFound(id);
  // Only the mark may fail, and then nothing has changed; every later step
  // is best effort, and what a crash leaves of it the next start finishes.
  if (auto e = markRemoval(id)) {
    base::logf("[workspace] operation=remove workspace={} result=refused: {}", id, e);
    return e;
  }
  pauseRemoval(id, "marked");
  {
    std::unique_lock<std::shared_mutex> lk(workspacesMu);
    workspaces.erase(id);
  }
  releaseVMWorkspace(id);
  std::vector<std::string> moved = moveWorkspaceFilesAway(id);
  pauseRemoval(id, "moved");
  for (std::string& dir : removeRemovalMarks(id)) moved.push_back(std::move(dir));
  if (auto e = unmarkWorkspace(kRemovalAreaName, id)) {
    base::logf("[workspace] operation=remove workspace={} unmark failed: {}", id, e);
  }
  pauseRemoval(id, "unmarked");
  hold.release(nullptr);
  // Out of discovery's sight already; what is left here the next start deletes.
  for (const std::string& dir : moved) (void)base::removeAll(dir);
  return {};
}

base::Error serverImpl::markRemoval(const std::string& id) {
  for (const std::string& p : removalMarkPaths(id)) {
    if (base::lstatPath(p)) return {};  // a removal cut short: its mark stands
  }
  // What gets the mark's name: the first that exists of the workspace's own
  // folders (its files, for "default", whose folders hold the others'),
  // each in its own folder, so that a volume that takes no new inode or
  // block, whichever of them it is, can still take the mark.
  std::vector<std::string> own;
  if (id == kDefaultWorkspace) {
    own = {statePath, cfgPath, base::joinPath(vmImageDir, vm::kDiskFileName),
           base::joinPath(vmImageDir, kPreparedISOName)};
  } else {
    workspacePathSet paths = workspacePaths(id);
    own = {base::dirName(paths.statePath), base::dirName(paths.cfgPath), paths.vmImageDir};
  }
  base::Error refused;
  for (const std::string& from : own) {
    auto st = base::lstatPath(from);
    if (!st || (id == kDefaultWorkspace && !S_ISREG(st->st_mode))) continue;
    std::string root = base::dirName(from);
    std::string mark = base::joinPath(root, removalMarkName(id));
    base::Error e;
    if (::rename(from.c_str(), mark.c_str()) != 0) {
      e = base::sysError("rename", from + " " + mark, errno);
    } else if ((e = base::syncDir(root))) {
      // Not known to last: put it back, so that nothing has changed. When
      // it cannot go back the mark stands, and the removal goes on.
      if (::rename(mark.c_str(), from.c_str()) != 0) {
        base::logf("[workspace] operation=remove workspace={} mark not synced: {}", id, e);
        return {};
      }
    } else {
      return {};
    }
    // The first refusal tells most; a full disk says so in any of them.
    if (!refused || (removalRefusalStatus(e) == 507 && removalRefusalStatus(refused) != 507)) refused = e;
  }
  return refused ? base::wrap(refused, "mark removal") : base::Error{};
}

std::vector<std::string> serverImpl::removeRemovalMarks(const std::string& id) {
  std::vector<std::string> moved;
  for (const std::string& p : removalMarkPaths(id)) {
    if (!base::lstatPath(p)) continue;
    if (id == kDefaultWorkspace) {
      if (auto e = base::removeAll(p)) base::logf("[workspace] operation=remove workspace={} {}", id, e);
      (void)base::syncDir(base::dirName(p));  // a mark that came back would take a later "default" away
      continue;
    }
    if (std::string to = moveIntoRemovalArea(id, p); !to.empty()) moved.push_back(std::move(to));
  }
  return moved;
}

void serverImpl::pauseRemoval(const std::string& id, std::string_view step) {
  if (removalPause != step) return;
  base::logf("[workspace] operation=remove workspace={} paused at={}", id, step);
  (void)lifecycleCtx.wait();
}

base::Error serverImpl::markWorkspace(const char* area, const std::string& id) {
  std::string marker = markerPath(area, id);
  std::string folder = base::dirName(marker);
  std::vector<std::string> made = missingFolders(folder);
  if (auto e = base::mkdirAll(folder)) return e;
  if (auto e = syncNewFolders({made.begin(), made.end()})) return e;
  // Empty, so that a full disk still takes it; writeFileAtomic syncs the
  // file and the folder that holds it.
  return base::writeFileAtomic(marker, "");
}

base::Error serverImpl::unmarkWorkspace(const char* area, const std::string& id) {
  std::string marker = markerPath(area, id);
  if (!base::lstatPath(marker)) return {};  // never made: its folder may not exist either
  if (auto e = base::removeFile(marker)) return e;
  // A mark that came back after a power cut would take a later workspace
  // of this ID away at the next start.
  return base::syncDir(base::dirName(marker));
}

void serverImpl::pauseCreation(const std::string& id, std::string_view step) {
  if (creationPause != step) return;
  base::logf("[workspace] operation=create workspace={} paused at={}", id, step);
  (void)lifecycleCtx.wait();
}

std::vector<std::string> serverImpl::moveWorkspaceFilesAway(const std::string& id) {
  std::vector<std::string> moved;
  if (id == kDefaultWorkspace) {
    auto cfg = config::Load(cfgPath, cfgBaseDir);
    std::string storage = cfg ? base::trimSpace(cfg->storageDir) : "";
    if (!storage.empty() && defaultStorageIsRemovable(storage)) (void)base::removeAll(storage);
    (void)base::removeFile(cfgPath);
    (void)base::removeFile(statePath);
    // The other folders in the image root are the other workspaces', their
    // marks and the removal area; the instance lock is the serving
    // process's, and default's own mark goes last.
    if (auto entries = base::listDir(vmImageDir)) {
      for (const base::DirEntry& ent : *entries) {
        if (ent.name == kInstanceLockFileName || ent.name == removalMarkName(id)) continue;
        if (ent.isDir && ent.name != "tpm") continue;
        (void)base::removeAll(base::joinPath(vmImageDir, ent.name));
      }
    }
    return moved;
  }
  workspacePathSet paths = workspacePaths(id);
  for (const std::string& dir : {base::dirName(paths.cfgPath), base::dirName(paths.statePath), paths.vmImageDir}) {
    if (!base::lstatPath(dir)) continue;  // gone, or the same folder as before
    // Deleted in place when it cannot be moved: the mark still hides it.
    if (std::string to = moveIntoRemovalArea(id, dir); !to.empty()) moved.push_back(std::move(to));
  }
  return moved;
}

void serverImpl::finishRemovals() {
  // A creation cut short is taken away as a removal is finished: what it
  // made is all there is of the workspace.
  const struct {
    const char* area;
    const char* operation;
    const char* what;
  } kinds[] = {{kRemovalAreaName, "remove", "finishing a removal an earlier process began"},
               {kCreationAreaName, "create", "taking away a creation an earlier process left unfinished"}};
  for (const auto& k : kinds) {
    auto marked = markedWorkspaceIDs(k.area);
    if (!marked) base::logf("[workspace] finish removals: {}", marked.error());
    for (const std::string& id : marked.value_or(std::vector<std::string>{})) {
      base::logf("[workspace] operation={} workspace={} {}", k.operation, id, k.what);
      for (const std::string& dir : moveWorkspaceFilesAway(id)) (void)base::removeAll(dir);
      for (const std::string& dir : removeRemovalMarks(id)) (void)base::removeAll(dir);
      if (auto e = unmarkWorkspace(k.area, id)) {
        base::logf("[workspace] operation={} workspace={} unmark failed: {}", k.operation, id, e);
      }
    }
  }
  for (const std::string& root : workspaceRoots()) {
    std::string area = base::joinPath(root, kRemovalAreaName);
    auto entries = base::listDir(area);
    if (!entries) continue;
    for (const base::DirEntry& ent : *entries) {
      if (!ent.isDir) continue;  // a marker that could not be taken away stays
      if (auto e = base::removeAll(base::joinPath(area, ent.name))) base::logf("[workspace] finish removals: {}", e);
    }
  }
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
      auto ws = getExistingWorkspace(id);
      if (!ws) {
        list.push_back(unloadedWorkspaceSummary(id, workspacePaths(id), ws.error()));
      } else if (*ws) {
        list.push_back((*ws)->summary());
      }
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
  // The ID is held from the existence test until the runtime is registered
  // with its files written: a request for it meanwhile waits, and finds
  // either the created workspace or nothing this creation made.
  workspaceIDHold hold = holdWorkspaceID(*id);
  if (workspaceExists(*id)) {
    writeErr(w, 409, base::errorf("workspace {} already exists", base::quote(*id)));
    return;
  }
  workspacePathSet paths = workspacePaths(*id);
  auto defaults = config::Load(paths.cfgPath, paths.cfgBaseDir);
  creationUndo undo(*id, paths, defaults.value_or(config::Config{}));
  // "default"'s folders are the others' too and its runtime may be in use
  // already, so a start never takes it away: it goes unmarked. A creation
  // cut short leaves at most its configuration, the one it would write.
  const bool marked = *id != kDefaultWorkspace;
  std::shared_ptr<workspaceRuntime> ws;
  auto refuse = [&](const base::Error& e) {
    if (ws && !hold.registered()) {
      // Never registered, so nobody else has it: its loop just ends.
      ws->setRemoving(true);
      ws->stopRuntimeLoop();
    }
    if (auto left = undo.run()) {
      // The mark stays, and the next start takes away the rest.
      base::logf("[workspace] operation=create workspace={} undo failed: {}", *id, left);
    } else if (marked) {
      if (auto u = unmarkWorkspace(kCreationAreaName, *id)) {
        base::logf("[workspace] operation=create workspace={} unmark failed: {}", *id, u);
      }
    }
    writeErr(w, 500, e);
  };
  if (marked) {
    if (auto e = markWorkspace(kCreationAreaName, *id)) {
      refuse(e);
      return;
    }
    pauseCreation(*id, "marked");
  }
  // "default" may have a runtime already (any request builds it) that
  // others use meanwhile; any other workspace not found on disk has none.
  ws = hold.registered();
  if (!ws) {
    auto built = buildWorkspace(*id, marked);
    if (!built) {
      refuse(built.error());
      return;
    }
    ws = *built;
  }
  pauseCreation(*id, "built");
  // Under the configuration's write lock, as the other writers of the file.
  base::Error refused = ws->changeConfig([&](config::Config& cfg) -> base::Error {
    if (auto e = config::Save(ws->cfgPath, cfg)) return e;
    undo.wroteConfig();
    pauseCreation(*id, "config");
    if (auto e = ws->store->UpdateOrRevert([](state::RuntimeState& st) {
          st.installState = kInstallNotStarted;
          st.installMode.clear();
          st.installMediaDetached = false;
          st.lastError.clear();
          st.viewerURL.clear();
          st.vmRunning = false;
          st.vmPid = 0;
        })) {
      return e;
    }
    undo.wroteState();
    pauseCreation(*id, "state");
    return undo.syncFolders();
  });
  if (!refused) pauseCreation(*id, "synced");
  // Only now may discovery find it: everything is stored.
  if (!refused && marked) refused = unmarkWorkspace(kCreationAreaName, *id);
  if (refused) {
    refuse(refused);
    return;
  }
  pauseCreation(*id, "unmarked");
  hold.release(ws);
  writeJSON(w, 201, toJSON(ws->summary()));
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
  // Waits for a creation, build or removal of the ID under way, as the
  // routes that name it in their query do, and finds what it left.
  auto found = getExistingWorkspace(*id);
  if (!found) {
    // One that cannot be loaded (its configuration, say) can still be
    // removed: it has no runtime, so no machine of this process.
    if (segs->size() == 1 && r.method == "DELETE") {
      if (auto e = removeWorkspaceData(*id, nullptr)) {
        writeErr(w, base::is(e, ErrWorkspaceNotFound) ? 404 : removalRefusalStatus(e), e);
        return;
      }
      writeRemoved(w);
      return;
    }
    writeErr(w, 500, found.error());
    return;
  }
  if (!*found || !workspaceExists(*id)) {
    writeErr(w, 404, base::errorf("workspace {} not found", base::quote(*id)));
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
  base::logf("[workspace] operation=remove workspace={} requested", ws->workspaceID);
  auto refuse = [&](const state::PrepareJobState& job) {
    base::logf("[workspace] operation=remove workspace={} blocked_by={} result=conflict reason=prepare-job-running",
               ws->workspaceID, ws->workspaceID);
    base::json body = base::json::object();
    body["error"] = "cannot remove workspace while installation media is being prepared";
    body["operation"] = "workspace-remove";
    body["workspace"] = ws->workspaceID;
    body["job"] = state::toJSON(job);
    writeJSON(w, 409, body);
  };
  // A job is looked for at once, so that a refusal does not wait for the
  // machine's actions, and again under the action lock (below).
  if (std::optional<state::PrepareJobState> job = ws->activePrepareJob()) {
    refuse(*job);
    return;
  }
  // A restart's start would hold the action lock for the whole of its start.
  ws->cancelPendingRestart();

  // Removals of one workspace queue here (a double click, a retry), and so
  // may any action: once the first has gone through, the others find the
  // runtime they were given no longer registered, and leave the ID alone.
  workspaceRuntime::vmActionLock action = ws->lockVMAction();
  if (!ws->isRegistered()) {
    action.unlock();
    writeErr(w, 404, workspaceNotFound(ws->workspaceID));
    return;
  }
  {
    // A job may have started while this waited.
    std::unique_lock<std::mutex> lk = ws->lockLifecycle();
    if (std::optional<state::PrepareJobState> job = ws->activePrepareJob()) {
      lk.unlock();
      action.unlock();
      refuse(*job);
      return;
    }
    ws->setRemoving(true);
  }
  if (ws->vmMgr->GetStatus().running) {
    if (auto res = ws->vmMgr->ForcePowerOff(r.ctx); !res) {
      // The machine may have ended all the same (the power-off sent its
      // signals, then stopped waiting): its exit is applied, not lost.
      ws->abandonRemoval();
      action.unlock();
      writeErr(w, 500, res.error());
      return;
    }
  }
  if (auto e = removeWorkspaceData(ws->workspaceID, ws.get())) {
    // Nothing was changed; a machine forced off above has its exit applied.
    ws->abandonRemoval();
    action.unlock();
    writeErr(w, base::is(e, ErrWorkspaceNotFound) ? 404 : removalRefusalStatus(e), e);
    return;
  }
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
    auto ws = getExistingWorkspace(id);
    if (!ws || !*ws) continue;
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

#include "internal/api/workspace.h"

#include <sys/stat.h>

#include "internal/api/media.h"
#include "internal/api/server_internal.h"
#include "internal/api/transport.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"

namespace api {

namespace {

const char* const kWorkspaceIDCharacters = "workspace id may only contain letters, numbers, '-', '_' and '.'";

bool isLowerAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A socket path the kernel cannot hold fails at bind time, long after the
// runtime was built; refuse it while building.
base::Error checkSocketPath(std::string_view what, const std::string& path) {
  if (path.size() <= base::kMaxUnixSocketPath) return {};
  return base::errorf("{} {} is too long for a unix socket ({} bytes, at most {})", what, base::quote(path),
                      path.size(), base::kMaxUnixSocketPath);
}

}  // namespace

base::Result<std::string> parseWorkspaceID(std::string_view raw) {
  std::string id = base::trimSpace(raw);
  if (id.empty()) return std::string(kDefaultWorkspace);
  id = base::toLower(id);
  if (id.size() > kMaxWorkspaceIDLength) {
    return base::fail(base::errorf("workspace id must be <= {} characters", kMaxWorkspaceIDLength));
  }
  if (id == "." || id == "..") return base::fail(base::newError("workspace id cannot be . or .."));
  if (!isLowerAlnum(static_cast<unsigned char>(id[0]))) {
    return base::fail(base::newError("workspace id must start with a letter or number"));
  }
  for (size_t i = 1; i < id.size(); i++) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!isLowerAlnum(c) && c != '-' && c != '_' && c != '.') {
      return base::fail(base::newError(kWorkspaceIDCharacters));
    }
  }
  // The image root is also the image folder of "default": a workspace folder
  // there must not take the name of one of default's files or folders.
  static const char* const kReserved[] = {"tpm",       vm::kDiskFileName, kPreparedISOName, "qemu.log",
                                          "swtpm.log", "ovmf_code.fd",    "ovmf_vars.fd"};
  for (const char* name : kReserved) {
    if (id == name) return base::fail(base::errorf("workspace id {} is reserved", base::quote(id)));
  }
  return id;
}

std::string viewerURLForWorkspace(const std::string& id) {
  if (id == kDefaultWorkspace) return "/novnc/vnc.html?autoconnect=1&resize=scale&path=ws/vnc";
  return fmt::format("/novnc/vnc.html?workspace={}&autoconnect=1&resize=scale&path={}", queryEscape(id),
                     queryEscape("ws/vnc?workspace=" + id));
}

bool regularFileExists(const std::string& path) {
  std::string p = base::trimSpace(path);
  if (p.empty()) return false;
  auto st = base::statPath(p);
  return st && S_ISREG(st->st_mode) && st->st_size > 0;
}

workspacePathSet serverImpl::workspacePaths(const std::string& id) const {
  if (id == kDefaultWorkspace) return {cfgPath, cfgBaseDir, statePath, vmImageDir, isoCacheDir};
  return {
      base::joinPath(base::joinPath(base::dirName(cfgPath), "workspaces"), id, base::baseName(cfgPath)),
      base::joinPath(cfgBaseDir, "workspaces", id),
      base::joinPath(base::joinPath(base::dirName(statePath), "workspaces"), id, base::baseName(statePath)),
      base::joinPath(vmImageDir, id),
      isoCacheDir,
  };
}

base::Result<std::shared_ptr<workspaceRuntime>> serverImpl::getWorkspaceForRequest(Request& r) {
  // A value that cannot be decoded must not fall back to "default".
  if (base::queryDropsKey(r.url.rawQuery, "workspace")) return base::fail(base::newError(kWorkspaceIDCharacters));
  auto id = parseWorkspaceID(r.queryValue("workspace"));
  if (!id) return base::fail(id.error());
  if (auto ws = getWorkspaceByID(*id)) return ws;
  // Another site's page, or another app's of this box, may read a workspace
  // that exists but makes none: each is folders, a state file and a thread,
  // and an <img> needs no click.
  if (!originMayCreate(r) && !workspaceExists(*id)) return base::fail(ErrOriginNotAllowed);
  return getOrCreateWorkspace(*id);
}

std::shared_ptr<workspaceRuntime> serverImpl::getWorkspaceByID(const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(workspacesMu);
  auto it = workspaces.find(id);
  return it == workspaces.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<workspaceRuntime>> serverImpl::snapshotWorkspaces() {
  std::shared_lock<std::shared_mutex> lk(workspacesMu);
  std::vector<std::shared_ptr<workspaceRuntime>> out;
  out.reserve(workspaces.size());
  for (const auto& [id, ws] : workspaces) out.push_back(ws);
  return out;
}

serverImpl::workspaceIDHold serverImpl::holdWorkspaceID(const std::string& id) {
  // A build may spend seconds ending a leftover machine, and every lookup of
  // every workspace takes the table's lock: the hold is a mark in the table,
  // not the lock itself.
  for (;;) {
    std::shared_ptr<base::Signal> other;
    {
      std::unique_lock<std::shared_mutex> lk(workspacesMu);
      auto [at, inserted] = workspacesHeld.try_emplace(id, nullptr);
      if (inserted) {
        at->second = std::make_shared<base::Signal>();
        auto it = workspaces.find(id);
        return workspaceIDHold(*this, id, at->second, it == workspaces.end() ? nullptr : it->second);
      }
      other = at->second;
    }
    base::logf("[workspace] workspace={} waiting for its build, creation or removal under way", id);
    (void)other->wait(base::Context::background());  // a hold always ends
  }
}

void serverImpl::workspaceIDHold::release(const std::shared_ptr<workspaceRuntime>& ws) {
  if (!done_) return;
  {
    std::unique_lock<std::shared_mutex> lk(s_.workspacesMu);
    if (ws) s_.workspaces[id_] = ws;
    s_.workspacesHeld.erase(id_);
  }
  done_->fire();
  done_.reset();
}

base::Result<std::shared_ptr<workspaceRuntime>> serverImpl::getOrCreateWorkspace(const std::string& id) {
  if (auto ws = getWorkspaceByID(id)) return ws;
  // However the build ends, the hold's end frees the ID, and the waiters
  // look once more (and build themselves when it failed).
  workspaceIDHold hold = holdWorkspaceID(id);
  if (hold.registered()) return hold.registered();
  auto ws = buildWorkspace(id);
  if (ws) hold.release(*ws);
  return ws;
}

base::Result<std::shared_ptr<workspaceRuntime>> serverImpl::getExistingWorkspace(const std::string& id) {
  if (auto ws = getWorkspaceByID(id)) return ws;
  workspaceIDHold hold = holdWorkspaceID(id);
  if (hold.registered()) return hold.registered();
  // A creation that was refused or a removal may have ended while this
  // waited: what discovery found then is gone, and building would make it
  // again.
  if (!workspaceExists(id)) return std::shared_ptr<workspaceRuntime>();
  auto ws = buildWorkspace(id);
  if (ws) hold.release(*ws);
  return ws;
}

base::Result<std::shared_ptr<workspaceRuntime>> serverImpl::buildWorkspace(const std::string& id, bool forCreation) {
  // A removal or a creation cut short is undone at the next start; until
  // then nothing may make the workspace's folders again.
  if (workspaceMarked(kRemovalAreaName, id)) {
    return base::fail(base::errorf("workspace {} is being removed", base::quote(id)));
  }
  if (!forCreation && workspaceMarked(kCreationAreaName, id)) {
    return base::fail(base::errorf("workspace {} is being created", base::quote(id)));
  }
  workspacePathSet paths = workspacePaths(id);
  auto cfg = config::Load(paths.cfgPath, paths.cfgBaseDir);
  if (!cfg) return base::fail(cfg.error());
  if (auto e = checkSocketPath("vm.qmpSocketPath", base::trimSpace(cfg->vm.qmpSocketPath))) return base::fail(e);
  if (auto e = checkSocketPath("TPM socket path", base::joinPath(paths.vmImageDir, "tpm", "swtpm.sock"))) {
    return base::fail(e);
  }
  for (const std::string& dir : {cfg->storageDir, cfg->workDir, paths.vmImageDir}) {
    if (auto e = base::mkdirAll(dir, 0755)) return base::fail(e);
  }
  if (auto e = fsutil::EnsureNoCOW(paths.vmImageDir)) return base::fail(base::wrap(e, "configure VM image directory"));
  if (auto e = base::mkdirAll(paths.isoCacheDir, 0755)) return base::fail(e);
  auto store = state::Store::New(paths.statePath);
  if (!store) return base::fail(store.error());
  std::shared_ptr<events::Hub> hub = events::NewHub();
  std::shared_ptr<downloader::Service> downloads = downloader::NewService(hub, torrentManager, downloadClient);
  std::shared_ptr<iso::Service> isoSvc = iso::NewService(shim, hub);
  std::string viewerURL = viewerURLForWorkspace(id);

  auto ws = std::make_shared<workspaceRuntime>(std::move(*cfg));
  ws->workspaceID = id;
  ws->server = this;
  ws->cfgPath = paths.cfgPath;
  ws->cfgBaseDir = paths.cfgBaseDir;
  ws->statePath = paths.statePath;
  ws->store = std::move(*store);
  ws->hub = std::move(hub);
  ws->shim = &shim;
  ws->downloader = std::move(downloads);
  ws->isoSvc = std::move(isoSvc);
  // The manager reads the runtime's own configuration record; the runtime
  // owns the manager, so it outlives every call.
  ws->vmMgr = vm::NewManager([rt = ws.get()] { return rt->configCopy(); }, ws->hub,
                             {vm::WithImageDir(paths.vmImageDir), vm::WithLogDir(paths.vmImageDir),
                              vm::WithViewerPath(viewerURL)});
  ws->defaultAssets = defaultAssets;
  ws->driversArchivePath = driversArchivePath;
  ws->vmImageDir = paths.vmImageDir;
  ws->isoCacheDir = paths.isoCacheDir;
  ws->viewerURL = viewerURL;
  ws->ejectBootMedia = [mgr = ws->vmMgr] { return mgr->EjectBootMedia(); };
  ws->lifecycleCtx = lifecycleCtx;
  // The runtime's own scope: its removal ends the loop, the server's end
  // ends every loop.
  std::tie(ws->eventsCtx, ws->eventsCancel) = base::Context::withCancel(eventsCtx);
  ws->endLeftoverMachine();
  ws->removePrepareLeftovers();
  if (auto e = ws->bootstrapPrepareState()) {
    ws->eventsCancel();
    return base::fail(e);
  }
  // The loop subscribes before anything can publish on the new hub.
  ws->startRuntimeLoop();
  return ws;
}

void workspaceRuntime::endLeftoverMachine() {
  auto ended = vmMgr->EndLeftoverProcesses(lifecycleCtx);
  if (!ended) base::logf("[vm] workspace={} leftover check failed error={}", workspaceID, ended.error());
  state::RuntimeState st = store->Snapshot();
  bool anyEnded = ended && !ended->empty();
  if (!anyEnded && !st.vmRunning && st.vmPid == 0) return;
  if (!anyEnded) {
    base::logf("[vm] workspace={} stored run pid={} has no process left; stored as stopped", workspaceID, st.vmPid);
  }
  // Written without an event, as a forced stop stores it: nobody can be
  // listening to a runtime that is still being built.
  updateState([](state::RuntimeState& s) {
    s.vmRunning = false;
    s.vmPid = 0;
    s.viewerURL.clear();
  });
}

void workspaceRuntime::removePrepareLeftovers() {
  // No job of this process can run yet; one of an earlier process was cut off.
  if (auto e = base::removeTempFiles(base::joinPath(vmImageDir, kPreparedISOName))) {
    base::logf("prepare: workspace={} remove leftover ISO: {}", workspaceID, e);
  }
  if (auto e = iso::removeScratch(prepareWorkingDir(configCopy()))) {
    base::logf("prepare: workspace={} remove leftover scratch: {}", workspaceID, e);
  }
}

void serverImpl::EndLeftoverMachines() {
  auto ids = discoverWorkspaceIDs();
  if (!ids) {
    base::logf("[vm] leftover check: list workspaces: {}", ids.error());
    return;
  }
  for (const std::string& id : *ids) {
    if (auto ws = getExistingWorkspace(id); !ws) {
      base::logf("[vm] workspace={} leftover check: build runtime: {}", id, ws.error());
    }
  }
}

state::RuntimeState workspaceRuntime::runtimeSnapshot() const {
  state::RuntimeState st = store->Snapshot();
  st.diskPath = base::joinPath(vmImageDir, vm::kDiskFileName);
  st.diskExists = regularFileExists(st.diskPath);
  std::string iso = base::trimSpace(st.preparedIsoPath);
  if (iso.empty()) iso = base::joinPath(vmImageDir, kPreparedISOName);
  if (regularFileExists(iso)) {
    st.preparedIsoPath = iso;
    st.preparedIsoExists = true;
  } else {
    st.preparedIsoExists = false;
  }
  st.attachedMediaPath = desiredAttachedMediaPath(configCopy(), isoCacheDir);
  st.attachedMediaExists = regularFileExists(st.attachedMediaPath);
  return st;
}

void workspaceRuntime::updateState(const std::function<void(state::RuntimeState&)>& fn) {
  // The change stays in memory when the file cannot be written.
  (void)store->Update(fn);
}

config::Config workspaceRuntime::configCopy() const {
  std::shared_lock<std::shared_mutex> lk(cfgMu);
  return cfg;
}

base::Error workspaceRuntime::changeConfig(const std::function<base::Error(config::Config&)>& change) {
  std::unique_lock<std::shared_mutex> lk(cfgMu);
  return change(cfg);
}

workspaceRuntime::vmActionLock workspaceRuntime::lockVMAction() { return vmActionLock(vmActionMu); }

base::Result<workspaceRuntime::vmActionLock> workspaceRuntime::lockVMAction(const base::Context& ctx) {
  if (auto e = vmActionMu.LockContext(ctx)) return base::fail(e);
  return vmActionLock(vmActionMu, std::adopt_lock);
}

std::unique_lock<std::mutex> workspaceRuntime::lockPortForwards() { return std::unique_lock<std::mutex>(portForwardMu); }

std::unique_lock<std::mutex> workspaceRuntime::lockLifecycle() { return std::unique_lock<std::mutex>(lifecycleMu); }

bool workspaceRuntime::isRegistered() { return server && server->getWorkspaceByID(workspaceID).get() == this; }

bool workspaceRuntime::isRemoving() {
  std::shared_lock<std::shared_mutex> lk(removalMu);
  return removing;
}

}  // namespace api

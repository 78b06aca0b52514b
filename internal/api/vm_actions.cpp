// Machine actions of a workspace and the one-running-machine rule. Every
// action of one workspace runs under its vmActionMu; workspaces meet only at
// the server's VM slot. The slot is taken before a start resolves its
// medium and starts QEMU, so a second workspace is refused for the whole of
// a first one's start, not only once its machine runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/api/install.h"
#include "internal/api/media.h"
#include "internal/api/server_internal.h"
#include "internal/api/transport.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace api {

namespace {

constexpr std::string_view kLogPrefix = "/api/v1/vm/logs/";

bool isMethod(ResponseWriter& w, Request& r, const char* method) {
  if (r.method == method) return true;
  w.writeHeader(405);
  return false;
}

// The prepared ISO starts the machine unless the installation is done, or an
// unattended one has already ejected it.
bool shouldAttachPreparedISO(const std::string& installState, bool mediaDetached) {
  if (installState == kInstallReady) return false;
  return !(installState == kInstallingAuto && mediaDetached);
}

using startResult = workspaceRuntime::vmStartResult;
startResult startFailed(base::Error err) {
  startResult r;
  r.err = std::move(err);
  return r;
}
startResult startBlocked(std::string holder) {
  startResult r;
  r.blockingWorkspace = std::move(holder);
  return r;
}
startResult startDone(vm::Status status) {
  startResult r;
  r.status = std::move(status);
  return r;
}

}  // namespace

void workspaceRuntime::setVMActionCancel(base::CancelFunc cancel) {
  std::lock_guard<std::mutex> g(vmActionCtxMu);
  vmActionCancel = std::move(cancel);
}

void workspaceRuntime::clearVMActionCancel() {
  std::lock_guard<std::mutex> g(vmActionCtxMu);
  vmActionCancel = nullptr;
}

void workspaceRuntime::cancelVMAction() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(vmActionCtxMu);
    cancel = vmActionCancel;
  }
  if (cancel) cancel();
}

workspaceRuntime::vmStartResult workspaceRuntime::startWorkspaceVM(const base::Context& ctx) {
  if (auto e = vmActionMu.LockContext(ctx)) return startFailed(e);
  auto [child, cancel] = base::Context::withCancel(ctx);
  setVMActionCancel(cancel);
  vmStartResult res = startWorkspaceVMLocked(child);
  clearVMActionCancel();
  cancel();
  vmActionMu.Unlock();
  return res;
}

workspaceRuntime::vmStartResult workspaceRuntime::startWorkspaceVMLocked(const base::Context& ctx) {
  if (server->isShuttingDown()) return startFailed(ErrServerShuttingDown);
  if (auto e = ctx.err()) return startFailed(e);
  // Queued behind the removal of this runtime: its folders are gone, or
  // another workspace's by now.
  if (!isRegistered()) return startFailed(workspaceNotFound(workspaceID));

  config::Config cfg = configCopy();
  state::RuntimeState stored = store->Snapshot();
  const std::string installState = normalizeInstallState(runtimeSnapshot());

  std::string bootISO;
  if (shouldAttachPreparedISO(installState, stored.installMediaDetached)) {
    bootISO = base::trimSpace(stored.preparedIsoPath);
    if (bootISO.empty()) bootISO = base::joinPath(vmImageDir, kPreparedISOName);
    if (!regularFileExists(bootISO)) return startFailed(ErrPreparedISONotFound);
  }
  std::string versionHint = base::trimSpace(stored.lastNormalizedVersion);
  if (versionHint.empty()) versionHint = base::trimSpace(cfg.image.version);

  if (std::string holder = server->reserveVMWorkspaceForStart(workspaceID); !holder.empty()) {
    return startBlocked(holder);
  }
  // A failed start gives the slot back only when no machine of this
  // workspace runs: a start refused because one already runs keeps it.
  auto releaseUnlessRunning = [&] {
    if (!vmMgr->GetStatus().running) server->releaseVMWorkspace(workspaceID);
  };

  auto attached = resolveAttachedMedia(ctx, cfg);
  if (!attached) {
    releaseUnlessRunning();
    std::string text = attached.error().text();
    updateState([&](state::RuntimeState& st) { st.lastError = text; });
    const base::Error& kind = base::trimSpace(cfg.media.cdrom.sourcePath).empty() ? ErrAttachedMediaDownloadFailed
                                                                                 : ErrAttachedMediaPathUnavailable;
    return startFailed(base::withCause(fmt::format("{}: {}", kind.text(), text), kind));
  }
  // A port-forward change waits for the machine start and the replay, so it
  // lands wholly before them (stored, then replayed) or after them (sent to
  // the running QEMU): a forward removed meanwhile never goes live, and one
  // added meanwhile is neither lost nor added twice.
  std::unique_lock forwards(portForwardMu);
  if (auto e = vmMgr->Start(ctx, bootISO, *attached, versionHint)) {
    forwards.unlock();
    releaseUnlessRunning();
    return startFailed(e);
  }
  server->markActiveVMWorkspace(workspaceID);

  if (auto e = vmMgr->ApplyPortForwards(store->Snapshot().portForwards); e && !base::is(e, vm::ErrNotRunning)) {
    hub->Publish("warn", "failed to apply some port-forward mappings",
                 base::sortedObject(std::map<std::string, std::string>{{"error", e.text()}}));
  }
  forwards.unlock();
  vm::Status status = vmMgr->GetStatus();
  std::string mode = normalizeInstallMode(stored.installMode);
  if (mode.empty()) mode = cfg.install.manual ? "manual" : "auto";

  updateState([&](state::RuntimeState& st) {
    st.vmRunning = status.running;
    st.vmPid = status.pid;
    st.viewerURL = status.viewerURL;
    st.lastError.clear();
    if (installState == kInstallNotStarted) {
      st.installState = cfg.install.manual ? kInstallingManual : kInstallingAuto;
      st.installMode = cfg.install.manual ? "manual" : "auto";
      st.installMediaDetached = false;
    } else {
      st.installState = installState;
      st.installMode = mode;
    }
  });
  return startDone(status);
}

void serverImpl::handleVMStart(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "POST")) return;
  auto res = ws->startWorkspaceVM(r.ctx);
  if (!res.blockingWorkspace.empty()) {
    writeWorkspaceConflict(w, "vm-start", ws->workspaceID, res.blockingWorkspace);
    return;
  }
  if (res.err) {
    int status = 500;
    if (base::is(res.err, ErrAttachedMediaDownloadFailed)) {
      status = 502;
    } else if (base::is(res.err, ErrAttachedMediaPathUnavailable) || base::is(res.err, ErrPreparedISONotFound)) {
      status = 400;
    } else if (base::is(res.err, ErrServerShuttingDown)) {
      status = 503;
    } else if (base::is(res.err, ErrWorkspaceNotFound)) {
      status = 404;
    }
    writeErr(w, status, res.err);
    return;
  }
  writeJSON(w, 200, vm::toJSON(res.status));
}

void serverImpl::handleVMStop(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "POST")) return;
  if (isWorkspaceInstallationLocked(ws->currentInstallState())) {
    writeErr(w, 409, base::newError("cannot stop workspace while installation is in progress"));
    return;
  }
  ws->cancelPendingRestart();
  workspaceRuntime::vmActionLock action = ws->lockVMAction();
  base::Error err = ws->isRegistered() ? ws->vmMgr->RequestPowerdown(r.ctx) : workspaceNotFound(ws->workspaceID);
  action.unlock();
  if (base::is(err, ErrWorkspaceNotFound)) {
    writeErr(w, 404, err);
  } else if (base::is(err, vm::ErrNotRunning)) {
    writeErr(w, 409, vm::ErrNotRunning);
  } else if (base::is(err, vm::ErrQMPUnavailable)) {
    writeErr(w, 503, err);
  } else if (err) {
    writeErr(w, 500, err);
  } else {
    base::json body = base::json::object();
    body["accepted"] = true;
    body["mode"] = "acpi-powerdown";
    writeJSON(w, 202, body);
  }
}

void serverImpl::handleVMForceStop(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "POST")) return;
  ws->cancelPendingRestart();
  workspaceRuntime::vmActionLock action = ws->lockVMAction();
  // The state file and the slot of a removed runtime's ID may be another
  // workspace's by now.
  if (!ws->isRegistered()) {
    action.unlock();
    writeErr(w, 404, workspaceNotFound(ws->workspaceID));
    return;
  }
  auto res = ws->vmMgr->ForcePowerOff(r.ctx);
  if (res) {
    ws->updateState([](state::RuntimeState& st) {
      st.vmRunning = false;
      st.vmPid = 0;
      st.viewerURL.clear();
    });
    releaseVMWorkspace(ws->workspaceID);
  }
  action.unlock();
  if (!res) {
    writeErr(w, base::is(res.error(), vm::ErrStopInProgress) ? 409 : 500, res.error());
    return;
  }
  writeJSON(w, 200, vm::toJSON(*res));
}

void serverImpl::handleVMStatus(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "GET")) return;
  vm::Status status = ws->vmMgr->GetStatus();
  std::string before = base::trimSpace(ws->store->Snapshot().lastError);
  std::string problem = base::trimSpace(status.error);
  ws->updateState([&](state::RuntimeState& st) {
    st.vmRunning = status.running;
    st.vmPid = status.pid;
    st.viewerURL = status.viewerURL;
    if (!problem.empty()) st.lastError = status.error;
  });
  // Compared trimmed on both sides, so a stored text that differs only in
  // blanks does not announce the same trouble again.
  if (!problem.empty() && problem != before) {
    base::json data = base::sortedObject(std::map<std::string, base::json>{{"pid", status.pid},
                                                                           {"qmpStatus", status.qmpStatus},
                                                                           {"error", status.error},
                                                                           {"logPath", status.logPath},
                                                                           {"logTail", status.logTail}});
    ws->hub->Publish("vm.error", status.error, data);
  }
  writeJSON(w, 200, vm::toJSON(status));
}

void serverImpl::handleVMLogDownload(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "GET")) return;
  std::string name = r.url.path.starts_with(kLogPrefix) ? r.url.path.substr(kLogPrefix.size()) : "";
  if (name != "qemu.log" && name != "swtpm.log") {
    writeErr(w, 404, base::newError("VM log not found"));
    return;
  }
  std::string path = base::joinPath(ws->vmImageDir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      writeErr(w, 404, base::errorf("{} has not been created for this workspace", name));
    } else {
      writeErr(w, 500, base::errorf("open {}: {}", name, base::errnoText(errno)));
    }
    return;
  }
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    writeErr(w, 500, base::errorf("stat {}: {}", name, base::errnoText(errno)));
    return;
  }
  w.header().set("Content-Disposition", fmt::format("attachment; filename={}", base::quote(name)));
  w.header().set(beasthttp::field::content_type, "text/plain; charset=utf-8");
  w.header().set(beasthttp::field::cache_control, "no-store");
  serveContent(w, r, name, st.st_mtim.tv_sec, file, static_cast<uint64_t>(st.st_size));
}

void serverImpl::handleVMResetDisk(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "POST")) return;
  // Under the action lock, and the install state read inside it, so a reset
  // cannot fall between a start's install decision and its machine start.
  auto action = ws->lockVMAction(r.ctx);
  if (!action) {
    writeErr(w, 500, action.error());
    return;
  }
  // A removed runtime's disk path may hold another workspace's disk by now.
  if (!ws->isRegistered()) {
    action->unlock();
    writeErr(w, 404, workspaceNotFound(ws->workspaceID));
    return;
  }
  if (isWorkspaceInstallationLocked(ws->currentInstallState())) {
    action->unlock();
    writeErr(w, 409, base::newError("cannot reset disk while installation is in progress"));
    return;
  }
  auto res = ws->vmMgr->ResetDisk();
  if (res) {
    ws->updateState([](state::RuntimeState& st) {
      st.lastError.clear();
      st.installState = kInstallNotStarted;
      st.installMode.clear();
      st.installMediaDetached = false;
    });
  }
  action->unlock();
  if (!res) {
    writeErr(w, base::is(res.error(), vm::ErrCannotDeleteDiskWhileRunning) ? 409 : 500, res.error());
    return;
  }
  base::json body = base::json::object();
  body["removed"] = res->deleted;
  body["path"] = res->path;
  body["runtime"] = state::toJSON(ws->runtimeSnapshot());
  writeJSON(w, 200, body);
}

void serverImpl::handleDownloadStatus(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "GET")) return;
  writeJSON(w, 200, state::toJSON(ws->runtimeSnapshot()));
}

void serverImpl::handleViewer(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (!isMethod(w, r, "GET")) return;
  base::json body = base::json::object();
  body["url"] = ws->vmMgr->GetStatus().viewerURL;
  writeJSON(w, 200, body);
}

}  // namespace api

// The workspace event loop and the graceful restart. The loop is the only
// reader of the machine's events that changes the stored state: it never
// takes vmActionMu, so a long machine action never stalls it. A restart
// record is created by the request, handed out by the machine's exit and
// ended by whoever removes it from pendingRestart (which also cancels it).
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/api/install.h"
#include "internal/api/server_internal.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace api {

namespace {

// Event data as a string-keyed map; anything else (no data included) reads as empty.
base::json eventDataMap(const std::optional<base::json>& data) {
  if (data && data->is_object()) return *data;
  return base::json::object();
}

base::json member(const base::json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? base::json() : *it;
}

std::string asString(const base::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return base::marshalCompact(v);
}

int64_t asInt(const base::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    std::string s = base::trimSpace(v.get<std::string>());
    if (s.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size()) return 0;
    return n;
  }
  return 0;
}

bool asBool(const base::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return base::toLower(base::trimSpace(v.get<std::string>())) == "true";
  return false;
}

// The events applyRuntimeEvent acts on.
bool changesRuntime(const std::string& type) {
  return type == "vm.start" || type == "viewer.start" || type == "vm.exit" || type == "vm.error" ||
         type == "vm.reset";
}

}  // namespace

void workspaceRuntime::startRuntimeLoop() {
  std::call_once(eventsLoopOnce, [this] {
    // Subscribed here, before the task runs, so nothing published after the
    // runtime's construction is missed for lack of a subscriber.
    auto [id, queue] = hub->Subscribe();
    eventsDone = std::make_shared<base::Signal>();
    std::thread([self = shared_from_this(), id, queue] { self->runEventLoop(id, queue); }).detach();
  });
}

void workspaceRuntime::stopRuntimeLoop() {
  if (eventsCancel) eventsCancel();
  if (eventsDone) (void)eventsDone->wait(base::Context::background());
}

void workspaceRuntime::runEventLoop(int64_t subscriberID, std::shared_ptr<events::Queue> queue) {
  for (;;) {
    // Once the scope has ended, what is queued is still applied (pop hands
    // it out); the loop ends at the first empty queue.
    std::optional<events::Event> ev = queue->pop(eventsCtx);
    if (!ev) break;
    base::logf("[event] workspace={} type={} message={} data={}", workspaceID, ev->type, base::quote(ev->message),
               ev->data ? base::marshalCompact(*ev->data) : std::string());
    std::lock_guard<std::mutex> g(eventsApplyMu);
    // A removal may still be given up (its forced power-off failed, and the
    // machine may have ended all the same): what its machine did meanwhile
    // is kept for that, not lost.
    if (isRemoving()) {
      if (changesRuntime(ev->type)) keptDuringRemoval.push_back(std::move(*ev));
      continue;
    }
    applyRuntimeEvent(*ev);
  }
  hub->Unsubscribe(subscriberID);
  eventsDone->fire();
}

void workspaceRuntime::applyRuntimeEvent(const events::Event& ev) {
  if (isRemoving()) return;
  base::json data = eventDataMap(ev.data);
  if (ev.type == "vm.start") {
    server->markActiveVMWorkspace(workspaceID);
    int64_t pid = asInt(member(data, "pid"));
    updateState([&](state::RuntimeState& st) {
      // The start handler records its machine before this event is applied,
      // and a status poll may already have stored a fault of that machine;
      // only a start not yet recorded clears the last error.
      bool recorded = pid > 0 && st.vmRunning && st.vmPid == pid;
      st.vmRunning = true;
      if (pid > 0) st.vmPid = pid;
      if (!recorded) st.lastError.clear();
    });
  } else if (ev.type == "viewer.start") {
    std::string url = asString(member(data, "url"));
    if (!url.empty()) updateState([&](state::RuntimeState& st) { st.viewerURL = url; });
  } else if (ev.type == "vm.exit") {
    server->releaseVMWorkspace(workspaceID);
    bool unexpected = asBool(member(data, "unexpected"));
    std::string problem = base::trimSpace(asString(member(data, "summary")));
    if (problem.empty()) problem = base::trimSpace(asString(member(data, "error")));
    if (problem.empty()) problem = ev.message;
    updateState([&](state::RuntimeState& st) {
      st.vmRunning = false;
      st.vmPid = 0;
      st.viewerURL.clear();
      if (unexpected) st.lastError = problem;
    });
    if (auto rec = beginPendingRestart(); rec && !isRemoving()) {
      server->startTask([self = shared_from_this(), rec] { self->startPendingRestart(rec); });
    }
  } else if (ev.type == "vm.error") {
    std::string problem = base::trimSpace(asString(member(data, "error")));
    if (problem.empty()) problem = base::trimSpace(ev.message);
    updateState([&](state::RuntimeState& st) { st.lastError = problem; });
  } else if (ev.type == "vm.reset") {
    state::RuntimeState snap = runtimeSnapshot();
    if (normalizeInstallState(snap) != kInstallingAuto || snap.installMediaDetached) return;
    if (auto e = completeAutoInstallAfterReset()) {
      hub->Publish("warn", "failed to finalize auto installation after guest reset",
                   base::sortedObject(std::map<std::string, std::string>{{"error", e.text()}}));
    }
  }
}

void workspaceRuntime::abandonRemoval() {
  std::lock_guard<std::mutex> g(eventsApplyMu);
  setRemoving(false);
  std::vector<events::Event> kept = std::move(keptDuringRemoval);
  keptDuringRemoval.clear();
  for (const events::Event& ev : kept) applyRuntimeEvent(ev);
  // An exit still to come is applied by the loop after this; one that came
  // before has ended the run, which the status shows.
  vm::Status status = vmMgr->GetStatus();
  // Only what the machine changed: a refused removal shows nothing new.
  state::RuntimeState now = store->Snapshot();
  if (now.vmRunning != status.running || now.vmPid != status.pid || now.viewerURL != status.viewerURL) {
    updateState([&](state::RuntimeState& st) {
      st.vmRunning = status.running;
      st.vmPid = status.pid;
      st.viewerURL = status.viewerURL;
    });
  }
  if (!status.running) server->releaseVMWorkspace(workspaceID);
}

base::Error workspaceRuntime::ejectPreparedInstallMedia() {
  if (ejectBootMedia) return ejectBootMedia();
  if (vmMgr) return vmMgr->EjectBootMedia();
  return vm::ErrNotRunning;
}

base::Error workspaceRuntime::completeAutoInstallAfterReset() {
  base::Error err = ejectPreparedInstallMedia();
  if (err && !base::is(err, vm::ErrBootMediaNotAttached) && !base::is(err, vm::ErrNotRunning)) {
    updateState([&](state::RuntimeState& st) { st.lastError = err.text(); });
    return err;
  }
  return store->Update([](state::RuntimeState& st) {
    st.installState = kInstallReady;
    st.installMode = "auto";
    st.installMediaDetached = true;
    st.lastError.clear();
  });
}

base::Result<bool> workspaceRuntime::requestGracefulRestart(const base::Context& ctx) {
  if (server->isShuttingDown()) return base::fail(ErrServerShuttingDown);
  auto [child, cancel] = base::Context::withCancel(lifecycleCtx);
  auto rec = std::make_shared<pendingRestartRequest>();
  {
    std::lock_guard<std::mutex> g(restartMu);
    if (pendingRestart) {
      cancel();
      return true;
    }
    rec->id = ++restartSequence;
    rec->ctx = child;
    rec->cancel = cancel;
    pendingRestart = rec;
  }
  vmActionMu.Lock();
  auto unlock = [this](auto v) {
    vmActionMu.Unlock();
    return v;
  };
  if (server->isShuttingDown()) {
    clearPendingRestart(rec);
    return unlock(base::Result<bool>(base::fail(ErrServerShuttingDown)));
  }
  if (!isPendingRestart(rec)) return unlock(base::Result<bool>(base::fail(base::ErrCanceled)));
  if (!isRegistered()) {
    clearPendingRestart(rec);
    return unlock(base::Result<bool>(base::fail(workspaceNotFound(workspaceID))));
  }
  if (auto e = vmMgr->RequestPowerdown(ctx)) {
    clearPendingRestart(rec);
    return unlock(base::Result<bool>(base::fail(e)));
  }
  hub->Publish("vm.restart.requested", "restart requested after guest shutdown",
               base::sortedObject(std::map<std::string, std::string>{{"mode", "acpi-powerdown"}}));
  return unlock(base::Result<bool>(false));
}

void workspaceRuntime::cancelPendingRestart() {
  std::shared_ptr<pendingRestartRequest> rec;
  {
    std::lock_guard<std::mutex> g(restartMu);
    rec = std::move(pendingRestart);
    pendingRestart = nullptr;
  }
  if (rec && rec->cancel) rec->cancel();
}

std::shared_ptr<pendingRestartRequest> workspaceRuntime::beginPendingRestart() {
  std::lock_guard<std::mutex> g(restartMu);
  if (!pendingRestart || pendingRestart->started) return nullptr;
  pendingRestart->started = true;
  return pendingRestart;
}

bool workspaceRuntime::isPendingRestart(const std::shared_ptr<pendingRestartRequest>& rec) {
  std::lock_guard<std::mutex> g(restartMu);
  return rec && pendingRestart == rec && pendingRestart->id == rec->id;
}

void workspaceRuntime::clearPendingRestart(const std::shared_ptr<pendingRestartRequest>& rec) {
  {
    std::lock_guard<std::mutex> g(restartMu);
    if (!rec || pendingRestart != rec) return;
    pendingRestart = nullptr;
  }
  if (rec->cancel) rec->cancel();
}

void workspaceRuntime::startPendingRestart(const std::shared_ptr<pendingRestartRequest>& rec) {
  auto gone = [&] { return rec->ctx.done() || !isPendingRestart(rec) || isRemoving(); };
  if (gone()) {
    clearPendingRestart(rec);
    return;
  }
  vmActionMu.Lock();
  if (gone() || server->isShuttingDown()) {
    vmActionMu.Unlock();
    clearPendingRestart(rec);
    return;
  }
  vmStartResult res = startWorkspaceVMLocked(rec->ctx);
  if (!res.blockingWorkspace.empty()) {
    hub->Publish("error", "failed to restart VM because another workspace is running",
                 base::sortedObject(std::map<std::string, std::string>{{"workspace", res.blockingWorkspace}}));
  } else if (res.err) {
    hub->Publish("error", "failed to restart VM after guest shutdown",
                 base::sortedObject(std::map<std::string, std::string>{{"error", res.err.text()}}));
  } else {
    hub->Publish("vm.restart", "VM restarted after guest shutdown");
  }
  vmActionMu.Unlock();
  clearPendingRestart(rec);
}

void serverImpl::handleWorkspaceRestart(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }
  if (isWorkspaceInstallationLocked(ws->currentInstallState())) {
    writeErr(w, 409, base::newError("cannot restart workspace while installation is in progress"));
    return;
  }
  if (!ws->vmMgr->GetStatus().running) {
    writeErr(w, 409, base::newError("workspace VM is not running"));
    return;
  }
  auto already = ws->requestGracefulRestart(r.ctx);
  if (!already) {
    const base::Error& e = already.error();
    if (base::is(e, ErrServerShuttingDown) || base::is(e, vm::ErrQMPUnavailable)) {
      writeErr(w, 503, e);
    } else if (base::is(e, ErrWorkspaceNotFound)) {
      writeErr(w, 404, e);
    } else if (base::is(e, vm::ErrNotRunning)) {
      writeErr(w, 409, vm::ErrNotRunning);
    } else {
      writeErr(w, 500, e);
    }
    return;
  }
  base::json body = base::json::object();
  body["accepted"] = true;
  body["mode"] = "acpi-powerdown";
  body["restartPending"] = true;
  body["alreadyRequested"] = *already;
  writeJSON(w, 202, body);
}

}  // namespace api

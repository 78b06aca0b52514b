// Shutdown: quiesce the service, bring every machine down, end the event
// loops and write each machine's last state, and close the state stores.
//
// Every per-machine step runs in a task of its own, so each phase lasts as
// long as its slowest machine. Tasks own what they use (targets, queues,
// scopes) and every queue has room for all it can receive, so a task left
// behind by an early return never blocks and ends by itself.
#include "internal/api/shutdown.h"

#include <set>
#include <thread>

#include "internal/api/server_internal.h"
#include "internal/base/log.h"
#include "internal/base/sync.h"

namespace api {

namespace {

struct requestResult {
  std::shared_ptr<vmShutdownTarget> target;
  base::Error err;
};

struct forceResult {
  std::shared_ptr<vmShutdownTarget> target;
  base::Error err;
};

// Cancels cancel when signal fires before ctx ends; returns once either happened.
void cancelOnSignal(const std::shared_ptr<base::Signal>& signal, const base::Context& ctx, base::CancelFunc cancel) {
  if (!signal) return;
  std::thread([signal, ctx, cancel = std::move(cancel)] {
    if (!signal->wait(ctx)) cancel();
  }).detach();
}

base::Error stopTargetsGracefully(const base::Context& ctx, const shutdownTargets& targets,
                                  const VMShutdownOptions& opts) {
  auto results = std::make_shared<base::BoundedQueue<requestResult>>(targets.size());
  for (const auto& t : targets) {
    std::thread([ctx, t, results, forceNow = opts.ForceNow] {
      auto [child, cancel] = base::Context::withCancel(ctx);
      cancelOnSignal(forceNow, child, cancel);
      base::Error err = t->RequestPowerdown(child);
      (void)results->tryPush({t, err});
      cancel();
    }).detach();
  }

  shutdownTargets accepted, failed;
  for (size_t i = 0; i < targets.size(); i++) {
    std::optional<requestResult> r = results->pop(ctx);
    if (!r) return base::join({ctx.err(), emergencyForceStopTargets(targets)});
    if (!r->err) {
      accepted.push_back(r->target);
    } else if (!base::is(r->err, vm::ErrNotRunning)) {
      base::logf("[shutdown] workspace={} action=acpi-powerdown result=failed error={}", r->target->ID(), r->err);
      failed.push_back(r->target);
    }
  }

  // The machines whose request failed are forced meanwhile.
  struct background {
    shutdownTargets failed;
    base::Error err;
    base::Signal done;
  };
  auto bg = std::make_shared<background>();
  std::thread([ctx, failed, bg] {
    std::tie(bg->failed, bg->err) = forceStopTargetsOnce(ctx, failed);
    bg->done.fire();
  }).detach();

  // One scope ends the grace wait and the wait tasks together: the grace
  // period, the force-now signal or the end of ctx.
  base::Duration grace = opts.GracePeriod > base::Duration::zero() ? opts.GracePeriod : kDefaultGracePeriod;
  auto [waitCtx, waitCancel] = base::Context::withTimeout(ctx, grace);
  cancelOnSignal(opts.ForceNow, waitCtx, waitCancel);
  auto exited = std::make_shared<base::BoundedQueue<std::shared_ptr<vmShutdownTarget>>>(accepted.size());
  for (const auto& t : accepted) {
    std::thread([t, waitCtx = waitCtx, exited] {
      if (!t->WaitForExit(waitCtx)) (void)exited->tryPush(t);
    }).detach();
  }
  std::set<std::string> exitedIDs;
  std::set<std::string> acceptedIDs;
  for (const auto& t : accepted) acceptedIDs.insert(t->ID());
  while (exitedIDs.size() < acceptedIDs.size()) {
    std::optional<std::shared_ptr<vmShutdownTarget>> t = exited->pop(waitCtx);
    if (!t) break;
    exitedIDs.insert((*t)->ID());
  }
  waitCancel();

  shutdownTargets remaining;
  for (const auto& t : accepted) {
    if (!exitedIDs.contains(t->ID())) remaining.push_back(t);
  }
  auto [stillRunning, forceErr] = forceStopTargetsOnce(ctx, remaining);
  (void)bg->done.wait(base::Context::background());

  shutdownTargets emergency;
  if (ctx.done()) {
    emergency = uniqueShutdownTargets(targets);
  } else {
    emergency = bg->failed;
    emergency.insert(emergency.end(), stillRunning.begin(), stillRunning.end());
    emergency = uniqueShutdownTargets(emergency);
  }
  base::Error emergencyErr = emergencyForceStopTargets(emergency);
  return base::join({bg->err, forceErr, emergencyErr});
}

}  // namespace

void workspaceShutdownTarget::CancelPendingRestart() {
  ws->cancelPendingRestart();
  ws->cancelVMAction();
}

base::Error workspaceShutdownTarget::ForcePowerOff(const base::Context& ctx) {
  auto action = ws->lockVMAction(ctx);
  if (!action) return action.error();
  auto res = ws->vmMgr->ForcePowerOff(ctx);
  action->unlock();
  return res ? base::Error() : res.error();
}

std::string workspaceShutdownTarget::ID() const { return ws->workspaceID; }

base::Error workspaceShutdownTarget::RequestPowerdown(const base::Context& ctx) {
  auto action = ws->lockVMAction(ctx);
  if (!action) return action.error();
  return ws->vmMgr->RequestPowerdown(ctx);
}

base::Error workspaceShutdownTarget::WaitForExit(const base::Context& ctx) { return ws->vmMgr->WaitForExit(ctx); }

base::Error stopVMTargets(const base::Context& ctx, const shutdownTargets& targets, const VMShutdownOptions& opts) {
  for (const auto& t : targets) t->CancelPendingRestart();
  if (opts.Mode != VMShutdownGraceful) {
    auto [failed, err] = forceStopTargetsOnce(ctx, targets);
    return base::join({err, emergencyForceStopTargets(failed)});
  }
  return stopTargetsGracefully(ctx, targets, opts);
}

std::pair<shutdownTargets, base::Error> forceStopTargetsOnce(const base::Context& ctx, const shutdownTargets& targets) {
  if (targets.empty()) return {};
  auto failures = std::make_shared<base::BoundedQueue<forceResult>>(targets.size());
  std::vector<std::thread> tasks;
  tasks.reserve(targets.size());
  for (const auto& t : targets) {
    tasks.emplace_back([ctx, t, failures] {
      if (base::Error e = t->ForcePowerOff(ctx)) {
        (void)failures->tryPush({t, base::wrap(e, fmt::format("force stop workspace {}", t->ID()))});
      }
    });
  }
  for (auto& task : tasks) task.join();
  shutdownTargets failed;
  std::vector<base::Error> errs;
  while (std::optional<forceResult> f = failures->tryPop()) {
    failed.push_back(f->target);
    errs.push_back(f->err);
  }
  return {failed, base::join(errs)};
}

base::Error emergencyForceStopTargets(const shutdownTargets& targets) {
  if (targets.empty()) return {};
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kEmergencyForceBudget);
  base::Error err = forceStopTargetsOnce(ctx, targets).second;
  cancel();
  return err;
}

shutdownTargets uniqueShutdownTargets(const shutdownTargets& targets) {
  std::set<std::string> seen;
  shutdownTargets out;
  for (const auto& t : targets) {
    if (seen.insert(t->ID()).second) out.push_back(t);
  }
  return out;
}

void serverImpl::quiesce() {
  std::call_once(quiesceOnce, [this] {
    shuttingDown.store(true);
    for (const auto& ws : snapshotWorkspaces()) ws->cancelPendingRestart();
    // Every BitTorrent download and the seeding end.
    if (torrentManager) torrentManager->Close();
    // Running prepare jobs end with their scope.
    if (lifecycleCancel) lifecycleCancel();
  });
}

base::Error serverImpl::StopVMs(const base::Context& ctx, VMShutdownOptions opts) {
  quiesce();
  std::vector<std::shared_ptr<workspaceRuntime>> runtimes = snapshotWorkspaces();
  shutdownTargets targets;
  targets.reserve(runtimes.size());
  for (const auto& ws : runtimes) targets.push_back(std::make_shared<workspaceShutdownTarget>(ws));
  base::Error err = stopVMTargets(ctx, targets, opts);
  // The quiesce ended the prepare jobs' scope; each still removes its
  // temporary file and records its end, which the process must not cut off.
  waitForPrepareTasks(ctx);
  stopRuntimeEventLoops(runtimes);
  return err;
}

void serverImpl::stopRuntimeEventLoops(const std::vector<std::shared_ptr<workspaceRuntime>>& runtimes) {
  if (eventsCancel) eventsCancel();
  for (const auto& ws : runtimes) {
    if (ws->eventsDone) (void)ws->eventsDone->wait(base::Context::background());
    ws->syncVMStateFromManagerIfCurrent();
    // The process may end without dropping its runtimes: what the store
    // deferred is written now, and whatever comes later at once.
    if (auto err = ws->store->Close()) base::logf("[shutdown] workspace={} state: {}", ws->workspaceID, err);
  }
}

void workspaceRuntime::syncVMStateFromManagerIfCurrent() {
  std::shared_lock<std::shared_mutex> lk(removalMu);
  if (removing || !server) return;
  if (server->getWorkspaceByID(workspaceID).get() != this) return;
  if (!server->workspaceExists(workspaceID)) return;
  vm::Status status = vmMgr->GetStatus();
  // A state file that cannot be written keeps the last state it has.
  (void)store->Update([&](state::RuntimeState& st) {
    st.vmRunning = status.running;
    st.vmPid = status.pid;
    st.viewerURL = status.viewerURL;
  });
  if (!status.running) server->releaseVMWorkspace(workspaceID);
}

}  // namespace api

// ACPI power-down, the exit wait and the forced power-off of a run.
//
// The forced power-off holds mu only to mark the run and to clear
// forcingStop on failure: the exit watcher needs mu for its clean-up while
// the escalation waits for exitCh.
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/vm/manager.h"

namespace vm {

const base::Error ErrStopInProgress = base::sentinel("vm stop is already in progress");

namespace {

using namespace std::chrono_literals;

// True when the run's exit signal fires within limit; false as soon as ctx
// ends or the limit passes.
bool waitForProcessExit(const base::Context& ctx, const std::shared_ptr<base::Signal>& exit, base::Duration limit) {
  // Without an exit signal there is no run to wait for, so this reports "not exited" at once.
  if (!exit) return false;
  // The wait's own result is ignored: the answer comes from fired(), so a signal that fires just
  // as the timeout or ctx ends still counts as an exit.
  auto [waitCtx, cancel] = base::Context::withTimeout(ctx, limit);
  (void)exit->wait(waitCtx);  // the signal itself says whether it fired
  cancel();
  return exit->fired();
}

}  // namespace

// The JSON keys follow the field order of ForcePowerOffResult: stopped, forced, mode, durationMs.
base::json toJSON(const ForcePowerOffResult& r) {
  return base::json{{"stopped", r.stopped}, {"forced", r.forced}, {"mode", r.mode}, {"durationMs", r.durationMs}};
}

// mu is held for the whole call, including any QMP reconnect and the powerdown command itself.
base::Error Manager::RequestPowerdown(const base::Context& ctx) {
  std::lock_guard g(mu);
  if (!isRunningLocked()) return ErrNotRunning;
  auto run = activeRun;

  // Without a QMP domain it reconnects first, within the smaller of powerdownReconnect and what is
  // left of ctx; for example, a 5s setting with 2s left on ctx gives a 2s limit.
  if (!domain) {
    base::Duration limit = timeouts.powerdownReconnect;
    if (auto left = ctx.remaining()) limit = std::min(limit, *left);
    // A limit at or below zero means ctx has already ended. The ctx error, or a deadline error,
    // goes into the text, and ErrQMPUnavailable stays the cause for identity checks.
    if (limit <= base::Duration::zero()) {
      base::Error why = ctx.err() ? ctx.err() : base::ErrDeadlineExceeded;
      return base::withCause(fmt::format("{}: {}", ErrQMPUnavailable.text(), why.text()), ErrQMPUnavailable);
    }
    if (base::Error err = connectQMP(ctx, limit, configCopy())) {
      return base::withCause(fmt::format("{}: reconnect failed: {}", ErrQMPUnavailable.text(), err.text()),
                             ErrQMPUnavailable);
    }
  }

  // domain is set here, either from before or by the successful connectQMP above.
  if (base::Error err = domain->systemPowerdown(ctx)) return base::wrap(err, "send ACPI powerdown");

  // shutdownObserved is cleared so that only a SHUTDOWN seen after this request counts for this
  // powerdown.
  if (run) {
    run->powerdownRequestedAt = base::now();
    run->shutdownObserved = false;
  }
  // stopRequested lasts until cleanupExitedRunLocked clears it when the run ends.
  stopRequested = true;
  int pid = proc->pid();
  publish("vm.stop.requested", "sent ACPI powerdown", base::json{{"mode", "acpi-powerdown"}, {"pid", pid}});
  base::logf("[vm] shutdown action=acpi-powerdown pid={} result=sent", pid);
  return {};
}

// exitCh is copied under mu and waited on outside it, because the exit watcher needs mu for its
// clean-up before it fires the signal. With no run, the call returns no error at once.
base::Error Manager::WaitForExit(const base::Context& ctx) {
  std::shared_ptr<base::Signal> exit;
  {
    std::lock_guard g(mu);
    exit = exitCh;
  }
  if (!exit) return {};
  return exit->wait(ctx);
}

// Escalates in order: QMP pause and quit, then SIGTERM, then SIGKILL. Each step is followed by its
// own bounded wait for the exit signal, and the first step that sees the exit ends the call.
base::Result<ForcePowerOffResult> Manager::ForcePowerOff(const base::Context& ctx) {
  const auto start = base::Clock::now();
  auto elapsed = [&] { return base::Clock::now() - start; };
  auto millis = [](base::Duration d) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };

  std::shared_ptr<base::Process> qemu;
  std::shared_ptr<base::Signal> exit;
  std::shared_ptr<QMPDomain> dom;
  {
    std::unique_lock lk(mu);
    // With no process at all, the result is "already-stopped" with a 0ms duration, and any
    // leftover forcingStop flag is cleared.
    if (!proc) {
      forcingStop = false;
      return ForcePowerOffResult{true, true, "already-stopped", 0};
    }
    // The process is dead but the run is not yet cleaned up. This path only waits exitCleanup for
    // the watcher and never sets forcingStop, so it cannot collide with a running escalation.
    if (!proc->alive()) {
      // Exited; its watcher has not finished the clean-up yet.
      exit = exitCh;
      lk.unlock();
      if (waitForProcessExit(ctx, exit, timeouts.exitCleanup)) {
        return ForcePowerOffResult{true, true, "already-stopped", millis(elapsed())};
      }
      if (ctx.done()) return base::fail(ctx.err());
      return base::fail(base::newError("timed out waiting for VM exit cleanup"));
    }
    // A second concurrent call fails here instead of sending its own signals.
    if (forcingStop) return base::fail(ErrStopInProgress);
    // This marks the coming exit as intended, so the exit watcher does not report it as
    // unexpected.
    if (activeRun) activeRun->expectedForcedExit = true;
    forcingStop = true;
    // These copies keep the process, signal and domain usable after mu is released, even if the
    // clean-up resets the members.
    qemu = proc;
    exit = exitCh;
    dom = domain;
  }
  const int pid = qemu->pid();

  // Every path through finish reports stopped and forced as true. Only the mode and the elapsed
  // time differ.
  auto finish = [&](const char* mode) -> base::Result<ForcePowerOffResult> {
    base::Duration took = elapsed();
    ForcePowerOffResult r{true, true, mode, millis(took)};
    publish("vm.stop", "vm force stopped", base::json{{"forced", true}, {"mode", mode}, {"pid", pid}});
    base::logf("[vm] shutdown mode=force pid={} result={} duration={}", pid, mode, base::formatDuration(took));
    return r;
  };
  // clearForcing is used only on failure paths. On success, forcingStop is cleared by the
  // watcher's cleanupExitedRunLocked.
  auto clearForcing = [&] {
    std::lock_guard g(mu);
    forcingStop = false;
  };

  if (dom) {
    // The QMP steps get their own short limits, not the caller's scope: an
    // ended scope must not keep quit from being sent, and a wedged QEMU must
    // not hold the escalation back from the signals.
    const base::Context bg = base::Context::background();
    base::logf("[vm] shutdown mode=force pid={} action=pause started", pid);
    // A failed pause or status query is only logged; the escalation goes on to quit regardless.
    if (base::Error err = dom->stop(bg, kQMPForcedStopTimeout)) {
      base::logf("[vm] shutdown mode=force pid={} action=pause failed error={}", pid, err);
    } else if (auto st = dom->queryStatus(bg, kQMPForcedStopTimeout); !st) {
      base::logf("[vm] shutdown mode=force pid={} action=pause status=unknown error={}", pid, st.error());
    } else if (st->status == "paused") {
      base::logf("[vm] shutdown mode=force pid={} action=pause completed", pid);
    } else {
      base::logf("[vm] shutdown mode=force pid={} action=pause status={}", pid, qmpStatusText(st->status));
    }
    base::logf(
        "[vm] shutdown mode=force pid={} action=explicit-flush skipped reason=qemu-system-command-unavailable "
        "cache=none",
        pid);
    base::logf("[vm] shutdown mode=force pid={} action=qmp-quit started", pid);
    if (base::Error err = dom->quit(bg, kQMPForcedStopTimeout)) {
      base::logf("[vm] shutdown mode=force pid={} action=qmp-quit failed error={}", pid, err);
    } else {
      base::logf("[vm] shutdown mode=force pid={} action=qmp-quit sent", pid);
    }
    // This wait uses the caller's ctx, so an ended ctx makes it return false at once and the
    // escalation moves on to the signals.
    if (waitForProcessExit(ctx, exit, timeouts.quitExit)) return finish("qmp-quit");
  }

  base::logf("[vm] shutdown mode=force pid={} action=sigterm started", pid);
  // A signal error is logged only while the process is still alive; an error caused by a process
  // that has already gone is ignored.
  if (base::Error err = qemu->signal(SIGTERM); err && qemu->alive()) {
    base::logf("[vm] shutdown mode=force pid={} action=sigterm failed error={}", pid, err);
  }
  if (waitForProcessExit(ctx, exit, timeouts.sigtermExit)) return finish("sigterm");

  base::logf("[vm] shutdown mode=force pid={} action=sigkill started", pid);
  // SIGKILL that fails on a live process is the only signal failure that ends the call early.
  if (base::Error err = qemu->signal(SIGKILL); err && qemu->alive()) {
    clearForcing();
    return base::fail(err);
  }
  if (waitForProcessExit(ctx, exit, timeouts.sigkillExit)) return finish("sigkill");

  // All limits have passed without an exit; forcingStop is cleared so a later call may try again.
  clearForcing();
  if (ctx.done()) return base::fail(ctx.err());
  return base::fail(base::newError("qemu did not exit after SIGKILL"));
}

}  // namespace vm

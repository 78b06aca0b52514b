// Machine actions of the API against the scripted stand-in for QEMU: the
// one-running-machine rule, install states across start, guest reset and
// disk reset, status errors, and the graceful restart.
#include <gtest/gtest.h>

#include <future>

#include "internal/api/install.h"
#include "internal/api/testdata/fake_machine_fixture.h"
#include "internal/base/text.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;
using testing::Answer;
using testing::LogCapture;

class VMActionsTest : public testing::FakeMachineFixture {
 protected:
  // Builds the query the handlers read the workspace from, so each POST names its target only by
  // the workspace parameter.
  Answer post(const std::string& path, const std::string& id) { return call("POST", path + "?workspace=" + id); }
  // Waits until the loop has seen n events of type.
  bool seen(const std::shared_ptr<workspaceRuntime>& ws, const std::string& type, size_t n = 1,
            std::chrono::milliseconds limit = 30s) {
    // Polls the events recorded for this workspace until at least n of the type are present, or
    // gives up after limit (30 seconds by default).
    return testsupport::eventually([&] { return ofType(ws, type).size() >= n; }, limit);
  }
  // Asks the manager for its live status instead of the stored state, so it still holds when the
  // state file lags behind.
  bool running(const std::shared_ptr<workspaceRuntime>& ws) { return ws->vmMgr->GetStatus().running; }
};

// The slot holder is only checked through peer().vmSlotHolder(); workspace a's stored state must
// mirror the live machine after a start, including the pid the response reports.
TEST_F(VMActionsTest, OneRunningMachineAcrossWorkspaces) {
  auto a = machine("a");
  auto b = machine("b");
  auto fresh = machine("fresh", {}, false);

  Answer started = post("/api/v1/vm/start", "a");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["running"], true);
  auto st = a->store->Snapshot();
  EXPECT_TRUE(st.vmRunning);
  EXPECT_EQ(st.vmPid, started.json()["pid"]);
  EXPECT_EQ(st.installState, "ready");
  EXPECT_EQ(st.installMode, "auto");
  EXPECT_EQ(peer().vmSlotHolder(), "a");

  // The missing ISO is answered before the slot is looked at.
  Answer noISO = post("/api/v1/vm/start", "fresh");
  EXPECT_EQ(noISO.status, 400);
  EXPECT_EQ(noISO.error(), "prepared ISO not found; call /api/v1/prepare first");

  LogCapture logs;
  state::RuntimeState before = b->store->Snapshot();
  // The blocked start returns from startWorkspaceVMLocked before any updateState call, so b's
  // stored lastUpdated must stay exactly as before.
  Answer conflict = post("/api/v1/vm/start", "b");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["blockingWorkspace"], "a");
  EXPECT_EQ(conflict.json()["workspace"], "b");
  EXPECT_EQ(conflict.json()["operation"], "vm-start");
  EXPECT_EQ(logs.matching("[workspace] operation=vm-start workspace=b blocked_by=a result=conflict").size(), 1u);
  EXPECT_EQ(b->store->Snapshot().lastUpdated, before.lastUpdated);

  // A start of a machine that runs fails in the manager but keeps the slot.
  Answer again = post("/api/v1/vm/start", "a");
  // The manager's refusal matches none of the error kinds handleVMStart maps, so it falls through
  // to 500.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(peer().vmSlotHolder(), "a");
  EXPECT_EQ(post("/api/v1/vm/start", "b").status, 409);

  // A successful forced power-off clears vmRunning, vmPid and viewerURL and gives the slot back in
  // the same locked step.
  Answer forced = post("/api/v1/vm/force-stop", "a");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.json()["mode"], "qmp-quit");
  st = a->store->Snapshot();
  EXPECT_FALSE(st.vmRunning);
  EXPECT_EQ(st.vmPid, 0);
  EXPECT_EQ(peer().vmSlotHolder(), "");

  ASSERT_EQ(post("/api/v1/vm/start", "b").status, 200);
  EXPECT_EQ(post("/api/v1/vm/force-stop", "b").status, 200);
  // Forcing off a machine that is already down still succeeds, and it releases a slot that is
  // already empty.
  Answer idle = post("/api/v1/vm/force-stop", "b");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.json()["mode"], "already-stopped");
}

// Each case fails in resolveAttachedMedia: a sourcePath to an absent file maps to the path error
// (400), while an empty sourcePath with an unreachable URL maps to the download error (502).
TEST_F(VMActionsTest, AStartThatFailsOnItsAttachedMediumFreesTheSlot) {
  auto other = machine("other");
  struct Case {
    std::string workspace;
    std::string cdrom;
    int status;
  } cases[] = {
      {"missing", "sourcePath: " + dir_.file("missing.iso"), 400},
      {"unreachable", fmt::format("sourceUrl: http://127.0.0.1:{}/media.iso", testsupport::freeLoopbackPort()), 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    machine(c.workspace, {}, true, "media:\n  cdrom:\n    " + c.cdrom + "\n");
    Answer failed = post("/api/v1/vm/start", c.workspace);
    EXPECT_EQ(failed.status, c.status) << failed.body;
    // The failed medium runs releaseUnlessRunning before vmMgr->Start, so nothing of this
    // workspace runs and the slot is freed.
    EXPECT_EQ(peer().vmSlotHolder(), "");
    EXPECT_TRUE(traced(c.workspace).empty()) << "no machine was started";
    // Starting and then force-stopping another workspace proves the slot is usable and leaves it
    // empty for the next case.
    Answer started = post("/api/v1/vm/start", "other");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_EQ(post("/api/v1/vm/force-stop", "other").status, 200);
  }
}

TEST_F(VMActionsTest, StopAnswers) {
  auto a = machine("a");  // the guest ignores the power button
  Answer idle = post("/api/v1/vm/stop", "a");
  // RequestPowerdown on a stopped machine returns the not-running error, which the stop handler
  // answers with 409.
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.error(), "vm is not running");
  ASSERT_EQ(post("/api/v1/vm/start", "a").status, 200);
  Answer stop = post("/api/v1/vm/stop", "a");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, "{\"accepted\":true,\"mode\":\"acpi-powerdown\"}\n");
  EXPECT_EQ(commands("a", "system_powerdown"), 1u);
  EXPECT_TRUE(running(a));
  EXPECT_EQ(peer().vmSlotHolder(), "a");  // only the exit gives it back
  // isMethod compares the method exactly, so HEAD on these GET routes is refused with 405 rather
  // than served as GET.
  for (const char* path : {"/api/v1/vm/status", "/api/v1/viewer", "/api/v1/download/status", "/api/v1/vm/logs/qemu.log"}) {
    EXPECT_EQ(call("HEAD", std::string(path) + "?workspace=a").status, 405) << path;
  }
  EXPECT_EQ(call("GET", "/api/v1/vm/start?workspace=a").status, 405);
}

// The prepared ISO is written into the workspace's image folder. With install state not_started
// and manual off, the start sets installing_auto and boots from that ISO.
TEST_F(VMActionsTest, InstallStatesAcrossStartGuestResetAndDiskReset) {
  auto ws = machine("lab", {}, false);
  std::string iso = dir_.write("images/lab/windows.boot.iso", "iso");
  LogCapture logs;
  ASSERT_EQ(post("/api/v1/vm/start", "lab").status, 200);
  auto st = ws->store->Snapshot();
  EXPECT_EQ(st.installState, "installing_auto");
  EXPECT_EQ(st.installMode, "auto");
  EXPECT_FALSE(st.installMediaDetached);
  EXPECT_NE(logs.matching("[vm] qemu cmdline:")[0].find(iso), std::string::npos);

  // While installing, both stop and reset-disk refuse with 409 before touching the machine or the
  // disk.
  Answer stop = post("/api/v1/vm/stop", "lab");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.error(), "cannot stop workspace while installation is in progress");
  Answer reset = post("/api/v1/vm/reset-disk", "lab");
  EXPECT_EQ(reset.status, 409);
  EXPECT_EQ(reset.error(), "cannot reset disk while installation is in progress");

  // The guest's first reset ends the unattended installation.
  auto out = ws->vmMgr->RunMonitorCommand("system_reset");
  ASSERT_TRUE(out) << out.error().text();
  // The change is made asynchronously by the monitor's reset handling, so the test waits for the
  // stored state instead of reading it at once.
  ASSERT_TRUE(stateBecomes(ws, [](const state::RuntimeState& s) { return s.installState == "ready"; }));
  st = ws->store->Snapshot();
  EXPECT_EQ(st.installMode, "auto");
  EXPECT_TRUE(st.installMediaDetached);

  ASSERT_EQ(post("/api/v1/vm/force-stop", "lab").status, 200);
  // With state ready, shouldAttachPreparedISO returns false, so the second command line must not
  // name the ISO.
  ASSERT_EQ(post("/api/v1/vm/start", "lab").status, 200);
  auto lines = logs.matching("[vm] qemu cmdline:");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find(iso), std::string::npos) << lines[1];

  // Install state is ready here, so the install check passes and the manager's own refusal for a
  // running machine produces the 409.
  Answer busy = post("/api/v1/vm/reset-disk", "lab");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "cannot delete disk while vm is running");
  ASSERT_EQ(post("/api/v1/vm/force-stop", "lab").status, 200);
  Answer done = post("/api/v1/vm/reset-disk", "lab");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["removed"], true);
  EXPECT_EQ(done.json()["runtime"]["installState"], "not_started");
  EXPECT_EQ(done.json()["runtime"]["installMode"], "");
  EXPECT_EQ(done.json()["runtime"]["diskExists"], false);
  // A second reset finds no disk: it still answers 200, with removed false.
  EXPECT_EQ(post("/api/v1/vm/reset-disk", "lab").json()["removed"], false);
  // The state file says the same.
  auto file = base::parseJSON(base::readFile(ws->statePath).value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["installState"], "not_started");
  EXPECT_EQ((*file)["installMediaDetached"], false);
}

TEST_F(VMActionsTest, ManualInstallAndPortForwardReplay) {
  // The monitor command refused here makes the port-forward replay fail. The start must still
  // answer 200 and report exactly one warn event.
  auto ws = machine("lab", {{"FAKE_QEMU_REFUSE", "human-monitor-command"}}, false, "install:\n  manual: true\n");
  dir_.write("images/lab/windows.boot.iso", "iso");
  portforward::Mapping m;
  m.id = "rdp";
  m.protocol = "tcp";
  m.hostPort = testsupport::freeLoopbackPort();
  m.guestPort = 3389;
  m.enabled = true;
  ASSERT_FALSE(ws->store->Update([&](state::RuntimeState& st) {
    st.portForwards = {m};
    st.lastError = "earlier";
  }));
  ASSERT_EQ(post("/api/v1/vm/start", "lab").status, 200);
  auto warns = ofType(ws, "warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "failed to apply some port-forward mappings");
  auto st = ws->store->Snapshot();
  EXPECT_EQ(st.installState, "installing_manual");
  EXPECT_EQ(st.installMode, "manual");
  // The lastError seeded as earlier is cleared by the successful start's state update.
  EXPECT_EQ(st.lastError, "");
}

// The first status call stores the error and publishes it. The second sees the same trimmed text
// already stored, so no second vm.error appears.
TEST_F(VMActionsTest, StatusPublishesAnInternalErrorOnce) {
  auto ws = machine("a", {{"FAKE_QEMU_STATUS", "internal-error"}});
  ASSERT_EQ(post("/api/v1/vm/start", "a").status, 200);
  Answer first = call("GET", "/api/v1/vm/status?workspace=a");
  ASSERT_EQ(first.status, 200);
  std::string problem = first.json().value("error", "");
  ASSERT_FALSE(problem.empty()) << first.body;
  EXPECT_EQ(ws->store->Snapshot().lastError, problem);
  EXPECT_EQ(call("GET", "/api/v1/vm/status?workspace=a").status, 200);
  auto errors = ofType(ws, "vm.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, problem);
  // The event data carries the same qmpStatus and pid that the status response returned.
  EXPECT_EQ((*errors[0].data)["qmpStatus"], first.json()["qmpStatus"]);
  EXPECT_EQ((*errors[0].data)["pid"], first.json()["pid"]);
}

// The start runs on its own thread with a cancellable context. The slot is already held while the
// start still waits for QMP.
TEST_F(VMActionsTest, AStartEndsWithItsScope) {
  // QMP never appears: the start waits in its connection step.
  auto ws = machine("a", {{"FAKE_QEMU_NO_QMP", "1"}});
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto start = std::async(std::launch::async, [&, ctx = ctx] { return ws->startWorkspaceVM(ctx); });
  ASSERT_TRUE(seen(ws, "vm.start"));
  EXPECT_EQ(peer().vmSlotHolder(), "a");
  ws->cancelVMAction();  // as the shutdown does
  auto res = start.get();
  // cancelVMAction cancels the child context made in startWorkspaceVM, so the blocked start
  // returns the canceled error.
  EXPECT_TRUE(base::is(res.err, base::ErrCanceled)) << res.err.text();
  // QEMU was killed; its exit is reported as soon as it has been reaped.
  ASSERT_TRUE(seen(ws, "vm.exit"));
  EXPECT_FALSE(running(ws));
  // The slot is freed only once no machine of the workspace runs, so it is polled until QEMU has
  // been reaped.
  EXPECT_TRUE(testsupport::eventually([&] { return peer().vmSlotHolder().empty(); }));
  cancel();
}

// The guest here powers off on the ACPI request. The restart must see one exit and then run a new
// machine with a different pid, keeping the slot for a.
TEST_F(VMActionsTest, RestartAfterTheGuestPowersOff) {
  auto ws = machine("a", {{"FAKE_QEMU_POWERDOWN", "shutdown"}});
  ASSERT_EQ(post("/api/v1/vm/start", "a").status, 200);
  int firstPid = ws->vmMgr->GetStatus().pid;
  Request r = httptest::newRequest("POST", "/api/v1/workspaces/a/restart");
  ResponseWriter w;
  peer().handleWorkspaceRestart(ws, w, r);
  EXPECT_EQ(w.status(), 202);
  EXPECT_EQ(httptest::bodyOf(w),
            "{\"accepted\":true,\"mode\":\"acpi-powerdown\",\"restartPending\":true,\"alreadyRequested\":false}\n");
  ASSERT_TRUE(seen(ws, "vm.restart"));
  EXPECT_EQ(ofType(ws, "vm.restart.requested").size(), 1u);
  EXPECT_EQ(ofType(ws, "vm.exit").size(), 1u);
  vm::Status now = ws->vmMgr->GetStatus();
  EXPECT_TRUE(now.running);
  EXPECT_NE(now.pid, firstPid);
  ASSERT_TRUE(stateBecomes(ws, [&](const state::RuntimeState& s) { return s.vmRunning && s.vmPid == now.pid; }));
  EXPECT_EQ(peer().vmSlotHolder(), "a");
}

// A restart of a stopped machine is refused. A repeated request while one is pending reports
// alreadyRequested and sends no second power-down.
TEST_F(VMActionsTest, RestartAnswersAndCancellation) {
  auto ws = machine("a");  // the guest ignores the power button
  auto restart = [&] {
    Request r = httptest::newRequest("POST", "/api/v1/workspaces/a/restart");
    auto a = std::make_shared<Answer>();
    peer().handleWorkspaceRestart(ws, a->w, r);
    a->status = a->w.status();
    a->body = httptest::bodyOf(a->w);
    return a;
  };
  auto stopped = restart();
  EXPECT_EQ(stopped->status, 409);
  EXPECT_EQ(stopped->error(), "workspace VM is not running");

  ASSERT_EQ(post("/api/v1/vm/start", "a").status, 200);
  EXPECT_EQ(restart()->json()["alreadyRequested"], false);
  auto second = restart();
  EXPECT_EQ(second->status, 202);
  EXPECT_EQ(second->json()["alreadyRequested"], true);
  EXPECT_EQ(commands("a", "system_powerdown"), 1u);

  // A forced stop cancels it: the exit that follows starts nothing.
  LogCapture logs;
  // handleVMForceStop cancels the pending restart before taking the action lock, so the exit that
  // follows must not start a machine.
  ASSERT_EQ(post("/api/v1/vm/force-stop", "a").status, 200);
  ASSERT_TRUE(testsupport::eventually([&] { return !logs.matching("type=vm.exit").empty(); }));
  // Once this marker is logged, the exit's handling has had its turn, so the absence of a second
  // vm.start is meaningful and not just early.
  ws->hub->Publish("test.marker", "after exit");
  ASSERT_TRUE(testsupport::eventually([&] { return !logs.matching("type=test.marker").empty(); }));
  EXPECT_FALSE(running(ws));
  EXPECT_EQ(ofType(ws, "vm.start").size(), 1u);
  EXPECT_EQ(ofType(ws, "vm.restart").size(), 0u);

  // A new request after the cancellation is a first one again.
  ASSERT_EQ(post("/api/v1/vm/start", "a").status, 200);
  EXPECT_EQ(restart()->json()["alreadyRequested"], false);
  EXPECT_EQ(post("/api/v1/vm/stop", "a").status, 202);  // cancels and sends its own power-down
  EXPECT_EQ(restart()->json()["alreadyRequested"], false);
}

// Workspace a asks for a graceful restart and its guest powers off on that request, freeing the
// slot.
TEST_F(VMActionsTest, RestartBlockedByAnotherWorkspace) {
  auto a = machine("a", {{"FAKE_QEMU_POWERDOWN", "shutdown"}});
  auto b = machine("b");
  ASSERT_EQ(post("/api/v1/vm/start", "a").status, 200);
  ASSERT_TRUE(a->requestGracefulRestart(base::Context::background()).has_value());
  // Held here, the restarted start waits while b takes the slot.
  workspaceRuntime::vmActionLock action = a->lockVMAction();
  ASSERT_TRUE(seen(a, "vm.exit"));
  ASSERT_TRUE(testsupport::eventually([&] { return peer().vmSlotHolder().empty(); }));
  ASSERT_EQ(post("/api/v1/vm/start", "b").status, 200);
  action.unlock();
  ASSERT_TRUE(seen(a, "error"));
  auto err = ofType(a, "error")[0];
  EXPECT_EQ(err.message, "failed to restart VM because another workspace is running");
  EXPECT_EQ(base::marshalCompact(*err.data), "{\"workspace\":\"b\"}");
  EXPECT_FALSE(running(a));
  EXPECT_EQ(peer().vmSlotHolder(), "b");
}

}  // namespace
}  // namespace api

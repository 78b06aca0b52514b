// The workspace and install-image routes: discovery on disk, creation,
// summaries, removal, snapshots, install mode and completion, and the
// cached install images. Machines are the scripted stand-in for QEMU; disks
// are real qcow2 files where snapshots are taken.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/api/install.h"
#include "internal/api/testdata/runtime_peer.h"
#include "internal/api/testdata/server_fixture.h"
#include "internal/base/paths.h"
#include "internal/vm/testdata/fake_qemu.h"
#include "tests/support/volume.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;
using testing::Answer;
using testing::LogCapture;

class WorkspaceRoutesTest : public testing::ServerFixture {
 protected:
  // A workspace whose machine is the stand-in; with a disk it reads "ready".
  std::shared_ptr<workspaceRuntime> machine(const std::string& id, Settings settings = {}, bool disk = true,
                                            const std::string& extraYAML = "") {
    std::string qemu = vm::testing::writeFakeQEMU(dir_, settings, "qemu-" + id);
    configure(id, "vm:\n  enableKVM: false\n  bootProfile: legacy\n  qemuBinary: " + qemu +
                      "\nviewer:\n  enabled: false\n" + extraYAML);
    if (disk) makeDisk(id);
    return workspace(id);
  }
  void makeDisk(const std::string& id) {
    std::string dir = peer().workspacePaths(id).vmImageDir;
    ASSERT_FALSE(base::mkdirAll(dir));
    auto made = testsupport::runWithTimeout("qemu-img", {"create", "-f", "qcow2", dir + "/disk.qcow2", "16M"}, 30s);
    ASSERT_TRUE(made.status.success()) << made.output;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    base::json body = call("GET", "/api/v1/workspaces").json();
    for (auto& s : body["workspaces"]) ids.push_back(s["id"]);
    return ids;
  }
  Answer item(const std::string& method, const std::string& rest, const std::string& body = "") {
    return call(method, "/api/v1/workspaces/" + rest, body);
  }
  static std::vector<std::string> snapshotNames(const Answer& a) {
    std::vector<std::string> names;
    base::json body = a.json();
    for (auto& s : body["snapshots"]) names.push_back(s["name"]);
    return names;
  }
};

TEST_F(WorkspaceRoutesTest, DiscoveryAndCreation) {
  // Folders with bad names, and "default" in the image root, are no workspaces.
  for (const char* d : {"config/workspaces/Bad Name", "config/workspaces/.hidden", "images/default", "images/tpm"}) {
    ASSERT_FALSE(base::mkdirAll(dir_.file(d)));
  }
  dir_.write("config/workspaces/file", "x");
  EXPECT_EQ(call("GET", "/api/v1/workspaces").body, "{\"workspaces\":[]}\n");
  // Building "default" writes none of its files.
  EXPECT_EQ(call("GET", "/api/v1/config").status, 200);
  EXPECT_EQ(listed(), std::vector<std::string>{});

  Answer lab = call("POST", "/api/v1/workspaces", "{\"id\":\" Lab \",\"other\":1}");
  ASSERT_EQ(lab.status, 201) << lab.body;
  EXPECT_EQ(lab.json()["id"], "lab");
  EXPECT_EQ(lab.json()["installState"], "not_started");
  EXPECT_EQ(lab.json()["requiresWizard"], true);
  auto cfgStat = base::statPath(peer().workspacePaths("lab").cfgPath);
  ASSERT_TRUE(cfgStat);
  EXPECT_EQ(cfgStat->st_mode & 0777, 0600u);
  EXPECT_EQ(base::parseJSON(base::readFile(peer().workspacePaths("lab").statePath).value_or(""))->value("installState", ""),
            "not_started");
  Answer again = call("POST", "/api/v1/workspaces", "{\"id\":\"lab\"}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "workspace \"lab\" already exists");

  ASSERT_EQ(call("POST", "/api/v1/workspaces", "{\"id\":\"\"}").status, 201);
  EXPECT_EQ(listed(), (std::vector<std::string>{"default", "lab"}));
  // "default" found in a workspaces folder counts like any other.
  EXPECT_TRUE(peer().workspaceExists("default"));

  struct Case {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {"", 400, "request body is empty"},
      {"{\"id\":7}", 400, "id must be a string"},
      {"{\"id\":\"a/b\"}", 400, "workspace id may only contain letters, numbers, '-', '_' and '.'"},
      {"{\"id\":\"tpm\"}", 400, "workspace id \"tpm\" is reserved"},
  };
  for (const auto& c : bad) {
    Answer a = call("POST", "/api/v1/workspaces", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  EXPECT_EQ(call("PUT", "/api/v1/workspaces").status, 405);
}

TEST_F(WorkspaceRoutesTest, ConcurrentCreatesOfOneWorkspace) {
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); i++) {
    threads.emplace_back([&, i] { statuses[i] = call("POST", "/api/v1/workspaces", "{\"id\":\"race\"}").status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
}

TEST_F(WorkspaceRoutesTest, SummaryActionsAndInstallMode) {
  struct Case {
    bool running;
    std::string state;
    bool start, stop, edit;
  } cases[] = {
      {true, "ready", false, true, true},
      {false, "ready", true, false, true},
      {true, "installing_auto", false, false, false},
      {false, "not_started", false, false, false},
  };
  for (const auto& c : cases) {
    workspaceActions a = actionsFor(c.running, c.state);
    EXPECT_EQ(a.Start, c.start) << c.state << c.running;
    EXPECT_EQ(a.Stop, c.stop) << c.state << c.running;
    EXPECT_EQ(a.Restart, c.stop) << c.state << c.running;
    EXPECT_EQ(a.Edit, c.edit) << c.state << c.running;
    EXPECT_TRUE(a.View && a.Remove);
  }
  EXPECT_EQ(summaryInstallMode(" auto ", "installing_manual", true), "auto");
  EXPECT_EQ(summaryInstallMode("", "installing_auto", true), "manual");
  EXPECT_EQ(summaryInstallMode("", "installing_auto", false), "auto");
  EXPECT_EQ(summaryInstallMode("", "ready", true), "");

  auto ws = machine("lab");
  ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
  ws->updateState([](state::RuntimeState& st) { st.installState = kInstallingAuto; });
  base::json s = item("GET", "lab").json();
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["lifecycleLocked"], true);
  EXPECT_EQ(s["actions"]["stop"], false);
  EXPECT_EQ(s["actions"]["restart"], false);
  EXPECT_EQ(s["snapshotCount"], 0);

  // The mode is set whatever the state; the state stays.
  Answer mode = item("POST", "lab/install-mode", "{\"mode\":\" MANUAL \"}");
  ASSERT_EQ(mode.status, 200) << mode.body;
  EXPECT_EQ(mode.json()["installMode"], "manual");
  EXPECT_EQ(mode.json()["installState"], "installing_auto");
  EXPECT_NE(base::readFile(ws->cfgPath).value_or("").find("manual: true"), std::string::npos);
  EXPECT_TRUE(ws->configCopy().install.manual);
  EXPECT_EQ(item("POST", "lab/install-mode", "{\"mode\":\"fast\"}").error(), "install mode must be auto or manual");
  EXPECT_EQ(item("GET", "lab/install-mode").status, 405);

  Answer state = item("GET", "lab/install-state/ignored");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["installState"], "installing_auto");
  Answer done = item("POST", "lab/install-complete");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["installState"], "ready");
  EXPECT_EQ(done.json()["actions"]["restart"], true);
  EXPECT_EQ(item("POST", "lab/install-complete").error(), "workspace is not in installation mode");
}

TEST_F(WorkspaceRoutesTest, ItemPathsAndMethods) {
  machine("lab");
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "nope", 404, "workspace \"nope\" not found"},
      {"GET", "", 400, "valid workspace path is required"},
      {"GET", "%20", 404, "workspace \"default\" not found"},  // a blank ID names "default"
      {"GET", "Bad%20Name", 400, "workspace id may only contain letters, numbers, '-', '_' and '.'"},
      {"GET", "lab/bogus", 404, "unknown workspace action"},
      {"PUT", "lab", 405, ""},
      {"GET", "lab/snapshots/x", 400, "invalid snapshot path"},
      {"POST", "lab/snapshots/x/undo", 400, "invalid snapshot path"},
      {"PUT", "lab/snapshots", 405, ""},
      {"GET", "lab/restart", 405, ""},
  };
  for (const auto& c : cases) {
    Answer a = item(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.status != 405) {
      EXPECT_EQ(a.error(), c.error) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(item("GET", "LAB/").json()["id"], "lab");
}

TEST_F(WorkspaceRoutesTest, SnapshotsOnARealDisk) {
  auto ws = machine("lab");
  Answer made = item("POST", "lab/snapshots", "{\"name\":\"base\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(snapshotNames(made), std::vector<std::string>{"base"});
  EXPECT_EQ(item("GET", "lab").json()["snapshotCount"], 1);
  EXPECT_EQ(item("POST", "lab/snapshots", "{\"name\":\"-x\"}").status, 400);
  EXPECT_EQ(item("POST", "lab/snapshots", "").status, 400);

  ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
  Answer whileRunning = item("GET", "lab/snapshots");
  EXPECT_EQ(whileRunning.status, 200);
  EXPECT_EQ(snapshotNames(whileRunning), std::vector<std::string>{"base"});
  Answer refused = item("POST", "lab/snapshots/base/restore");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "cannot manage snapshots while vm is running");
  ASSERT_EQ(call("POST", "/api/v1/vm/force-stop?workspace=lab").status, 200);

  EXPECT_EQ(item("POST", "lab/snapshots/base/restore").status, 200);
  EXPECT_EQ(item("DELETE", "lab/snapshots/nothere").status, 400);
  Answer gone = item("DELETE", "lab/snapshots/base");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"snapshots\":[]}\n");
}

TEST_F(WorkspaceRoutesTest, RemovingARunningWorkspaceForcesItOffAndFreesTheSlot) {
  auto ws = machine("lab");
  ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
  ASSERT_EQ(peer().vmSlotHolder(), "lab");
  LogCapture logs;
  Answer removed = item("DELETE", "lab");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"removed\":true}\n");
  // The event loop has applied the machine's exit and ended.
  EXPECT_EQ(logs.matching("[event] workspace=lab type=vm.exit").size(), 1u);
  EXPECT_TRUE(ws->eventsDone->fired());
  EXPECT_FALSE(ws->vmMgr->GetStatus().running);
  EXPECT_EQ(peer().vmSlotHolder(), "");
  EXPECT_EQ(peer().getWorkspaceByID("lab"), nullptr);
  EXPECT_TRUE(ws->isRemoving());
  for (const auto& p : {ws->vmImageDir, base::dirName(ws->cfgPath), base::dirName(ws->statePath)}) {
    EXPECT_FALSE(base::statPath(p)) << p;
  }
  EXPECT_EQ(item("GET", "lab").status, 404);
}

TEST_F(WorkspaceRoutesTest, ALeftoverBeingEndedHoldsUpNoOtherWorkspace) {
  machine("other");
  // Workspace x is not built yet; a QEMU of an earlier server still runs on
  // its disk, under the configured program's name, and ignores quit and
  // SIGTERM, so ending it takes the whole escalation (5 s, 2 s, then SIGKILL).
  std::string qemu = vm::testing::writeFakeQEMU(dir_, {}, "qemu-x");
  configure("x", "vm:\n  enableKVM: false\n  bootProfile: legacy\n  qemuBinary: " + qemu +
                     "\nviewer:\n  enabled: false\n");
  makeDisk("x");
  std::string sock = dir_.file("leftover.sock");
  base::SpawnOptions o;
  o.program = vm::testing::writeFakeQEMU(dir_, {{"FAKE_QEMU_IGNORE_QUIT", "1"}, {"FAKE_QEMU_IGNORE_SIGTERM", "1"}},
                                         "leftover/qemu-x");
  o.args = {"-qmp", "unix:" + sock + ",server,wait=off", "-drive",
            "file=" + peer().workspacePaths("x").vmImageDir + "/disk.qcow2,if=none,format=qcow2"};
  auto spawned = base::Process::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::shared_ptr<base::Process> leftover = *spawned;
  // Its signals are set up once its socket is there.
  ASSERT_TRUE(testsupport::eventually([&] { return base::lstatPath(sock).has_value(); }));

  LogCapture logs;
  int firstStatus = 0;
  std::string firstBody;
  std::thread building([&] {
    Answer a = call("GET", "/api/v1/vm/status?workspace=x");
    firstStatus = a.status;
    firstBody = a.body;
  });
  bool asked = testsupport::eventually([&] {
    return !logs.matching(fmt::format("[vm] leftover kind=qemu pid={} action=qmp-quit sent", leftover->pid())).empty();
  });
  EXPECT_TRUE(asked);
  // While x's build waits for the leftover to exit, a built workspace and
  // one built now are answered.
  EXPECT_EQ(call("GET", "/api/v1/vm/status?workspace=other").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/config?workspace=fresh").status, 200);
  EXPECT_TRUE(leftover->alive());
  EXPECT_EQ(peer().getWorkspaceByID("x"), nullptr);
  building.join();
  EXPECT_EQ(firstStatus, 200) << firstBody;
  EXPECT_EQ(base::parseJSON(firstBody).value_or(base::json())["running"], false);
  EXPECT_FALSE(leftover->alive());
  EXPECT_EQ(logs.matching(fmt::format("[vm] leftover kind=qemu pid={} result=sigkill", leftover->pid())).size(), 1u);
  EXPECT_NE(peer().getWorkspaceByID("x"), nullptr);
  (void)leftover->signal(SIGKILL);  // gone already is fine
}

TEST_F(WorkspaceRoutesTest, ARemovalDuringAPrepareJobIsRefused) {
  auto ws = machine("lab");
  {
    state::PrepareJobState job;
    job.id = "prep-1";
    job.status = "running";
    ASSERT_FALSE(workspaceRuntimeTestPeer(ws).prepareJobs().addActive(job));
  }
  testing::LogCapture logs;
  Answer a = item("DELETE", "lab");
  EXPECT_EQ(a.status, 409);
  base::json body = a.json();
  EXPECT_EQ(body["error"], "cannot remove workspace while installation media is being prepared");
  EXPECT_EQ(body["operation"], "workspace-remove");
  EXPECT_EQ(body["workspace"], "lab");
  EXPECT_EQ(body["job"]["id"], "prep-1");
  EXPECT_EQ(logs.matching("[workspace] operation=remove workspace=lab blocked_by=lab result=conflict "
                          "reason=prepare-job-running")
                .size(),
            1u);
  EXPECT_FALSE(ws->isRemoving());
  EXPECT_TRUE(base::statPath(ws->vmImageDir));
}

TEST_F(WorkspaceRoutesTest, AFailedForcedPowerOffLeavesTheWorkspaceUsable) {
  // The client is gone: the forced power-off still sends every signal but
  // no longer waits, so it fails. When the SIGKILL'd machine is reaped and
  // cleaned up before the power-off looks (a busy machine can order it so),
  // the power-off has succeeded and the removal rightly goes on: the case is
  // then made again on a fresh workspace.
  std::shared_ptr<workspaceRuntime> ws;
  std::unique_ptr<ResponseWriter> w;
  for (int attempt = 1;; attempt++) {
    ws = machine("lab", {{"FAKE_QEMU_IGNORE_QUIT", "1"}, {"FAKE_QEMU_IGNORE_SIGTERM", "1"}});
    ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
    Request r = httptest::newRequest("DELETE", "/api/v1/workspaces/lab");
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    cancel();
    r.ctx = ctx;
    w = std::make_unique<ResponseWriter>();
    srv_->serveHTTP(*w, r);
    if (w->status() != 200 || attempt == 5) break;
    ASSERT_EQ(httptest::bodyOf(*w), "{\"removed\":true}\n");
    ASSERT_FALSE(peer().getWorkspaceByID("lab"));
    ASSERT_TRUE(testsupport::eventually([&] { return peer().vmSlotHolder().empty(); }));
  }
  EXPECT_EQ(w->status(), 500);
  EXPECT_EQ(httptest::bodyOf(*w), "{\"error\":\"context canceled\"}\n");
  EXPECT_FALSE(ws->isRemoving());
  EXPECT_EQ(peer().getWorkspaceByID("lab"), ws);
  EXPECT_TRUE(base::statPath(ws->vmImageDir));
  // The machine's end is still applied, and the workspace starts again.
  ASSERT_TRUE(stateBecomes(ws, [](const state::RuntimeState& st) { return !st.vmRunning; }));
  EXPECT_EQ(item("GET", "lab").json()["running"], false);
  ASSERT_TRUE(testsupport::eventually([&] { return peer().vmSlotHolder().empty(); }));
  EXPECT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
}

// The threads of this process.
size_t threadCount() { return base::listDir("/proc/self/task").value_or(std::vector<base::DirEntry>{}).size(); }

TEST_F(WorkspaceRoutesTest, RemovalsQueuedOnOneWorkspaceLeaveTheOneCreatedMeanwhile) {
  constexpr int kDeletes = 16;
  constexpr int kFiles = 2000;
  ASSERT_EQ(call("POST", "/api/v1/workspaces", "{\"id\":\"lab\"}").status, 201);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::shared_ptr<workspaceRuntime> old = peer().getWorkspaceByID("lab");
    ASSERT_TRUE(old);
    std::string many = old->vmImageDir + "/many";
    ASSERT_FALSE(base::mkdirAll(many));
    for (int i = 0; i < kFiles; i++) {
      std::FILE* f = std::fopen((many + "/" + std::to_string(i)).c_str(), "w");
      ASSERT_TRUE(f);
      std::fclose(f);
    }
    const size_t threadsBefore = threadCount();

    LogCapture logs;
    std::vector<int> deleted(kDeletes);
    std::atomic<int> answered{0};
    std::vector<std::thread> deleters;
    std::atomic<int> created{0};
    int answeredBeforeCreated = -1;
    bool gated = false, allQueued = false, createdMeanwhile = false;
    std::thread creator;
    {
      // The first removal frees the ID, deletes the files it moved away and
      // then waits for the old runtime's loop, stopped here at an event: the
      // queued requests stay queued until a creation has got in.
      std::unique_lock<std::mutex> gate = workspaceRuntimeTestPeer(old).holdEventsApply();
      old->hub->Publish("test.gate", "held");
      gated = testsupport::eventually([&] { return !logs.matching("workspace=lab type=test.gate").empty(); });
      {
        // Every DELETE has the old runtime before the first goes through.
        workspaceRuntime::vmActionLock action = old->lockVMAction();
        for (int i = 0; i < kDeletes; i++) {
          deleters.emplace_back([&, i] {
            deleted[i] = item("DELETE", "lab").status;
            answered++;
          });
        }
        allQueued = testsupport::eventually(
            [&] { return logs.matching("operation=remove workspace=lab requested").size() == kDeletes; });
        creator = std::thread([&] {
          auto until = std::chrono::steady_clock::now() + 60s;
          for (;;) {
            int before = answered.load();
            int status = call("POST", "/api/v1/workspaces", "{\"id\":\"lab\"}").status;
            if (status != 409 || before == kDeletes || std::chrono::steady_clock::now() > until) {
              answeredBeforeCreated = before;
              created = status;
              return;
            }
            std::this_thread::sleep_for(2ms);  // a client's retry, not a wait for anything
          }
        });
      }
      createdMeanwhile = testsupport::eventually([&] { return created.load() != 0; }, 60s);
    }
    for (auto& t : deleters) t.join();
    creator.join();
    ASSERT_TRUE(gated);
    ASSERT_TRUE(allQueued);
    ASSERT_TRUE(createdMeanwhile);

    ASSERT_EQ(created.load(), 201);
    EXPECT_EQ(answeredBeforeCreated, 0);
    // One removal went through; the queued ones found the old runtime gone.
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), 200), 1);
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), 404), kDeletes - 1);
    auto now = peer().getWorkspaceByID("lab");
    ASSERT_TRUE(now);
    EXPECT_NE(now, old);
    EXPECT_FALSE(now->isRemoving());
    EXPECT_FALSE(now->eventsDone->fired());
    EXPECT_EQ(listed(), std::vector<std::string>{"lab"});
    EXPECT_EQ(item("GET", "lab").json()["installState"], "not_started");
    for (const std::string& p : {now->cfgPath, now->statePath, now->vmImageDir}) EXPECT_TRUE(base::statPath(p)) << p;
    EXPECT_FALSE(base::statPath(many));
    EXPECT_EQ(base::listDir(dir_.file("images/.removing")).value_or(std::vector<base::DirEntry>{}).size(), 0u);
    // The old runtime's loop ended, the new one's runs: no thread more.
    EXPECT_TRUE(testsupport::eventually([&] { return threadCount() == threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
  }
}

TEST_F(WorkspaceRoutesTest, ActionsQueuedBehindARemovalLeaveTheNextWorkspaceOfItsIDAlone) {
  auto old = machine("lab");
  ASSERT_EQ(item("DELETE", "lab").status, 200);
  // A new workspace of the same ID, its machine running on a disk at the
  // same path.
  auto next = machine("lab");
  ASSERT_NE(next, old);
  ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
  const int pid = next->vmMgr->GetStatus().pid;
  ASSERT_TRUE(stateBecomes(next, [&](const state::RuntimeState& st) { return st.vmRunning && st.vmPid == pid; }));

  // Each as a request that found the old runtime and then waited for its
  // action lock while the removal went on.
  using handler = void (ServerTestPeer::*)(const std::shared_ptr<workspaceRuntime>&, ResponseWriter&, Request&);
  struct Case {
    const char* name;
    handler fn;
    const char* method;
    int status;
  } cases[] = {
      {"start", &ServerTestPeer::handleVMStart, "POST", 404},
      {"stop", &ServerTestPeer::handleVMStop, "POST", 404},
      {"force-stop", &ServerTestPeer::handleVMForceStop, "POST", 404},
      {"reset-disk", &ServerTestPeer::handleVMResetDisk, "POST", 404},
      {"remove", &ServerTestPeer::removeWorkspace, "DELETE", 404},
  };
  ServerTestPeer p = peer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = httptest::newRequest(c.method, "/");
    ResponseWriter w;
    (p.*c.fn)(old, w, r);
    EXPECT_EQ(w.status(), c.status) << httptest::bodyOf(w);
    EXPECT_EQ(httptest::bodyOf(w), "{\"error\":\"workspace \\\"lab\\\" not found\"}\n");
    EXPECT_FALSE(old->vmMgr->GetStatus().running);
    EXPECT_EQ(next->vmMgr->GetStatus().pid, pid);
    EXPECT_EQ(peer().getWorkspaceByID("lab"), next);
    EXPECT_EQ(peer().vmSlotHolder(), "lab");
    EXPECT_TRUE(base::statPath(next->vmImageDir + "/disk.qcow2"));
    base::json file = base::parseJSON(base::readFile(next->statePath).value_or("")).value_or(base::json());
    EXPECT_EQ(file["vmRunning"], true) << file.dump();
    EXPECT_EQ(file["vmPid"], pid) << file.dump();
  }
  // A restart asked of the old runtime sends nothing either.
  auto restart = old->requestGracefulRestart(base::Context::background());
  EXPECT_TRUE(!restart && base::is(restart.error(), ErrWorkspaceNotFound));
  EXPECT_EQ(next->vmMgr->GetStatus().pid, pid);
}

TEST_F(WorkspaceRoutesTest, ADeleteDuringACreateWaitsForIt) {
  struct Case {
    const char* pauseAt;
    bool refuse;  // the configuration file cannot be written once it goes on
    int created, deleted;
  } cases[] = {
      {"state", false, 201, 200},
      {"built", true, 500, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pauseAt);
    build({WithCreationPause(c.pauseAt)});
    workspacePathSet paths = peer().workspacePaths("lab");
    auto anythingLeft = [&] {
      for (const std::string& d : {base::dirName(paths.cfgPath), base::dirName(paths.statePath), paths.vmImageDir}) {
        if (base::statPath(d)) return true;
      }
      return false;
    };
    LogCapture logs;
    int created = 0, deleted = 0;
    bool leftAtDeleteAnswer = true;
    std::thread creator([&] { created = call("POST", "/api/v1/workspaces", "{\"id\":\"lab\"}").status; });
    bool paused = testsupport::eventually(
        [&] { return !logs.matching(std::string("workspace=lab paused at=") + c.pauseAt).empty(); });
    std::thread deleter([&] {
      deleted = item("DELETE", "lab").status;
      leftAtDeleteAnswer = anythingLeft();
    });
    bool waiting = testsupport::eventually(
        [&] { return !logs.matching("workspace=lab waiting for its build, creation or removal").empty(); });
    if (c.refuse) (void)base::mkdirAll(paths.cfgPath);
    peer().endLifecycle();
    creator.join();
    deleter.join();
    ASSERT_TRUE(paused);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(created, c.created);
    // It answered for what the creation left: removed it, or found nothing.
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_FALSE(leftAtDeleteAnswer);
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(item("GET", "lab").status, 404);
    EXPECT_FALSE(anythingLeft());
  }
}

TEST_F(WorkspaceRoutesTest, RemovingDefaultKeepsOtherWorkspacesAndSharedFolders) {
  struct Case {
    std::string storage;  // relative to the scratch folder; "" for the default
    bool removed;
  } cases[] = {
      {"", true},              // config/storage: inside the configuration base
      {"config", false},       // the base itself
      {"images", false},       // the image root
      {"elsewhere", false},    // outside the base
      {"config/sub", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage);
    build();
    std::string storage = c.storage.empty() ? dir_.file("config/storage") : dir_.file(c.storage);
    configure("default", "storageDir: " + storage + "\nworkDir: " + storage + "/work\n");
    machine("lab");
    auto def = workspace("default");
    dir_.write("images/disk.qcow2", "disk");
    dir_.write("images/tpm/tpm2-00.permall", "tpm");
    dir_.write("images/lab/tpm/tpm2-00.permall", "lab's tpm");
    dir_.write(std::string("images/") + kInstanceLockFileName, "4242\n");
    dir_.write("config/runtime.json", "{}");
    dir_.write("cache/iso/keep.iso", "iso");
    ASSERT_EQ(item("DELETE", "default").status, 200);
    // The serving process's lock stays: a new file would let a second one in.
    EXPECT_TRUE(base::statPath(dir_.file(std::string("images/") + kInstanceLockFileName)));
    EXPECT_EQ(!base::statPath(storage), c.removed);
    EXPECT_FALSE(base::statPath(dir_.file("config/config.yaml")));
    EXPECT_FALSE(base::statPath(dir_.file("config/runtime.json")));
    EXPECT_FALSE(base::statPath(dir_.file("images/disk.qcow2")));
    // The next "default" machine must not start with the old one's TPM.
    EXPECT_FALSE(base::statPath(dir_.file("images/tpm")));
    EXPECT_TRUE(base::statPath(dir_.file("images/lab/disk.qcow2")));
    EXPECT_EQ(base::readFile(dir_.file("images/lab/tpm/tpm2-00.permall")).value_or(""), "lab's tpm");
    EXPECT_TRUE(base::statPath(dir_.file("cache/iso/keep.iso")));
    EXPECT_TRUE(peer().workspaceExists("lab"));
    ASSERT_FALSE(base::removeAll(dir_.file("config")));
    ASSERT_FALSE(base::removeAll(dir_.file("images")));
  }
}

// A removal cut off right after its mark (the process killed): the next
// start finishes it, for "default" (a file renamed) as for another workspace
// (a folder renamed), and leaves the other workspaces alone.
TEST_F(WorkspaceRoutesTest, TheNextStartFinishesARemovalCutOffAfterItsMark) {
  machine("lab");
  machine("keep");
  configure("default", "install:\n  username: Old\n");
  workspace("default");
  dir_.write("images/disk.qcow2", "disk");
  dir_.write("images/tpm/tpm2-00.permall", "tpm");
  dir_.write("config/runtime.json", "{}");
  srv_.reset();
  auto rename = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(dir_.file(from).c_str(), dir_.file(to).c_str()), 0) << from;
  };
  rename("config/workspaces/lab", "config/workspaces/.removing-lab");
  rename("config/runtime.json", "config/.removing-default");

  build();
  EXPECT_EQ(listed(), std::vector<std::string>{"keep"});
  for (const char* gone : {"config/workspaces/.removing-lab", "images/lab", "config/.removing-default",
                           "config/config.yaml", "images/disk.qcow2", "images/tpm"}) {
    EXPECT_FALSE(base::lstatPath(dir_.file(gone))) << gone;
  }
  EXPECT_TRUE(base::statPath(dir_.file("config/workspaces/keep/config.yaml")));
  EXPECT_TRUE(base::statPath(dir_.file("images/keep/disk.qcow2")));
  EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"lab"})").status, 201);
  EXPECT_NE(call("GET", "/api/v1/config?workspace=default").json()["install"]["username"], "Old");
}

// When not one of the workspace's folders can be renamed to make the mark
// (each is a mount point here), the DELETE answers an error and the
// workspace is as it was.
TEST_F(WorkspaceRoutesTest, ARemovalThatCannotBeMarkedChangesNothing) {
  workspacePathSet paths = peer().workspacePaths("lab");
  testsupport::SmallVolume own(base::dirName(paths.cfgPath), 1 << 20);
  if (!own.ok()) GTEST_SKIP() << own.error();
  testsupport::SmallVolume images(paths.vmImageDir, 32 << 20);
  ASSERT_TRUE(images.ok()) << images.error();
  auto ws = machine("lab", {}, true, "install:\n  username: Tester\n");
  ASSERT_TRUE(ws);
  base::json before = item("GET", "lab").json();

  Answer removed = item("DELETE", "lab");
  EXPECT_EQ(removed.status, 500) << removed.body;
  EXPECT_NE(removed.error().find("mark removal: rename"), std::string::npos) << removed.body;
  EXPECT_EQ(listed(), std::vector<std::string>{"lab"});
  EXPECT_EQ(item("GET", "lab").json(), before);
  EXPECT_EQ(call("GET", "/api/v1/config?workspace=lab").json()["install"]["username"], "Tester");
  EXPECT_TRUE(base::statPath(base::joinPath(paths.vmImageDir, "disk.qcow2")));
  EXPECT_EQ(peer().getWorkspaceByID("lab"), ws) << "the runtime stays registered";
  srv_.reset();  // the server goes before the volumes
}

// A configuration that no longer loads (written by hand, or by an earlier
// version): the list shows the workspace with its error, other routes answer
// the error, and DELETE removes it with its files so that its ID is free.
TEST_F(WorkspaceRoutesTest, AWorkspaceWhoseConfigurationDoesNotLoadIsListedAndRemovable) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // in the decode error
  } cases[] = {
      {"not UTF-8", "install:\n  username: \"Te\xffster\"\n", "install.username"},
      {"vncDisplay out of range", "vm:\n  vncDisplay: 70000\n", "vm.vncDisplay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workspacePathSet paths = peer().workspacePaths("lab");
    configure("lab", c.yaml);
    makeDisk("lab");
    dir_.write("config/workspaces/lab/runtime.json", R"({"installState":"installing_manual","lastError":"boom"})");

    base::json list = call("GET", "/api/v1/workspaces").json()["workspaces"];
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "lab");
    EXPECT_NE(list[0].value("error", "").find(c.error), std::string::npos) << list.dump();
    EXPECT_EQ(list[0]["installState"], "installing_manual");
    EXPECT_EQ(list[0]["lastError"], "boom");
    EXPECT_EQ(list[0]["diskExists"], true);
    EXPECT_EQ(list[0]["actions"]["remove"], true);
    EXPECT_EQ(list[0]["actions"]["start"], false);

    Answer got = item("GET", "lab");
    EXPECT_EQ(got.status, 500);
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.body;
    Answer cfg = call("GET", "/api/v1/config?workspace=lab");
    EXPECT_EQ(cfg.status, 400);
    EXPECT_NE(cfg.error().find(c.error), std::string::npos) << cfg.body;
    EXPECT_EQ(call("POST", "/api/v1/workspaces", R"({"id":"lab"})").status, 409);

    Answer removed = item("DELETE", "lab");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_FALSE(base::statPath(base::dirName(paths.cfgPath)));
    EXPECT_FALSE(base::statPath(paths.vmImageDir));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(item("GET", "lab").status, 404);
    Answer created = call("POST", "/api/v1/workspaces", R"({"id":"lab"})");
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_FALSE(created.json().contains("error"));
    // A second DELETE of the unloadable one, queued on the ID meanwhile,
    // finds the new workspace in its place and leaves it alone.
    base::Error late = peer().removeWorkspaceData("lab", nullptr);
    EXPECT_TRUE(base::is(late, ErrWorkspaceNotFound)) << late.text();
    EXPECT_TRUE(base::statPath(paths.cfgPath));
    EXPECT_EQ(listed().size(), 1u);
    ASSERT_EQ(item("DELETE", "lab").status, 200);
    EXPECT_TRUE(base::is(peer().removeWorkspaceData("lab", nullptr), ErrWorkspaceNotFound)) << "nothing is left";
  }
}

TEST_F(WorkspaceRoutesTest, RestartThroughTheItemRoute) {
  // The guest powers off when asked, and the restart starts it again.
  auto ws = machine("lab", {{"FAKE_QEMU_POWERDOWN", "shutdown"}, {"FAKE_QEMU_SHUTDOWN_DELAY_MS", "1000"}});
  ws->updateState([](state::RuntimeState& st) { st.installState = kInstallingManual; });
  ASSERT_EQ(item("POST", "lab/install-complete").status, 200);
  EXPECT_EQ(item("POST", "lab/restart").error(), "workspace VM is not running");
  ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
  int firstPid = ws->vmMgr->GetStatus().pid;

  Answer first = item("POST", "lab/restart");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"accepted\":true,\"mode\":\"acpi-powerdown\",\"restartPending\":true,\"alreadyRequested\":false}\n");
  Answer second = item("POST", "lab/restart");
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.json()["alreadyRequested"], true);
  ASSERT_TRUE(testsupport::eventually([&] { return !ofType(ws, "vm.restart").empty(); }, 30s));
  vm::Status now = ws->vmMgr->GetStatus();
  EXPECT_TRUE(now.running);
  EXPECT_NE(now.pid, firstPid);
}

TEST_F(WorkspaceRoutesTest, InstallImages) {
  std::string cache = dir_.file("cache/iso");
  std::string upper = dir_.write("cache/iso/X.ISO", "iso bytes");
  std::string esd = dir_.write("cache/iso/b.esd", "esd");
  dir_.write("cache/iso/x.iso.part", "partial");
  dir_.write("cache/iso/X.ISO.json", "{}");
  ASSERT_FALSE(base::mkdirAll(dir_.file("cache/iso/optical.iso")));
  auto ws = machine("lab");
  ws->updateState([&](state::RuntimeState& st) {
    st.installState = kInstallingAuto;
    st.downloadedIsoPath = " " + upper + " ";
  });

  Answer list = call("GET", "/api/v1/media/install-images");
  ASSERT_EQ(list.status, 200) << list.body;
  base::json images = list.json()["images"];
  ASSERT_EQ(images.size(), 2u) << list.body;
  EXPECT_EQ(images[0]["name"], "X.ISO");
  EXPECT_EQ(images[0]["path"], upper);
  EXPECT_EQ(images[0]["size"], 9);
  EXPECT_EQ(images[0]["inUse"], true);
  EXPECT_EQ(images[1]["name"], "b.esd");
  EXPECT_EQ(images[1]["inUse"], false);
  std::string id = images[0]["id"];
  EXPECT_EQ(id, installImageID(upper));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/v1/media/install-images").json()["images"][0]["id"], id);

  struct Case {
    std::string method, id;
    int status;
    std::string error;
  } cases[] = {
      {"DELETE", id, 409, "cannot delete install image while it is in use"},
      {"DELETE", "0123456789abcdef", 404, "install image not found"},
      {"DELETE", "", 400, "valid install image id is required"},
      {"GET", id, 405, ""},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, "/api/v1/media/install-images/" + c.id);
    EXPECT_EQ(a.status, c.status) << c.id;
    if (c.status != 405) {
      EXPECT_EQ(a.error(), c.error) << c.id;
    }
  }
  Answer removed = call("DELETE", "/api/v1/media/install-images/" + installImageID(esd));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"removed\":true}\n");
  EXPECT_FALSE(base::statPath(esd));
  EXPECT_EQ(call("POST", "/api/v1/media/install-images").status, 405);
}

TEST_F(WorkspaceRoutesTest, ShutdownRefusesChangesOnly) {
  machine("lab");
  std::string iso = dir_.write("cache/iso/a.iso", "iso");
  ASSERT_FALSE(srv_->StopVMs(base::Context::background(), {}));
  struct Case {
    const char* method;
    std::string path, body;
    int status;
  } cases[] = {
      // Refused before the method check: a method the route does not take
      // answers the same 503.
      {"POST", "/api/v1/workspaces", "{\"id\":\"new\"}", 503},
      {"PUT", "/api/v1/workspaces", "", 503},
      {"DELETE", "/api/v1/workspaces", "", 503},
      {"DELETE", "/api/v1/workspaces/lab", "", 503},
      {"PATCH", "/api/v1/workspaces/lab", "", 503},
      {"POST", "/api/v1/workspaces/lab/install-mode", "{\"mode\":\"auto\"}", 503},
      {"DELETE", "/api/v1/media/install-images/" + installImageID(iso), "", 503},
      {"GET", "/api/v1/media/install-images/x", "", 503},
      {"GET", "/api/v1/workspaces", "", 200},
      {"HEAD", "/api/v1/workspaces", "", 405},
      {"GET", "/api/v1/workspaces/lab", "", 200},
      {"GET", "/api/v1/media/install-images", "", 200},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.status == 503) {
      EXPECT_EQ(a.error(), "server is shutting down") << c.method << " " << c.path;
    }
  }
}

// The configuration and state files on a small volume of the test's own,
// which the test fills: their writes fail for real.
class FullVolumeWorkspaceTest : public WorkspaceRoutesTest {
 protected:
  void SetUp() override {
    volume_ = std::make_unique<testsupport::SmallVolume>(dir_.file("config"), 256 << 10);
    if (!volume_->ok()) GTEST_SKIP() << volume_->error();
    WorkspaceRoutesTest::SetUp();
  }
  void TearDown() override {
    WorkspaceRoutesTest::TearDown();
    srv_.reset();  // the server goes before its volume
    volume_.reset();
  }
  // Fills the volume but for about `room` bytes.
  void fillBut(size_t room) {
    std::string spacer = dir_.file("config/.spacer");
    if (room > 0) dir_.write("config/.spacer", std::string(room, 's'));
    ASSERT_TRUE(volume_->fill());
    ASSERT_FALSE(base::removeFile(spacer));
  }
  // What the API shows of a workspace and its file.
  base::json shown(const std::string& id) {
    return base::json{{"summary", item("GET", id).json()},
                      {"config", call("GET", "/api/v1/config?workspace=" + id).json()},
                      {"file", base::readFile(peer().workspacePaths(id).cfgPath).value_or("")}};
  }

  std::unique_ptr<testsupport::SmallVolume> volume_;
};

TEST_F(FullVolumeWorkspaceTest, ACreateTheDiskRefusesLeavesNothingBehind) {
  struct Case {
    std::string id;
    size_t room;
    std::string refusedFile;  // the write that fails
  } cases[] = {
      {"w0", 0, "/workspaces/w0/.config.yaml.tmp-"},
      {"w0", 4096, "/workspaces/w0/.runtime.json.tmp-"},
      {"default", 4096, "/.runtime.json.tmp-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " with " + std::to_string(c.room) + " bytes free");
    // A runtime built before (every request of "default" builds one) stays.
    if (c.id == "default") {
      ASSERT_EQ(call("GET", "/api/v1/config").status, 200);
    }
    ASSERT_NO_FATAL_FAILURE(fillBut(c.room));
    std::string body = "{\"id\":\"" + c.id + "\"}";
    Answer refused = call("POST", "/api/v1/workspaces", body);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.error().find(c.refusedFile), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("no space left on device"), std::string::npos) << refused.error();
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(item("GET", c.id).status, 404);
    workspacePathSet paths = peer().workspacePaths(c.id);
    for (const std::string& p : {paths.cfgPath, paths.statePath, dir_.file("config/workspaces/w0"),
                                 dir_.file("images/w0"), dir_.file("config/workspaces/.creating/w0")}) {
      EXPECT_FALSE(base::statPath(p)) << p;
    }
    build();  // a restart finds nothing either
    EXPECT_EQ(listed(), std::vector<std::string>{});

    volume_->makeRoom();
    Answer created = call("POST", "/api/v1/workspaces", body);
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(listed(), std::vector<std::string>{c.id});
    ASSERT_EQ(item("DELETE", c.id).status, 200);
  }
}

// The creation's mark is its first write: when it is refused (a file stands
// where its folder goes, on a full volume), the creation makes nothing at all.
TEST_F(FullVolumeWorkspaceTest, ACreateWhoseMarkIsRefusedMakesNothing) {
  dir_.write("config/workspaces/.creating", "not a folder");
  ASSERT_NO_FATAL_FAILURE(fillBut(0));
  Answer refused = call("POST", "/api/v1/workspaces", "{\"id\":\"lab\"}");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.error().find("/workspaces/.creating: not a directory"), std::string::npos) << refused.error();
  for (int restarted = 0; restarted < 2; restarted++) {
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(item("GET", "lab").status, 404);
    for (const char* p : {"config/workspaces/lab", "images/lab"}) EXPECT_FALSE(base::statPath(dir_.file(p))) << p;
    build();
  }
  volume_->makeRoom();
  ASSERT_FALSE(base::removeFile(dir_.file("config/workspaces/.creating")));
  EXPECT_EQ(call("POST", "/api/v1/workspaces", "{\"id\":\"lab\"}").status, 201);
  EXPECT_EQ(listed(), std::vector<std::string>{"lab"});
}

TEST_F(FullVolumeWorkspaceTest, AnInstallModeChangeTheDiskRefusesChangesNothing) {
  auto ws = machine("lab");
  ASSERT_EQ(item("POST", "lab/install-mode", "{\"mode\":\"auto\"}").status, 200);
  base::json before = shown("lab");
  ASSERT_EQ(before["config"]["install"]["manual"], false);

  // A folder where the state file should be: the configuration is written,
  // then the state is refused.
  ASSERT_FALSE(base::removeAll(ws->statePath));
  ASSERT_FALSE(base::mkdirAll(ws->statePath + "/x"));
  Answer refused = item("POST", "lab/install-mode", "{\"mode\":\"manual\"}");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_TRUE(refused.error().ends_with(ws->statePath + ": is a directory")) << refused.error();
  EXPECT_EQ(shown("lab"), before);
  ASSERT_FALSE(base::removeAll(ws->statePath));

  ASSERT_NO_FATAL_FAILURE(fillBut(0));
  refused = item("POST", "lab/install-mode", "{\"mode\":\"manual\"}");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.error().find("no space left on device"), std::string::npos) << refused.error();
  EXPECT_EQ(shown("lab"), before);

  volume_->makeRoom();
  Answer changed = item("POST", "lab/install-mode", "{\"mode\":\"manual\"}");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["installMode"], "manual");
  EXPECT_TRUE(config::Load(ws->cfgPath, ws->cfgBaseDir)->install.manual);
}

TEST_F(FullVolumeWorkspaceTest, AnInstallCompletionTheStateRefusesChangesNothing) {
  auto ws = machine("lab");
  ws->updateState([](state::RuntimeState& st) { st.installState = kInstallingManual; });
  base::json before = shown("lab");
  ASSERT_FALSE(base::removeAll(ws->statePath));
  ASSERT_FALSE(base::mkdirAll(ws->statePath + "/x"));
  Answer refused = item("POST", "lab/install-complete");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_TRUE(refused.error().ends_with(ws->statePath + ": is a directory")) << refused.error();
  EXPECT_EQ(shown("lab"), before);

  ASSERT_FALSE(base::removeAll(ws->statePath));
  Answer done = item("POST", "lab/install-complete");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["installState"], "ready");
}

// The configuration folder on a full volume of its own, the state and the
// images on the real disk: a creation builds its runtime and makes its
// folders, and only then is its configuration file refused.
class CreationRaceTest : public WorkspaceRoutesTest {
 protected:
  void SetUp() override {
    stateFile_ = "state/runtime.json";
    volume_ = std::make_unique<testsupport::SmallVolume>(dir_.file("config"), 64 << 10);
    if (!volume_->ok()) GTEST_SKIP() << volume_->error();
    WorkspaceRoutesTest::SetUp();
    ASSERT_TRUE(volume_->fill());
  }
  void TearDown() override {
    WorkspaceRoutesTest::TearDown();
    srv_.reset();  // the server goes before its volume
    volume_.reset();
  }
  static constexpr const char* kForward = R"({"id":"web","protocol":"tcp","hostPort":8080,"guestPort":80})";

  // A forward that was answered 201 is in the API and the state file; when
  // the forward and the creation were both refused nothing is left.
  void expectWholeOrNothing(const std::string& id, int createStatus, int forwardStatus) {
    SCOPED_TRACE(id + ": create " + std::to_string(createStatus) + ", forward " + std::to_string(forwardStatus));
    std::vector<std::string> ids = listed();
    bool isListed = std::find(ids.begin(), ids.end(), id) != ids.end();
    workspacePathSet paths = peer().workspacePaths(id);
    if (forwardStatus == 201) {
      EXPECT_TRUE(isListed);
      base::json mappings = call("GET", "/api/v1/port-forward?workspace=" + id).json()["mappings"];
      ASSERT_EQ(mappings.size(), 1u) << mappings.dump();
      EXPECT_EQ(mappings[0]["id"], "web");
      base::json file = base::parseJSON(base::readFile(paths.statePath).value_or("")).value_or(base::json());
      ASSERT_EQ(file["portForwards"].size(), 1u) << file.dump();
      EXPECT_EQ(file["portForwards"][0]["id"], "web");
    } else if (createStatus != 201) {
      EXPECT_FALSE(isListed);
      EXPECT_EQ(item("GET", id).status, 404);
      for (const std::string& p : {paths.cfgBaseDir, base::dirName(paths.statePath), paths.vmImageDir}) {
        EXPECT_FALSE(base::statPath(p)) << p;
      }
    }
  }

  std::unique_ptr<testsupport::SmallVolume> volume_;
};

TEST_F(CreationRaceTest, ARequestDuringARefusedCreateKeepsItsChangeOrBothLeaveNothing) {
  struct Round {
    std::string id;
    int created = 0;
    int forwarded = 0;
  };
  std::vector<Round> rounds;
  for (int i = 0; i < 50; i++) {
    Round rd{"lab" + std::to_string(i)};
    std::thread creator([&] { rd.created = call("POST", "/api/v1/workspaces", "{\"id\":\"" + rd.id + "\"}").status; });
    // The second request 0 to 4 ms after the first: the moment picked, not a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    rd.forwarded = call("POST", "/api/v1/port-forward?workspace=" + rd.id, kForward).status;
    creator.join();
    // The configuration volume refuses every creation; one that comes second finds the workspace.
    EXPECT_TRUE(rd.created == 500 || rd.created == 409) << rd.id << " " << rd.created;
    expectWholeOrNothing(rd.id, rd.created, rd.forwarded);
    rounds.push_back(rd);
  }
  build();  // a restart shows the same
  for (const Round& rd : rounds) expectWholeOrNothing(rd.id, rd.created, rd.forwarded);
}

}  // namespace
}  // namespace api

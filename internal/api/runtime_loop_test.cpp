// The workspace event loop: what each machine event does to the stored
// state and the VM slot, its log line, and the auto-install completion.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/api/install.h"
#include "internal/api/testdata/server_fixture.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::LogCapture;

// Adds a log capture and a marker counter to the server fixture. deliver depends on the loop
// handling a workspace's events in the order they are published, so once the marker's line is
// logged, the event before it has been handled.
class RuntimeLoopTest : public testing::ServerFixture {
 protected:
  // Publishes ev and then a marker, and waits until the loop has logged the
  // marker: ev has then been applied (or ignored).
  void deliver(const std::shared_ptr<workspaceRuntime>& ws, const std::string& type, const std::string& message,
               std::optional<base::json> data) {
    ws->hub->Publish(type, message, std::move(data));
    // Each marker is unique ("marker-1", "marker-2", ...), so a wait never matches a line from an
    // earlier call.
    std::string marker = "marker-" + std::to_string(++markers_);
    ws->hub->Publish("test.marker", marker);
    // A failed ASSERT here only leaves deliver; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test.
    ASSERT_TRUE(testsupport::eventually([&] { return !logs_.matching("message=\"" + marker + "\"").empty(); }));
  }
  // Holds the log lines that deliver and the tests search.
  LogCapture logs_;
  int markers_ = 0;
};

TEST_F(RuntimeLoopTest, LogsEveryEventWithCompactData) {
  auto ws = workspace("lab");
  auto& logs = logs_;
  ws->hub->Publish("download.progress", "say \"hi\"", base::json{{"percent", 12.5}, {"url", "<x>"}});
  ws->hub->Publish("plain", "no data");
  // Waiting for the second event is enough: in-order handling means the first was logged before
  // it.
  ASSERT_TRUE(testsupport::eventually([&] { return !logs.matching("type=plain").empty(); }));
  EXPECT_EQ(logs.matching("[event] workspace=lab type=download.progress")[0],
            "[event] workspace=lab type=download.progress message=\"say \\\"hi\\\"\" "
            "data={\"percent\":12.5,\"url\":\"\\u003cx\\u003e\"}");
  EXPECT_EQ(logs.matching("type=plain")[0], "[event] workspace=lab type=plain message=\"no data\" data=");
}

TEST_F(RuntimeLoopTest, MachineEventsReachTheStoredStateAndTheSlot) {
  auto ws = workspace("lab");
  // Update returns an error value that is false on success. Pid 77 and an error are seeded so the
  // first step can show the pid kept and the error cleared.
  ASSERT_FALSE(ws->store->Update([](state::RuntimeState& st) {
    st.vmPid = 77;
    st.lastError = "earlier";
  }));
  // One event to publish, then the state expected after it; slot is the expected slot holder, ""
  // when free.
  struct Step {
    std::string type, message;
    std::optional<base::json> data;
    bool running;
    int64_t pid;
    std::string viewerURL, lastError, slot;
  } steps[] = {
      // A missing pid leaves the stored one; the error is cleared.
      {"vm.start", "vm started", base::json{{"mode", "x"}}, true, 77, "", "", "lab"},
      // A pid as decimal text counts.
      {"vm.start", "vm started", base::json{{"pid", " 4321 "}}, true, 4321, "", "", "lab"},
      {"viewer.start", "viewer", base::json{{"url", "/novnc/x"}}, true, 4321, "/novnc/x", "", "lab"},
      {"viewer.start", "viewer", base::json{{"url", ""}}, true, 4321, "/novnc/x", "", "lab"},
      {"vm.error", " qemu broke ", base::json{{"error", "  "}}, true, 4321, "/novnc/x", "qemu broke", "lab"},
      // The start of the machine already recorded, applied late: its fault stays.
      {"vm.start", "vm started", base::json{{"pid", 4321}}, true, 4321, "/novnc/x", "qemu broke", "lab"},
      // An expected exit keeps lastError and frees the slot.
      {"vm.exit", "vm process exited", base::json{{"unexpected", false}, {"summary", "s"}}, false, 0, "",
       "qemu broke", ""},
      {"vm.start", "vm started", base::json{{"pid", 9}}, true, 9, "", "", "lab"},
      // Unexpected: the summary, else the error text, else the message.
      {"vm.exit", "vm process exited", base::json{{"unexpected", "TRUE"}, {"summary", " "}, {"error", " wait failed "}},
       false, 0, "", "wait failed", ""},
      {"vm.exit", "vm process exited", base::json{{"unexpected", true}}, false, 0, "", "vm process exited", ""},
      // Data that is no map reads as empty: not unexpected.
      {"vm.exit", "gone", base::json::array({1, 2}), false, 0, "", "vm process exited", ""},
      {"vm.start", "vm started", std::nullopt, true, 0, "", "", "lab"},
      {"vm.exit", "gone", std::nullopt, false, 0, "", "", ""},
  };
  // The steps run in order on one workspace, so each expectation builds on the ones before: pid
  // 4321 from the second step survives the viewer and error steps.
  for (const auto& s : steps) {
    ASSERT_NO_FATAL_FAILURE(deliver(ws, s.type, s.message, s.data));
    auto st = ws->store->Snapshot();
    // Labels each failure with the event type and its data.
    std::string what = s.type + " " + base::marshalCompact(s.data.value_or(base::json()));
    EXPECT_EQ(st.vmRunning, s.running) << what;
    EXPECT_EQ(st.vmPid, s.pid) << what;
    EXPECT_EQ(st.viewerURL, s.viewerURL) << what;
    EXPECT_EQ(st.lastError, s.lastError) << what;
    EXPECT_EQ(peer().vmSlotHolder(), s.slot) << what;
  }
  // The state file holds what memory holds.
  auto file = base::parseJSON(base::readFile(ws->statePath).value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["vmRunning"], false);
  EXPECT_EQ((*file)["vmPid"], 0);
}

TEST_F(RuntimeLoopTest, AnExitFreesOnlyItsOwnSlot) {
  auto a = workspace("a");
  auto b = workspace("b");
  // An empty answer means granted: "a" takes the free slot.
  ASSERT_EQ(peer().reserveVMWorkspaceForStart("a"), "");
  // "b" is refused and told the holder; asking again as the holder is granted.
  EXPECT_EQ(peer().reserveVMWorkspaceForStart("b"), "a");
  EXPECT_EQ(peer().reserveVMWorkspaceForStart("a"), "");
  // b's exit leaves a's hold in place.
  ASSERT_NO_FATAL_FAILURE(deliver(b, "vm.exit", "gone", std::nullopt));
  EXPECT_EQ(peer().vmSlotHolder(), "a");
  // vm.start takes the slot whoever held it.
  ASSERT_NO_FATAL_FAILURE(deliver(b, "vm.start", "vm started", base::json{{"pid", 5}}));
  EXPECT_EQ(peer().vmSlotHolder(), "b");
  // Now that b holds the slot, its own exit frees it.
  ASSERT_NO_FATAL_FAILURE(deliver(b, "vm.exit", "gone", std::nullopt));
  EXPECT_EQ(peer().vmSlotHolder(), "");
}

TEST_F(RuntimeLoopTest, EventsOfAWorkspaceBeingRemovedAreKeptUntilTheRemovalIsGivenUp) {
  auto ws = workspace("lab");
  // From here on the loop logs the events but applies none of them, as the next checks show.
  ws->setRemoving(true);
  ASSERT_NO_FATAL_FAILURE(deliver(ws, "vm.start", "vm started", base::json{{"pid", 5}}));
  ASSERT_NO_FATAL_FAILURE(deliver(ws, "vm.exit", "vm process exited", base::json{{"unexpected", true}, {"summary", "boom"}}));
  // The start is logged exactly once even though it is held back.
  EXPECT_EQ(logs_.matching("type=vm.start").size(), 1u);
  EXPECT_FALSE(ws->store->Snapshot().vmRunning);
  EXPECT_EQ(ws->store->Snapshot().lastError, "");
  EXPECT_EQ(peer().vmSlotHolder(), "");

  // Given up: what was kept is applied in order (the start, then the exit
  // with its fault), and the machine's state as it is now is stored.
  ASSERT_EQ(peer().reserveVMWorkspaceForStart("lab"), "");
  {
    // abandonRemoval runs with the VM-action lock held, and after the slot has been reserved as a
    // start would.
    workspaceRuntime::vmActionLock action = ws->lockVMAction();
    ws->abandonRemoval();
  }
  EXPECT_FALSE(ws->isRemoving());
  // The replayed exit set lastError to its summary "boom", cleared the pid and freed the slot
  // reserved above.
  state::RuntimeState st = ws->store->Snapshot();
  EXPECT_FALSE(st.vmRunning);
  EXPECT_EQ(st.vmPid, 0);
  EXPECT_EQ(st.lastError, "boom");
  EXPECT_EQ(peer().vmSlotHolder(), "");
  // What comes later the loop applies again.
  ASSERT_NO_FATAL_FAILURE(deliver(ws, "vm.error", "later", std::nullopt));
  EXPECT_EQ(ws->store->Snapshot().lastError, "later");
}

TEST_F(RuntimeLoopTest, GuestResetCompletesOnlyAnAttachedAutoInstall) {
  // The stored install state, whether media is already detached, whether the disk file exists and
  // what the eject returns, followed by the expected results; wantEject says whether the eject is
  // called once.
  struct Case {
    std::string stored;
    bool detached;
    bool disk;
    base::Error eject;  // what the eject answers
    std::string wantState, wantMode, wantError;
    bool wantDetached, wantWarn, wantEject;
  } cases[] = {
      {kInstallingAuto, false, true, {}, kInstallReady, "auto", "", true, false, true},
      // No medium any more, or no machine: done all the same.
      {kInstallingAuto, false, false, vm::ErrBootMediaNotAttached, kInstallReady, "auto", "", true, false, true},
      {kInstallingAuto, false, true, base::wrap(vm::ErrNotRunning, "eject"), kInstallReady, "auto", "", true, false,
       true},
      // Any other failure keeps the installation going and says why.
      {kInstallingAuto, false, true, base::newError("eject refused"), kInstallingAuto, "", "eject refused", false,
       true, true},
      {kInstallingAuto, true, true, {}, kInstallingAuto, "", "", true, false, false},
      {kInstallingManual, false, true, {}, kInstallingManual, "", "", false, false, false},
      {"ready", false, true, {}, "ready", "", "", false, false, false},
  };
  // n gives each case a fresh workspace, w0, w1, and so on, so no case sees another's state.
  int n = 0;
  for (const auto& c : cases) {
    auto ws = workspace("w" + std::to_string(n++));
    // The disk is a file at images/<id>/disk.qcow2 in the fixture's folder.
    if (c.disk) dir_.write(base::joinPath("images", ws->workspaceID + "/disk.qcow2"), "disk");
    ASSERT_FALSE(ws->store->Update([&](state::RuntimeState& st) {
      st.installState = c.stored;
      st.installMediaDetached = c.detached;
      // Cleared so that wantError reflects only this reset.
      st.lastError = "";
    }));
    int ejects = 0;
    // Replaces the eject with one that counts calls and returns the case's error.
    ws->ejectBootMedia = [&] {
      ejects++;
      return c.eject;
    };
    ASSERT_NO_FATAL_FAILURE(deliver(ws, "vm.reset", "guest reset", std::nullopt));
    auto st = ws->store->Snapshot();
    std::string what = c.stored + " eject=" + c.eject.text();
    EXPECT_EQ(st.installState, c.wantState) << what;
    EXPECT_EQ(st.installMode, c.wantMode) << what;
    EXPECT_EQ(st.installMediaDetached, c.wantDetached) << what;
    EXPECT_EQ(st.lastError, c.wantError) << what;
    EXPECT_EQ(ejects, c.wantEject ? 1 : 0) << what;
    // At most one warning per reset; it carries the eject's error text as data.
    auto warns = ofType(ws, "warn");
    ASSERT_EQ(warns.size(), c.wantWarn ? 1u : 0u) << what;
    if (c.wantWarn) {
      EXPECT_EQ(warns[0].message, "failed to finalize auto installation after guest reset");
      EXPECT_EQ(base::marshalCompact(*warns[0].data), "{\"error\":\"eject refused\"}");
    }
  }
}

// StopVMs must end the workspace's event loop: eventsDone is fired by the time it returns.
TEST_F(RuntimeLoopTest, LoopEndsWithTheEventsScope) {
  auto ws = workspace("lab");
  // The 10 s bound only keeps a hung stop from blocking the test.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
  EXPECT_FALSE(srv_->StopVMs(ctx, VMShutdownOptions{}));
  cancel();
  EXPECT_TRUE(ws->eventsDone->fired());
}

// The threads of this process.
size_t threadCount() {
  // Counts the entries of /proc/self/task, one per thread on Linux; 0 when the folder cannot be
  // read.
  auto tasks = base::listDir("/proc/self/task");
  return tasks ? tasks->size() : 0;
}

TEST_F(RuntimeLoopTest, ARemovedWorkspaceTakesItsLoopAndRuntimeAlong) {
  // Creates workspace "cycle" through the API, keeps only a weak pointer to its runtime, then
  // deletes it.
  auto cycle = [&] {
    Answer created = call("POST", "/api/v1/workspaces", R"({"id":"cycle"})");
    EXPECT_EQ(created.status, 201) << created.body;
    std::weak_ptr<workspaceRuntime> ws = peer().getWorkspaceByID("cycle");
    EXPECT_FALSE(ws.expired());
    Answer removed = call("DELETE", "/api/v1/workspaces/cycle");
    EXPECT_EQ(removed.status, 200) << removed.body;
    return ws;
  };
  (void)cycle();  // whatever a server starts once, on its first workspace
  // The baseline is taken after the first cycle, so threads a server starts once are not counted
  // as leaks.
  size_t before = threadCount();
  std::vector<std::weak_ptr<workspaceRuntime>> removed;
  // Twenty cycles: one leaked thread per cycle would raise the count by 20.
  for (int i = 0; i < 20; i++) removed.push_back(cycle());
  // The last loop task may still be returning when its removal has ended;
  // one of an earlier test's server may have been counted before.
  EXPECT_TRUE(testsupport::eventually([&] { return threadCount() <= before; }))
      << threadCount() << " threads, " << before << " before";
  // A weak pointer expires only when no shared owner is left, so this shows that nothing still
  // holds a removed runtime.
  EXPECT_TRUE(testsupport::eventually([&] {
    return std::all_of(removed.begin(), removed.end(), [](const auto& w) { return w.expired(); });
  }));
}

// The conflict answer is a 409 with sorted keys and a trailing newline; "prepare" gets its own
// wording, and each call logs one line.
TEST(WorkspaceConflictTest, AnswerAndLogLine) {
  LogCapture logs;
  ResponseWriter w;
  writeWorkspaceConflict(w, "vm-start", "b", "a");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(httptest::bodyOf(w),
            "{\"blockingWorkspace\":\"a\",\"error\":\"workspace \\\"a\\\" is using the VM; stop it before starting "
            "workspace \\\"b\\\"\",\"operation\":\"vm-start\",\"workspace\":\"b\"}\n");
  ResponseWriter p;
  writeWorkspaceConflict(p, "prepare", "b", "a");
  EXPECT_EQ(base::parseJSON(httptest::bodyOf(p))->value("error", ""),
            "workspace \"a\" is preparing installation media; wait for it to finish before preparing workspace \"b\"");
  auto lines = logs.matching("[workspace] ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[workspace] operation=vm-start workspace=b blocked_by=a result=conflict");
}

// A trimmed installing state is kept whatever the disk; any other value, empty or unknown
// included, falls back to the disk: "ready" with a disk, "not_started" without one.
TEST(InstallStateTest, NormalisationByDisk) {
  struct Case {
    std::string stored;
    bool disk;
    std::string want;
  } cases[] = {
      {"ready", false, "not_started"},         {"not_started", true, "ready"},
      {"installing_manual", false, "installing_manual"}, {" installing_auto ", true, "installing_auto"},
      {"", true, "ready"},                     {"bogus", false, "not_started"},
  };
  for (const auto& c : cases) {
    state::RuntimeState st;
    st.installState = c.stored;
    st.diskExists = c.disk;
    EXPECT_EQ(normalizeInstallState(st), c.want) << c.stored << " disk=" << c.disk;
  }
  // Modes are trimmed but compared case-sensitively, so "Manual" is unknown and reads as "".
  EXPECT_EQ(normalizeInstallMode(" manual "), "manual");
  EXPECT_EQ(normalizeInstallMode("Manual"), "");
  EXPECT_EQ(normalizeInstallMode("auto"), "auto");
}

// markInstallReady needs an installing state and the disk file; on success it marks ready,
// detaches the media, clears lastError, and fills an empty mode as "manual" while keeping "auto".
TEST_F(RuntimeLoopTest, MarkInstallReady) {
  auto ws = workspace("lab");
  auto set = [&](const std::string& s, const std::string& mode) {
    ASSERT_FALSE(ws->store->Update([&](state::RuntimeState& st) {
      st.installState = s;
      st.installMode = mode;
      st.lastError = "x";
    }));
  };
  set("ready", "");
  EXPECT_EQ(ws->markInstallReady().text(), "workspace is not in installation mode");
  set(kInstallingManual, "");
  EXPECT_EQ(ws->markInstallReady().text(), "workspace disk is not available yet");
  // The disk file of workspace "lab".
  dir_.write("images/lab/disk.qcow2", "disk");
  ASSERT_FALSE(ws->markInstallReady());
  auto st = ws->store->Snapshot();
  EXPECT_EQ(st.installState, "ready");
  EXPECT_EQ(st.installMode, "manual");
  EXPECT_TRUE(st.installMediaDetached);
  EXPECT_EQ(st.lastError, "");
  set(kInstallingAuto, "auto");
  ASSERT_FALSE(ws->markInstallReady());
  EXPECT_EQ(ws->store->Snapshot().installMode, "auto");
}

}  // namespace
}  // namespace api

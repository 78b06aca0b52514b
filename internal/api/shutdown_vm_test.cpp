// StopVMs on real workspace runtimes whose machine is the scripted stand-in
// for QEMU: the passes reach the machines, the event loops end, and only
// the runtimes that still stand for a workspace on disk write their state.
#include <gtest/gtest.h>

#include "internal/api/testdata/server_fixture.h"
#include "internal/base/paths.h"
#include "internal/vm/testdata/fake_qemu.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;
using testing::LogCapture;

class ShutdownVMTest : public testing::ServerFixture {
 protected:
  // A "ready" workspace whose machine is the stand-in with settings.
  std::shared_ptr<workspaceRuntime> machine(const std::string& id, Settings settings = {}) {
    std::string qemu = vm::testing::writeFakeQEMU(dir_, settings, "qemu-" + id);
    configure(id, "vm:\n  enableKVM: false\n  bootProfile: legacy\n  qemuBinary: " + qemu +
                      "\nviewer:\n  enabled: false\n");
    dir_.write("images/" + id + "/disk.qcow2", "disk");
    return workspace(id);
  }
  void start(const std::string& id) {
    auto a = call("POST", "/api/v1/vm/start?workspace=" + id);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  static base::json stateFile(const std::shared_ptr<workspaceRuntime>& ws) {
    return base::parseJSON(base::readFile(ws->statePath).value_or("")).value_or(base::json());
  }
  static bool forced(const std::shared_ptr<workspaceRuntime>& ws) { return !ofType(ws, "vm.stop").empty(); }
};

TEST_F(ShutdownVMTest, ForcedModeWritesTheLastStateOfCurrentWorkspacesOnly) {
  auto a = machine("a");
  auto idle = machine("idle");
  auto gone = machine("gone");
  auto leaving = machine("leaving");
  ASSERT_NO_FATAL_FAILURE(start("a"));
  ASSERT_EQ(peer().vmSlotHolder(), "a");
  // One workspace vanished from disk, another is being removed.
  ASSERT_FALSE(base::removeAll(dir_.file("images/gone")));
  ASSERT_FALSE(base::removeAll(base::dirName(gone->cfgPath)));
  leaving->setRemoving(true);

  base::Error err = srv_->StopVMs(base::Context::background(), {});
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(a->vmMgr->GetStatus().running);
  EXPECT_TRUE(forced(a));
  for (auto& ws : {a, idle, gone, leaving}) EXPECT_TRUE(ws->eventsDone->fired()) << ws->workspaceID;

  base::json st = stateFile(a);
  EXPECT_EQ(st["vmRunning"], false);
  EXPECT_EQ(st["vmPid"], 0);
  EXPECT_EQ(peer().vmSlotHolder(), "");
  EXPECT_EQ(stateFile(idle)["vmRunning"], false);
  // Building a runtime writes no state file, so none means none was synced.
  EXPECT_FALSE(base::statPath(gone->statePath));
  EXPECT_FALSE(base::statPath(leaving->statePath));

  // Quiesced: nothing starts again.
  EXPECT_EQ(call("POST", "/api/v1/vm/start?workspace=a").status, 503);
  EXPECT_EQ(a->startWorkspaceVM(base::Context::background()).err.text(), "server is shutting down");
}

TEST_F(ShutdownVMTest, GracefulModeWaitsForTheGuestAndForcesOneThatIgnoresTheButton) {
  auto obeys = machine("obeys", {{"FAKE_QEMU_POWERDOWN", "shutdown"}});
  ASSERT_NO_FATAL_FAILURE(start("obeys"));
  auto deaf = machine("deaf");  // the guest ignores the power button
  peer().releaseVMWorkspace("obeys");  // two machines at once, for this test only
  ASSERT_NO_FATAL_FAILURE(start("deaf"));
  LogCapture logs;

  base::Error err = srv_->StopVMs(base::Context::background(), {VMShutdownGraceful, 2s, nullptr});
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(obeys->vmMgr->GetStatus().running);
  EXPECT_FALSE(deaf->vmMgr->GetStatus().running);
  EXPECT_FALSE(forced(obeys));
  EXPECT_TRUE(forced(deaf));
  EXPECT_TRUE(logs.matching("[shutdown]").empty());
  EXPECT_EQ(stateFile(obeys)["vmRunning"], false);
  EXPECT_EQ(stateFile(deaf)["vmPid"], 0);
}

}  // namespace
}  // namespace api

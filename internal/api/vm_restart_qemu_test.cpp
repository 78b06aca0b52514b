// The graceful restart against real QEMU under software emulation: a guest
// that honours the ACPI power button powers off and is started again.
#include <gtest/gtest.h>

#include "internal/api/testdata/server_fixture.h"

namespace api {
namespace {

using namespace std::chrono_literals;

class VMRestartQEMUTest : public testing::ServerFixture {};

TEST_F(VMRestartQEMUTest, AGuestThatPowersOffIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(powerButtonMachine("lab"));
  auto ws = workspace("lab");
  ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
  int firstPid = ws->vmMgr->GetStatus().pid;

  Request r = httptest::newRequest("POST", "/api/v1/workspaces/lab/restart");
  ResponseWriter w;
  peer().handleWorkspaceRestart(ws, w, r);
  ASSERT_EQ(w.status(), 202) << httptest::bodyOf(w);
  // The button is only latched once the guest has enabled it; press it
  // again (the record stays pending) until the guest has come that far.
  for (int i = 0; i < 20 && ofType(ws, "vm.exit").empty(); i++) {
    if (testsupport::eventually([&] { return !ofType(ws, "vm.exit").empty(); }, 3s)) break;
    (void)ws->vmMgr->RequestPowerdown(base::Context::background());  // it may be going down already
  }
  ASSERT_TRUE(testsupport::eventually([&] { return !ofType(ws, "vm.restart").empty(); }, 60s));
  EXPECT_EQ(ofType(ws, "vm.exit").size(), 1u);
  EXPECT_EQ(ofType(ws, "vm.restart.requested").size(), 1u);
  EXPECT_TRUE(ofType(ws, "error").empty());
  vm::Status now = ws->vmMgr->GetStatus();
  ASSERT_TRUE(now.running);
  EXPECT_NE(now.pid, firstPid);
  EXPECT_EQ(peer().vmSlotHolder(), "lab");

  // The state file holds the new run.
  ASSERT_TRUE(stateBecomes(ws, [&](const state::RuntimeState& s) { return s.vmPid == now.pid; }));
  auto file = base::parseJSON(base::readFile(ws->statePath).value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["vmRunning"], true);
  EXPECT_EQ((*file)["vmPid"], now.pid);
  EXPECT_EQ((*file)["installState"], "ready");
  EXPECT_EQ((*file)["lastError"], "");
  ASSERT_EQ(call("POST", "/api/v1/vm/force-stop?workspace=lab").status, 200);
}

}  // namespace
}  // namespace api

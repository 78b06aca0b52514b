// The graceful shutdown against real QEMU under software emulation: a guest
// that honours the ACPI power button exits within the grace period and is
// not forced.
#include <gtest/gtest.h>

#include "internal/api/testdata/server_fixture.h"
#include "internal/base/text.h"
#include "internal/vm/testdata/power_button_guest.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

class ShutdownQEMUTest : public testing::ServerFixture {};

// True once the guest's instruction pointer is in the boot sector's poll
// loop, so the power button is enabled and a press is latched.
bool pollingThePowerButton(const std::shared_ptr<workspaceRuntime>& ws) {
  auto regs = ws->vmMgr->RunMonitorCommand("info registers");
  if (!regs) return false;
  size_t at = regs->find("EIP=");
  if (at == std::string::npos) return false;
  unsigned long eip = std::stoul(regs->substr(at + 4, 8), nullptr, 16);
  return eip >= vm::testing::kPowerButtonArmedFirst && eip <= vm::testing::kPowerButtonArmedLast;
}

TEST_F(ShutdownQEMUTest, AGuestThatPowersOffIsNotForced) {
  ASSERT_NO_FATAL_FAILURE(powerButtonMachine("lab"));
  auto ws = workspace("lab");
  ASSERT_EQ(call("POST", "/api/v1/vm/start?workspace=lab").status, 200);
  ASSERT_TRUE(testsupport::eventually([&] { return pollingThePowerButton(ws); }, 60s));
  LogCapture logs;

  base::Error err = srv_->StopVMs(base::Context::background(), {VMShutdownGraceful, 60s, nullptr});
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(ws->vmMgr->GetStatus().running);
  EXPECT_EQ(ofType(ws, "vm.exit").size(), 1u);
  EXPECT_TRUE(ofType(ws, "vm.stop").empty());
  EXPECT_TRUE(logs.matching("[vm] shutdown mode=force").empty());
  EXPECT_TRUE(logs.matching("[shutdown]").empty());
  auto file = base::parseJSON(base::readFile(ws->statePath).value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["vmRunning"], false);
  EXPECT_EQ((*file)["vmPid"], 0);
}

}  // namespace
}  // namespace api

// Machine start, QMP events, status and the exit watcher against the real
// QEMU under software emulation, with the host's OVMF firmware and swtpm.
// No guest OS: each test only needs QEMU up.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_fixture.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// A context that is never cancelled. Tests that need cancellation derive their own from it.
const base::Context bg = base::Context::background();

// Real QEMU with a small memory size. VNC display 53 is what makes the viewer target port 5953
// checked below.
class StartQEMUTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    cfg_.vm.memory = "256M";
    cfg_.vm.vncDisplay = 53;
  }
};

TEST_F(StartQEMUTest, RunsReportsGuestEventsAndItsDeath) {
  cfg_.vm.bootProfile = "uefi-tpm";
  ASSERT_FALSE(m_->Start(bg, "", "", "")) << log();
  // A start with the uefi-tpm profile publishes these events in this fixed order before Start
  // returns.
  EXPECT_EQ(types(), (std::vector<std::string>{"vm.disk", "vm.firmware", "vm.tpm", "vm.start", "vm.qmp",
                                               "viewer.start"}));
  auto [p, done] = run();
  ASSERT_TRUE(p);
  auto start = last("vm.start");
  EXPECT_EQ(start.message, "qemu started");
  EXPECT_EQ(base::marshalCompact(*start.data),
            fmt::format(R"({{"attachISO":"","bootProfile":"uefi-tpm","nestedVirtualization":false,"pid":{},)"
                        R"("tpmEnabled":true,"transport":"websockify"}})",
                        p->pid()));
  EXPECT_EQ(last("vm.qmp").message, "qmp connected");
  // The QMP connection event carries no data at all.
  EXPECT_FALSE(last("vm.qmp").data);
  auto viewer = *last("viewer.start").data;
  EXPECT_EQ(viewer["url"], kDefaultViewerPath);
  EXPECT_EQ(viewer["transport"], "websockify");
  EXPECT_EQ(viewer["target"], "tcp://127.0.0.1:5953");

  Status st = m_->GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, p->pid());
  EXPECT_EQ(st.qmpStatus, "StatusRunning");
  EXPECT_EQ(st.viewerURL, kDefaultViewerPath);
  EXPECT_EQ(st.error, "");

  // Each launch appends a header and the quoted command line to the QEMU log.
  std::string text = log();
  EXPECT_NE(text.find("\n=== QEMU launch "), std::string::npos);
  EXPECT_NE(text.find("command: \"qemu-system-x86_64\" \"-machine\" \"q35\""), std::string::npos) << text;

  // A second start leaves the first run alone.
  base::Error again = m_->Start(bg, "", "", "");
  // The refused start leaves the first run's pid in place.
  EXPECT_EQ(again.text(), "vm already running or exit cleanup is in progress");
  EXPECT_EQ(m_->GetStatus().pid, p->pid());

  ASSERT_TRUE(m_->RunMonitorCommand("stop"));
  // Pause and reset arrive as asynchronous QMP events, so the test polls until each one has been
  // published.
  ASSERT_TRUE(testsupport::eventually([&] { return count("vm.pause") == 1; }));
  EXPECT_EQ(last("vm.pause").message, "guest execution stopped");
  EXPECT_EQ(m_->GetStatus().qmpStatus, "StatusPaused");
  ASSERT_TRUE(m_->RunMonitorCommand("cont"));
  ASSERT_TRUE(m_->RunMonitorCommand("system_reset"));
  ASSERT_TRUE(testsupport::eventually([&] { return count("vm.reset") == 1; }));
  EXPECT_EQ(last("vm.reset").message, "guest reset detected");
  // A reset issued from the monitor is reported with guest false.
  EXPECT_EQ((*last("vm.reset").data)["guest"], false);

  killQEMU();
  auto tail = types();
  ASSERT_GE(tail.size(), 2u);
  // A killed QEMU ends with an error event followed by vm.exit, in that order.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 2, tail.end()), (std::vector<std::string>{"error", "vm.exit"}));
  EXPECT_EQ(last("error").message, "vm exited unexpectedly");
  auto exit = last("vm.exit");
  EXPECT_EQ(exit.message, "vm process exited unexpectedly: signal: killed");
  EXPECT_EQ((*exit.data)["signal"], "killed");
  EXPECT_EQ((*exit.data)["unexpected"], true);
  EXPECT_EQ((*exit.data)["pid"], p->pid());

  st = m_->GetStatus();
  EXPECT_FALSE(st.running);
  // After the exit, the status no longer shows a running machine, a pid or a viewer URL.
  EXPECT_EQ(st.pid, 0);
  EXPECT_EQ(st.viewerURL, "");

  // The log grows by one header per start.
  ASSERT_FALSE(m_->Start(bg, "", "", "")) << log();
  text = log();
  size_t headers = 0;
  // Moves one character past each match, so every header is counted once.
  for (size_t at = 0; (at = text.find("=== QEMU launch ", at)) != std::string::npos; ++at) ++headers;
  EXPECT_EQ(headers, 2u);
  killQEMU();
}

// QEMU rejects the machine type. The start fails with the log text and publishes no vm.start, and
// the exit data records the same startup error.
TEST_F(StartQEMUTest, QEMUThatRefusesItsArgumentsFailsTheStart) {
  cfg_.vm.machine = "no-such-machine";
  base::Error err = m_->Start(bg, "", "", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::startsWith(err.text(), "qemu exited during startup: ")) << err.text();
  EXPECT_NE(err.text().find("no-such-machine"), std::string::npos) << err.text();
  EXPECT_EQ(types(), (std::vector<std::string>{"vm.disk", "error", "vm.exit"}));
  EXPECT_EQ((*last("vm.exit").data)["startupError"], err.text());

  // The failed start leaves nothing behind, so a corrected config starts normally.
  cfg_.vm.machine = "q35";
  ASSERT_FALSE(m_->Start(bg, "", "", "")) << log();
  EXPECT_TRUE(m_->GetStatus().running);
  killQEMU();
}

TEST_F(StartQEMUTest, ACancelDuringTheWindowEndsQEMUWithoutAnError) {
  // A window that cannot end first, and a cancel once QEMU is up: its QMP
  // socket answers.
  useTimeouts({.startupWindow = 120s});
  auto [ctx, cancel] = base::Context::withCancel(bg);
  std::thread canceller([this, cancel = cancel] {
    // Waits up to 60 s for the QMP socket to answer, then cancels while the 120 s window is still
    // open.
    testsupport::eventually([&] { return probeUnixSocket(bg, cfg_.vm.qmpSocketPath, 1s).ok(); }, 60s);
    cancel();
  });
  base::Error err = m_->Start(ctx, "", "", "");
  canceller.join();
  // The cancel comes back as ErrCanceled, and QEMU is killed with an exit that is not marked
  // unexpected.
  EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.text();
  EXPECT_EQ(types(), (std::vector<std::string>{"vm.disk", "vm.exit"}));
  auto exit = last("vm.exit");
  EXPECT_EQ(exit.message, "vm process exited during startup");
  EXPECT_EQ((*exit.data)["unexpected"], false);
  EXPECT_EQ((*exit.data)["signal"], "killed");
  EXPECT_EQ((*exit.data)["startupError"], "context canceled");
  EXPECT_FALSE(run().first);
  EXPECT_FALSE(m_->GetStatus().running);
}

}  // namespace
}  // namespace vm

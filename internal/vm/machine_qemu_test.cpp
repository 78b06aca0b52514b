// Power-down, forced power-off and the machine operations against the real
// QEMU under software emulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/qemu_img.h"
#include "internal/vm/testdata/machine_fixture.h"
#include "internal/vm/testdata/power_button_guest.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

const base::Context bg = base::Context::background();
using testing::LogCapture;

portforward::Mapping forward(int64_t hostPort, bool enabled = true, std::string protocol = "tcp") {
  portforward::Mapping m;
  m.id = fmt::format("fwd-{}", hostPort);
  m.protocol = std::move(protocol);
  m.hostPort = hostPort;
  m.guestPort = 80;
  m.enabled = enabled;
  return m;
}

class MachineQEMUTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    cfg_.vm.vncDisplay = 41;  // read at each start
  }

  void start(const std::string& bootISO = "") {
    base::Error err = m_->Start(bg, bootISO, "", "");
    ASSERT_FALSE(err) << err.text() << "\n" << log();
    auto g = peer().lock();
    ASSERT_TRUE(peer().domain()) << "qmp did not connect";
  }

  // Whether "info usernet" lists a host forward on port.
  bool forwarded(int port) {
    auto out = m_->RunMonitorCommand("info usernet");
    EXPECT_TRUE(out) << out.error().text();
    for (const auto& line : base::split(out.value_or(""), '\n')) {
      if (line.find("HOST_FORWARD") != std::string::npos && line.find(fmt::format(" {} ", port)) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(MachineQEMUTest, OperationsOnARunningMachineThenForcedOff) {
  // A disk that already holds a snapshot, and an install medium.
  auto made = runQEMUImg(bg, "qemu-img", {"create", "-f", "qcow2", m_->DiskPath(), "64M"});
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_FALSE(m_->CreateSnapshot(bg, "fresh"));
  std::string iso = dir_.write("media/boot.iso", std::string(2048 * 16, '\0'));
  ASSERT_NO_FATAL_FAILURE(start(iso));

  // Snapshots: listed while running (the image is locked by QEMU), changed
  // only while stopped; the disk stays.
  auto list = m_->ListSnapshots(bg);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "fresh");
  EXPECT_TRUE(base::is(m_->CreateSnapshot(bg, "later"), ErrCannotManageSnapshotsWhileRunning));
  EXPECT_TRUE(base::is(m_->RestoreSnapshot(bg, "fresh"), ErrCannotManageSnapshotsWhileRunning));
  EXPECT_TRUE(base::is(m_->DeleteSnapshot(bg, "fresh"), ErrCannotManageSnapshotsWhileRunning));
  EXPECT_TRUE(base::is(m_->ResetDisk().error(), ErrCannotDeleteDiskWhileRunning));
  EXPECT_TRUE(base::isRegularFile(m_->DiskPath()));

  // A forward added live: QEMU lists it and accepts connections on it.
  int port = testsupport::freeLoopbackPort();
  ASSERT_FALSE(m_->AddPortForward(forward(port)));
  auto added = ofType("portforward.add");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].message, "port-forward mapping added");
  EXPECT_EQ(
      base::marshalCompact(*added[0].data),
      fmt::format(R"({{"guestAddress":"20.20.20.21","guestPort":80,"hostPort":{0},"id":"fwd-{0}","protocol":"tcp"}})",
                  port));
  EXPECT_TRUE(forwarded(port));
  EXPECT_TRUE(testsupport::tcpConnects(port));

  // QEMU cannot listen twice on one port: its complaint is the error.
  base::Error twice = m_->AddPortForward(forward(port));
  EXPECT_TRUE(twice.text().starts_with("Could not set up host forwarding rule")) << twice.text();
  EXPECT_EQ(ofType("portforward.add").size(), 1u);

  ASSERT_FALSE(m_->RemovePortForward(forward(port)));
  EXPECT_EQ(base::marshalCompact(*ofType("portforward.remove")[0].data),
            fmt::format(R"({{"hostPort":{0},"id":"fwd-{0}","protocol":"tcp"}})", port));
  EXPECT_FALSE(forwarded(port));
  EXPECT_FALSE(testsupport::tcpConnects(port));
  // QEMU no longer knows the rule: "not found" counts as removed.
  ASSERT_FALSE(m_->RemovePortForward(forward(port)));
  EXPECT_EQ(ofType("portforward.remove").size(), 2u);
  EXPECT_TRUE(base::is(m_->RemovePortForward(forward(3389)), ErrHostPortReserved));

  // Replaying stored forwards goes on past a failure and skips disabled ones.
  int other = testsupport::freeLoopbackPort();
  int disabled = other == 65535 ? other - 1 : other + 1;
  std::vector<portforward::Mapping> stored = {forward(3389), forward(other), forward(disabled, false)};
  base::Error applied = m_->ApplyPortForwards(stored);
  EXPECT_EQ(applied.text(), "tcp:3389: host port is reserved: 3389");
  EXPECT_TRUE(base::is(applied, ErrHostPortReserved));
  EXPECT_EQ(stored[0].guestAddress, "");  // the caller's list is left alone
  auto replayed = ofType("portforward.apply");
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].message, "port-forward mapping applied");
  EXPECT_EQ((*replayed[0].data)["hostPort"], other);
  EXPECT_TRUE(forwarded(other));
  EXPECT_FALSE(forwarded(disabled));

  // Free monitor lines: the trimmed output, whatever it says.
  EXPECT_EQ(m_->RunMonitorCommand("   ").error().text(), "command line is required");
  auto status = m_->RunMonitorCommand("  info status ");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, "VM status: running");
  auto complaint = m_->RunMonitorCommand("no_such_command");
  ASSERT_TRUE(complaint) << complaint.error().text();
  EXPECT_NE(complaint->find("unknown command"), std::string::npos) << *complaint;
  auto ran = ofType("monitor.command");
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(base::marshalCompact(*ran[ran.size() - 2].data), R"({"command":"info status"})");

  // Eject empties the install drive.
  ASSERT_FALSE(m_->EjectBootMedia());
  auto detached = ofType("vm.boot-media.detached");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(base::marshalCompact(*detached[0].data), fmt::format(R"({{"device":"cd0","path":"{}"}})", iso));
  {
    auto g = peer().lock();
    auto drives = peer().domain()->queryBlock(bg);
    ASSERT_TRUE(drives) << drives.error().text();
    auto cd = std::find_if(drives->begin(), drives->end(), [](const QMPBlockDevice& d) { return d.device == "cd0"; });
    ASSERT_NE(cd, drives->end());
    EXPECT_FALSE(cd->inserted);
  }
  EXPECT_TRUE(base::is(m_->EjectBootMedia(), ErrBootMediaNotAttached));

  // Forced off: QEMU ends on quit.
  int qemuPid = pid();
  LogCapture logs;
  auto r = m_->ForcePowerOff(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mode, "qmp-quit");
  std::string p = fmt::format("[vm] shutdown mode=force pid={} ", qemuPid);
  auto lines = logs.matching("[vm] shutdown mode=force");
  ASSERT_GE(lines.size(), 6u) << base::formatList(lines);
  EXPECT_EQ(lines[0], p + "action=pause started");
  EXPECT_EQ(lines[1], p + "action=pause completed");
  EXPECT_EQ(lines[2], p + "action=explicit-flush skipped reason=qemu-system-command-unavailable cache=none");
  EXPECT_EQ(lines[3], p + "action=qmp-quit started");
  EXPECT_EQ(lines[4], p + "action=qmp-quit sent");
  EXPECT_TRUE(lines[5].starts_with(p + "result=qmp-quit duration=")) << lines[5];
  auto exit = ofType("vm.exit");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ((*exit[0].data)["unexpected"], false);
  EXPECT_LT(indexOf("vm.exit"), indexOf("vm.stop"));
  EXPECT_EQ(ofType("error").size(), 0u);
  EXPECT_FALSE(m_->GetStatus().running);

  // Stopped again: the snapshot can be changed and the disk reset.
  EXPECT_FALSE(m_->DeleteSnapshot(bg, "fresh"));
  auto reset = m_->ResetDisk();
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_TRUE(reset->deleted);
}

TEST_F(MachineQEMUTest, GuestHonoursTheACPIPowerButton) {
  static_assert(sizeof testing::kPowerButtonBootSector <= 510);
  std::string rawPath = dir_.write("boot.raw", testing::powerButtonDiskImage());
  auto made = runQEMUImg(bg, "qemu-img", {"convert", "-f", "raw", "-O", "qcow2", rawPath, m_->DiskPath()});
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_NO_FATAL_FAILURE(start());

  LogCapture logs;
  // The button is only latched once the guest has enabled it; ask again
  // until the guest has come that far.
  bool exited = false;
  for (int attempt = 0; attempt < 10 && !exited; ++attempt) {
    base::Error err = m_->RequestPowerdown(bg);
    if (base::is(err, ErrNotRunning)) break;  // it went down between two checks
    ASSERT_FALSE(err) << err.text();
    auto [ctx, cancel] = base::Context::withTimeout(bg, 5s);
    exited = m_->WaitForExit(ctx).ok();
    cancel();
  }
  auto [ctx, cancel] = base::Context::withTimeout(bg, 10s);
  ASSERT_FALSE(m_->WaitForExit(ctx));
  cancel();

  auto requested = ofType("vm.stop.requested");
  ASSERT_GE(requested.size(), 1u);
  EXPECT_EQ(requested[0].message, "sent ACPI powerdown");
  EXPECT_FALSE(logs.matching("[vm] shutdown action=acpi-powerdown pid=").empty());
  auto exit = ofType("vm.exit");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ(exit[0].message, "vm process exited");
  EXPECT_EQ((*exit[0].data)["unexpected"], false);
  EXPECT_EQ((*exit[0].data)["exitCode"], 0);
  EXPECT_EQ(ofType("error").size(), 0u);
}

}  // namespace
}  // namespace vm

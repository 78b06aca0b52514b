// Power-down, forced power-off and the QMP-driven operations against the
// scripted stand-in for QEMU, for what the real one cannot be made to do:
// ignore quit or SIGTERM, refuse a command, run without QMP, report drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/fake_qemu.h"
#include "internal/vm/testdata/machine_fixture.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;
using testing::LogCapture;

const base::Context bg = base::Context::background();

class PowerTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    useTimeouts(kShort);
  }
  // The stand-in starts at once, and a wait meant to run out does so soon:
  // the QMP reconnect and the wait after quit, which the stand-in ignores or
  // cannot hear in these tests. The waits it is meant to end get generous
  // limits: an exit counts only once its run has been reaped and cleaned up,
  // which a loaded machine can take seconds to do.
  static constexpr Timeouts kShort{.startupWindow = 500ms,
                                   .powerdownReconnect = 500ms,
                                   .quitExit = 1s,
                                   .sigtermExit = 60s,
                                   .sigkillExit = 60s,
                                   .exitCleanup = 60s};

  // Starts the stand-in with settings (a trace of its commands included).
  void start(Settings settings, const std::string& bootISO = "") {
    settings["FAKE_QEMU_TRACE"] = trace();
    cfg_.vm.qemuBinary = testing::writeFakeQEMU(dir_, settings);
    base::Error err = m_->Start(bg, bootISO, "", "");
    ASSERT_FALSE(err) << err.text();
  }
  std::string trace() const { return dir_.file("trace.jsonl"); }
  // The commands the stand-in received, as compact JSON without ids.
  std::vector<std::string> commands(const std::string& name) {
    std::vector<std::string> out;
    auto text = base::readFile(trace());
    if (!text) return out;
    for (auto& line : base::split(*text, '\n')) {
      auto j = base::parseJSON(line);
      if (!j || j->value("execute", "") != name) continue;
      j->erase("id");
      out.push_back(base::marshalCompact(*j));
    }
    return out;
  }
};

TEST_F(PowerTest, ForcePowerOffWithoutARun) {
  LogCapture logs;
  auto r = m_->ForcePowerOff(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(base::marshalCompact(toJSON(*r)),
            R"({"stopped":true,"forced":true,"mode":"already-stopped","durationMs":0})");
  EXPECT_TRUE(hub_->Recent(0).empty());
  EXPECT_TRUE(logs.matching("[vm] shutdown").empty());
  EXPECT_FALSE(m_->WaitForExit(bg));
  EXPECT_TRUE(base::is(m_->RequestPowerdown(bg), ErrNotRunning));
}

TEST_F(PowerTest, QuitIgnoredEndsWithSIGTERM) {
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_IGNORE_QUIT", "1"}}));
  int qemuPid = pid();
  LogCapture logs;
  auto r = m_->ForcePowerOff(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mode, "sigterm");
  EXPECT_TRUE(r->stopped && r->forced);
  EXPECT_GE(r->durationMs, 1000);  // the whole wait after quit

  std::string p = fmt::format("[vm] shutdown mode=force pid={} ", qemuPid);
  std::vector<std::string> want = {
      p + "action=pause started",
      p + "action=pause completed",
      p + "action=explicit-flush skipped reason=qemu-system-command-unavailable cache=none",
      p + "action=qmp-quit started",
      p + "action=qmp-quit sent",
      p + "action=sigterm started",
  };
  auto got = logs.matching("[vm] shutdown mode=force");
  ASSERT_EQ(got.size(), want.size() + 1) << base::formatList(got);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  EXPECT_TRUE(got.back().starts_with(p + "result=sigterm duration=")) << got.back();
  EXPECT_TRUE(got.back().ends_with("s")) << got.back();

  // The exit is expected, and announced before the stop.
  EXPECT_LT(indexOf("vm.exit"), indexOf("vm.stop"));
  EXPECT_EQ(ofType("error").size(), 0u);
  auto exit = ofType("vm.exit");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ(exit[0].message, "vm process exited");
  EXPECT_EQ((*exit[0].data)["unexpected"], false);
  auto stop = ofType("vm.stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].message, "vm force stopped");
  EXPECT_EQ(base::marshalCompact(*stop[0].data),
            fmt::format(R"({{"forced":true,"mode":"sigterm","pid":{}}})", qemuPid));
  EXPECT_EQ(commands("quit").size(), 1u);
  EXPECT_FALSE(m_->GetStatus().running);
}

TEST_F(PowerTest, SIGTERMIgnoredEndsWithSIGKILL) {
  Timeouts t = kShort;
  t.sigtermExit = 1s;  // ignored here: the wait runs out
  useTimeouts(t);
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_IGNORE_QUIT", "1"}, {"FAKE_QEMU_IGNORE_SIGTERM", "1"}}));
  LogCapture logs;
  auto r = m_->ForcePowerOff(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mode, "sigkill");
  EXPECT_GE(r->durationMs, 2000);  // the waits after quit and after SIGTERM
  EXPECT_EQ(logs.matching("action=sigkill started").size(), 1u);
  EXPECT_EQ(logs.matching("result=sigkill duration=").size(), 1u);
  auto exit = ofType("vm.exit");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ((*exit[0].data)["signal"], "killed");
  EXPECT_EQ((*exit[0].data)["unexpected"], false);
  EXPECT_EQ(ofType("error").size(), 0u);
}

TEST_F(PowerTest, SecondForcePowerOffIsTurnedAway) {
  // The first one must still be waiting after quit when the second comes.
  Timeouts t = kShort;
  t.quitExit = Timeouts{}.quitExit;
  useTimeouts(t);
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_IGNORE_QUIT", "1"}}));
  LogCapture logs;
  auto first = std::async(std::launch::async, [&] { return m_->ForcePowerOff(bg); });
  ASSERT_TRUE(testsupport::eventually([&] { return !logs.matching("action=qmp-quit sent").empty(); }));
  auto second = m_->ForcePowerOff(bg);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::is(second.error(), ErrStopInProgress));
  EXPECT_EQ(second.error().text(), "vm stop is already in progress");
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mode, "sigterm");
  EXPECT_EQ(ofType("vm.stop").size(), 1u);
}

TEST_F(PowerTest, AWedgedQMPStillReachesTheSignals) {
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_SILENT", "stop,quit"}}));
  LogCapture logs;
  auto r = m_->ForcePowerOff(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mode, "sigterm");
  EXPECT_EQ(logs.matching("action=pause failed error=qmp stop timed out after 1s").size(), 1u);
  EXPECT_EQ(logs.matching("action=qmp-quit failed error=qmp quit timed out after 1s").size(), 1u);
}

TEST_F(PowerTest, AnEndedScopeStillSendsQuitAndTheSignals) {
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_IGNORE_QUIT", "1"}, {"FAKE_QEMU_IGNORE_SIGTERM", "1"}}));
  auto [ctx, cancel] = base::Context::withCancel(bg);
  cancel();
  LogCapture logs;
  auto r = m_->ForcePowerOff(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled)) << r.error().text();
  EXPECT_EQ(commands("stop").size(), 1u);
  EXPECT_EQ(commands("quit").size(), 1u);
  EXPECT_EQ(logs.matching("action=sigkill started").size(), 1u);
  // SIGKILL was sent: the run ends, as an expected exit, and a new forced
  // power-off is possible again.
  EXPECT_FALSE(m_->WaitForExit(bg));
  EXPECT_EQ(ofType("error").size(), 0u);
  EXPECT_EQ(ofType("vm.stop").size(), 0u);
  EXPECT_EQ(m_->ForcePowerOff(bg)->mode, "already-stopped");
}

TEST_F(PowerTest, PowerdownAcceptedAndHonoured) {
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_POWERDOWN", "shutdown"}}));
  int qemuPid = pid();
  LogCapture logs;
  ASSERT_FALSE(m_->RequestPowerdown(bg));
  auto req = ofType("vm.stop.requested");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].message, "sent ACPI powerdown");
  EXPECT_EQ(base::marshalCompact(*req[0].data), fmt::format(R"({{"mode":"acpi-powerdown","pid":{}}})", qemuPid));
  EXPECT_EQ(logs.matching(fmt::format("[vm] shutdown action=acpi-powerdown pid={} result=sent", qemuPid)).size(), 1u);

  auto [ctx, cancel] = base::Context::withTimeout(bg, 20s);
  ASSERT_FALSE(m_->WaitForExit(ctx));
  cancel();
  auto exit = ofType("vm.exit");
  ASSERT_EQ(exit.size(), 1u);  // already in the hub when the wait returns
  EXPECT_EQ(exit[0].message, "vm process exited");
  EXPECT_EQ(ofType("error").size(), 0u);
}

TEST_F(PowerTest, RefusedPowerdownRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_REFUSE", "system_powerdown"}}));
  base::Error err = m_->RequestPowerdown(bg);
  EXPECT_EQ(err.text(), "send ACPI powerdown: system_powerdown refused");
  EXPECT_EQ(ofType("vm.stop.requested").size(), 0u);
  auto g = peer().lock();
  EXPECT_TRUE(peer().activeRun()->powerdownRequestedAt.isZero());
}

TEST_F(PowerTest, WithoutQMP) {
  Timeouts t = kShort;
  t.startQMP = 500ms;  // no QMP here: the start's wait for it runs out
  useTimeouts(t);
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_QEMU_NO_QMP", "1"}}, dir_.write("boot.iso", "iso")));
  ASSERT_EQ(ofType("warn").size(), 1u);

  // The operations that need QMP see no machine.
  EXPECT_TRUE(base::is(m_->EjectBootMedia(), ErrNotRunning));
  portforward::Mapping fwd;
  fwd.protocol = "tcp";
  fwd.hostPort = 8080;
  fwd.guestPort = 80;
  EXPECT_TRUE(base::is(m_->AddPortForward(fwd), ErrNotRunning));
  EXPECT_TRUE(base::is(m_->RemovePortForward(fwd), ErrNotRunning));
  EXPECT_TRUE(base::is(m_->ApplyPortForwards({fwd}), ErrNotRunning));
  EXPECT_TRUE(base::is(m_->RunMonitorCommand("info status").error(), ErrNotRunning));

  // A scope whose deadline has passed leaves no time to reconnect.
  auto [late, cancelLate] = base::Context::withTimeout(bg, 1ms);
  ASSERT_TRUE(testsupport::eventually([&] { return late.done(); }));
  base::Error err = m_->RequestPowerdown(late);
  cancelLate();
  EXPECT_TRUE(base::is(err, ErrQMPUnavailable));
  EXPECT_EQ(err.text(), "qmp control channel is unavailable: context deadline exceeded");

  // Otherwise it tries for its whole reconnect limit, and no longer.
  auto started = std::chrono::steady_clock::now();
  err = m_->RequestPowerdown(bg);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(base::is(err, ErrQMPUnavailable));
  EXPECT_TRUE(err.text().starts_with("qmp control channel is unavailable: reconnect failed: ")) << err.text();
  EXPECT_GE(took, kShort.powerdownReconnect);
  EXPECT_LT(took, kShort.powerdownReconnect + 10s);
  EXPECT_EQ(ofType("vm.stop.requested").size(), 0u);

  // A forced power-off goes straight to SIGTERM.
  LogCapture logs;
  auto r = m_->ForcePowerOff(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->mode, "sigterm");
  EXPECT_TRUE(logs.matching("action=pause").empty());
  EXPECT_EQ(logs.matching("action=sigterm started").size(), 1u);
}

TEST_F(PowerTest, PowerdownReconnectsQMP) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  {
    // Lose the connection, as a start whose QMP came late would have.
    auto g = peer().lock();
    peer().stopQMPEventMonitorLocked();
    peer().domain()->close();
    peer().domain().reset();
    peer().mon()->disconnect();
    peer().mon().reset();
  }
  size_t connectedBefore = ofType("vm.qmp").size();
  ASSERT_FALSE(m_->RequestPowerdown(bg));
  EXPECT_EQ(ofType("vm.qmp").size(), connectedBefore + 1);
  EXPECT_EQ(commands("system_powerdown").size(), 1u);
  EXPECT_LT(indexOf("vm.qmp"), indexOf("vm.stop.requested"));
}

TEST_F(PowerTest, WaitForExitEndsWithItsScope) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto [ctx, cancel] = base::Context::withTimeout(bg, 100ms);
  EXPECT_TRUE(base::is(m_->WaitForExit(ctx), base::ErrDeadlineExceeded));
  cancel();
}

// ---- Boot-media eject through the drives QEMU reports.

class EjectTest : public PowerTest {
 protected:
  void SetUp() override {
    PowerTest::SetUp();
    iso_ = dir_.write("media/boot.iso", "iso");
  }
  // query-block lists these drives.
  void startWithDrives(const std::string& drives, Settings more = {}) {
    more["FAKE_QEMU_REPLIES"] = fmt::format(R"({{"query-block": {}}})", drives);
    ASSERT_NO_FATAL_FAILURE(start(more, iso_));
  }
  std::string iso_;
};

TEST_F(EjectTest, MatchesTheDriveByItsCleanedPath) {
  std::string messy = dir_.path() + "//media/./x/../boot.iso ";
  ASSERT_NO_FATAL_FAILURE(startWithDrives(fmt::format(
      R"([{{"device":"disk0","removable":false,"inserted":{{"file":"{0}"}}}},)"
      R"({{"device":"ide0-cd1","removable":true,"inserted":{{"file":"/elsewhere.iso"}}}},)"
      R"({{"device":" ide1-cd0 ","removable":true,"inserted":{{"file":" ","image":{{"filename":"{1}"}}}}}}])",
      iso_, messy)));
  ASSERT_FALSE(m_->EjectBootMedia());
  EXPECT_EQ(commands("eject"),
            std::vector<std::string>{R"({"execute":"eject","arguments":{"device":"ide1-cd0","force":true}})"});
  auto ev = ofType("vm.boot-media.detached");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "installation media detached");
  EXPECT_EQ(base::marshalCompact(*ev[0].data), fmt::format(R"({{"device":"ide1-cd0","path":"{}"}})", iso_));
  EXPECT_TRUE(base::is(m_->EjectBootMedia(), ErrBootMediaNotAttached));
}

TEST_F(EjectTest, FallsBackToTheInstallDrive) {
  ASSERT_NO_FATAL_FAILURE(startWithDrives("[]"));
  ASSERT_FALSE(m_->EjectBootMedia());
  EXPECT_EQ(commands("eject"),
            std::vector<std::string>{R"({"execute":"eject","arguments":{"id":"cd0-dev","force":true}})"});
  auto ev = ofType("vm.boot-media.detached");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ((*ev[0].data)["device"], "cd0");
}

TEST_F(EjectTest, AFailedFallbackKeepsTheMedium) {
  ASSERT_NO_FATAL_FAILURE(
      startWithDrives(fmt::format(R"([{{"device":"cd0","removable":true,"inserted":{{"file":"{}"}}}}])", iso_),
                      {{"FAKE_QEMU_REFUSE", "eject"}}));
  base::Error err = m_->EjectBootMedia();
  EXPECT_EQ(err.text(), "eject boot media: eject refused");
  EXPECT_EQ(commands("eject").size(), 2u);  // by drive name, then the fallback
  EXPECT_EQ(ofType("vm.boot-media.detached").size(), 0u);
  // Still recorded, so a later eject tries again.
  EXPECT_FALSE(base::is(m_->EjectBootMedia(), ErrBootMediaNotAttached));
  EXPECT_EQ(commands("eject").size(), 4u);
}

}  // namespace
}  // namespace vm

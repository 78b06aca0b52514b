// Machine start, exit watch and QMP events against the scripted fake QEMU,
// for what the real program cannot be made to do here.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/fake_qemu.h"
#include "internal/vm/testdata/manager_fixture.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// A context that is never cancelled, for starts that are not meant to be interrupted.
const base::Context bg = base::Context::background();

// Starts the scripted fake QEMU with a 16M disk. Each test picks the fake's behaviour through
// useFake.
class StartTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    cfg_.vm.diskSize = "16M";
    // The stand-in either fails at once or keeps running: a short window
    // tells the two apart.
    useTimeouts(kShort);
  }
  static constexpr Timeouts kShort{.startupWindow = 500ms};
  // Writes the binary path under cfgMu_ exclusively, the same mutex that lockedConfig gives the
  // manager, so the write cannot race a config read.
  void useFake(const std::map<std::string, std::string>& settings) {
    std::unique_lock g(cfgMu_);
    cfg_.vm.qemuBinary = testing::writeFakeQEMU(dir_, settings);
  }
};

// The fake exits 3 s after start, well after the window, with a chosen code or signal. wantData is
// the exit data with pid and logTail removed.
TEST_F(StartTest, ExitsAfterTheWindowCarryTheirStatus) {
  struct Case {
    std::map<std::string, std::string> fake;
    std::string summary;
    std::string wantData;  // without pid and logTail
  } cases[] = {
      // Exits well after the 500 ms window, once QMP and the viewer are up.
      {{{"FAKE_QEMU_EXIT_AFTER_MS", "3000"}}, "exit code 0",
       R"({"exitCode":0,"summary":"exit code 0","unexpected":true})"},
      {{{"FAKE_QEMU_EXIT_AFTER_MS", "3000"}, {"FAKE_QEMU_EXIT_CODE", "1"}}, "exit status 1",
       R"({"error":"exit status 1","exitCode":1,"summary":"exit status 1","unexpected":true})"},
      {{{"FAKE_QEMU_EXIT_AFTER_MS", "3000"}, {"FAKE_QEMU_EXIT_SIGNAL", "KILL"}}, "signal: killed",
       R"({"error":"signal: killed","exitCode":0,"signal":"killed","summary":"signal: killed","unexpected":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    useFake(c.fake);
    // The events are counted from this point, so later cases compare only their own run. Only the
    // first start creates the disk, which is why only it publishes vm.disk.
    size_t before = hub_->Recent(0).size();
    ASSERT_FALSE(m_->Start(bg, "", "", ""));
    auto [p, done] = run();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->waitFor(10s));

    auto all = hub_->Recent(0);
    std::vector<std::string> seen;
    for (size_t i = before; i < all.size(); ++i) seen.push_back(all[i].type);
    std::vector<std::string> want{"vm.start", "vm.qmp", "viewer.start", "error", "vm.exit"};
    if (before == 0) want.insert(want.begin(), "vm.disk");
    EXPECT_EQ(seen, want);

    auto exit = last("vm.exit");
    EXPECT_EQ(exit.message, "vm process exited unexpectedly: " + c.summary);
    EXPECT_EQ(last("error").message, "vm exited unexpectedly");
    base::json data = *exit.data;
    EXPECT_EQ(data["pid"], p->pid());
    // The log tail in the exit data reaches back to this run's launch header.
    EXPECT_NE(data["logTail"].get<std::string>().find("=== QEMU launch "), std::string::npos);
    data.erase("pid");
    data.erase("logTail");
    EXPECT_EQ(base::marshalCompact(data), c.wantData);
    // The error event carries exactly the same data as vm.exit.
    EXPECT_EQ(*last("error").data, *exit.data);

    Status st = m_->GetStatus();
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.pid, 0);
    EXPECT_EQ(st.viewerURL, "");
  }
}

// The fake exits with status 1 after 150 ms, inside a 60 s window, so Start must return on the
// exit rather than on the end of the window.
TEST_F(StartTest, AnExitDuringTheWindowFailsTheStartAndTheNextOneRuns) {
  // A window far longer than the stand-in lives: the start ends with the
  // exit, not with the window.
  useTimeouts({.startupWindow = 60s});
  useFake({{"FAKE_QEMU_EXIT_AFTER_MS", "150"},
           {"FAKE_QEMU_EXIT_CODE", "1"},
           {"FAKE_QEMU_STDERR", "qemu-system-x86_64: -machine foo: unsupported machine type\n\n"}});
  auto began = std::chrono::steady_clock::now();
  base::Error err = m_->Start(bg, "", "", "");
  ASSERT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  // The log may or may not begin with a newline before the header. The stderr text's trailing
  // blank lines do not appear at the end of the error.
  EXPECT_TRUE(base::startsWith(err.text(), "qemu exited during startup: \n=== QEMU launch ") ||
              base::startsWith(err.text(), "qemu exited during startup: === QEMU launch "))
      << err.text();
  EXPECT_TRUE(base::endsWith(err.text(), "\nqemu-system-x86_64: -machine foo: unsupported machine type"))
      << err.text();

  EXPECT_EQ(types(), (std::vector<std::string>{"vm.disk", "error", "vm.exit"}));
  EXPECT_EQ(last("error").message, "vm exited during startup");
  auto exit = last("vm.exit");
  EXPECT_EQ(exit.message, "vm process exited during startup");
  EXPECT_EQ((*exit.data)["startupError"], err.text());
  EXPECT_EQ((*exit.data)["unexpected"], true);
  EXPECT_EQ((*exit.data)["exitCode"], 1);
  EXPECT_EQ(*last("error").data, *exit.data);
  // A failed start leaves no run behind.
  EXPECT_FALSE(run().first);

  // Once the start has returned, the end of its scope leaves QEMU alone:
  // nothing waits on the scope any more, and QEMU still answers over QMP.
  useTimeouts(kShort);
  useFake({});
  auto [ctx, cancel] = base::Context::withCancel(bg);
  ASSERT_FALSE(m_->Start(ctx, "", "", ""));
  // The successful Start left no callback registered on ctx, so the cancel below cannot reach the
  // running QEMU.
  EXPECT_EQ(ctx.registeredCallbacks(), 0u);
  cancel();
  Status st = m_->GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.qmpStatus, "StatusRunning");
  // The only vm.exit is the one from the first failed start.
  EXPECT_EQ(count("vm.exit"), 1u);
}

TEST_F(StartTest, WithoutAQMPSocketTheStartWarnsAndSucceeds) {
  // With no QMP socket, Start waits out the window and then the whole QMP timeout, warns, and
  // still succeeds.
  const Timeouts t{.startupWindow = 300ms, .startQMP = 2s};
  useTimeouts(t);
  useFake({{"FAKE_QEMU_NO_QMP", "1"}});
  auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(m_->Start(bg, "", "", ""));
  EXPECT_GE(std::chrono::steady_clock::now() - began, t.startupWindow + t.startQMP);
  auto warn = last("warn");
  EXPECT_EQ(warn.message, "qmp not connected yet");
  // The warning carries the connect error for the missing socket path.
  EXPECT_EQ((*warn.data)["error"], "connect " + cfg_.vm.qmpSocketPath + ": no such file or directory");
  EXPECT_EQ(count("vm.qmp"), 0u);
  EXPECT_EQ(count("viewer.start"), 1u);

  Status st = m_->GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, run().first->pid());
  // Without QMP, no run state is known, so qmpStatus stays empty while the viewer URL is still
  // set.
  EXPECT_EQ(st.qmpStatus, "");
  EXPECT_EQ(st.viewerURL, kDefaultViewerPath);
}

TEST_F(StartTest, CancelledWhileConnectingQMPEndsQEMUAsAnExpectedExit) {
  useFake({{"FAKE_QEMU_NO_QMP", "1"}});
  // The subscription lets the cancel follow the moment vm.start is published, so it lands during
  // the QMP wait.
  auto [id, queue] = hub_->Subscribe();
  auto [ctx, cancel] = base::Context::withCancel(bg);
  std::thread canceller([&, queue = queue, cancel = cancel] {
    while (auto ev = queue->popFor(bg, 30s)) {
      // vm.start is published just before the QMP wait begins.
      if (ev->type == "vm.start") {
        cancel();
        return;
      }
    }
  });
  {
    // The block ends Start and joins the canceller before the subscription is dropped.
    base::Error err = m_->Start(ctx, "", "", "");
    canceller.join();
    EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.text();
  }
  hub_->Unsubscribe(id);
  // The exit watcher reports the end; the manager may still be cleaning up.
  ASSERT_TRUE(testsupport::eventually([&] { return count("vm.exit") == 1; }));
  auto exit = last("vm.exit");
  // A cancel during the QMP wait gives "vm process exited", not the "during startup" message that
  // a cancel inside the window gives.
  EXPECT_EQ(exit.message, "vm process exited");
  EXPECT_EQ((*exit.data)["unexpected"], false);
  EXPECT_EQ((*exit.data)["signal"], "killed");
  EXPECT_EQ(count("error"), 0u);
  EXPECT_EQ(count("warn"), 0u);
  EXPECT_EQ(count("viewer.start"), 0u);
  ASSERT_TRUE(testsupport::eventually([&] { return !run().first; }));
}

TEST_F(StartTest, InternalErrorStateIsSummarisedAndAStopReportsIt) {
  // The fake reports internal-error from the start and writes a log line with leading spaces.
  useFake({{"FAKE_QEMU_STATUS", "internal-error"},
           {"FAKE_QEMU_STDERR", "boot\n  KVM: entry failed, hardware error 0x80000021\nmore"}});
  ASSERT_FALSE(m_->Start(bg, "", "", ""));
  const std::string want = "QEMU entered StatusInternalError: KVM: entry failed, hardware error 0x80000021";

  Status st = m_->GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.qmpStatus, "StatusInternalError");
  // The status error joins the run state to that log line, with the leading spaces gone, and the
  // log tail ends with the fake's stderr.
  EXPECT_EQ(st.error, want);
  EXPECT_EQ(st.logPath, logPath());
  EXPECT_TRUE(base::endsWith(st.logTail, "KVM: entry failed, hardware error 0x80000021\nmore")) << st.logTail;

  ASSERT_TRUE(m_->RunMonitorCommand("stop"));
  // The fake's stop leaves the internal-error state as it is, so the STOP event is reported as
  // vm.error and no vm.pause is published.
  ASSERT_TRUE(testsupport::eventually([&] { return count("vm.error") == 1; }));
  auto ev = last("vm.error");
  EXPECT_EQ(ev.message, want);
  EXPECT_EQ((*ev.data)["pid"], st.pid);
  EXPECT_EQ((*ev.data)["qmpStatus"], "StatusInternalError");
  EXPECT_EQ((*ev.data)["error"], want);
  EXPECT_EQ((*ev.data)["logPath"], logPath());
  EXPECT_EQ(count("vm.pause"), 0u);
}

// QEMU reports the guest's SHUTDOWN and exits at once: the exit still counts
// as the guest's own.
TEST_F(StartTest, AGuestShutdownSeenOnQMPIsAnExpectedExit) {
  // A zero delay makes the fake exit right after its SHUTDOWN event. Three starts in a row check
  // that each exit is still classed as the guest's own.
  useFake({{"FAKE_QEMU_POWERDOWN", "shutdown"}, {"FAKE_QEMU_SHUTDOWN_DELAY_MS", "0"}});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(m_->Start(bg, "", "", ""));
    auto [p, done] = run();
    auto dom = domain();
    ASSERT_TRUE(dom);
    ASSERT_FALSE(dom->systemPowerdown(bg));
    ASSERT_TRUE(done->waitFor(10s));
    auto exit = last("vm.exit");
    EXPECT_EQ(exit.message, "vm process exited");
    EXPECT_EQ((*exit.data)["unexpected"], false);
    EXPECT_EQ((*exit.data)["summary"], "exit code 0");
    EXPECT_EQ(count("error"), 0u);
  }
}

// With the viewer off the start announces no viewer, whatever the transport.
TEST_F(StartTest, WithTheViewerOffNoViewerIsAnnounced) {
  useFake({});
  // The transport is set to show that disabling the viewer wins over any transport value.
  cfg_.viewer.enabled = false;
  cfg_.vm.vncTransport = "qemu-websocket";
  ASSERT_FALSE(m_->Start(bg, "", "", ""));
  EXPECT_EQ(types(), (std::vector<std::string>{"vm.disk", "vm.start", "vm.qmp"}));
  Status st = m_->GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.qmpStatus, "StatusRunning");
  EXPECT_EQ(st.viewerURL, "");
}

// A reader still bound to a run that has ended drops its events and never
// marks the run that is current now.
TEST_F(StartTest, EventsOfAnEndedRunAreDropped) {
  // Marks one run as retired and installs the other as the active run under the manager's lock.
  auto ended = std::make_shared<vmRunState>();
  ended->retired = true;
  auto current = std::make_shared<vmRunState>();
  {
    auto g = peer().lock();
    peer().activeRun() = current;
  }
  for (std::string ev : {"RESET", "STOP", "SHUTDOWN"}) {
    // Each event for the retired run is dropped. None is published, and neither run records a
    // shutdown.
    peer().handleQMPEventForRun(ended, ev, base::json{{"guest", true}});
  }
  EXPECT_EQ(types(), std::vector<std::string>{});
  EXPECT_FALSE(ended->shutdownObserved);
  EXPECT_FALSE(current->shutdownObserved);

  // The event name is matched after trimming, and a SHUTDOWN event with null data still marks the
  // run.
  peer().handleQMPEventForRun(current, " SHUTDOWN ", nullptr);
  EXPECT_TRUE(current->shutdownObserved);
  peer().handleQMPEventForRun(current, "RESET", base::json{{"guest", true}});
  EXPECT_EQ(types(), std::vector<std::string>{"vm.reset"});
  // The RESET data is published just as it arrived.
  EXPECT_EQ(base::marshalCompact(*last("vm.reset").data), R"({"guest":true})");
  // The active run is cleared under the lock, so teardown finds no run to stop.
  auto g = peer().lock();
  peer().activeRun().reset();
}

// Only a socket is removed from the QMP path before a start.
TEST_F(StartTest, OnlyAStaleSocketIsRemovedFromTheQMPPath) {
  useFake({});
  // A failing firmware lookup stops the start after the clean-up step.
  cfg_.vm.bootProfile = "uefi";
  // The missing firmware file makes Start fail right after the QMP path clean-up, so no QEMU is
  // launched.
  cfg_.vm.ovmfCodePath = dir_.file("no-such-code.fd");

  // qmp.sock in the temp dir is the QMP path in this config, as the checks below show. A regular
  // file there must survive the start.
  std::string keep = dir_.write("qmp.sock", "not a socket");
  EXPECT_TRUE(m_->Start(bg, "", "", ""));
  EXPECT_EQ(*base::readFile(keep), "not a socket");

  ASSERT_FALSE(base::removeFile(keep));
  {
    // Binding creates the socket file on disk, and the file stays after the fd closes at the end
    // of the block, like a socket left by a dead QEMU.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, keep.data(), keep.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(base::lstatPath(keep));
  base::Error err = m_->Start(bg, "", "", "");
  EXPECT_TRUE(base::startsWith(err.text(), "OVMF code file invalid: ")) << err.text();
  // This time the start removed the leftover socket before failing on the firmware.
  EXPECT_FALSE(base::lstatPath(keep));
  EXPECT_FALSE(run().first);
}

}  // namespace
}  // namespace vm

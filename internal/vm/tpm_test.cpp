/*
 * Tests how the manager runs the TPM emulator: starting and stopping it, when its unexpected exit
 * is published as a "vm.tpm.exit" event and when it is kept quiet, how a start fails, and how a
 * UEFI TPM launch spec wires QEMU to its socket. Each helper takes the manager's lock through
 * ManagerTestPeer before calling a Locked method or reading its fields. Tests set the manager's
 * machine process to a sleep or true process to choose the state the emulator's exit watcher sees.
 */
#include "internal/vm/tpm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

class TPMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = config::Default(tmp.path());
    hub = events::NewHub();
    // The manager reads cfg through this lambda, so a test can change cfg.vm fields after SetUp
    // and before start() and the change takes effect.
    m = NewManager([this] { return cfg; }, hub);
  }
  // Replaces the manager; a test calls this before changing cfg or starting anything, since the
  // old manager and its state are dropped.
  void useTimeouts(const Timeouts& t) { m = NewManager([this] { return cfg; }, hub, {WithTimeouts(t)}); }

  // Waits until the exit watcher of the emulator proc has returned: it holds
  // the last other reference to proc until then.
  static bool watcherDone(const std::shared_ptr<base::Process>& proc) {
    // The test's own copy is the last one left once the watcher has returned, so a count of 1
    // means it is done.
    return testsupport::eventually([&] { return proc.use_count() == 1; });
  }

  base::Error start(const base::Context& ctx = base::Context::background()) {
    auto g = peer().lock();
    // The Locked method expects the lock held by the caller, which is why the guard comes first.
    return peer().startSWTPMLocked(ctx, m->configCopy());
  }

  void stop() {
    auto g = peer().lock();
    peer().stopSWTPMLocked();
  }

  std::shared_ptr<base::Process> current() {
    auto g = peer().lock();
    return peer().swtpm();
  }

  std::string script(const std::string& name, const std::string& body) {
    // The file must be executable so that it can be named as cfg.vm.swtpmBinary.
    std::string p = tmp.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  std::shared_ptr<base::Process> spawn(std::string program, std::vector<std::string> args) {
    base::SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    auto p = base::Process::spawn(o);
    EXPECT_TRUE(p);
    return *p;
  }

  // Only exit reports are kept; other events such as the "vm.tpm" enable event are left out.
  std::vector<events::Event> tpmExits() {
    std::vector<events::Event> out;
    for (auto& e : hub->Recent(0))
      if (e.type == "vm.tpm.exit") out.push_back(e);
    return out;
  }

  bool isSocket(const std::string& p) {
    auto st = base::lstatPath(p);
    return st && S_ISSOCK(st->st_mode);
  }

  std::string sockPath() { return base::joinPath(peer().imageDir(), "tpm/swtpm.sock"); }

  ManagerTestPeer peer() { return ManagerTestPeer(m); }

  testsupport::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<events::Hub> hub;
  std::shared_ptr<Manager> m;
};

TEST_F(TPMTest, RealEmulatorCreatesItsSocketAndStops) {
  // The emulator's log goes to <logDir>/swtpm.log, so the log directory has to exist before the
  // start.
  ASSERT_FALSE(base::mkdirAll(peer().logDir()));
  ASSERT_FALSE(start());
  auto proc = current();
  ASSERT_TRUE(proc);
  EXPECT_TRUE(isSocket(sockPath()));
  EXPECT_EQ(peer().swtpmSockPath(), sockPath());
  EXPECT_TRUE(base::isRegularFile(base::joinPath(peer().logDir(), "swtpm.log")));
  EXPECT_EQ(base::statPath(base::joinPath(peer().imageDir(), "tpm"))->st_mode & 0777, 0755u);

  // After a stop the socket path is cleared, the socket file is gone and the process is dead, and
  // none of that counts as an exit.
  stop();
  EXPECT_FALSE(current());
  EXPECT_EQ(peer().swtpmSockPath(), "");
  EXPECT_FALSE(base::lstatPath(sockPath()));
  EXPECT_FALSE(proc->alive());
  ASSERT_TRUE(watcherDone(proc));
  EXPECT_TRUE(tpmExits().empty());  // a stop is not an exit to report
}

TEST_F(TPMTest, KilledWhileVMActiveIsReported) {
  ASSERT_FALSE(start());
  // A live process as the machine makes the emulator's death count as happening while the VM is
  // active.
  auto sleeper = spawn("sleep", {"30"});
  {
    auto g = peer().lock();
    peer().proc() = sleeper;  // stands in for the running machine
  }
  ASSERT_FALSE(current()->signal(SIGKILL));
  ASSERT_TRUE(testsupport::eventually([&] { return !tpmExits().empty(); }));
  auto e = tpmExits()[0];
  EXPECT_EQ(e.message, "TPM2 emulator exited while VM was active");
  // The data holds the process's exit text and the socket path, e.g. {"error":"signal:
  // killed","socket":"<imageDir>/tpm/swtpm.sock"}.
  EXPECT_EQ(base::marshalCompact(*e.data), R"({"error":"signal: killed","socket":")" + sockPath() + R"("})");
  // The watcher also forgets the emulator and removes its socket file.
  EXPECT_FALSE(current());
  EXPECT_FALSE(base::lstatPath(sockPath()));
  testsupport::killAndReap(sleeper);
}

TEST_F(TPMTest, ExitWithoutMachineIsReportedAsDuringStartup) {
  // With no machine process set, an exit is reported as happening during startup.
  ASSERT_FALSE(start());
  ASSERT_FALSE(current()->signal(SIGTERM));
  ASSERT_TRUE(testsupport::eventually([&] { return !tpmExits().empty(); }));
  auto e = tpmExits()[0];
  EXPECT_EQ(e.message, "TPM2 emulator exited during startup");
  EXPECT_EQ(e.data->at("socket"), sockPath());
}

// swtpm ends by itself once QEMU closes its connection: after QEMU exited,
// or while the manager powers it down or forces it off, nothing is reported.
TEST_F(TPMTest, ExitFollowingTheMachineIsQuiet) {
  enum Kind { Exited, PowerDown, Forced };
  for (Kind kind : {Exited, PowerDown, Forced}) {
    ASSERT_FALSE(start());
    // For Exited, true has already ended and been waited on, so the machine process is set but no
    // longer running.
    auto qemu = kind == Exited ? spawn("true", {}) : spawn("sleep", {"30"});
    if (kind == Exited) {
      ASSERT_TRUE(qemu->wait(base::Context::background()));
    }
    {
      auto g = peer().lock();
      peer().proc() = qemu;
      peer().stopRequested() = kind == PowerDown;
      peer().forcingStop() = kind == Forced;
    }
    auto tpm = current();
    ASSERT_FALSE(tpm->signal(SIGTERM));
    ASSERT_TRUE(testsupport::eventually([&] { return !current(); })) << kind;
    EXPECT_FALSE(base::lstatPath(sockPath()));
    ASSERT_TRUE(watcherDone(tpm)) << kind;
    EXPECT_TRUE(tpmExits().empty()) << kind;
    testsupport::killAndReap(qemu);
    // Resets the machine state under the lock so the next kind starts from a clean manager.
    auto g = peer().lock();
    peer().proc().reset();
    peer().stopRequested() = peer().forcingStop() = false;
  }
}

// QEMU shuts the emulator down while it tears itself down, and is gone a
// moment later: the guest powering itself off is no emulator failure.
TEST_F(TPMTest, ExitJustBeforeTheMachinesOwnExitIsQuiet) {
  ASSERT_FALSE(start());
  // The machine process is still alive when the emulator is signalled and ends about 0.3 s later;
  // no report may come of it.
  auto qemu = spawn("sleep", {"0.3"});
  {
    auto g = peer().lock();
    peer().proc() = qemu;
  }
  auto tpm = current();
  ASSERT_FALSE(tpm->signal(SIGTERM));
  ASSERT_TRUE(watcherDone(tpm));
  EXPECT_FALSE(current());
  ASSERT_TRUE(qemu->wait(base::Context::background()));
  EXPECT_TRUE(tpmExits().empty());
  auto g = peer().lock();
  peer().proc().reset();
}

TEST_F(TPMTest, EarlyExitGivesItsErrorAndNoEvent) {
  // false exits at once, so the 120 s socket wait cannot be what ends the start.
  useTimeouts({.swtpmSocket = 120s});  // only the exit can end the wait
  cfg.vm.swtpmBinary = "false";
  base::Error err = start();
  EXPECT_EQ(err.text(), "swtpm exited before creating control socket");
  EXPECT_FALSE(current());
  // The emulator's watcher reaches the manager only through a weak
  // reference: once the manager is gone, nothing more can be published.
  std::weak_ptr<Manager> gone = m;
  // Dropping the test's reference lets the manager be destroyed once the watcher's own references
  // are gone.
  m.reset();
  ASSERT_TRUE(testsupport::eventually([&] { return gone.expired(); }));
  EXPECT_TRUE(tpmExits().empty());
}

TEST_F(TPMTest, EmulatorWithoutSocketIsStoppedAfterTheWait) {
  // Long enough for the stand-in to have written its pid on a loaded machine.
  const Timeouts t{.swtpmSocket = 2s};
  useTimeouts(t);
  std::string pidFile = tmp.file("pid");
  // The script writes its pid and then execs sleep, so the written pid is the very process the
  // manager has to stop.
  cfg.vm.swtpmBinary = script("mute-swtpm", "echo $$ > " + pidFile + "; exec sleep 30");
  auto began = std::chrono::steady_clock::now();
  base::Error err = start();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(err.text(), "swtpm did not create control socket in time");
  EXPECT_GE(took, t.swtpmSocket);
  // The upper bound leaves room for the stop's SIGTERM and SIGKILL grace periods after the wait.
  EXPECT_LT(took, t.swtpmSocket + 20s);  // the wait ends, with the emulator's stop
  EXPECT_FALSE(current());
  auto pidText = base::readFile(pidFile);
  ASSERT_TRUE(pidText) << "the stand-in did not run: " << pidText.error().text();
  std::string pid = base::trimSpace(*pidText);
  // A /proc entry stays until the process has been reaped, so this checks it was stopped and
  // waited on.
  EXPECT_TRUE(testsupport::eventually([&] { return !base::statPath("/proc/" + pid + "/cmdline"); }, 30s));
  EXPECT_TRUE(tpmExits().empty());
}

TEST_F(TPMTest, EndOfTheStartsScopeEndsTheWait) {
  // A socket wait that cannot run out first: only the scope ends it.
  useTimeouts({.swtpmSocket = 120s});
  cfg.vm.swtpmBinary = script("mute-swtpm", "exec sleep 30");
  {
    // The cancel comes 300 ms into the start, well before the 120 s socket wait runs out.
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto began = std::chrono::steady_clock::now();
    base::Error err = start(ctx);
    canceller.join();
    EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_FALSE(current());
  }
  {
    // A scope with a deadline ends the start with ErrDeadlineExceeded rather than ErrCanceled.
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 300ms);
    base::Error err = start(ctx);
    cancel();
    EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded)) << err.text();
    EXPECT_FALSE(current());
  }
  auto [ended, cancel] = base::Context::withCancel(base::Context::background());
  // A scope already cancelled before the start fails it with ErrCanceled.
  cancel();
  EXPECT_TRUE(base::is(start(ended), base::ErrCanceled));
}

TEST_F(TPMTest, UEFITPMSpecCarriesTheEmulatorsSocket) {
  cfg.vm.bootProfile = "uefi-tpm";
  cfg.vm.enableKVM = false;
  ASSERT_FALSE(base::mkdirAll(peer().imageDir()));
  base::Result<LaunchSpec> spec;
  {
    auto g = peer().lock();
    spec = peer().buildLaunchSpecLocked(base::Context::background(), m->configCopy(), "", "", "", m->DiskPath());
  }
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_TRUE(spec->tpmEnabled);
  EXPECT_EQ(spec->tpmSocketPath, sockPath());
  auto args = buildQEMUArgs(*spec);
  ASSERT_GE(args.size(), 12u);
  // Six option pairs: two pflash drives, the chardev, the tpmdev, the device and the sandbox.
  std::vector<std::string> tail(args.end() - 12, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "-drive", "if=pflash,format=raw,readonly=on,file=" + peer().imageDir() + "/OVMF_CODE.fd",
                      "-drive", "if=pflash,format=raw,file=" + peer().imageDir() + "/OVMF_VARS.fd",
                      "-chardev", "socket,id=chrtpm,path=" + sockPath(),
                      "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                      "-device", "tpm-crb,tpmdev=tpm0",
                      "-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"}));
  // The last event published is the one announcing the emulator, with its model and socket.
  auto evs = hub->Recent(0);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().type, "vm.tpm");
  EXPECT_EQ(evs.back().message, "TPM2 emulator enabled");
  EXPECT_EQ(base::marshalCompact(*evs.back().data), R"({"model":"tpm-crb","socket":")" + sockPath() + R"("})");
  stop();
}

TEST_F(TPMTest, PathWithACommaIsRefused) {
  // The tpm directory is <imageDir>/tpm, so the comma comes from the image directory; the path
  // ends up in comma-separated option strings such as the chardev's path=, where a comma would
  // start a new option.
  m = NewManager([this] { return cfg; }, hub, {WithImageDir(tmp.file("img,type=x"))});
  EXPECT_EQ(start().text(), "swtpm cannot use a path containing a comma: " + tmp.file("img,type=x/tpm"));
  EXPECT_FALSE(current());
}

TEST_F(TPMTest, ProgramNotFound) {
  // The name is trimmed of spaces before the PATH lookup, as the error text shows.
  cfg.vm.swtpmBinary = "  no-such-swtpm  ";
  EXPECT_EQ(start().text(), "no-such-swtpm not found in PATH");
  cfg.vm.swtpmBinary = "";
  ASSERT_FALSE(start());  // blank means "swtpm"
  // The blank name started a real emulator, which has to be stopped.
  stop();
}

}  // namespace
}  // namespace vm

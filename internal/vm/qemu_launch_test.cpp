// The built command line against the real QEMU under software emulation,
// with the host's OVMF firmware and a real swtpm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/vm/firmware.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// True only when a is a whole element of args, not a substring of one.
bool contains(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// Returns the types of every event the hub holds, in the order Recent(0) gives them. The TPM check
// below reads back() as the newest event.
std::vector<std::string> eventTypes(events::Hub& hub) {
  std::vector<std::string> out;
  for (auto& e : hub.Recent(0)) out.push_back(e.type);
  return out;
}

TEST(QEMULaunch, UEFIWithTPMBootsUnderTCGAndKeepsItsVariableStore) {
  testsupport::TempDir tmp;
  std::string dir = tmp.file("img");
  // A comma in these paths shows that option lists keep a path whole.
  std::string attach = tmp.write("media,1/attach,1.iso", std::string(1 << 20, '\0'));
  config::Config cfg = config::Default(tmp.path());
  // With KVM off QEMU runs under TCG, so the spec carries the software CPU model "max,-vmx,-svm"
  // and no -enable-kvm.
  cfg.vm.enableKVM = false;
  cfg.vm.bootProfile = "uefi-tpm";
  cfg.vm.memory = "512M";
  cfg.vm.diskSize = "1G";
  cfg.vm.vncDisplay = 47;
  cfg.vm.qmpSocketPath = tmp.file("run,1/qmp,1.sock");
  std::shared_mutex cfgMu;
  auto hub = events::NewHub();
  auto m = NewManager(lockedConfig(cfg, cfgMu), hub, {WithImageDir(dir), WithLogDir(dir)});
  ManagerTestPeer peer(m);
  ASSERT_FALSE(base::mkdirAll(dir));
  // The QMP socket's directory must exist before QEMU binds the socket in it.
  ASSERT_FALSE(base::mkdirAll(tmp.file("run,1")));

  LaunchSpec spec;
  {
    // The two Locked helpers run under the manager's lock, on a copy of the config taken inside
    // it.
    auto g = peer.lock();
    config::Config c = m->configCopy();
    auto disk = peer.ensureDiskImageLocked(base::Context::background(), c);
    ASSERT_TRUE(disk) << disk.error().text();
    auto s = peer.buildLaunchSpecLocked(base::Context::background(), c, "", attach, "", *disk);
    ASSERT_TRUE(s) << s.error().text();
    spec = *s;
  }
  // Building the spec announces the disk, the firmware and the TPM, in that order and nothing
  // else.
  EXPECT_EQ(eventTypes(*hub), (std::vector<std::string>{"vm.disk", "vm.firmware", "vm.tpm"}));
  EXPECT_TRUE(spec.tpmEnabled);
  EXPECT_EQ(spec.cpuModel, "max,-vmx,-svm");
  auto args = buildQEMUArgs(spec);
  // Inside a QEMU option list a comma in a value is written as two commas. So "run,1/qmp,1.sock"
  // must appear as "run,,1/qmp,,1.sock", and the option stays whole.
  EXPECT_TRUE(contains(args, "unix:" + tmp.file("run,,1/qmp,,1.sock") + ",server,wait=off"));
  EXPECT_TRUE(contains(args, "file=" + tmp.file("media,,1/attach,,1.iso") +
                                 ",id=cd1,if=none,format=raw,media=cdrom,readonly=on"));
  EXPECT_FALSE(contains(args, "-enable-kvm"));

  auto sources = peer.resolveOVMFPaths(cfg);
  ASSERT_TRUE(sources);
  // The code firmware the launch uses has the same content as the host's OVMF code file it was
  // taken from.
  EXPECT_EQ(*fileSHA256(spec.ovmfCodePath), *fileSHA256(sources->code));

  std::string logPath = base::joinPath(dir, "qemu.log");
  base::SpawnOptions opts;
  opts.program = cfg.vm.qemuBinary;
  opts.args = args;
  opts.output = base::OutputMode::AppendToFile;
  opts.logPath = logPath;
  auto qemu = base::Process::spawn(opts);
  ASSERT_TRUE(qemu) << qemu.error().text();
  // Up once QMP has greeted and answers: every device, the TPM included, is
  // set up by then.
  const base::Context bg = base::Context::background();
  // Waits up to 60s for the socket to accept a connection. On failure QEMU's log is printed.
  ASSERT_TRUE(testsupport::eventually([&] { return probeUnixSocket(bg, spec.qmpSocketPath, 1s).ok(); }, 60s))
      << base::readFile(logPath).value_or("");
  {
    // A full QMP handshake and then query-status show the guest running under TCG.
    auto mon = QMPMonitor::connect(bg, spec.qmpSocketPath, 60s);
    ASSERT_TRUE(mon) << mon.error().text();
    auto dom = QMPDomain::create(*mon);
    ASSERT_TRUE(dom) << dom.error().text();
    auto st = (*dom)->queryStatus(bg, 30s);
    EXPECT_TRUE(st && st->status == "running") << (st ? st->status : st.error().text());
    (*dom)->close();
    (*mon)->disconnect();
  }
  bool alive = (*qemu)->alive();
  EXPECT_TRUE(alive) << base::readFile(logPath).value_or("");
  if (alive) {
    auto st = base::lstatPath(spec.qmpSocketPath);
    EXPECT_TRUE(st && S_ISSOCK(st->st_mode)) << spec.qmpSocketPath;

    // The emulator dying under a running machine is reported.
    std::shared_ptr<base::Process> tpm;
    {
      auto g = peer.lock();
      // The QEMU process is handed to the manager, so it sees an active machine and reports the
      // swtpm's death as vm.tpm.exit.
      peer.proc() = *qemu;
      tpm = peer.swtpm();
    }
    ASSERT_TRUE(tpm);
    ASSERT_FALSE(tpm->signal(SIGKILL));
    ASSERT_TRUE(testsupport::eventually([&] { return eventTypes(*hub).back() == "vm.tpm.exit"; }))
        << base::readFile(logPath).value_or("");
    EXPECT_EQ(hub->Recent(1)[0].message, "TPM2 emulator exited while VM was active");
    auto g = peer.lock();
    // The process is cleared under the lock before the test kills and reaps QEMU itself.
    peer.proc().reset();
  }
  testsupport::killAndReap(*qemu);

  // A later start mirrors the code again only when it changed, and keeps the
  // variable store the guest has been using.
  auto before = base::readFile(spec.ovmfVarsPath);
  ASSERT_TRUE(before);
  // Inode numbers show whether a file was replaced, which equal content alone would not reveal.
  ino_t varsInode = base::statPath(spec.ovmfVarsPath)->st_ino;
  ino_t codeInode = base::statPath(spec.ovmfCodePath)->st_ino;
  {
    auto g = peer.lock();
    // The swtpm is stopped before the firmware setup runs again.
    peer.stopSWTPMLocked();
    auto again = peer.ensureOVMFFirmwarePaths(*sources);
    ASSERT_TRUE(again);
  }
  // Same inodes: neither file was replaced. The variable store also keeps the exact bytes the
  // guest left in it.
  EXPECT_EQ(base::statPath(spec.ovmfVarsPath)->st_ino, varsInode);
  EXPECT_EQ(base::statPath(spec.ovmfCodePath)->st_ino, codeInode);
  EXPECT_EQ(*base::readFile(spec.ovmfVarsPath), *before);
}

}  // namespace
}  // namespace vm

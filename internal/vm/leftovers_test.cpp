// Ending the QEMU and TPM emulator that an earlier server process left
// running: stand-ins run by the configured program's name whose command
// lines name this machine's paths in QEMU's and swtpm's own options are
// found and ended by the escalation; any other process, and the manager's
// own run, is left alone.
#include <gtest/gtest.h>

#include <map>

#include "internal/base/files.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/fake_qemu.h"
#include "internal/vm/testdata/machine_fixture.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

const base::Context bg = base::Context::background();

class LeftoversTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The waits meant to run out are short; SIGKILL's is only a bound.
    useTimeouts({.startupWindow = 500ms, .quitExit = 3s, .sigtermExit = 3s, .sigkillExit = 30s});
  }
  void TearDown() override {
    for (auto& [name, p] : procs_) (void)p->signal(SIGKILL);  // gone already is fine
    MachineFixture::TearDown();
  }

  std::string img(const std::string& name) const { return dir_.file("img/" + name); }
  // Starts a process that is no run of the manager's: the QEMU stand-in
  // under the configured QEMU's name (or under programName), or the program
  // given, with these arguments.
  std::shared_ptr<base::Process> spawn(const std::string& name, std::vector<std::string> args,
                                       const std::map<std::string, std::string>& settings = {},
                                       const std::string& program = "",
                                       const std::string& programName = "qemu-system-x86_64") {
    base::SpawnOptions o;
    o.program = program.empty() ? testing::writeFakeQEMU(dir_, settings, name + "/" + programName) : program;
    o.args = std::move(args);
    auto p = base::Process::spawn(o);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    procs_[name] = *p;
    return *p;
  }
  static std::vector<std::string> qemuArgs(const std::string& qmp, const std::string& disk) {
    std::vector<std::string> a = {"-name", "leftover"};
    if (!qmp.empty()) a.insert(a.end(), {"-qmp", "unix:" + qmp + ",server,wait=off"});
    a.insert(a.end(), {"-drive", "file=" + disk + ",id=disk0,if=none,format=qcow2"});
    return a;
  }

  std::map<std::string, std::shared_ptr<base::Process>> procs_;
};

TEST_F(LeftoversTest, ProcessesNamingTheMachinesPathsAreEndedAndNoOthers) {
  ASSERT_FALSE(base::mkdirAll(img("tpm")));
  const std::string disk = m_->DiskPath();
  struct ended {
    std::string name;
    std::string kind;
    std::string mode;
  };
  const std::vector<ended> want = {
      {"quits", "qemu", "qmp-quit"},
      {"ignores-quit", "qemu", "sigterm"},
      {"ignores-sigterm", "qemu", "sigkill"},
      {"without-qmp", "qemu", "sigterm"},
      {"swtpm", "swtpm", "sigterm"},
  };
  spawn("quits", qemuArgs(dir_.file("q1.sock"), disk));
  spawn("ignores-quit", qemuArgs(dir_.file("q2.sock"), disk), {{"FAKE_QEMU_IGNORE_QUIT", "1"}});
  spawn("ignores-sigterm", qemuArgs(dir_.file("q3.sock"), disk),
        {{"FAKE_QEMU_IGNORE_QUIT", "1"}, {"FAKE_QEMU_IGNORE_SIGTERM", "1"}});
  spawn("without-qmp", qemuArgs("", disk));
  spawn("swtpm",
        {"socket", "--tpm2", "--tpmstate", "dir=" + img("tpm"), "--ctrl",
         "type=unixio,path=" + img("tpm/swtpm.sock"), "--log", "level=20"},
        {}, "swtpm");
  // Left alone: another workspace's QEMU inside this image folder, a copy
  // of the disk, a program that names the paths in other options, and
  // programs of other names with a QEMU's or an emulator's very arguments
  // (a wrapper that runs QEMU, a tool of its own).
  spawn("other-workspace", qemuArgs(dir_.file("q4.sock"), img("other/disk.qcow2")));
  spawn("copy", {disk, "if=" + disk, "--ctrl", img("tpm/swtpm.sock")});
  spawn("other-option", {"-hda", "file=" + disk, "--server", "type=unixio,path=" + img("tpm/swtpm.sock")});
  std::vector<std::string> wrapped = {"qemu-system-x86_64"};
  for (const auto& a : qemuArgs(dir_.file("q5.sock"), disk)) wrapped.push_back(a);
  spawn("wrapper", wrapped, {}, "", "sudo");
  spawn("other-program", qemuArgs(dir_.file("q6.sock"), disk), {}, "", "qemu-system-x86_64-tool");
  spawn("not-swtpm", {"socket", "--tpmstate", "dir=" + img("tpm"), "--ctrl", "type=unixio,path=" + img("tpm/swtpm.sock")},
        {}, "", "swtpm-helper");
  // Each stand-in has set up its signals once its QMP socket is there.
  for (const char* sock : {"q1.sock", "q2.sock", "q3.sock", "q4.sock", "q5.sock", "q6.sock"}) {
    ASSERT_TRUE(testsupport::eventually([&] { return base::lstatPath(dir_.file(sock)).has_value(); })) << sock;
  }
  ASSERT_TRUE(testsupport::eventually([&] { return base::lstatPath(img("tpm/swtpm.sock")).has_value(); }));

  LogCapture logs;
  auto r = m_->EndLeftoverProcesses(bg);
  ASSERT_TRUE(r) << r.error().text();
  std::map<int, LeftoverProcess> byPid;
  for (const auto& p : *r) byPid[p.pid] = p;
  EXPECT_EQ(r->size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    int pid = procs_[w.name]->pid();
    ASSERT_TRUE(byPid.count(pid));
    EXPECT_EQ(byPid[pid].kind, w.kind);
    EXPECT_EQ(byPid[pid].mode, w.mode);
    EXPECT_FALSE(procs_[w.name]->alive());
    EXPECT_EQ(logs.matching(fmt::format("[vm] leftover kind={} pid={} found action=end", w.kind, pid)).size(), 1u);
    EXPECT_EQ(
        logs.matching(fmt::format("[vm] leftover kind={} pid={} result={} duration=", w.kind, pid, w.mode)).size(),
        1u);
  }
  // QEMU is ended before the emulator it may be using.
  auto found = logs.matching("found action=end");
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found.back().find("kind=swtpm"), std::string::npos);
  for (const char* name : {"other-workspace", "copy", "other-option", "wrapper", "other-program", "not-swtpm"}) {
    EXPECT_TRUE(procs_[name]->alive()) << name;
    EXPECT_FALSE(byPid.count(procs_[name]->pid())) << name;
  }
}

TEST_F(LeftoversTest, TheManagersOwnRunIsNoLeftover) {
  cfg_.vm.qemuBinary = testing::writeFakeQEMU(dir_, {});
  ASSERT_FALSE(m_->Start(bg, "", "", ""));
  auto r = m_->EndLeftoverProcesses(bg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(m_->GetStatus().running);
}

}  // namespace
}  // namespace vm

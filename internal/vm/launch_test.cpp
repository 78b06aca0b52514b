/*
 * Checks how a launch spec is built and how it becomes QEMU's argument list. The pure helpers
 * (boot profile, SMP value, CPU model, VNC transport, path cleaning, option escaping, disk sizes)
 * are called directly. The fixture tests first change cfg_, then call rebuild() for a fresh
 * manager and event hub. They then build the spec under the manager's lock through the peer and
 * compare the result, the arguments and the recorded events. The full matrix of profiles and media
 * is compared against a golden file.
 */
#include "internal/vm/launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <shared_mutex>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_fixture.h"
#include "tests/support/support.h"

namespace vm {
namespace {

// The manager fixture over a scratch workspace, with the image folder at
// its root and the boot profile left to the configuration's default. The
// firmware pair is configured so the output does not depend on which OVMF
// files the host carries, and the TPM emulator cannot be found.
class LaunchTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    cfg_ = config::Default(dir_.path());
    // With KVM off the CPU model is "max" rather than "host", so the expected arguments do not
    // depend on the test host.
    cfg_.vm.enableKVM = false;
    cfg_.vm.ovmfCodePath = "/usr/share/OVMF/OVMF_CODE_4M.fd";
    // An emulator path that cannot exist makes the uefi-tpm profile fall back to UEFI without a
    // TPM, with a warning.
    cfg_.vm.swtpmBinary = "/nonexistent/swtpm";
    rebuild();
  }

  // A fresh hub means Recent(0) later holds only the events of the next spec. An ASSERT failing
  // here returns from rebuild alone, not from the calling test.
  void rebuild() {
    hub_ = events::NewHub();
    m_ = NewManager(lockedConfig(cfg_, cfgMu_), hub_);
    // The image folder is created here because the fixture puts it at the workspace root and a
    // spec is built against it.
    ASSERT_FALSE(base::mkdirAll(peer().imageDir()));
  }

  // buildLaunchSpecLocked expects the manager's lock to be held, so the guard is taken first.
  // Empty arguments mean no boot ISO, no attached ISO and no hint.
  base::Result<LaunchSpec> spec(const std::string& boot = "", const std::string& attach = "",
                                const std::string& hint = "") {
    auto g = peer().lock();
    return peer().buildLaunchSpecLocked(base::Context::background(), m_->configCopy(), boot, attach, hint,
                                    m_->DiskPath());
  }

  // Every recorded event as "type message data", the scratch folder as $DIR.
  std::string eventLines() {
    std::string out;
    for (const auto& e : hub_->Recent(0)) {
      out += "event " + e.type + " " + e.message;
      if (e.data) out += " " + base::marshalCompact(*e.data);
      out += "\n";
    }
    return hideDir(out);
  }

  std::string hideDir(std::string s) {
    // Each pass searches again from the start, so every occurrence of the scratch path is
    // replaced, not only the first.
    for (size_t p; (p = s.find(dir_.path())) != std::string::npos;) s.replace(p, dir_.path().size(), "$DIR");
    return s;
  }
};

// The profile is trimmed and case-insensitive. "auto" and "" decide by the hint: "win11x64",
// "11L", "11", " 11e " and "Windows11" give uefi-tpm, while "11x", "11a", "2011", "win10x64" and
// "" give legacy. An explicit profile such as "bios" or "Legacy" wins over any hint.
TEST(LaunchPure, BootProfile) {
  struct Case {
    std::string profile, hint, want;
  } cases[] = {
      {"AUTO ", "win11x64", "uefi-tpm"}, {"auto", "win10x64", "legacy"},   {"", "11L", "uefi-tpm"},
      {"auto", "11", "uefi-tpm"},        {"auto", "11x", "legacy"},        {"auto", "Windows11", "uefi-tpm"},
      {"auto", "", "legacy"},            {"UEFI", "win10", "uefi"},        {"uefi-tpm", "10", "uefi-tpm"},
      {"Legacy", "win11", "legacy"},     {"bios", "win11x64", "legacy"},   {"auto", " 11e ", "uefi-tpm"},
      {"auto", "11a", "legacy"},         {"auto", "2011", "legacy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveBootProfile(c.profile, c.hint), c.want) << c.profile << " / " << c.hint;
  }
}

TEST(LaunchPure, SmallValues) {
  // A count below 1 is clamped to 1. A count n becomes one socket and one die with n cores and one
  // thread each.
  EXPECT_EQ(buildSMPValue(0), "1,sockets=1,dies=1,cores=1,threads=1");
  EXPECT_EQ(buildSMPValue(-3), "1,sockets=1,dies=1,cores=1,threads=1");
  EXPECT_EQ(buildSMPValue(4), "4,sockets=1,dies=1,cores=4,threads=1");

  // The second argument picks "host" over "max". With the first argument false, "-vmx,-svm" is
  // appended.
  EXPECT_EQ(buildCPUModel(false, true), "host,-vmx,-svm");
  EXPECT_EQ(buildCPUModel(true, true), "host");
  EXPECT_EQ(buildCPUModel(false, false), "max,-vmx,-svm");
  EXPECT_EQ(buildCPUModel(true, false), "max");

  // The transport is trimmed and lower-cased. "novnc" and an empty value both map to websockify.
  EXPECT_EQ(normalizeVNCTransport("QEMU-WebSocket "), "qemu-websocket");
  EXPECT_EQ(normalizeVNCTransport("novnc"), "websockify");
  EXPECT_EQ(normalizeVNCTransport(""), "websockify");

  EXPECT_EQ(cleanOptionalPath("  "), "");
  // The path is trimmed and normalised, and the trailing slash dropped. A blank path stays empty,
  // and a relative one is made absolute.
  EXPECT_EQ(cleanOptionalPath(" /a//b/../c/ "), "/a/c");
  EXPECT_TRUE(base::isAbs(cleanOptionalPath("rel/x.iso")));

  // Every comma is doubled, QEMU's escape inside an option list, so a path cannot close its
  // element and start a new option.
  EXPECT_EQ(escapeOptionValue("/a,b,,c"), "/a,,b,,,,c");
}

TEST(LaunchPure, DiskSizes) {
  // Accepted: digits, optionally with a fraction that has digits on both sides, then at most one
  // suffix from K, k, M, G, T, P, E. Lowercase g, "GB", spaces, signs, commas, hex and trailing
  // text are all rejected.
  for (std::string ok : {"64G", "1", "1.5T", "512k", "10K", "3M", "2P", "1E", "100"}) {
    EXPECT_TRUE(validDiskSize(ok)) << ok;
  }
  for (std::string bad : {"", "G", "64 G", " 64G", "1.G", ".5G", "64g", "64GB", "-1G", "1,5G", "64G;rm", "0x10"}) {
    EXPECT_FALSE(validDiskSize(bad)) << bad;
  }
}

// Every boot profile, transport and pair of optical media against the
// recorded argument lists and events.
TEST_F(LaunchTest, GoldenArgumentLists) {
  struct Case {
    std::string profile, transport;
    bool boot, attach;
  };
  // Three profiles, two transports and two media flags give 24 cases, all recorded into one
  // string.
  std::vector<Case> cases;
  for (std::string profile : {"legacy", "uefi", "uefi-tpm"}) {
    for (std::string transport : {"websockify", "qemu-websocket"}) {
      for (bool boot : {false, true}) {
        for (bool attach : {false, true}) cases.push_back({profile, transport, boot, attach});
      }
    }
  }

  std::string got;
  for (const auto& c : cases) {
    cfg_.vm.bootProfile = c.profile;
    cfg_.vm.vncTransport = c.transport;
    // Machine "pc" lacks q35, so every UEFI case records the override warning in the golden
    // output.
    cfg_.vm.machine = "pc";
    cfg_.vm.vncDisplay = 3;
    rebuild();
    // The boot ISO's name holds a comma so the golden file shows it escaped in the drive option.
    auto s = spec(c.boot ? dir_.file("media/install,v1.iso") : "", c.attach ? dir_.file("media/drivers.iso") : "",
                  "win11x64");
    ASSERT_TRUE(s) << s.error().text();
    got += fmt::format("## {} {} boot={} attach={}\n", c.profile, c.transport, c.boot, c.attach);
    for (const auto& a : buildQEMUArgs(*s)) got += "  " + hideDir(a) + "\n";
    got += eventLines();
  }

  std::string golden = base::joinPath(testsupport::sourceDir(), "internal/vm/testdata/launch_args.golden");
  // With the variable set, the golden file is rewritten before it is read, so the comparison
  // passes by construction; the diff of the file is what must be checked.
  if (std::getenv("WINVM_UPDATE_GOLDEN")) {
    ASSERT_FALSE(base::mkdirAll(base::dirName(golden)));
    ASSERT_FALSE(base::writeFileAtomic(golden, got));
  }
  auto want = base::readFile(golden);
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(got, *want) << "rerun with WINVM_UPDATE_GOLDEN=1 and review the diff";
}

TEST_F(LaunchTest, DefaultsWithKVMStartWithTheDocumentedPrefixAndEndSandboxed) {
  // The configuration is reset to the defaults, dropping SetUp's KVM, firmware and emulator
  // overrides.
  cfg_ = config::Default(dir_.path());
  cfg_.vm.bootProfile = "legacy";
  rebuild();
  auto s = spec(dir_.file("install.iso"), "", "win11x64");
  ASSERT_TRUE(s);
  auto args = buildQEMUArgs(*s);
  // The first ten arguments are machine, memory, SMP, CPU model and the disk drive with its cache,
  // aio, discard and zero-detection options.
  std::vector<std::string> head(args.begin(), args.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"-machine", "q35", "-m", "4G", "-smp",
                                            "2,sockets=1,dies=1,cores=2,threads=1", "-cpu", "host,-vmx,-svm",
                                            "-drive", "file=" + m_->DiskPath() +
                                                          ",id=disk0,if=none,format=qcow2,cache=none,aio=native,"
                                                          "discard=unmap,detect-zeroes=on"}));
  // The last three arguments are the KVM flag and the sandbox, which denies obsolete calls,
  // privilege raising, spawning and resource control.
  std::vector<std::string> tail(args.end() - 3, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "-enable-kvm", "-sandbox",
                      "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"}));
}

// The machine is forced to q35 only under the uefi profile and only when the name lacks q35,
// compared case-insensitively ("Q35" is kept). A blank machine defaults to q35 without a warning.
TEST_F(LaunchTest, MachineOverrideOnlyForUEFIWithoutQ35) {
  struct Case {
    std::string profile, machine, want;
    bool warned;
  } cases[] = {
      {"uefi", "pc-i440fx-7.2", "q35", true}, {"uefi", "pc-q35-7.2", "pc-q35-7.2", false},
      {"uefi", "Q35", "Q35", false},          {"legacy", "pc-i440fx-7.2", "pc-i440fx-7.2", false},
      {"legacy", "  ", "q35", false},
  };
  for (const auto& c : cases) {
    cfg_.vm.bootProfile = c.profile;
    cfg_.vm.machine = c.machine;
    rebuild();
    auto s = spec();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->machine, c.want) << c.machine;
    auto evs = hub_->Recent(0);
    // The override warning, when there is one, is the first event recorded for the spec.
    bool warned = !evs.empty() && evs[0].type == "warn";
    EXPECT_EQ(warned, c.warned) << c.machine;
    if (warned) {
      EXPECT_EQ(evs[0].message, "UEFI boot profile requires q35 machine; overriding");
      EXPECT_EQ(base::marshalCompact(*evs[0].data), R"({"from":"pc-i440fx-7.2","to":"q35"})");
    }
  }
}

// Commas in the configured machine and memory are doubled, so each value stays a single element
// and adds no option such as initrd or maxmem.
TEST_F(LaunchTest, ConfiguredValuesCannotAddOptions) {
  cfg_.vm.bootProfile = "legacy";
  cfg_.vm.machine = "q35,initrd=/etc/shadow";
  cfg_.vm.memory = "4G,maxmem=1T";
  rebuild();
  auto s = spec();
  ASSERT_TRUE(s);
  auto args = buildQEMUArgs(*s);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-machine", "q35,,initrd=/etc/shadow", "-m", "4G,,maxmem=1T"}));
}

TEST_F(LaunchTest, SpecValues) {
  cfg_.vm.memory = "  ";
  cfg_.vm.vncTransport = "QEMU-WebSocket";
  cfg_.vm.vncDisplay = 0;
  cfg_.vm.bootProfile = "legacy";
  rebuild();
  auto s = spec("", " " + dir_.file("a//b.iso") + " ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->memory, "4G");
  EXPECT_EQ(s->vncAddress, "127.0.0.1:0,websocket=on");
  EXPECT_EQ(s->bootOrder, "order=c,menu=on");
  EXPECT_EQ(s->bootISO, "");
  EXPECT_EQ(s->attachISO, dir_.file("a/b.iso"));
  EXPECT_EQ(s->dhcpStart, "20.20.20.21");
  EXPECT_EQ(s->networkCIDR, "20.20.20.0/24");
  EXPECT_EQ(s->cpuModel, "max,-vmx,-svm");
  EXPECT_EQ(s->ovmfCodePath, "");
  EXPECT_TRUE(hub_->Recent(0).empty());  // legacy: no firmware, no TPM
}

// A blank QMP path is refused. A unix socket path holds at most 107 bytes plus the terminating
// NUL, so 108 bytes is refused.
TEST_F(LaunchTest, QMPSocketPathMustBeGivenAndFit) {
  cfg_.vm.qmpSocketPath = " ";
  rebuild();
  auto s = spec();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "vm qmp socket path is required");

  cfg_.vm.qmpSocketPath = "/" + std::string(106, 'q');  // 107 bytes: fits
  rebuild();
  EXPECT_TRUE(spec());
  cfg_.vm.qmpSocketPath = "/" + std::string(107, 'q');
  rebuild();
  s = spec();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("vm qmp socket path is too long for a unix socket (108 bytes, at most 107)"))
      << s.error().text();
}

// A 100-byte folder name inside the image folder pushes the emulator's socket path past the
// unix-socket limit, and the spec fails. The manager is built with WithImageDir instead of
// rebuild(), so the deep folder is created here.
TEST_F(LaunchTest, TPMSocketPathMustFit) {
  cfg_.vm.bootProfile = "uefi-tpm";
  hub_ = events::NewHub();
  std::string deep = base::joinPath(dir_.path(), std::string(100, 'd'));
  m_ = NewManager(lockedConfig(cfg_, cfgMu_), hub_, {WithImageDir(deep)});
  ASSERT_FALSE(base::mkdirAll(deep));
  auto s = spec();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("tpm socket path is too long for a unix socket")) << s.error().text();
}

// Two events are recorded, the second being the emulator warning. Its data names the configured
// binary.
TEST_F(LaunchTest, MissingTPMEmulatorWarnsAndBootsUEFIWithoutTPM) {
  cfg_.vm.bootProfile = "uefi-tpm";
  rebuild();
  auto s = spec();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->tpmEnabled);
  auto args = buildQEMUArgs(*s);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-chardev"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-tpmdev"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-drive"), 3);  // disk and two pflash
  auto evs = hub_->Recent(0);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].type, "warn");
  EXPECT_EQ(evs[1].message, "TPM2 emulator unavailable; continuing without TPM");
  EXPECT_EQ(base::marshalCompact(*evs[1].data), R"({"error":"/nonexistent/swtpm not found in PATH"})");
}

// The emulator is looked up by name on PATH. Under a cancelled context the spec fails with
// ErrCanceled rather than continuing without a TPM. The spec is built here directly so that the
// cancelled context can be passed.
TEST_F(LaunchTest, CancelledStartFailsInsteadOfDroppingTheTPM) {
  cfg_.vm.bootProfile = "uefi-tpm";
  cfg_.vm.swtpmBinary = "swtpm";
  rebuild();
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  cancel();
  auto g = peer().lock();
  auto s = peer().buildLaunchSpecLocked(ctx, m_->configCopy(), "", "", "", m_->DiskPath());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), base::ErrCanceled));
}

// An OVMF code path that is a directory fails the spec with the path in the message.
TEST_F(LaunchTest, FirmwareErrorFailsTheSpec) {
  cfg_.vm.bootProfile = "uefi";
  cfg_.vm.ovmfCodePath = dir_.path();
  rebuild();
  auto s = spec();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "OVMF code file invalid: path is a directory: " + dir_.path());
}

// The nonexistent qemu-img and the nonsense size show that neither is consulted when the disk file
// exists. Its content stays unchanged and no event is recorded.
TEST_F(LaunchTest, ExistingDiskIsUsedUnchanged) {
  std::string disk = dir_.write("storage/disk.qcow2", "not really qcow2");
  cfg_.vm.qemuImgBinary = "/nonexistent/qemu-img";
  cfg_.vm.diskSize = "nonsense";
  rebuild();
  auto g = peer().lock();
  auto p = peer().ensureDiskImageLocked(base::Context::background(), m_->configCopy());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, disk);
  EXPECT_EQ(*base::readFile(disk), "not really qcow2");
  EXPECT_TRUE(hub_->Recent(0).empty());
}

// The size is validated before any disk is created: no file exists afterwards and no event was
// recorded.
TEST_F(LaunchTest, InvalidDiskSizeFailsBeforeAnythingRuns) {
  cfg_.vm.diskSize = "64G; touch /tmp/x";
  rebuild();
  auto g = peer().lock();
  auto p = peer().ensureDiskImageLocked(base::Context::background(), m_->configCopy());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), R"(invalid disk size "64G; touch /tmp/x")");
  EXPECT_FALSE(base::statPath(m_->DiskPath()));
  EXPECT_TRUE(hub_->Recent(0).empty());
}

// The image folder is a regular file, so stat fails with "not a directory". Only a missing disk
// counts as absent; this error fails instead.
TEST_F(LaunchTest, DiskStatFailureOtherThanMissingFailsTheStart) {
  dir_.write("notadir", "x");
  hub_ = events::NewHub();
  m_ = NewManager(lockedConfig(cfg_, cfgMu_), hub_, {WithImageDir(dir_.file("notadir"))});
  auto g = peer().lock();
  auto p = peer().ensureDiskImageLocked(base::Context::background(), m_->configCopy());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "stat disk: stat " + dir_.file("notadir/disk.qcow2") + ": not a directory");
}

}  // namespace
}  // namespace vm

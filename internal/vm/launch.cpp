/*
 * Turns the configuration and one start's inputs into a LaunchSpec, then turns that into QEMU's
 * argument list. buildLaunchSpecLocked normalizes each setting and fills defaults. For UEFI
 * profiles it resolves and copies the firmware; for uefi-tpm it also starts the TPM emulator,
 * publishing events for overrides and enabled features. buildQEMUArgs joins components in a fixed
 * order; each reads only the spec and may add nothing. ensureDiskImageLocked creates the qcow2
 * disk with qemu-img when none exists.
 */
#include "internal/vm/launch.h"

#include <fmt/format.h>

#include <map>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"
#include "internal/vm/qemu_img.h"

namespace vm {
namespace {

// Passed as the user network's net= value; dhcpStart must lie in this range for the guest to get
// an address.
constexpr const char* kNetworkCIDR = "20.20.20.0/24";
constexpr const char* kRootBus = "pcie.0";
constexpr int kRDPPort = 3389;
// Last on the command line: no monitor command can make QEMU start a host program.
constexpr const char* kSandbox = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

using Args = std::vector<std::string>;

void append(Args& out, std::initializer_list<std::string> items) { out.insert(out.end(), items); }

// Keys are sorted, so published event data has a stable order, which the disk test compares as
// compact JSON.
base::json stringObject(std::map<std::string, std::string> m) { return base::sortedObject(m); }

// Both options read an option list; a comma in a configured value must not
// open further options (such as a host file to load into the guest).
Args machineComponent(const LaunchSpec& s) { return {"-machine", escapeOptionValue(s.machine)}; }
Args memoryComponent(const LaunchSpec& s) { return {"-m", escapeOptionValue(s.memory)}; }
// smp and cpuModel are built by buildSMPValue and buildCPUModel from numbers and flags, and they
// go in without escaping.
Args cpuComponent(const LaunchSpec& s) { return {"-smp", s.smp, "-cpu", s.cpuModel}; }

Args storageComponent(const LaunchSpec& s) {
  Args a;
  // Each PCI device here and below has its own fixed slot on pcie.0: net 0x02, disk 0x03, AHCI
  // 0x04, USB 0x05, video 0x06. bootindex 2 puts the disk after a boot ISO.
  append(a, {"-drive",
             fmt::format("file={},id={},if=none,format=qcow2,cache=none,aio=native,discard=unmap,detect-zeroes=on",
                         escapeOptionValue(s.diskPath), "disk0"),
             "-device",
             fmt::format("virtio-blk-pci,id=disk0-dev,drive={},bus={},addr={},bootindex=2", "disk0", kRootBus, "0x03"),
             "-device", fmt::format("ich9-ahci,id={},bus={},addr={}", "ahci0", kRootBus, "0x04")});
  // Both optical drives are raw, read-only media on the AHCI controller, with cd0 on port 0 and
  // cd1 on port 1.
  auto cdrom = [](const std::string& path, const char* id) {
    return fmt::format("file={},id={},if=none,format=raw,media=cdrom,readonly=on", escapeOptionValue(path), id);
  };
  // Only the boot ISO gets a bootindex, so the attached ISO is never offered as a boot device.
  if (!s.bootISO.empty()) {
    append(a, {"-drive", cdrom(s.bootISO, "cd0"), "-device",
               fmt::format("ide-cd,id=cd0-dev,drive={},bus={}.0,bootindex=1", "cd0", "ahci0")});
  }
  if (!s.attachISO.empty()) {
    append(a, {"-drive", cdrom(s.attachISO, "cd1"), "-device",
               fmt::format("ide-cd,id=cd1-dev,drive={},bus={}.1", "cd1", "ahci0")});
  }
  return a;
}

Args bootComponent(const LaunchSpec& s) { return {"-boot", s.bootOrder}; }

Args qmpComponent(const LaunchSpec& s) {
  // wait=off lets QEMU start without waiting for a QMP client to connect.
  return {"-qmp", fmt::format("unix:{},server,wait=off", escapeOptionValue(s.qmpSocketPath))};
}

Args displayComponent(const LaunchSpec& s) {
  // The explicit virtio-vga device replaces the default card at a fixed slot, and -display none
  // leaves VNC as the only display.
  return {"-vnc",    s.vncAddress, "-vga", "none", "-display", "none", "-device",
          fmt::format("virtio-vga,id=video0,bus={},addr={},max_outputs=1", kRootBus, "0x06")};
}

Args networkUserModeComponent(const LaunchSpec& s) {
  // The host port is formatted from kRDPPort and the guest port is written as 3389, so TCP and UDP
  // both forward to the same port number.
  return {"-netdev",
          fmt::format("user,id=n1,net={},dhcpstart={},hostfwd=tcp::{}-:3389,hostfwd=udp::{}-:3389", s.networkCIDR,
                      s.dhcpStart, kRDPPort, kRDPPort),
          "-device", fmt::format("virtio-net-pci,id=net0,netdev=n1,bus={},addr={}", kRootBus, "0x02")};
}

Args inputUSBComponent(const LaunchSpec&) {
  return {"-device", fmt::format("qemu-xhci,id={},bus={},addr={},p2=15,p3=15", "xhci0", kRootBus, "0x05"),
          "-device", fmt::format("usb-tablet,id=input0,bus={}.0,port=1", "xhci0")};
}

Args firmwareComponent(const LaunchSpec& s) {
  // Both copies are needed; when either path is blank, no pflash drives are added.
  if (base::trimSpace(s.ovmfCodePath).empty() || base::trimSpace(s.ovmfVarsPath).empty()) return {};
  // The code image is read-only and the variable store is writable, so guest changes land in the
  // per-machine copy.
  return {"-drive", fmt::format("if=pflash,format=raw,readonly=on,file={}", escapeOptionValue(s.ovmfCodePath)),
          "-drive", fmt::format("if=pflash,format=raw,file={}", escapeOptionValue(s.ovmfVarsPath))};
}

Args tpmComponent(const LaunchSpec& s) {
  // Nothing is added unless buildLaunchSpecLocked set tpmEnabled after the emulator started.
  if (!s.tpmEnabled || base::trimSpace(s.tpmSocketPath).empty()) return {};
  return {"-chardev", fmt::format("socket,id=chrtpm,path={}", escapeOptionValue(s.tpmSocketPath)),
          "-tpmdev",  "emulator,id=tpm0,chardev=chrtpm",
          "-device",  "tpm-crb,tpmdev=tpm0"};
}

Args accelerationComponent(const LaunchSpec& s) {
  if (!s.enableKVM) return {};
  return {"-enable-kvm"};
}

Args sandboxComponent(const LaunchSpec&) { return {"-sandbox", kSandbox}; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for a cancellation or deadline error, or when the context has ended and err matches its
// error. Such failures end the start instead of dropping the TPM.
bool isContextEnd(const base::Context& ctx, const base::Error& err) {
  return base::is(err, base::ErrCanceled) || base::is(err, base::ErrDeadlineExceeded) ||
         (ctx.done() && base::is(err, ctx.err()));
}

}  // namespace

std::vector<std::string> buildQEMUArgs(const LaunchSpec& spec) {
  Args out;
  // Components are called in this order and their output is appended as it is, so an empty
  // component leaves no arguments behind.
  for (auto component : {machineComponent, memoryComponent, cpuComponent, storageComponent, bootComponent,
                         qmpComponent, displayComponent, networkUserModeComponent, inputUSBComponent,
                         firmwareComponent, tpmComponent, accelerationComponent, sandboxComponent}) {
    Args part = component(spec);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::string normalizeVNCTransport(const std::string& transport) {
  // Any other value, blank included, gives websockify; " QEMU-WebSocket " gives qemu-websocket.
  return base::toLower(base::trimSpace(transport)) == "qemu-websocket" ? "qemu-websocket" : "websockify";
}

bool looksLikeWindows11(const std::string& versionHint) {
  std::string v = base::toLower(base::trimSpace(versionHint));
  if (v.empty()) return false;
  // "Windows11 Pro" lower-cases to contain "windows11". A three-character hint matches only as 11
  // followed by e, i or l, so "11E" is true and "110" false.
  if (v.find("win11") != std::string::npos || v.find("windows11") != std::string::npos) return true;
  if (v == "11") return true;
  return v.size() == 3 && v.starts_with("11") && (v[2] == 'e' || v[2] == 'i' || v[2] == 'l');
}

std::string resolveBootProfile(const std::string& configured, const std::string& versionHint) {
  std::string p = base::toLower(base::trimSpace(configured));
  // A blank or "auto" setting picks uefi-tpm for a Windows 11 hint and legacy otherwise. A known
  // value passes through lower-cased, and an unknown one falls back to legacy.
  if (p.empty() || p == "auto") return looksLikeWindows11(versionHint) ? "uefi-tpm" : "legacy";
  if (p == "legacy" || p == "uefi" || p == "uefi-tpm") return p;
  return "legacy";
}

std::string buildSMPValue(int64_t cores) {
  // A zero or negative count becomes 1, so 0 gives "1,sockets=1,dies=1,cores=1,threads=1" and 4
  // gives "4,sockets=1,dies=1,cores=4,threads=1".
  if (cores < 1) cores = 1;
  return fmt::format("{},sockets=1,dies=1,cores={},threads=1", cores, cores);
}

std::string buildCPUModel(bool nestedVirtualization, bool enableKVM) {
  std::string model = enableKVM ? "host" : "max";
  // Without nesting the virtualization extensions are removed, so KVM without nesting gives
  // "host,-vmx,-svm".
  return nestedVirtualization ? model : model + ",-vmx,-svm";
}

std::string cleanOptionalPath(const std::string& path) {
  std::string p = base::trimSpace(path);
  if (p.empty()) return "";
  // A relative path is made absolute by base::absPath; a blank path returns before that.
  return base::absPath(p);
}

// QEMU's option parser reads a doubled comma as a literal comma, so "a,b.qcow2" becomes
// "a,,b.qcow2".
std::string escapeOptionValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

bool validDiskSize(const std::string& size) {
  size_t i = 0, n = size.size();
  // Advances i over a run of digits and reports whether at least one digit was read.
  auto digits = [&] {
    size_t start = i;
    while (i < n && isDigit(size[i])) ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i < n && size[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  // At most one suffix letter is allowed, and it must end the string. "1.5G" passes, while "1.",
  // ".5", "1.5GB" and "-1G" fail.
  if (i < n && std::string_view("kKMGTPE").find(size[i]) != std::string_view::npos) ++i;
  return i == n;
}

base::Result<std::string> Manager::ensureDiskImageLocked(const base::Context& ctx, const config::Config& cfg) {
  std::string path = base::absPath(DiskPath());
  auto st = base::statPath(path);
  if (st) return path;  // an existing disk is never resized or examined
  // Only "does not exist" leads on to creation; any other stat failure is reported.
  if (!base::isNotExist(st.error())) return base::fail(base::wrap(st.error(), "stat disk"));

  const std::string& size = cfg.vm.diskSize;
  // Checked before anything is published, so an invalid size produces no event.
  if (!validDiskSize(size)) return base::fail(base::errorf("invalid disk size {}", base::quote(size)));

  // Published before qemu-img runs, so the event is there even when the create then fails.
  publish("vm.disk", "creating qcow2 disk", stringObject({{"path", path}, {"size", size}}));
  auto [output, failure] = execQEMUImg(ctx, cfg.vm.qemuImgBinary, {"create", "-f", "qcow2", path, size});
  if (failure) {
    // Nothing was there before: whatever the failed create left is half-made.
    (void)base::removeFile(path);  // best effort: the create's failure is what to report
    // The tool's output is appended after the error, so "boom" from a failing tool ends the
    // message.
    return base::fail(base::withCause(fmt::format("create disk failed: {}: {}", failure.text(), output), failure));
  }
  return path;
}

base::Result<LaunchSpec> Manager::buildLaunchSpecLocked(const base::Context& ctx, const config::Config& cfg,
                                                        const std::string& bootISO, const std::string& attachISO,
                                                        const std::string& versionHint,
                                                        const std::string& diskPath) {
  const auto& v = cfg.vm;
  LaunchSpec spec;
  spec.vncTransport = normalizeVNCTransport(v.vncTransport);
  spec.bootProfile = resolveBootProfile(v.bootProfile, versionHint);

  spec.machine = base::trimSpace(v.machine);
  // A blank machine type defaults to q35.
  if (spec.machine.empty()) spec.machine = "q35";
  // A machine type containing q35 in any case, such as "pc-q35-8.2", is kept. Under a UEFI
  // profile, "pc" becomes q35 with a warn event recording both names.
  if (spec.bootProfile != "legacy" && base::toLower(spec.machine).find("q35") == std::string::npos) {
    publish("warn", "UEFI boot profile requires q35 machine; overriding",
            stringObject({{"from", spec.machine}, {"to", "q35"}}));
    spec.machine = "q35";
  }

  spec.vncAddress = fmt::format("127.0.0.1:{}", v.vncDisplay);
  if (spec.vncTransport == "qemu-websocket") spec.vncAddress += ",websocket=on";
  spec.smp = buildSMPValue(v.cpuCores);
  spec.cpuModel = buildCPUModel(v.nestedVirtualization, v.enableKVM);

  spec.memory = base::trimSpace(v.memory);
  spec.qmpSocketPath = cleanOptionalPath(v.qmpSocketPath);
  spec.nestedVirtualization = v.nestedVirtualization;
  spec.enableKVM = v.enableKVM;
  // The disk path comes from the caller, not from DiskPath.
  spec.diskPath = cleanOptionalPath(diskPath);
  spec.bootISO = cleanOptionalPath(bootISO);
  spec.attachISO = cleanOptionalPath(attachISO);
  spec.networkCIDR = kNetworkCIDR;
  spec.dhcpStart = base::trimSpace(defaultGuestAddress);
  // d boots the optical drive first. It is switched to c, the disk, below when no boot ISO was
  // given.
  spec.bootOrder = "order=d,menu=on";

  if (spec.memory.empty()) spec.memory = "4G";
  if (spec.qmpSocketPath.empty()) return base::fail(base::newError("vm qmp socket path is required"));
  // An overlong path fails here with its length in the message, before QEMU is started.
  if (spec.qmpSocketPath.size() > base::kMaxUnixSocketPath) {
    return base::fail(base::errorf("vm qmp socket path is too long for a unix socket ({} bytes, at most {}): {}",
                                   spec.qmpSocketPath.size(), base::kMaxUnixSocketPath, spec.qmpSocketPath));
  }
  // Used when defaultGuestAddress is blank.
  if (spec.dhcpStart.empty()) spec.dhcpStart = kDefaultGuestAddress;
  if (spec.bootISO.empty()) spec.bootOrder = "order=c,menu=on";

  // Firmware failures end the start, because UEFI has no fallback here; TPM failures below may
  // continue without a TPM.
  if (spec.bootProfile == "uefi" || spec.bootProfile == "uefi-tpm") {
    auto sources = resolveOVMFPaths(cfg);
    if (!sources) return base::fail(sources.error());
    auto copies = ensureOVMFFirmwarePaths(*sources);
    if (!copies) return base::fail(copies.error());
    spec.ovmfCodePath = copies->code;
    spec.ovmfVarsPath = copies->vars;
    publish("vm.firmware", "UEFI firmware enabled",
            stringObject({{"codeSource", sources->code},
                          {"varsSource", sources->vars},
                          {"code", copies->code},
                          {"vars", copies->vars}}));
  }

  if (spec.bootProfile == "uefi-tpm") {
    std::string sock = swtpmSocketPathFor(imageDir);
    // The length is checked before startSWTPMLocked, so an overlong path never starts the
    // emulator.
    if (sock.size() > base::kMaxUnixSocketPath) {
      return base::fail(base::errorf("tpm socket path is too long for a unix socket ({} bytes, at most {}): {}",
                                     sock.size(), base::kMaxUnixSocketPath, sock));
    }
    base::Error err = startSWTPMLocked(ctx, cfg);
    if (err) {
      // Only a cancelled or expired context ends the start. Any other emulator failure drops the
      // TPM and publishes a warn event.
      if (isContextEnd(ctx, err)) return base::fail(err);
      publish("warn", "TPM2 emulator unavailable; continuing without TPM", stringObject({{"error", err.text()}}));
    } else {
      spec.tpmEnabled = true;
      // swtpmSockPath is the manager's member and is read only after startSWTPMLocked succeeded.
      spec.tpmSocketPath = swtpmSockPath;
      publish("vm.tpm", "TPM2 emulator enabled", stringObject({{"model", "tpm-crb"}, {"socket", swtpmSockPath}}));
    }
  }
  return spec;
}

}  // namespace vm

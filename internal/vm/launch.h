// One start's resolved QEMU parameters and the argument list built from them.
// The launch spec is built by Manager::buildLaunchSpecLocked (manager.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/config/config.h"

namespace vm {

// The display's ports; the configuration's validation keeps both in range.
using config::kVNCTCPBasePort;
using config::kVNCWebsocketBasePort;

struct LaunchSpec {
  std::string machine;        // QEMU machine type
  std::string memory;         // guest memory, QEMU size notation
  std::string smp;            // the -smp value
  std::string cpuModel;       // the -cpu value
  std::string bootOrder;      // the -boot value
  std::string qmpSocketPath;  // QMP Unix socket (absolute)
  std::string vncAddress;     // the -vnc value
  std::string vncTransport;   // "websockify" or "qemu-websocket"
  std::string bootProfile;    // "legacy", "uefi" or "uefi-tpm"
  bool nestedVirtualization = false;
  std::string diskPath;       // the qcow2 disk (absolute)
  std::string bootISO;        // first optical drive, or empty (absolute)
  std::string attachISO;      // second optical drive, or empty (absolute)
  std::string networkCIDR;    // always "20.20.20.0/24"
  std::string dhcpStart;      // first address handed out by the user network
  bool enableKVM = false;
  bool tpmEnabled = false;    // the TPM emulator runs for this start
  std::string tpmSocketPath;  // its control socket (absolute)
  std::string ovmfCodePath;   // per-machine UEFI code copy (absolute)
  std::string ovmfVarsPath;   // per-machine UEFI variable store (absolute)
};

// QEMU's argument list for spec, without the program name. Every path and
// configured value placed in an option list has its commas doubled.
std::vector<std::string> buildQEMUArgs(const LaunchSpec& spec);

// "qemu-websocket" (after trimming and lower-casing) or "websockify".
std::string normalizeVNCTransport(const std::string& transport);
// The boot profile for the configured value and the Windows version hint.
std::string resolveBootProfile(const std::string& configured, const std::string& versionHint);
bool looksLikeWindows11(const std::string& versionHint);
// "N,sockets=1,dies=1,cores=N,threads=1" with N at least 1.
std::string buildSMPValue(int64_t cores);
// "host" or "host,-vmx,-svm"; "max" in place of "host" without KVM, which
// QEMU refuses "host" without.
std::string buildCPUModel(bool nestedVirtualization, bool enableKVM);
// Trimmed, cleaned and made absolute; a blank path stays empty.
std::string cleanOptionalPath(const std::string& path);
// A value for a QEMU option list: every "," doubled.
std::string escapeOptionValue(const std::string& value);
// True for digits with an optional fraction and an optional k, K, M, G, T,
// P or E suffix: the sizes handed to qemu-img.
bool validDiskSize(const std::string& size);

}  // namespace vm

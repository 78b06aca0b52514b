// The install medium of a running machine: found by its path among QEMU's
// drives and ejected, under mu, over the run's QMP connection.
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"

namespace vm {

const base::Error ErrBootMediaNotAttached = base::sentinel("boot media is not attached");

namespace {

// The install drive as the launch command line names it.
constexpr const char* kBootDrive = "cd0";
constexpr const char* kBootDriveDevice = "cd0-dev";

// The name of the first removable drive whose medium is bootISO (both sides
// cleaned lexically); empty when none matches or the query fails.
std::string findBootMediaDeviceLocked(QMPDomain& dom, const std::string& bootISO) {
  auto devices = dom.queryBlock(base::Context::background());
  if (!devices) return "";
  std::string want = base::cleanPath(bootISO);
  for (const auto& d : *devices) {
    if (!d.removable) continue;
    std::string file = base::trimSpace(d.file);
    if (file.empty()) file = base::trimSpace(d.imageFilename);
    if (!file.empty() && base::cleanPath(file) == want) return base::trimSpace(d.device);
  }
  return "";
}

}  // namespace

base::Error Manager::EjectBootMedia() {
  std::lock_guard g(mu);
  if (!isRunningLocked() || !domain) return ErrNotRunning;
  std::string iso = base::trimSpace(bootISOPath);
  if (iso.empty()) return ErrBootMediaNotAttached;
  const base::Context bg = base::Context::background();

  auto detached = [&](const std::string& device) {
    bootISOPath.clear();
    publish("vm.boot-media.detached", "installation media detached", base::json{{"device", device}, {"path", iso}});
  };

  std::string drive = base::trimSpace(findBootMediaDeviceLocked(*domain, iso));
  if (!drive.empty() && !domain->eject(bg, drive, true)) {
    detached(drive);
    return {};
  }
  // The drive was not found or refused by name: eject the install drive by
  // its guest device, which the launch command line always names.
  if (base::Error err = domain->ejectDeviceID(bg, kBootDriveDevice, true)) return base::wrap(err, "eject boot media");
  detached(kBootDrive);
  return {};
}

}  // namespace vm

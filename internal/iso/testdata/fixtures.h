// Tests and benchmarks: a fake Windows install ISO and a VirtIO drivers
// archive, both made with the real tools (genisoimage, wimlib-imagex, tar).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace iso::testdata {

struct FakeISO {
  bool biosBootFile = true;  // boot/etfsboot.com (2 KiB)
  bool uefiBootFile = true;  // efi/microsoft/boot/efisys_noprompt.bin
  int bootImages = 2;        // images in sources/boot.wim (1 or 2)
  int64_t padding = 0;       // bytes of sources/install.wim (zeros)
};

// Builds the tree under workDir/tree and the ISO at isoPath (with the boot
// entries that the tree allows).
base::Error makeFakeISO(const std::string& workDir, const std::string& isoPath, const FakeISO& shape);

// driver name -> folder ("viostor", "w11/amd64"): each becomes
// <root>/<driver>/<folder>/<driver>.inf inside a top folder, packed with
// tar -cJ into archivePath.
using DriverList = std::vector<std::pair<std::string, std::string>>;
base::Error makeDriversArchive(const std::string& workDir, const std::string& archivePath, const DriverList& drivers);

// A tree that holds viostor, vioscsi, NetKVM and viogpudo for w11/amd64 and
// w10/amd64, and Balloon for w11/amd64 only.
DriverList standardDrivers();

}  // namespace iso::testdata

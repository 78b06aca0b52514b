// qemu-img as the machine manager uses it: every run bound to the caller's
// context (the child is killed when it ends), standard output and error
// read together, a non-zero exit a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace vm {

// One internal snapshot as "qemu-img info --output=json" lists it.
struct QEMUImgSnapshot {
  std::string id;
  std::string tag;     // "name" ("tag" when that is missing)
  int64_t vmSize = 0;  // "vm-state-size" ("vm-size" when that is missing)
  int64_t dateSec = 0;
  int64_t dateNsec = 0;
  int64_t vmClockSec = 0;
  int64_t vmClockNsec = 0;
  int64_t icount = 0;
};

// The part of info's JSON that is read; other keys are ignored.
struct QEMUImgInfo {
  std::vector<QEMUImgSnapshot> snapshots;  // in qemu-img's order; none when the key is missing
};

enum class QEMUImgSnapshotOp { Create, Delete, Apply };  // -c, -d, -a

// One run of qemuImg with args: the combined output as the tool wrote it,
// and the run's failure (start error, ctx's error, or the exit status);
// failure is empty on exit status 0.
struct QEMUImgRun {
  std::string output;
  base::Error failure;
};
QEMUImgRun execQEMUImg(const base::Context& ctx, const std::string& qemuImg, const std::vector<std::string>& args);

// Runs qemuImg with args to its end and answers the combined output.
// Failure: "qemu-img <args joined by blanks> failed: <run error>: <trimmed output>",
// wrapping the run error (ctx's error when ctx ended).
base::Result<std::string> runQEMUImg(const base::Context& ctx, const std::string& qemuImg,
                                     const std::vector<std::string>& args);

// "info", "--force-share", "--output=json", path: the shared open lets it
// read a disk that a running QEMU holds locked.
base::Result<QEMUImgInfo> readQEMUImgInfo(const base::Context& ctx, const std::string& qemuImg,
                                          const std::string& diskPath);

// Decodes info's whole output; failure: "decode qemu-img output: <cause>".
base::Result<QEMUImgInfo> parseQEMUImgInfo(std::string_view output);

// "snapshot", "-c"/"-d"/"-a", name, path. The caller validates name.
base::Error runQEMUImgSnapshot(const base::Context& ctx, const std::string& qemuImg, QEMUImgSnapshotOp op,
                               const std::string& name, const std::string& diskPath);

}  // namespace vm

// The TPM 2.0 emulator (swtpm) around one QEMU run. Starting, stopping and
// forgetting it are Manager methods (manager.h); its state lives in
// <imageDir>/tpm and its output in <logDir>/swtpm.log.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/sync.h"

namespace vm {

// How long the emulator gets to end after SIGTERM, and then after SIGKILL.
inline constexpr base::Duration kSWTPMTermGrace = std::chrono::milliseconds(500);
inline constexpr base::Duration kSWTPMKillGrace = std::chrono::seconds(2);

// The emulator's control socket for a machine's image directory:
// <imageDir>/tpm/swtpm.sock.
std::string swtpmSocketPathFor(const std::string& imageDir);

// True when done fired within d; a null signal counts as done at once.
bool waitForDone(const std::shared_ptr<base::Signal>& done, base::Duration d);

}  // namespace vm

// One run of QEMU as the machine manager sees it: the run record, the status
// answer, and the plain helpers behind the start-up error, the exit events
// and the status (log tails, exit data, QEMU's run-state names).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/base/timefmt.h"

namespace vm {

// "vm is not running".
extern const base::Error ErrNotRunning;
// "qmp control channel is unavailable"; always returned wrapped.
extern const base::Error ErrQMPUnavailable;

// The record of one run. A run is known by this record itself (pointer
// identity), never by its number. Fields are guarded by Manager::mu except
// where marked.
struct vmRunState {
  uint64_t generation = 0;            // the run's number, 1 for a manager's first run
  int pid = 0;                        // QEMU's process id
  base::Time powerdownRequestedAt;    // when an ACPI power-down was sent; zero when none
  bool shutdownObserved = false;      // QEMU reported the guest's own SHUTDOWN
  bool expectedForcedExit = false;    // the manager itself ends the process
  // Fires when the run's latest QMP event reader has ended, so the exit
  // watcher can let it finish the events QEMU sent before it died.
  std::shared_ptr<base::Signal> eventsDone;
  // Set once the run has been cleaned up; read without mu by the event reader.
  std::atomic<bool> retired{false};

  // True when the exit was asked for (power-down, guest shutdown, forced end).
  bool exitExpected() const {
    return !powerdownRequestedAt.isZero() || shutdownObserved || expectedForcedExit;
  }
};

// The answer of Manager::GetStatus.
struct Status {
  bool running = false;
  int pid = 0;            // 0 unless running
  std::string qmpStatus;  // QEMU's run state as "StatusRunning" etc.; empty when unknown
  std::string viewerURL;
  std::string error;      // internal-error summary
  std::string logPath;
  std::string logTail;
};
// Keys running, pid, qmpStatus, viewerURL, error, logPath, logTail in that
// order; the strings left out when empty.
base::json toJSON(const Status& s);

// Log tail windows: the start-up error, and the exit data and status.
inline constexpr size_t kStartupLogWindow = 128 * 1024;
inline constexpr int kStartupLogLines = 20;
inline constexpr size_t kExitLogWindow = 256 * 1024;
inline constexpr int kExitLogLines = 30;
// A log tail never hands out more than this many bytes.
inline constexpr size_t kLogTailMaxBytes = 8192;

// The last lines of the file's last `window` bytes: CR LF read as LF,
// trailing blank lines dropped, at most maxLines lines (all when 0), at most
// the last 8192 bytes. Any failure gives "".
std::string readLogTail(const std::string& path, size_t window, int maxLines);

// The program and each argument in double quotes with escapes, joined by
// blanks: for the log line and the header of qemu.log only.
std::string formatCommandLine(const std::string& program, const std::vector<std::string>& args);

// The data of vm.exit and of an exit's error event: pid, unexpected,
// error (only for a failed wait), exitCode, signal (only for a death by
// signal), summary, logTail (only when not empty), as a sorted object.
base::json buildExitEventData(int pid, const base::Result<base::ExitStatus>& wait, bool unexpected,
                              const std::string& logPath);

// QEMU's run state ("running") as "StatusRunning"; "" for a state not known.
std::string qmpStatusText(const std::string& runState);
// The status text of a failed status query: "StatusShutdown" when the error
// says the machine is not running, else "".
std::string qmpStatusTextForError(const base::Error& err);
// True when the status text names QEMU's internal-error state, whatever its
// case, blanks, "-" and "_".
bool qmpStatusIsInternalError(const std::string& status);
// "QEMU entered <status>: <first KVM or hardware-error line>", or
// "QEMU entered <status>; see qemu.log for details".
std::string summarizeQEMUInternalError(const std::string& status, const std::string& logTail);

// True while the child has not been reaped: a null signal sent through its
// pidfd succeeds. A reaped child is never signalled.
bool processAlive(const std::shared_ptr<base::Process>& proc);

}  // namespace vm

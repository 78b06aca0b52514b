// The per-workspace owner of the QEMU process and everything attached to one
// run of it: the disk, the firmware copies, the TPM emulator, the event hub.
//
// Lock order: mu, then the configuration's read lock inside ConfigSource
// (taken only to copy the configuration, never held while waiting for
// anything else).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/base/timefmt.h"
#include "internal/config/config.h"
#include "internal/events/events.h"
#include "internal/portforward/portforward.h"
#include "internal/vm/firmware.h"
#include "internal/vm/launch.h"
#include "internal/vm/qmp.h"
#include "internal/vm/run.h"
#include "internal/vm/tpm.h"

namespace vm {

// The manager's time limits. The defaults are the machine's; tests shorten
// the waits they mean to run out.
struct Timeouts {
  base::Duration startupWindow = std::chrono::seconds(3);       // QEMU must live this long for a start to succeed
  base::Duration startQMP = std::chrono::seconds(20);           // a start's wait for QMP
  base::Duration powerdownReconnect = std::chrono::seconds(2);  // a power-down's QMP reconnect
  base::Duration quitExit = std::chrono::seconds(5);            // forced power-off: QEMU's exit after quit
  base::Duration sigtermExit = std::chrono::seconds(2);         // forced power-off: QEMU's exit after SIGTERM
  base::Duration sigkillExit = std::chrono::seconds(2);         // forced power-off: QEMU's exit after SIGKILL
  base::Duration exitCleanup = std::chrono::seconds(2);         // forced power-off: an exited run's clean-up
  base::Duration swtpmSocket = std::chrono::seconds(4);         // the TPM emulator's control socket
};

// Where a manager reads its workspace's configuration: each call returns a
// whole copy taken under the owner's read lock, so a change made meanwhile is
// seen entirely or not at all. It is called with the manager's lock held and
// must take no other lock than that one.
using ConfigSource = std::function<config::Config()>;

// Construction options of a Manager.
struct options {
  std::string imageDir;             // disk, firmware copies, TPM state
  std::string logDir;               // qemu.log and swtpm.log
  std::string viewerPath;           // viewer URL handed out when a run starts
  std::string defaultGuestAddress;  // DHCP start and default port-forward guest
  std::vector<int> reservedTCPPorts;
  std::vector<int> reservedUDPPorts;
  Timeouts timeouts;
};

using ManagerOption = std::function<void(options&)>;

// Sets the directory when it is not empty (not trimmed).
ManagerOption WithImageDir(std::string dir);
ManagerOption WithLogDir(std::string dir);
// Trims the path; sets it when the result is not empty.
ManagerOption WithViewerPath(std::string path);
ManagerOption WithTimeouts(Timeouts t);

inline constexpr const char* kDefaultViewerPath = "/novnc/vnc.html?autoconnect=1&resize=scale&path=ws/vnc";
inline constexpr const char* kDefaultGuestAddress = "20.20.20.21";
// The machine's disk, in its image folder.
inline constexpr const char* kDiskFileName = "disk.qcow2";

// ---- Power-down and forced power-off.

// "vm stop is already in progress": a forced power-off is already under way.
extern const base::Error ErrStopInProgress;

// How a forced power-off ended. A failed one comes with no result.
struct ForcePowerOffResult {
  bool stopped = false;    // QEMU is gone
  bool forced = false;     // true in every result that comes with success
  std::string mode;        // "already-stopped", "qmp-quit", "sigterm" or "sigkill"
  int64_t durationMs = 0;  // whole milliseconds from the call to the result
};
// {"stopped":..,"forced":..,"mode":..,"durationMs":..}.
base::json toJSON(const ForcePowerOffResult& r);

// ---- Processes left by an earlier server process.

// One QEMU or TPM emulator of this machine that no run of this manager
// started, and how it ended.
struct LeftoverProcess {
  int pid = 0;
  std::string kind;  // "qemu" or "swtpm"
  // "qmp-quit", "sigterm", "sigkill", "exited" (gone before it was
  // signalled); empty when it outlived SIGKILL.
  std::string mode;
};

// ---- Machine operations.

extern const base::Error ErrCannotDeleteDiskWhileRunning;       // "cannot delete disk while vm is running"
extern const base::Error ErrCannotManageSnapshotsWhileRunning;  // "cannot manage snapshots while vm is running"
extern const base::Error ErrBootMediaNotAttached;               // "boot media is not attached"
// "host port is reserved"; always wrapped as "host port is reserved: <port>".
extern const base::Error ErrHostPortReserved;

// One internal snapshot of the disk.
struct Snapshot {
  std::string id;         // qemu-img's id, trimmed
  std::string name;       // the tag, trimmed
  base::Time createdAt;   // UTC
  int64_t vmSize = 0;     // saved machine state, bytes
  int64_t vmClock = 0;    // guest clock, nanoseconds
  int64_t icount = 0;
};
// {"id","name","createdAt","vmSize","vmClock","icount"} in that order.
base::json toJSON(const Snapshot& s);
// A JSON array (empty, never null).
base::json toJSON(const std::vector<Snapshot>& list);

// What ResetDisk did.
struct ResetDiskResult {
  std::string path;  // the disk's path
  bool deleted = false;
};

// The empty error for a valid name (checked as given: callers trim first).
base::Error validateSnapshotName(std::string_view name);
// True when the trimmed monitor output holds an error word ("error",
// "failed", "invalid", "unknown", "could not", "can't", "in use").
bool hmpOutputLooksLikeError(std::string_view output);

struct SnapshotChange;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // imageDir joined with kDiskFileName; takes no lock.
  std::string DiskPath() const;

  // One copy of the workspace configuration, taken under its read lock. Every
  // operation works on one such copy, never on the shared value.
  config::Config configCopy() const;

  // ---- Start, status.

  // Starts QEMU: the directories, the disk, the firmware and TPM emulator,
  // the start-up window (3 s), vm.start, then QMP (up to 20 s; a failure
  // only warns) and the viewer. The limits are those of Timeouts. "vm already running or exit cleanup is in
  // progress" while a run exists; ctx's error when ctx ends first. Once it
  // has returned, ctx no longer touches the machine.
  base::Error Start(const base::Context& ctx, const std::string& bootISO, const std::string& attachISO,
                    const std::string& versionHint);
  // Whether the machine runs, its pid, QEMU's run state and an internal-error
  // summary. Takes mu (so it waits while a start or an operation holds it).
  Status GetStatus();

  // ---- Power-down and forced power-off.

  // Asks the guest to power off through ACPI and returns at once. Without
  // QMP it reconnects first, for at most 2 s (less when ctx ends sooner).
  // ErrNotRunning without a running machine; errors that ErrQMPUnavailable
  // matches when QMP cannot be had.
  base::Error RequestPowerdown(const base::Context& ctx);
  // Success once the current run has ended, been cleaned up and its vm.exit
  // published (at once without a run); ctx's error when ctx ends first.
  base::Error WaitForExit(const base::Context& ctx);
  // Ends QEMU by escalation: QMP stop and quit (5 s), SIGTERM (2 s), SIGKILL
  // (2 s). ErrStopInProgress while another one runs. Holds mu only at its
  // start and end. When ctx ends the waits end at once but every signal is
  // still sent.
  base::Result<ForcePowerOffResult> ForcePowerOff(const base::Context& ctx);

  // ---- Processes left by an earlier server process.

  // Ends every process whose command line names this machine's disk (a
  // QEMU) or its TPM socket or state folder (an emulator), whose program has
  // the base name of the configured vm.qemuBinary or vm.swtpmBinary, and
  // that no run of this manager started: what a server killed while its machine ran
  // leaves behind, holding the disk lock and the machine's ports. QEMU goes
  // first, by the forced power-off's escalation (QMP quit on the socket its
  // command line names, 5 s; SIGTERM, 2 s; SIGKILL, 2 s), then each emulator
  // (SIGTERM, 500 ms; SIGKILL, 2 s). Every step is logged. Takes mu for its
  // whole run; when ctx ends the waits end at once but every signal is
  // still sent. Fails only when the processes cannot be listed.
  base::Result<std::vector<LeftoverProcess>> EndLeftoverProcesses(const base::Context& ctx);

  // ---- Machine operations. Each takes mu for its whole run unless noted.

  // Deletes the disk of a stopped machine (ErrCannotDeleteDiskWhileRunning
  // otherwise); deleted is false when there was none.
  base::Result<ResetDiskResult> ResetDisk();
  // The disk's internal snapshots in qemu-img's order; empty without a disk.
  // Takes no lock and also works while the machine runs.
  base::Result<std::vector<Snapshot>> ListSnapshots(const base::Context& ctx);
  // Snapshot changes need a stopped machine
  // (ErrCannotManageSnapshotsWhileRunning); the name is trimmed and checked
  // before the lock is taken.
  base::Error CreateSnapshot(const base::Context& ctx, const std::string& name);
  base::Error DeleteSnapshot(const base::Context& ctx, const std::string& name);
  base::Error RestoreSnapshot(const base::Context& ctx, const std::string& name);
  // Ejects the install medium of the running machine. ErrNotRunning or
  // ErrBootMediaNotAttached when there is nothing to eject.
  base::Error EjectBootMedia();

  // The guest address of forwards that name none. No lock.
  std::string DefaultGuestAddress() const;
  // Normalises *m in place, validates it and refuses reserved host ports
  // (ErrHostPortReserved inside). No lock.
  base::Error NormalizeAndValidateMapping(portforward::Mapping* m) const;
  // Add or remove one forward in the running QEMU. ErrNotRunning without a
  // machine or QMP. Removing a rule QEMU does not know counts as removed.
  base::Error AddPortForward(portforward::Mapping m);
  base::Error RemovePortForward(portforward::Mapping m);
  // Adds every enabled forward (copies; the list is not changed), going on
  // after a failure; the failures come back as one error
  // "<key>: <error>; <key>: <error>".
  base::Error ApplyPortForwards(const std::vector<portforward::Mapping>& list);
  // Runs one human-monitor line and answers its trimmed output (the
  // monitor's own complaints come back as output, not as an error).
  base::Result<std::string> RunMonitorCommand(const std::string& line);

  // ---- Everything below is the manager's own: the vm module's files and
  // ManagerTestPeer (tests only) use it.
 private:
  friend class ManagerTestPeer;
  friend std::shared_ptr<Manager> NewManager(ConfigSource, std::shared_ptr<events::Hub>, std::vector<ManagerOption>);
  Manager() = default;

  // Each *Locked call needs mu held.

  // Makes sure the disk exists (created with qemu-img when missing); returns
  // its absolute path.
  base::Result<std::string> ensureDiskImageLocked(const base::Context& ctx, const config::Config& cfg);
  // Resolves cfg into one start's spec: firmware copies for the UEFI profiles,
  // the TPM emulator for "uefi-tpm". Publishes the launch step's events.
  base::Result<LaunchSpec> buildLaunchSpecLocked(const base::Context& ctx, const config::Config& cfg,
                                                 const std::string& bootISO, const std::string& attachISO,
                                                 const std::string& versionHint, const std::string& diskPath);

  // The firmware source pair: the configured one, or the first host pair found.
  base::Result<OVMFPair> resolveOVMFPaths(const config::Config& cfg) const;
  // The machine's own copies in imageDir: the code mirrored from its source,
  // the variable store copied once and then kept.
  base::Result<OVMFPair> ensureOVMFFirmwarePaths(const OVMFPair& sources) const;

  // Starts swtpm and waits (up to 4 s) for its control socket. On success the
  // three emulator fields are set. The emulator is not bound to ctx.
  base::Error startSWTPMLocked(const base::Context& ctx, const config::Config& cfg);
  // Stops (SIGTERM, 500 ms, SIGKILL, 2 s) and forgets the current emulator.
  void stopSWTPMLocked();
  // Forgets the emulator and removes its socket, only when proc and done are
  // still the current ones.
  void clearSWTPMLocked(const std::shared_ptr<base::Process>& proc, const std::shared_ptr<base::Signal>& done,
                        const std::string& sockPath);
  // The exit watcher of one emulator process. It takes mu only after the
  // process was reaped and done fired, so a stop that waits on done under
  // mu is never blocked by it.
  static void watchSWTPM(std::weak_ptr<Manager> weak, std::shared_ptr<base::Process> proc,
                         std::shared_ptr<base::Signal> done, std::string sockPath);

  // Runs one snapshot change on the disk of a stopped machine; takes mu.
  base::Error changeSnapshot(const base::Context& ctx, const std::string& rawName, const SnapshotChange& change);

  // proc is set and alive.
  bool isRunningLocked();
  // Waits through the start-up window: QEMU's exit gives "qemu exited during
  // startup: <log tail>", ctx's end its error.
  base::Error waitForStartupLocked(const base::Context& ctx, const std::string& logPath, base::Duration window);
  // The exit watcher of one run: waits for QEMU without mu, cleans the run
  // up, publishes the exit events and fires the run's exit signal.
  static void watchExit(std::shared_ptr<Manager> m, std::shared_ptr<base::Process> proc,
                        std::shared_ptr<vmRunState> run, std::shared_ptr<base::Signal> exitSignal,
                        std::string logPath);
  // Clears the run (QMP, viewer, boot media, TPM emulator) when run, p and
  // exitSignal are still the current ones; answers whether it did. Only
  // signals the run's threads to stop, never waits for them.
  bool cleanupExitedRunLocked(const std::shared_ptr<vmRunState>& run, const std::shared_ptr<base::Process>& p,
                              const std::shared_ptr<base::Signal>& exitSignal);
  // Connects QMP at cfg's vm.qmpSocketPath within limit, sets mon and domain,
  // starts the event reader and publishes vm.qmp. Needs mu held.
  base::Error connectQMP(const base::Context& ctx, base::Duration limit, const config::Config& cfg);
  // Subscribes the current run to QMP events (replacing any earlier reader).
  void startQMPEventMonitorLocked();
  // Tells the current event reader to stop; does not wait for it.
  void stopQMPEventMonitorLocked();
  // The event reader of run: hands each event to handleQMPEventForRun until
  // stopCtx ends or the stream does, then fires done.
  static void readQMPEvents(std::shared_ptr<Manager> m, std::shared_ptr<vmRunState> run,
                            std::shared_ptr<QMPEventStream> stream, base::Context stopCtx,
                            std::shared_ptr<base::Signal> done);
  // One QMP event of run; called by its event reader without mu.
  void handleQMPEventForRun(const std::shared_ptr<vmRunState>& run, const std::string& name,
                            const base::json& data);
  // Sets viewURL and publishes vm.vnc (for "qemu-websocket") and viewer.start.
  // Needs mu held.
  base::Error startViewer(const std::string& transport, const config::Config& cfg);
  // GetStatus with mu held.
  Status statusLocked();

  // Publishes to the hub (when there is one). Takes no lock.
  void publish(const std::string& type, const std::string& message, std::optional<base::json> data) const;

  // ---- The record.

  // The manager's lock (not re-entrant). Guards the fields marked with it.
  std::mutex mu;

  // Fixed at construction; read without a lock.
  ConfigSource configSource;            // the workspace's configuration (copy via configCopy)
  std::shared_ptr<events::Hub> hub;     // the workspace's event hub
  std::string imageDir;                 // absolute
  std::string logDir;                   // absolute
  std::string viewerPath;
  std::string defaultGuestAddress;
  std::vector<int> reservedTCPPorts;
  std::vector<int> reservedUDPPorts;
  portforward::Blacklist blacklist;     // reserved host ports
  Timeouts timeouts;

  // Guarded by mu (each marked "mu:").
  //
  // The TPM emulator.
  std::shared_ptr<base::Process> swtpm;     // mu: null when none runs
  std::shared_ptr<base::Signal> swtpmDone;  // mu: fired once the emulator has been reaped
  std::string swtpmSockPath;                // mu: its control socket
  // Stop state.
  bool forcingStop = false;                 // mu: a forced power-off is in progress
  // mu: set while a power-down of the current run is under way: swtpm ends by
  // itself when QEMU closes its connection, and that is no failure to report.
  bool stopRequested = false;
  // Run state: proc, exitCh and activeRun are set together by Start and
  // cleared together by the clean-up of the run; mon and domain likewise by
  // connectQMP and the clean-up.
  std::shared_ptr<base::Process> proc;      // mu: QEMU of the current run; null when none
  std::shared_ptr<base::Signal> exitCh;     // mu: fires once the run has exited, been cleaned up and published
  std::shared_ptr<vmRunState> activeRun;    // mu: the current run's record
  uint64_t runSequence = 0;                 // mu: runs made by this manager
  std::shared_ptr<QMPMonitor> mon;          // mu: connected QMP socket; null when not connected
  std::shared_ptr<QMPDomain> domain;        // mu: commands and events over mon
  std::function<void()> qmpEventsStop;      // mu: stops the current QMP event reader; empty when none
  std::string viewURL;                      // mu: viewer URL of the current run; empty when none
  std::string bootISOPath;                  // mu: trimmed boot ISO of the current run; empty when none
};

// A manager for one workspace; config is read at construction and at each
// operation, and must stay callable while the manager lives.
std::shared_ptr<Manager> NewManager(ConfigSource config, std::shared_ptr<events::Hub> hub,
                                    std::vector<ManagerOption> opts = {});

}  // namespace vm

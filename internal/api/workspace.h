// Workspaces: the ID rules, where a workspace's files live, and the runtime
// record that every handler of a workspace works on.
//
// A handler gets its runtime from the workspace wrapper (a route registered
// with serverImpl::workspaceHandler), or resolves one itself with
// serverImpl::getWorkspaceForRequest / getOrCreateWorkspace / getWorkspaceByID.
//
// Lock order within a runtime (the locks are the runtime's private fields;
// callers take them through lockVMAction, lockPortForwards, lockLifecycle
// and the configuration calls): vmActionMu first; then, each taken inside it
// and never held while waiting for it, the machine manager's lock, the
// server's activeVMMu, the state store's lock, cfgMu (read; the manager
// takes it inside its own lock, through its ConfigSource) and, for a
// removal, the hold of the workspace's ID and then the server's
// workspacesMu (which the server never holds over a runtime's own locks).
// Whoever holds an ID (a build, a creation, a removal's file steps) may take
// a runtime's cfgMu and state store lock, never its vmActionMu.
// portForwardMu comes after vmActionMu (a start holds it across the machine
// start and the replay of the stored forwards) and before the machine
// manager's lock and the state store's lock; the port-forward endpoints
// take it without vmActionMu and never wait for vmActionMu while holding
// it. restartMu and vmActionCtxMu only guard their own fields and are never
// held across a call. lifecycleMu before prepareMu (the prepare-job table's)
// or the server's activePrepareMu, never those two together; prepareMu is
// released before the state store is written, and that before the hub's lock
// is taken. removalMu is taken alone, shared inside lifecycleMu, or inside
// eventsApplyMu (below).
// lifecycleMu may also be taken inside vmActionMu (a removal tests for a
// job again once it holds the action lock); nothing takes vmActionMu inside
// lifecycleMu. The event loop never takes vmActionMu; it holds
// eventsApplyMu over each event it applies or keeps, and so does a removal
// that is given up (inside vmActionMu) while it applies what was kept;
// inside it come the machine manager's lock, activeVMMu, the state store's
// lock, cfgMu, removalMu and the hub's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>
#include <unordered_map>

#include "internal/api/prepare.h"
#include "internal/api/workspace_summary.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/config/config.h"
#include "internal/dockur/dockur.h"
#include "internal/downloader/downloader.h"
#include "internal/events/events.h"
#include "internal/iso/iso.h"
#include "internal/state/state.h"
#include "internal/vm/manager.h"
#include "internal/vm/run.h"

namespace api {

class serverImpl;

// The workspace of the server's own paths.
inline constexpr const char* kDefaultWorkspace = "default";
inline constexpr size_t kMaxWorkspaceIDLength = 64;

// Trims, lower-cases and checks a raw ID; blank means "default".
base::Result<std::string> parseWorkspaceID(std::string_view raw);

// The five paths of a workspace.
struct workspacePathSet {
  std::string cfgPath;
  std::string cfgBaseDir;
  std::string statePath;
  std::string vmImageDir;
  std::string isoCacheDir;
};

// The viewer page of a workspace (query components escaped).
std::string viewerURLForWorkspace(const std::string& id);

// True when path, trimmed, names (following links) a regular file of more than 0 bytes.
bool regularFileExists(const std::string& path);

// One graceful restart: requested, then started when the machine's exit
// arrives. Current while the runtime's pendingRestart is this very record.
struct pendingRestartRequest {
  uint64_t id = 0;            // restartSequence after its increment (1 for the first)
  base::Context ctx = base::Context::background();  // child of lifecycleCtx; the restarted start runs in it
  base::CancelFunc cancel;    // ends ctx
  bool started = false;       // handed out by the exit; guarded by restartMu
};

// The prepare jobs of one workspace by id, and the one queued or running.
// Records go in and out as copies; prepareMu is never held across a call.
class prepareJobTable {
 public:
  // Records job as the active one, unless a job is active: that job is
  // returned then and nothing changes.
  std::optional<state::PrepareJobState> addActive(const state::PrepareJobState& job);
  // Forgets the job, and that it is the active one.
  void remove(const std::string& id);
  // Replaces the job's record and makes it the active one or not by its
  // status. A job recorded as done or failed stays as it is: false then.
  bool store(const state::PrepareJobState& job);
  // Records a job read back from the state file, without making it active.
  void load(const state::PrepareJobState& job);
  // The active job, when there is one.
  std::optional<state::PrepareJobState> active() const;
  std::optional<state::PrepareJobState> get(const std::string& id) const;

 private:
  friend class workspaceRuntimeTestPeer;
  mutable std::shared_mutex prepareMu;
  std::unordered_map<std::string, state::PrepareJobState> prepareJobs;  // by job id; guarded by prepareMu
  std::string activePrepareJobID;  // the queued or running job, or ""; guarded by prepareMu
};

// One registered workspace. Paths and references are set at construction
// and never change; the guarded state is private, behind the calls below.
struct workspaceRuntime : std::enable_shared_from_this<workspaceRuntime> {
  explicit workspaceRuntime(config::Config loaded) : cfg(std::move(loaded)) {}

  std::string workspaceID;
  serverImpl* server = nullptr;  // the server outlives its runtimes
  std::string cfgPath;
  std::string cfgBaseDir;
  std::string statePath;
  std::shared_ptr<state::Store> store;  // its own lock
  std::shared_ptr<events::Hub> hub;     // its own lock; the last 300 events
  const dockur::Shim* shim = nullptr;              // the server's
  std::shared_ptr<downloader::Service> downloader;  // its own lock
  std::shared_ptr<iso::Service> isoSvc;
  std::shared_ptr<vm::Manager> vmMgr;  // its own lock; reads the configuration through configCopy
  std::string defaultAssets;
  std::string driversArchivePath;
  std::string vmImageDir;
  std::string isoCacheDir;
  std::string viewerURL;

  // Ejects the boot medium; bound to the machine manager at construction.
  std::function<base::Error()> ejectBootMedia;

  base::Context lifecycleCtx = base::Context::background();
  // The event loop's scope, a child of the server's events scope; cancelled
  // by eventsCancel when the workspace is removed.
  base::Context eventsCtx = base::Context::background();
  base::CancelFunc eventsCancel;
  std::shared_ptr<base::Signal> eventsDone;  // fired when the event loop ends; null until it starts
  std::once_flag eventsLoopOnce;

  // ---- The configuration record.
  // A copy taken under the read lock.
  config::Config configCopy() const;
  // fn's result for the record, read under the read lock; fn takes no lock.
  template <class Fn>
  auto readConfig(Fn&& fn) const {
    std::shared_lock<std::shared_mutex> lk(cfgMu);
    return fn(static_cast<const config::Config&>(cfg));
  }
  // Runs change on the record under the write lock and returns its error. A
  // change that saves the file does it inside, so that two changes cannot
  // leave the file and the record apart; change takes no lock.
  base::Error changeConfig(const std::function<base::Error(config::Config&)>& change);

  // ---- Locks that callers hold across their own steps.
  using vmActionLock = std::unique_lock<base::contextMutex>;
  // The action lock: every machine action of the workspace runs under it.
  [[nodiscard]] vmActionLock lockVMAction();
  // The same within ctx: ctx's error when it ends first.
  base::Result<vmActionLock> lockVMAction(const base::Context& ctx);
  // Checking, adding live and storing a port forward, and removing one.
  [[nodiscard]] std::unique_lock<std::mutex> lockPortForwards();
  // A prepare start against a workspace removal: a start holds it from the
  // removal test to the job's creation, a removal from the job test to
  // setRemoving(true).
  [[nodiscard]] std::unique_lock<std::mutex> lockLifecycle();

  // The stored state with the disk, prepared ISO and attached medium
  // computed from the files; nothing is stored.
  state::RuntimeState runtimeSnapshot() const;
  // Updates the stored state; a failed write only keeps the change in memory,
  // which is all every caller of this needs.
  void updateState(const std::function<void(state::RuntimeState&)>& fn);
  bool isRemoving();
  void setRemoving(bool v);
  // True while the server's table holds this runtime for its ID. Under
  // vmActionMu only a removal of this very runtime can end that, and nothing
  // brings it back: an action that takes the lock behind a removal finds it
  // false and must leave the ID alone (a workspace created meanwhile under
  // the same ID is another runtime).
  bool isRegistered();
  // Ends a removal that did not take place (the caller holds vmActionMu):
  // clears the flag, applies the machine events kept while it was set, in
  // order, then stores the machine's running flag, pid and viewer URL as they
  // are now and frees the VM slot when no machine runs.
  void abandonRemoval();
  // What the front end shows; re-reads the disk (and lists the disk's
  // snapshots with an image tool), so no table lock may be held.
  workspaceSummary summary();
  // At the end of shutdown: writes the machine's running flag, pid and
  // viewer URL into the state file and, when it is down, gives up the VM
  // slot; only while this is the registered runtime of a workspace that
  // exists on disk and is not being removed.
  void syncVMStateFromManagerIfCurrent();

  // ---- Install states.
  // The effective install state of runtimeSnapshot().
  std::string currentInstallState() const;
  // Ends an installation: "workspace is not in installation mode" unless
  // installing, "workspace disk is not available yet" without a disk; a
  // state write that fails is returned and its change undone.
  base::Error markInstallReady();

  // ---- Machine actions. Every one runs under vmActionMu.
  struct vmStartResult {
    std::string blockingWorkspace;  // set when another workspace holds the VM slot
    vm::Status status;
    base::Error err;
  };
  // Takes vmActionMu within ctx and starts the machine in a child scope that
  // cancelVMAction ends.
  vmStartResult startWorkspaceVM(const base::Context& ctx);
  // Ends the start in flight, if any (called from any task).
  void cancelVMAction();

  // ---- Attached optical medium (the second drive).
  // The image to attach for cfg: "" when none is set; a local file as it
  // lies; a URL's validated cache file, downloaded when missing or refused.
  base::Result<std::string> resolveAttachedMedia(const base::Context& ctx, const config::Config& cfg);
  // Downloads url into cachePath through cachePath + ".part" and checks it.
  base::Error downloadAttachedMedia(const base::Context& ctx, const std::string& url, const std::string& cachePath);

  // ---- Event loop and graceful restart.
  // Subscribes to the hub and starts the loop task; only the first call acts.
  void startRuntimeLoop();
  // Ends the loop once it has applied the events published so far, and
  // waits for it: the loop's task holds the runtime, which goes with it.
  void stopRuntimeLoop();
  // Applies one machine event to the stored state and the VM slot.
  void applyRuntimeEvent(const events::Event& ev);
  base::Error completeAutoInstallAfterReset();
  base::Error ejectPreparedInstallMedia();
  // Records a pending restart and asks the guest to power off. true when a
  // restart was already pending (nothing is sent then).
  base::Result<bool> requestGracefulRestart(const base::Context& ctx);
  void cancelPendingRestart();

  // ---- Prepare jobs ----
  // The job input for the request's source values and the configuration
  // copy; the file-share fields are left empty. Runs dockur's functions.
  base::Result<prepareInput> resolvePrepareInput(const prepareRequestValues& req, const config::Config& cfg) const;
  // Records a queued job and starts its task. Returns the active job with
  // conflict set when there is one; a record that cannot be stored is
  // removed again and its error returned.
  struct startResult {
    state::PrepareJobState job;
    bool conflict = false;
  };
  base::Result<startResult> startPrepareJob(const config::Config& cfg, const prepareInput& in);
  // Stores a changed job in the table and, with change applied in the same
  // update, in the state file, then publishes "prepare.job". A job already
  // stored as done or failed is never replaced: nothing happens then. A
  // failed write is returned; the change stays in memory and is published,
  // unless revertOnFailure: then the state goes back and nothing is
  // published (the caller takes the job out of the table).
  base::Error persistPrepareJob(state::PrepareJobState job,
                                const std::function<void(state::RuntimeState&)>& change = nullptr,
                                bool revertOnFailure = false);
  // The active job, when there is one.
  std::optional<state::PrepareJobState> activePrepareJob();
  std::optional<state::PrepareJobState> getPrepareJob(const std::string& id);
  // Loads the stored job into the table, failing one a restart cut off.
  base::Error bootstrapPrepareState();
  // While the runtime is built: ends the machine's QEMU and TPM emulator
  // that an earlier server process left running, and stores the machine as
  // stopped when the state says it runs or anything was ended.
  void endLeftoverMachine();
  // While the runtime is built: removes what a prepare of an earlier server
  // process left (a temporary ISO beside the prepared one, the scratch trees).
  void removePrepareLeftovers();

 private:
  friend class serverImpl;
  friend class workspaceRuntimeTestPeer;

  // The start itself; the caller holds vmActionMu.
  vmStartResult startWorkspaceVMLocked(const base::Context& ctx);
  void setVMActionCancel(base::CancelFunc cancel);
  void clearVMActionCancel();
  std::shared_ptr<pendingRestartRequest> beginPendingRestart();
  bool isPendingRestart(const std::shared_ptr<pendingRestartRequest>& rec);
  void clearPendingRestart(const std::shared_ptr<pendingRestartRequest>& rec);
  // The restarted start, in a task of its own.
  void startPendingRestart(const std::shared_ptr<pendingRestartRequest>& rec);

  // One step of a job: edit applied to its record, then change (given the
  // edited record) to the state, stored together by persistPrepareJob. A job
  // no longer in the table gives "prepare job <id> not found"
  // (ErrPrepareJobNotFound); a failed store is logged as "prepare job <id>:
  // persist <what> failed: <cause>" and returned.
  using prepareStateChange = std::function<void(state::RuntimeState&, const state::PrepareJobState&)>;
  base::Error updatePrepareJob(const std::string& jobID, std::string_view what,
                               const std::function<void(state::PrepareJobState&)>& edit,
                               const prepareStateChange& change);
  // The server's prepare slot as a job task holds it: freed once, before
  // the job's final record is stored (whoever reads "done" or "failed" may
  // prepare again at once), or else when the task ends.
  struct heldPrepareSlot {
    workspaceRuntime* ws;
    bool held = true;
    void release();
    ~heldPrepareSlot() { release(); }
  };
  // The job task: source, fingerprint, reuse or build, final record.
  void runPrepareJob(const std::string& jobID, const config::Config& cfg, const prepareInput& in);
  // The done record and "prepare.done" (cached: the existing ISO was
  // reused); the slot is released first.
  void finishPrepareJobDone(heldPrepareSlot& slot, const std::string& jobID, const std::string& preparedISO,
                            const std::string& sourceISO, const std::string& fingerprint, const prepareInput& in,
                            bool cached);
  void finishPrepareJobFailed(heldPrepareSlot& slot, const std::string& jobID, const std::string& stage,
                              const base::Error& err);
  // Finds the ISO of a catalog entry in the cache or downloads it; returns
  // the source that delivered it and its cache path.
  base::Result<std::pair<downloader::Source, std::string>> acquirePrepareSource(
      const base::Context& ctx, const std::string& jobID, const std::vector<downloader::Source>& sources,
      const prepareInput& in);
  base::Error beginPrepareCacheCheck(const std::string& jobID, const std::string& path, const downloader::Source& src);
  base::Error markPrepareDownloadStarting(const std::string& jobID, const std::string& path,
                                          const downloader::Source& src);
  base::Error markPrepareDownloadStage(const std::string& jobID, const std::string& path,
                                       const downloader::Source& src, bool downloading);
  base::Error markPrepareDownloadReady(const std::string& jobID, const std::string& path, int64_t bytes,
                                       int64_t total, const downloader::Source& src);
  void reportPrepareDownloadProgress(const std::string& jobID, const std::string& path,
                                     const downloader::Source& src, const downloader::Progress& p);
  void runEventLoop(int64_t subscriberID, std::shared_ptr<events::Queue> queue);

  // Guards cfg: readers take it shared (most copy the whole record); the
  // configuration endpoint and the install-mode route write under it.
  mutable std::shared_mutex cfgMu;
  config::Config cfg;  // guarded by cfgMu

  prepareJobTable prepareTable;  // its own lock
  std::mutex lifecycleMu;        // a prepare start against workspace removal

  std::shared_mutex removalMu;
  bool removing = false;  // guarded by removalMu

  // Held by the event loop over each event, and by abandonRemoval, so that
  // what was kept during a removal is applied before anything that came later.
  std::mutex eventsApplyMu;
  // The machine events that arrived while removing was set, oldest first: a
  // removal that is given up applies them; guarded by eventsApplyMu.
  std::vector<events::Event> keptDuringRemoval;

  // Checking, adding live and storing a port forward, and removing one.
  std::mutex portForwardMu;

  base::contextMutex vmActionMu;  // every machine action of the workspace
  std::mutex vmActionCtxMu;
  base::CancelFunc vmActionCancel;  // cancels an in-flight start; guarded by vmActionCtxMu

  std::mutex restartMu;
  uint64_t restartSequence = 0;                           // guarded by restartMu
  std::shared_ptr<pendingRestartRequest> pendingRestart;  // guarded by restartMu
};

}  // namespace api

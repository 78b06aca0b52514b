// The server's own parts, shared by the handler files of this module and by
// the workspace runtimes; the process entry sees only server.h.
//
// Lock order: a removal takes workspacesMu inside the runtime's vmActionMu;
// workspacesMu is never held over a runtime's own locks nor across a
// runtime's construction (workspace.h has the runtime's order). activeVMMu and activePrepareMu are never held together, nor across
// a call; tasksMu guards only the task count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/api/transport.h"
#include "internal/api/workspace.h"
#include "internal/api/workspace_summary.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/dockur/dockur.h"
#include "internal/downloader/http_client.h"
#include "internal/downloader/torrent.h"
#include "internal/imagecatalog/imagecatalog.h"

namespace api {

// The folder in each workspace root where a removal moves what it deletes;
// its name is no workspace ID, so discovery passes it over.
inline constexpr const char* kRemovalAreaName = ".removing";
// The folder beside the state root's removal area that holds the markers of
// creations under way.
inline constexpr const char* kCreationAreaName = ".creating";
// The name a removal gives one of the workspace's own folders (or, for
// "default", one of its files) to mark it: ".removing-<id>", in the same
// folder, which no workspace ID can be.
std::string removalMarkName(const std::string& id);

// "workspace not found": an action found its runtime removed once it held
// the runtime's action lock; always wrapped as `workspace "<id>" not found`
// (answered 404).
extern const base::Error ErrWorkspaceNotFound;
base::Error workspaceNotFound(const std::string& id);

using workspaceHandlerFunc =
    std::function<void(const std::shared_ptr<workspaceRuntime>&, ResponseWriter&, Request&)>;

// Logs "[workspace] operation=.. workspace=.. blocked_by=.. result=conflict"
// and answers 409 {"blockingWorkspace","error","operation","workspace"}, for
// the operations "vm-start" and "prepare".
void writeWorkspaceConflict(ResponseWriter& w, const std::string& operation, const std::string& workspace,
                            const std::string& blockingWorkspace);

class serverImpl final : public Server {
 public:
  void EndLeftoverMachines() override;
  base::Error Start() override;
  base::Error StopVMs(const base::Context& ctx, VMShutdownOptions opts) override;
  base::Error ShutdownHTTP(const base::Context& ctx) override;
  void serveHTTP(ResponseWriter& w, Request& r) override;
  ~serverImpl() override;

  // ---- What the runtimes and the handler files share. ----
  bool isShuttingDown() const { return shuttingDown.load(); }

  // ---- Workspaces (IDs already normalised by parseWorkspaceID). ----
  // The runtime named by the request's "workspace" query parameter, built
  // on first use; ErrOriginNotAllowed when it would be built for a request
  // that the origin rule would not let change anything.
  base::Result<std::shared_ptr<workspaceRuntime>> getWorkspaceForRequest(Request& r);
  // Answers getWorkspaceForRequest's error: 403 for ErrOriginNotAllowed, otherwise 400.
  static void writeWorkspaceRequestError(ResponseWriter& w, const Request& r, const base::Error& err);
  // The registered runtime, or null; never builds one.
  std::shared_ptr<workspaceRuntime> getWorkspaceByID(const std::string& id);
  // The registered runtime, building and registering it first when there is
  // none. Each ID has at most one build at a time, run without the table's
  // lock; a second caller for that ID waits for it.
  base::Result<std::shared_ptr<workspaceRuntime>> getOrCreateWorkspace(const std::string& id);
  // The same for a workspace found on disk: null (and nothing built) when,
  // once the ID is free, discovery does not list it.
  base::Result<std::shared_ptr<workspaceRuntime>> getExistingWorkspace(const std::string& id);

  // While a workspace is built, created or its files removed, its ID is
  // held: whoever would build it meanwhile waits for the holder.
  class workspaceIDHold {
   public:
    workspaceIDHold(serverImpl& s, std::string id, std::shared_ptr<base::Signal> done,
                    std::shared_ptr<workspaceRuntime> registered)
        : s_(s), id_(std::move(id)), done_(std::move(done)), registered_(std::move(registered)) {}
    workspaceIDHold(const workspaceIDHold&) = delete;
    workspaceIDHold& operator=(const workspaceIDHold&) = delete;
    ~workspaceIDHold() { release(nullptr); }
    // The runtime that was registered when the hold was taken, or null.
    const std::shared_ptr<workspaceRuntime>& registered() const { return registered_; }
    // Registers ws (when not null), frees the ID and wakes the waiters;
    // only the first call acts.
    void release(const std::shared_ptr<workspaceRuntime>& ws);

   private:
    serverImpl& s_;
    const std::string id_;
    std::shared_ptr<base::Signal> done_;  // null once released
    const std::shared_ptr<workspaceRuntime> registered_;
  };
  // Waits until no one holds id, then holds it.
  workspaceIDHold holdWorkspaceID(const std::string& id);
  // The registered runtimes, in no fixed order.
  std::vector<std::shared_ptr<workspaceRuntime>> snapshotWorkspaces();
  workspacePathSet workspacePaths(const std::string& id) const;

  // ---- The VM slot: the one workspace whose machine may run.
  // Takes the slot for id when it is free or id's; otherwise returns the holder.
  std::string reserveVMWorkspaceForStart(const std::string& id);
  // Sets the slot to id, whoever held it.
  void markActiveVMWorkspace(const std::string& id);
  // Frees the slot when id holds it.
  void releaseVMWorkspace(const std::string& id);
  // The holder; "" when free.
  std::string vmSlotHolder();

  // ---- Workspaces on disk.
  // The sorted IDs found on disk: "default" when it has files, and every
  // folder with a valid ID in the workspaces folders and the image root; the
  // first read error other than a missing folder.
  base::Result<std::vector<std::string>> discoverWorkspaceIDs();
  // Whether discovery lists id (false when it fails).
  bool workspaceExists(const std::string& id);
  // The configuration, the state file, the disk or the boot ISO of "default"
  // is a regular file of more than 0 bytes.
  bool legacyDefaultWorkspaceExists();
  // Deletes the workspace's files (best effort) and drops its runtime from
  // the table; frees the VM slot when the workspace holds it. For "default"
  // the files of the image root and its TPM state go there, never the other
  // workspaces' folders. The ID is held meanwhile, and a mark made first
  // keeps discovery from finding a half-removed workspace should the process
  // end mid-way. When no mark can be made, nothing is changed and the error
  // is returned. expected is the runtime the caller found (null for a
  // workspace that could not be loaded): when, with the ID held, the table
  // holds another, or nothing of an unloaded one is left, nothing is
  // touched and a not-found error (ErrWorkspaceNotFound) is returned.
  base::Error removeWorkspaceData(const std::string& id, const workspaceRuntime* expected);

  // ---- Removals cut short.
  // The folders that hold the workspaces' own folders (the configuration
  // and state "workspaces" folders and the image root), once each. Each has
  // a removal area kRemovalAreaName, where removals move folders to delete.
  std::vector<std::string> workspaceRoots() const;
  // The marker of a removal (area kRemovalAreaName) or a creation
  // (kCreationAreaName) under way, in that area of the state root.
  std::string markerPath(const char* area, const std::string& id) const;
  // Where a removal of id may leave its mark (removalMarkName), once each.
  std::vector<std::string> removalMarkPaths(const std::string& id) const;
  bool workspaceMarked(const char* area, const std::string& id) const;
  // The IDs with a marker in area: a removal or creation begun and not finished.
  base::Result<std::vector<std::string>> markedWorkspaceIDs(const char* area) const;
  // At start: finishes every marked removal, takes away what every marked
  // creation made, and deletes what removals moved away; failures are logged.
  void finishRemovals();

  // ---- Install images of the shared cache.
  // The ".iso" and ".esd" files (any case), by name; an empty list without a cache.
  base::Result<std::vector<installImageRecord>> listInstallImages();
  // The downloaded ISOs of workspaces with an active prepare job or an installation under way.
  std::set<std::string> installImageUsage();

  // The attached-medium downloads' own client (fixed User-Agent, overall limit).
  const downloader::HTTPClient& attachedMediaClient() const { return *mediaClient; }

  // Runs fn in a task of its own; the server's destruction waits for it.
  void startTask(std::function<void()> fn);

  const imagecatalog::Catalog& catalog() const { return imageCatalog; }

  // ---- The prepare slot: at most one workspace prepares media at a time. ----
  // Takes the slot for id and returns ""; when it is held (by any workspace,
  // id included) returns the holder and leaves it.
  std::string reservePrepareWorkspace(const std::string& id);
  // Frees the slot only when id holds it.
  void releasePrepareWorkspace(const std::string& id);
  // How long a job waits before it frees the slot (a test's option).
  base::Duration prepareSlotReleaseDelay() const { return slotReleaseDelay; }
  // A prepare job task counts itself here for its whole run, so the server
  // outlives every task that calls back into it.
  void prepareTaskStarted();
  void prepareTaskEnded();
  // Waits until no prepare task runs, or ctx ends (logged then).
  void waitForPrepareTasks(const base::Context& ctx);

 private:
  friend class Server;  // New builds it
  friend class ServerTestPeer;
  serverImpl() = default;

  // ---- Wrappers: a route is registered as
  //     mux.handle("/api/v1/x", workspaceHandler(&serverImpl::handleX));
  // or, when it resolves workspaces itself, as
  //     mux.handle("/api/v1/y", method(&serverImpl::handleY));
  // The cross-origin headers on every answer; 204 for OPTIONS; the origin
  // rule for changes.
  Handler withCORS(Handler next);
  // Refuses changes with 503 once shutdown has begun, resolves the runtime
  // named by "workspace" (built on first use; 400 on a bad ID or a failed
  // construction, 403 when another site's request names a new one) and
  // passes it in.
  Handler workspaceHandler(workspaceHandlerFunc fn);
  Handler workspaceHandler(void (serverImpl::*fn)(const std::shared_ptr<workspaceRuntime>&, ResponseWriter&, Request&));
  Handler method(void (serverImpl::*fn)(ResponseWriter&, Request&));

  // ---- Handlers. ----
  void handleConfig(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // The noVNC web files under /novnc/ (and the redirects of /novnc and /novnc/).
  void handleNoVNC(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // /ws/vnc: the browser's VNC WebSocket, bridged to the running machine's display.
  void handleVNCWS(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // /ws/events: a "snapshot" message, then every event the workspace's hub publishes.
  void handleEventsWS(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handlePrepare(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handlePrepareStatus(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handlePrepareJob(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // GET /api/v1/wizard/options: what the installation wizard may offer.
  void handleWizardOptions(ResponseWriter& w, Request& r);
  void handleVMStart(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleVMStop(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleVMForceStop(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleVMStatus(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleVMLogDownload(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleVMResetDisk(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleDownloadStatus(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleViewer(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // /api/v1/port-forward (list, create), /api/v1/port-forward/{id} (remove)
  // and /api/v1/qemu/monitor (one human-monitor line for the running machine).
  void handlePortForwardCollection(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handlePortForwardItem(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  void handleMonitorCommand(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // POST {id}/restart of the workspace item route (registered there): the
  // whole answer of a graceful-restart request.
  void handleWorkspaceRestart(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // /api/v1/workspaces (list, create) and /api/v1/workspaces/{id}[/action...].
  void handleWorkspaceCollection(ResponseWriter& w, Request& r);
  void handleWorkspaceItem(ResponseWriter& w, Request& r);
  // /api/v1/media/install-images (list) and /api/v1/media/install-images/{id} (delete).
  void handleInstallImagesCollection(ResponseWriter& w, Request& r);
  void handleInstallImagesItem(ResponseWriter& w, Request& r);


  void registerRoutes();
  void quiesce();
  void stopRuntimeEventLoops(const std::vector<std::shared_ptr<workspaceRuntime>>& runtimes);
  void removeWorkspace(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  // One runtime's construction, its leftover machine ended and its event
  // loop started; not registered. Only the creation that marked id
  // (forCreation) builds a workspace with a creation marker.
  base::Result<std::shared_ptr<workspaceRuntime>> buildWorkspace(const std::string& id, bool forCreation = false);
  void handleWorkspaceSnapshots(const std::shared_ptr<workspaceRuntime>& ws, const std::vector<std::string>& rest,
                                ResponseWriter& w, Request& r);
  void handleWorkspaceInstallMode(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r);
  bool defaultStorageIsRemovable(const std::string& storage) const;
  // Durably marks id in area (see markerPath) / takes the mark away again.
  base::Error markWorkspace(const char* area, const std::string& id);
  base::Error unmarkWorkspace(const char* area, const std::string& id);
  // Tests: stops a creation at its step named creationPause until the
  // server ends; a no-op for any other step.
  void pauseCreation(const std::string& id, std::string_view step);
  // Deletes "default"'s files; moves another workspace's folders into the
  // removal areas and returns where they went, for the caller to delete.
  // The removal's mark stays: removeRemovalMarks takes it after this.
  std::vector<std::string> moveWorkspaceFilesAway(const std::string& id);
  // Marks id's removal durably by a rename of something it owns; ok with
  // nothing renamed when it is marked already or has nothing to rename.
  base::Error markRemoval(const std::string& id);
  // Takes id's removal marks away: deletes "default"'s, moves another
  // workspace's into the removal areas (deleted in place when that fails)
  // and returns where they went, for the caller to delete.
  std::vector<std::string> removeRemovalMarks(const std::string& id);
  // Tests: stops a removal at its step named removalPause until the server
  // ends; a no-op for any other step.
  void pauseRemoval(const std::string& id, std::string_view step);

  std::string cfgPath;     // configuration of "default"; its folder holds the others'
  std::string cfgBaseDir;  // configuration base of "default"; parent of the others'
  std::string statePath;   // state file of "default"; its folder holds the others'
  std::string definePath;  // dockur's define.sh
  dockur::Shim shim;       // runs define.sh's functions, platform "x64"
  std::unique_ptr<HTTPServer> httpServer;
  std::string defaultAssets;       // dockur's answer-file templates
  std::string driversArchivePath;  // VirtIO drivers archive
  std::string vmImageDir;          // image root: "default"'s image folder, parent of the others'
  std::string isoCacheDir;         // shared ISO cache
  imagecatalog::Catalog imageCatalog;  // parsed once in New
  std::shared_ptr<downloader::HTTPClient> downloadClient;  // every workspace's downloads
  // The one BitTorrent manager, handed to every workspace's download service.
  std::shared_ptr<downloader::TorrentManager> torrentManager;
  std::unique_ptr<downloader::HTTPClient> mediaClient;  // attached-medium downloads

  std::shared_mutex workspacesMu;
  std::map<std::string, std::shared_ptr<workspaceRuntime>> workspaces;  // guarded by workspacesMu
  // The held IDs (see workspaceIDHold), each with the signal its holder
  // fires at its end; guarded by workspacesMu.
  std::map<std::string, std::shared_ptr<base::Signal>> workspacesHeld;

  std::mutex activeVMMu;
  std::string activeVMWorkspace;  // the workspace whose machine may run; guarded by activeVMMu
  std::mutex activePrepareMu;
  std::string activePrepareWorkspace;  // guarded by activePrepareMu
  base::Duration slotReleaseDelay{0};  // set at construction
  std::string creationPause;           // set at construction; see pauseCreation
  std::string removalPause;            // set at construction; see pauseRemoval

  std::mutex prepareTasksMu;
  std::condition_variable prepareTasksDone;
  int prepareTasks = 0;  // running prepare job tasks; guarded by prepareTasksMu

  base::Context lifecycleCtx = base::Context::background();
  base::CancelFunc lifecycleCancel;
  base::Context eventsCtx = base::Context::background();
  base::CancelFunc eventsCancel;
  std::once_flag quiesceOnce;
  std::atomic<bool> shuttingDown{false};

  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasksRunning = 0;  // tasks of startTask still running; guarded by tasksMu

  Router mux;
  Handler root;  // the cross-origin wrapper around mux
};

}  // namespace api

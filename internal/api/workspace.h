// Workspaces: the ID rules, where a workspace's files live, and the runtime
// record that every handler of a workspace works on.
//
// A handler gets its runtime from the workspace wrapper (a route registered
// with Server::workspaceHandler), or resolves one itself with
// Server::getWorkspaceForRequest / getOrCreateWorkspace / getWorkspaceByID.
//
// Lock order within a runtime: vmActionMu, then cfgMu (and the locks of the
// pieces added later: the machine manager's, the VM slot's, the state
// store's); lifecycleMu before prepareMu. None is held while waiting for
// vmActionMu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/config/config.h"
#include "internal/events/events.h"
#include "internal/state/state.h"

namespace api {

class Server;

// The workspace of the server's own paths.
inline constexpr const char* kDefaultWorkspace = "default";
inline constexpr size_t kMaxWorkspaceIDLength = 64;
// A Unix socket path holds at most this many bytes.
inline constexpr size_t kMaxUnixSocketPath = 107;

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

// One registered workspace. Paths and references are set at construction
// and never change; other fields name their lock.
struct workspaceRuntime {
  std::string workspaceID;
  Server* server = nullptr;  // the server outlives its runtimes
  std::string cfgPath;

  // Guards cfg: readers take it shared (most copy the whole record), the
  // configuration endpoint and the install-mode route write under it.
  mutable std::shared_mutex cfgMu;
  config::Config cfg;

  std::string cfgBaseDir;
  std::string statePath;
  std::shared_ptr<state::Store> store;  // its own lock
  std::shared_ptr<events::Hub> hub;     // its own lock; the last 300 events
  // Added with their modules, in this order: shim (the server's), downloader
  // (download service), isoSvc (ISO service), vmMgr (machine manager).
  std::string defaultAssets;
  std::string driversArchivePath;
  std::string vmImageDir;
  std::string isoCacheDir;
  std::string viewerURL;

  // Prepare jobs (prepareMu, prepareJobs, activePrepareJobID) come with the prepare requests.
  std::mutex lifecycleMu;  // a prepare start against workspace removal
  // Ejects the boot medium; bound to the machine manager at construction.
  std::function<base::Error()> ejectBootMedia;

  std::shared_mutex removalMu;
  bool removing = false;  // guarded by removalMu

  base::contextMutex vmActionMu;  // every machine action of the workspace
  std::mutex vmActionCtxMu;
  base::CancelFunc vmActionCancel;  // cancels an in-flight start; guarded by vmActionCtxMu

  // Restarts (restartMu, restartSequence, pendingRestart) come with the event loop.
  base::Context lifecycleCtx = base::Context::background();
  base::Context eventsCtx = base::Context::background();
  std::shared_ptr<base::Signal> eventsDone;  // fired when the event loop ends; null until it starts
  std::once_flag eventsLoopOnce;

  // A copy of the configuration taken under the read lock.
  config::Config configCopy() const {
    std::shared_lock<std::shared_mutex> lk(cfgMu);
    return cfg;
  }

  // The stored state with the disk and prepared ISO computed from the image
  // folder; nothing is stored.
  state::RuntimeState runtimeSnapshot() const;
};

}  // namespace api

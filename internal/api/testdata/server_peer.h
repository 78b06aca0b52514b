// Tests: the one way into a Server's own parts (its HTTP server, workspace
// table, slots and handlers), for tests that set up what no route reaches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/api/server_internal.h"

namespace api {

class ServerTestPeer {
 public:
  explicit ServerTestPeer(const std::shared_ptr<Server>& s) : s_(static_cast<serverImpl&>(*s)) {}

  // Listening here, before a serving thread starts, makes the port known.
  HTTPServer& httpServer() { return *s_.httpServer; }
  bool isShuttingDown() const { return s_.isShuttingDown(); }

  // The workspace table.
  base::Result<std::shared_ptr<workspaceRuntime>> getOrCreateWorkspace(const std::string& id) {
    return s_.getOrCreateWorkspace(id);
  }
  std::shared_ptr<workspaceRuntime> getWorkspaceByID(const std::string& id) { return s_.getWorkspaceByID(id); }
  std::vector<std::shared_ptr<workspaceRuntime>> snapshotWorkspaces() { return s_.snapshotWorkspaces(); }
  workspacePathSet workspacePaths(const std::string& id) const { return s_.workspacePaths(id); }
  bool workspaceExists(const std::string& id) { return s_.workspaceExists(id); }

  // The VM slot and the prepare slot.
  std::string reserveVMWorkspaceForStart(const std::string& id) { return s_.reserveVMWorkspaceForStart(id); }
  void releaseVMWorkspace(const std::string& id) { s_.releaseVMWorkspace(id); }
  std::string vmSlotHolder() { return s_.vmSlotHolder(); }
  std::string reservePrepareWorkspace(const std::string& id) { return s_.reservePrepareWorkspace(id); }
  void releasePrepareWorkspace(const std::string& id) { s_.releasePrepareWorkspace(id); }
  // Waits up to limit until no prepare job task runs: a job's last events
  // are out by then.
  void waitForPrepareTasks(base::Duration limit) {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), limit);
    s_.waitForPrepareTasks(ctx);
    cancel();
  }

  // The graceful-restart answer, called without its route.
  void handleWorkspaceRestart(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
    s_.handleWorkspaceRestart(ws, w, r);
  }
  // Route handlers called with the runtime given, as a request that found
  // it before it was removed goes on.
  void handleVMStart(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
    s_.handleVMStart(ws, w, r);
  }
  void handleVMStop(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
    s_.handleVMStop(ws, w, r);
  }
  void handleVMForceStop(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
    s_.handleVMForceStop(ws, w, r);
  }
  void handleVMResetDisk(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
    s_.handleVMResetDisk(ws, w, r);
  }
  base::Error removeWorkspaceData(const std::string& id, const workspaceRuntime* expected) {
    return s_.removeWorkspaceData(id, expected);
  }
  void removeWorkspace(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
    s_.removeWorkspace(ws, w, r);
  }
  // Ends the server's lifecycle scope without a shutdown: a creation paused
  // at its step (WithCreationPause) goes on.
  void endLifecycle() { s_.lifecycleCancel(); }

 private:
  serverImpl& s_;
};

}  // namespace api

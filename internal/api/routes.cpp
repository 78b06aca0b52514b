#include "internal/api/server.h"

namespace api {

// The route table: one line per route.
void Server::registerRoutes() {
  mux.handle("/api/v1/config", workspaceHandler(&Server::handleConfig));
  mux.handle("/novnc", workspaceHandler(&Server::handleNoVNC));
  mux.handle("/novnc/", workspaceHandler(&Server::handleNoVNC));
  mux.handle("/ws/vnc", workspaceHandler(&Server::handleVNCWS));
  mux.handle("/ws/events", workspaceHandler(&Server::handleEventsWS));
  mux.handle("/api/v1/prepare", workspaceHandler(&Server::handlePrepare));
  mux.handle("/api/v1/prepare/status", workspaceHandler(&Server::handlePrepareStatus));
  mux.handle("/api/v1/prepare/jobs/", workspaceHandler(&Server::handlePrepareJob));
  mux.handle("/api/v1/wizard/options", method(&Server::handleWizardOptions));
  mux.handle("/api/v1/vm/start", workspaceHandler(&Server::handleVMStart));
  mux.handle("/api/v1/vm/stop", workspaceHandler(&Server::handleVMStop));
  mux.handle("/api/v1/vm/force-stop", workspaceHandler(&Server::handleVMForceStop));
  mux.handle("/api/v1/vm/reset-disk", workspaceHandler(&Server::handleVMResetDisk));
  mux.handle("/api/v1/vm/status", workspaceHandler(&Server::handleVMStatus));
  mux.handle("/api/v1/vm/logs/", workspaceHandler(&Server::handleVMLogDownload));
  mux.handle("/api/v1/download/status", workspaceHandler(&Server::handleDownloadStatus));
  mux.handle("/api/v1/viewer", workspaceHandler(&Server::handleViewer));
  mux.handle("/api/v1/port-forward", workspaceHandler(&Server::handlePortForwardCollection));
  mux.handle("/api/v1/port-forward/", workspaceHandler(&Server::handlePortForwardItem));
  mux.handle("/api/v1/qemu/monitor", workspaceHandler(&Server::handleMonitorCommand));
  mux.handle("/api/v1/workspaces", method(&Server::handleWorkspaceCollection));
  mux.handle("/api/v1/workspaces/", method(&Server::handleWorkspaceItem));
  mux.handle("/api/v1/media/install-images", method(&Server::handleInstallImagesCollection));
  mux.handle("/api/v1/media/install-images/", method(&Server::handleInstallImagesItem));
  mux.handle("/healthz", [](ResponseWriter& w, Request&) {
    base::json body = base::json::object();
    body["ok"] = "true";
    writeJSON(w, 200, body);
  });
}

}  // namespace api

/*
 * Binds each API path to a serverImpl member handler on mux, plus an inline health check. Most
 * routes go through workspaceHandler, while the wizard options, workspace and install-image routes
 * go through method instead. Paths ending in a slash are registered as their own entries, separate
 * from the bare path.
 */
#include "internal/api/server_internal.h"

namespace api {

// The route table: one line per route.
void serverImpl::registerRoutes() {
  mux.handle("/api/v1/config", workspaceHandler(&serverImpl::handleConfig));
  mux.handle("/novnc", workspaceHandler(&serverImpl::handleNoVNC));
  // Both "/novnc" and "/novnc/" reach handleNoVNC, so either spelling of the viewer path is served
  // by the same handler.
  mux.handle("/novnc/", workspaceHandler(&serverImpl::handleNoVNC));
  mux.handle("/ws/vnc", workspaceHandler(&serverImpl::handleVNCWS));
  mux.handle("/ws/events", workspaceHandler(&serverImpl::handleEventsWS));
  mux.handle("/api/v1/prepare", workspaceHandler(&serverImpl::handlePrepare));
  mux.handle("/api/v1/prepare/status", workspaceHandler(&serverImpl::handlePrepareStatus));
  mux.handle("/api/v1/prepare/jobs/", workspaceHandler(&serverImpl::handlePrepareJob));
  mux.handle("/api/v1/wizard/options", method(&serverImpl::handleWizardOptions));
  mux.handle("/api/v1/vm/start", workspaceHandler(&serverImpl::handleVMStart));
  mux.handle("/api/v1/vm/stop", workspaceHandler(&serverImpl::handleVMStop));
  mux.handle("/api/v1/vm/force-stop", workspaceHandler(&serverImpl::handleVMForceStop));
  mux.handle("/api/v1/vm/reset-disk", workspaceHandler(&serverImpl::handleVMResetDisk));
  mux.handle("/api/v1/vm/status", workspaceHandler(&serverImpl::handleVMStatus));
  mux.handle("/api/v1/vm/logs/", workspaceHandler(&serverImpl::handleVMLogDownload));
  mux.handle("/api/v1/download/status", workspaceHandler(&serverImpl::handleDownloadStatus));
  mux.handle("/api/v1/viewer", workspaceHandler(&serverImpl::handleViewer));
  // The bare path goes to the collection handler and the slash form on the next line goes to the
  // item handler. Workspaces and install-images are split the same way.
  mux.handle("/api/v1/port-forward", workspaceHandler(&serverImpl::handlePortForwardCollection));
  mux.handle("/api/v1/port-forward/", workspaceHandler(&serverImpl::handlePortForwardItem));
  mux.handle("/api/v1/qemu/monitor", workspaceHandler(&serverImpl::handleMonitorCommand));
  mux.handle("/api/v1/workspaces", method(&serverImpl::handleWorkspaceCollection));
  mux.handle("/api/v1/workspaces/", method(&serverImpl::handleWorkspaceItem));
  mux.handle("/api/v1/media/install-images", method(&serverImpl::handleInstallImagesCollection));
  mux.handle("/api/v1/media/install-images/", method(&serverImpl::handleInstallImagesItem));
  // The lambda captures nothing, so the health check answers 200 without touching any workspace or
  // server state.
  mux.handle("/healthz", [](ResponseWriter& w, Request&) {
    base::json body = base::json::object();
    // The value is the JSON string "true", not a boolean.
    body["ok"] = "true";
    writeJSON(w, 200, body);
  });
}

}  // namespace api

#include "internal/api/install.h"

#include "internal/api/workspace.h"
#include "internal/base/text.h"

namespace api {

std::string normalizeInstallState(const state::RuntimeState& snapshot) {
  std::string stored = base::trimSpace(snapshot.installState);
  if (stored == kInstallingAuto || stored == kInstallingManual) return stored;
  return snapshot.diskExists ? kInstallReady : kInstallNotStarted;
}

bool isWorkspaceInstallationLocked(std::string_view installState) {
  return installState == kInstallingAuto || installState == kInstallingManual;
}

std::string normalizeInstallMode(std::string_view mode) {
  std::string m = base::trimSpace(mode);
  return m == "auto" || m == "manual" ? m : "";
}

std::string workspaceRuntime::currentInstallState() const { return normalizeInstallState(runtimeSnapshot()); }

base::Error workspaceRuntime::markInstallReady() {
  state::RuntimeState snap = runtimeSnapshot();
  if (!isWorkspaceInstallationLocked(normalizeInstallState(snap))) {
    return base::newError("workspace is not in installation mode");
  }
  if (!snap.diskExists) return base::newError("workspace disk is not available yet");
  // A request's change: refused by the disk, it is undone.
  return store->UpdateOrRevert([](state::RuntimeState& st) {
    st.installState = kInstallReady;
    std::string mode = normalizeInstallMode(st.installMode);
    st.installMode = mode.empty() ? "manual" : mode;
    st.installMediaDetached = true;
    st.lastError.clear();
  });
}

}  // namespace api

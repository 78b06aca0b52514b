/*
 * Builds the records the workspace routes answer with. summary() takes one runtime snapshot and
 * derives every field of a workspaceSummary from it, with the install mode from summaryInstallMode
 * and the buttons from actionsFor. The toJSON overloads then turn those records into the field
 * names the front end reads. installImageID gives each cached image a short id taken from its
 * path.
 */
#include "internal/api/workspace_summary.h"

#include "internal/api/install.h"
#include "internal/api/workspace.h"
#include "internal/base/digest.h"
#include "internal/base/text.h"

namespace api {

// Start needs a stopped workspace in the ready state, while Stop and Restart need a running one
// whose install state is not locked. For example, running=true with a locked state gives
// Stop=false and Start=false. View and Remove keep their default of true.
workspaceActions actionsFor(bool running, std::string_view installState) {
  bool ready = installState == kInstallReady;
  bool installing = isWorkspaceInstallationLocked(installState);
  workspaceActions a;
  a.Start = !running && ready;
  a.Stop = running && !installing;
  a.Restart = a.Stop;
  a.Edit = ready;
  return a;
}

base::json toJSON(const workspaceActions& a) {
  return base::json{{"view", a.View},       {"start", a.Start}, {"stop", a.Stop},
                    {"restart", a.Restart}, {"edit", a.Edit},   {"remove", a.Remove}};
}

base::json toJSON(const workspaceSummary& s) {
  base::json out{{"id", s.ID},
                    {"active", s.Active},
                    {"running", s.Running},
                    {"requiresWizard", s.RequiresWizard},
                    {"lifecycleLocked", s.LifecycleLocked},
                    {"installState", s.InstallState},
                    {"installMode", s.InstallMode},
                    {"viewerReady", s.ViewerReady},
                    {"diskExists", s.DiskExists},
                    {"preparedIsoExists", s.PreparedISOExists},
                    {"snapshotCount", s.SnapshotCount},
                    {"lastUpdated", base::formatRFC3339(s.LastUpdated)},
                    {"lastError", s.LastError},
                    {"manualCompletionReady", s.ManualCompletionReady},
                    {"actions", toJSON(s.Actions)}};
  // The "error" key appears only when a load error was recorded, so clients can test for its
  // presence.
  if (!s.Error.empty()) out["error"] = s.Error;
  return out;
}

// Order matters here. A usable stored mode wins; after that comes the manual install state, then
// any non-ready state with the config's manual flag set. For example, the auto installing state
// with manualFlag=true yields "manual", because the flag check runs before the auto check.
std::string summaryInstallMode(std::string_view storedMode, std::string_view installState, bool manualFlag) {
  if (std::string mode = normalizeInstallMode(storedMode); !mode.empty()) return mode;
  if (installState == kInstallingManual) return "manual";
  if (installState != kInstallReady && manualFlag) return "manual";
  if (installState == kInstallingAuto) return "auto";
  return "";
}

base::json toJSON(const installImageRecord& r) {
  return base::json{{"id", r.ID},     {"name", r.Name},
                    {"path", r.Path}, {"size", r.Size},
                    {"modifiedAt", base::formatRFC3339(r.ModifiedAt)}, {"inUse", r.InUse}};
}

// sha256Hex gives 64 hex digits; keeping 16 is the first 8 bytes, so the same path always yields
// the same id.
std::string installImageID(std::string_view path) { return base::sha256Hex(path).substr(0, 16); }

workspaceSummary workspaceRuntime::summary() {
  // Every field below comes from this single snapshot, so the summary describes one moment.
  state::RuntimeState snap = runtimeSnapshot();
  std::string installState = normalizeInstallState(snap);
  bool manualFlag = readConfig([](const config::Config& c) { return c.install.manual; });
  workspaceSummary s;
  s.ID = workspaceID;
  s.Running = snap.vmRunning;
  s.LifecycleLocked = isWorkspaceInstallationLocked(installState);
  s.Active = s.LifecycleLocked || snap.vmRunning;
  s.RequiresWizard = installState != kInstallReady;
  s.InstallState = installState;
  s.InstallMode = summaryInstallMode(snap.installMode, installState, manualFlag);
  // A viewer URL made only of whitespace counts as absent.
  s.ViewerReady = snap.vmRunning && !base::trimSpace(snap.viewerURL).empty();
  s.DiskExists = snap.diskExists;
  s.PreparedISOExists = snap.preparedIsoExists;
  // Snapshots are listed only when a disk exists. A failed listing reports 0 rather than an error.
  if (snap.diskExists) {
    // An image tool run: never under the workspace table's lock.
    auto list = vmMgr->ListSnapshots(base::Context::background());
    s.SnapshotCount = list ? static_cast<int>(list->size()) : 0;
  }
  s.LastUpdated = snap.lastUpdated;
  s.LastError = base::trimSpace(snap.lastError);
  s.ManualCompletionReady = installState == kInstallingManual;
  s.Actions = actionsFor(snap.vmRunning, installState);
  return s;
}

void workspaceRuntime::setRemoving(bool v) {
  std::unique_lock<std::shared_mutex> lk(removalMu);
  removing = v;
}

}  // namespace api

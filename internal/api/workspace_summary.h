// What the front end shows of a workspace and of the cached install images:
// the records the workspace and install-image routes answer with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace api {

// Which buttons the front end offers for a workspace.
struct workspaceActions {
  bool View = true;
  bool Start = false;    // stopped and "ready"
  bool Stop = false;     // running and not installing
  bool Restart = false;  // as Stop
  bool Edit = false;     // "ready"
  bool Remove = true;
};
workspaceActions actionsFor(bool running, std::string_view installState);

struct workspaceSummary {
  std::string ID;
  bool Active = false;  // installing, or running
  bool Running = false;
  bool RequiresWizard = false;
  bool LifecycleLocked = false;
  std::string InstallState;
  std::string InstallMode;
  bool ViewerReady = false;
  bool DiskExists = false;
  bool PreparedISOExists = false;
  int SnapshotCount = 0;
  base::Time LastUpdated;
  std::string LastError;
  bool ManualCompletionReady = false;
  workspaceActions Actions;
  // Why the workspace cannot be loaded (its configuration, say); "" when it
  // can. Answered as "error" only when set.
  std::string Error;
};
base::json toJSON(const workspaceActions& a);
base::json toJSON(const workspaceSummary& s);

// The install mode a summary shows: the stored mode when it is "auto" or
// "manual"; otherwise derived from the state and the configuration's manual
// flag ("" when nothing says).
std::string summaryInstallMode(std::string_view storedMode, std::string_view installState, bool manualFlag);

// One ISO or ESD file of the shared cache.
struct installImageRecord {
  std::string ID;  // installImageID(Path)
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  base::Time ModifiedAt;  // UTC
  bool InUse = false;
};
base::json toJSON(const installImageRecord& r);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of path's text.
std::string installImageID(std::string_view path);

}  // namespace api

// Which workspaces exist: found on disk by their configuration folder,
// their state folder or their image folder, never by the runtime table.
#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/api/server_internal.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace api {

bool serverImpl::legacyDefaultWorkspaceExists() {
  return regularFileExists(cfgPath) || regularFileExists(statePath) ||
         regularFileExists(base::joinPath(vmImageDir, vm::kDiskFileName)) ||
         regularFileExists(base::joinPath(vmImageDir, kPreparedISOName));
}

base::Result<std::vector<std::string>> serverImpl::discoverWorkspaceIDs() {
  std::set<std::string> ids;
  if (legacyDefaultWorkspaceExists()) ids.insert(kDefaultWorkspace);
  struct root {
    std::string dir;
    bool isImageRoot;
  };
  const root roots[] = {{base::joinPath(base::dirName(cfgPath), "workspaces"), false},
                        {base::joinPath(base::dirName(statePath), "workspaces"), false},
                        {vmImageDir, true}};
  for (const root& rt : roots) {
    auto entries = base::listDir(rt.dir);
    if (!entries) {
      if (entries.error().sysErrno() == ENOENT) continue;
      return base::fail(entries.error());
    }
    for (const base::DirEntry& ent : *entries) {
      if (!ent.isDir) continue;
      // The ID rules also refuse the names of "default"'s own files and
      // folders in the image root, such as "tpm".
      auto id = parseWorkspaceID(ent.name);
      if (!id) continue;
      if (rt.isImageRoot && *id == kDefaultWorkspace) continue;
      ids.insert(*id);
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

bool serverImpl::workspaceExists(const std::string& id) {
  auto ids = discoverWorkspaceIDs();
  return ids && std::binary_search(ids->begin(), ids->end(), id);
}

}  // namespace api

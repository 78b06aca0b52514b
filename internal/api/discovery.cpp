// Which workspaces exist: found on disk by their configuration folder,
// their state folder or their image folder, never by the runtime table.
//
// A removal first marks its ID by renaming one of the workspace's own
// folders (for "default", one of its files) to removalMarkName(id) in the
// same folder: a rename needs no new inode or block, so a full disk still
// takes it. Discovery passes a marked workspace over, so that a removal cut
// short never brings back what it had not yet deleted; the next start
// finishes it (finishRemovals). A marker file named by the ID in the removal
// area of the state folders' root, as earlier versions wrote, marks it too. A creation marks
// its ID the same way (in the creation area) until everything it writes is
// stored, so that one cut short never shows a half-made workspace; the next
// start takes away what it made.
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

std::vector<std::string> serverImpl::workspaceRoots() const {
  std::vector<std::string> roots = {base::joinPath(base::dirName(cfgPath), "workspaces"),
                                    base::joinPath(base::dirName(statePath), "workspaces"), vmImageDir};
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

std::string serverImpl::markerPath(const char* area, const std::string& id) const {
  return base::joinPath(base::joinPath(base::dirName(statePath), "workspaces"), area, id);
}

std::string removalMarkName(const std::string& id) { return std::string(kRemovalAreaName) + "-" + id; }

std::vector<std::string> serverImpl::removalMarkPaths(const std::string& id) const {
  std::vector<std::string> dirs;
  if (id == kDefaultWorkspace) {
    dirs = {base::dirName(statePath), base::dirName(cfgPath), vmImageDir};
  } else {
    dirs = workspaceRoots();
  }
  std::vector<std::string> out;
  for (const std::string& d : dirs) {
    std::string p = base::joinPath(d, removalMarkName(id));
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

bool serverImpl::workspaceMarked(const char* area, const std::string& id) const {
  if (base::lstatPath(markerPath(area, id))) return true;
  if (std::string_view(area) != kRemovalAreaName) return false;
  for (const std::string& p : removalMarkPaths(id)) {
    if (base::lstatPath(p)) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> serverImpl::markedWorkspaceIDs(const char* area) const {
  std::vector<std::string> ids;
  auto entries = base::listDir(base::dirName(markerPath(area, kDefaultWorkspace)));
  if (!entries && entries.error().sysErrno() != ENOENT) return base::fail(entries.error());
  for (const base::DirEntry& ent : entries.value_or(std::vector<base::DirEntry>{})) {
    // Folders there are what removals moved away to delete.
    if (ent.isDir) continue;
    if (auto id = parseWorkspaceID(ent.name); id && *id == ent.name) ids.push_back(ent.name);
  }
  if (std::string_view(area) != kRemovalAreaName) return ids;
  // The renamed folders and files that mark removals.
  const std::string prefix = removalMarkName("");
  std::vector<std::string> dirs = workspaceRoots();
  for (const std::string& d : {base::dirName(statePath), base::dirName(cfgPath)}) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  for (const std::string& d : dirs) {
    auto found = base::listDir(d);
    if (!found) {
      if (found.error().sysErrno() == ENOENT) continue;
      return base::fail(found.error());
    }
    for (const base::DirEntry& ent : *found) {
      if (!ent.name.starts_with(prefix)) continue;
      std::string name = ent.name.substr(prefix.size());
      auto id = parseWorkspaceID(name);
      if (!id || *id != name) continue;
      // Only "default" marks itself outside the workspace roots.
      std::vector<std::string> own = removalMarkPaths(*id);
      if (std::find(own.begin(), own.end(), base::joinPath(d, ent.name)) == own.end()) continue;
      ids.push_back(name);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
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
      // folders in the image root, such as "tpm", and the removal areas.
      auto id = parseWorkspaceID(ent.name);
      if (!id) continue;
      if (rt.isImageRoot && *id == kDefaultWorkspace) continue;
      ids.insert(*id);
    }
  }
  for (const char* area : {kRemovalAreaName, kCreationAreaName}) {
    auto marked = markedWorkspaceIDs(area);
    if (!marked) return base::fail(marked.error());
    for (const std::string& id : *marked) ids.erase(id);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

bool serverImpl::workspaceExists(const std::string& id) {
  auto ids = discoverWorkspaceIDs();
  return ids && std::binary_search(ids->begin(), ids->end(), id);
}

}  // namespace api

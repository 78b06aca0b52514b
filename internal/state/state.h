// The persisted picture of one workspace and the store that keeps it in
// memory and in its JSON file. The file is replaced atomically on every
// change, so it is never seen half-written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/portforward/portforward.h"

namespace state {

// One prepare job's record. Fields in file order.
struct PrepareJobState {
  std::string id;
  std::string status;
  std::string stage;
  std::string requestedVersion;
  std::string requestedLanguage;
  std::string sourceUrl;
  std::string sourcePath;
  std::string normalizedVersion;
  std::string language;
  std::string sourceVia;
  std::string downloadedIsoPath;
  std::string preparedIsoPath;
  bool downloading = false;
  double downloadProgress = 0;
  int64_t downloadBytes = 0;
  int64_t downloadTotal = 0;
  std::string preparePhase;
  double prepareProgress = 0;
  std::string error;
  base::Time startedAt;
  base::Time updatedAt;
  std::optional<base::Time> finishedAt;  // unset while the job runs; key left out

  bool operator==(const PrepareJobState&) const = default;
};

// One workspace's persisted state. Fields in file order.
struct RuntimeState {
  base::Time lastUpdated;
  std::string lastNormalizedVersion;
  std::string lastLanguage;
  std::string lastSourceURL;
  std::string lastSourcePath;
  std::string downloadedIsoPath;
  std::string preparedIsoPath;
  std::string preparedIsoInputPath;
  std::string preparedIsoFingerprint;
  bool downloading = false;
  double downloadProgress = 0;
  int64_t downloadBytes = 0;
  int64_t downloadTotal = 0;
  std::string preparePhase;
  double prepareProgress = 0;
  std::string diskPath;
  bool diskExists = false;
  bool preparedIsoExists = false;
  std::string attachedMediaPath;
  bool attachedMediaExists = false;
  bool vmRunning = false;
  int64_t vmPid = 0;
  std::string viewerURL;
  std::string lastError;
  std::string installState;
  std::string installMode;
  bool installMediaDetached = false;
  std::vector<portforward::Mapping> portForwards;  // written as [] when empty
  std::optional<PrepareJobState> prepareJob;       // key left out when unset
};

// JSON forms with every key in field order (optional keys left out when unset).
base::json toJSON(const PrepareJobState& job);
base::json toJSON(const RuntimeState& st);

// Decode onto `into`: absent keys keep their value, null keeps it (a null
// portForwards, prepareJob or finishedAt clears it), unknown keys are ignored.
// A wrong type, a non-integer number for an integer key or a bad time is an
// error; `into` is then left as it was.
base::Error fromJSON(const base::json& v, PrepareJobState& into);
base::Error fromJSON(const base::json& v, RuntimeState& into);

// The file's text: two-space indent, no trailing newline.
std::string encodeFile(const RuntimeState& st);

class Store {
 public:
  // Opens the store at path and loads the file: a missing or zero-byte file
  // gives an empty state (installState "", no port forwards) and writes
  // nothing; otherwise the JSON is decoded, and an empty installState becomes
  // "not_started". Read errors other than a missing file and decoding errors
  // are returned.
  static base::Result<std::shared_ptr<Store>> New(const std::string& path);

  // A deep copy of the record.
  RuntimeState Snapshot() const;

  // Calls fn with the record under the write lock, stamps lastUpdated, then
  // saves. fn must not call this store. A failed save keeps the change in
  // memory and returns the error.
  base::Error Update(const std::function<void(RuntimeState&)>& fn);

  // Stamps lastUpdated and writes the whole record now (mode 0644, parent
  // folders created with 0755). Update calls it.
  base::Error Save();

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}

  mutable std::shared_mutex mu_;  // guards state_; held across the file write in Save
  const std::string path_;
  RuntimeState state_;
};

}  // namespace state

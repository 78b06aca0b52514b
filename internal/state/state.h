// The persisted picture of one workspace and the store that keeps it in
// memory and in its JSON file. The file is only ever replaced whole and
// atomically, so it is never seen half-written.
//
// When a change reaches the file. Every change is in memory, for Snapshot,
// as soon as Update applies it; each write puts the whole record as it then
// stands into the file (temporary file, fsync, rename, fsync of the folder),
// so the file never goes back to an older record and a deferred change can
// neither land after a durable one nor undo it.
// - Unchanged: an Update whose function leaves every field but lastUpdated
//   as it was writes nothing and keeps lastUpdated, so a status poll of a
//   machine that did not change costs no disk flush. Two exceptions: the
//   first Update of a store loaded from a missing or empty file writes it,
//   and one after a failed write tries that write again. It returns only
//   once every durable change before it is in the file.
// - Deferred: a change that only moves progress figures (downloadProgress,
//   downloadBytes, downloadTotal and prepareProgress of the record, and
//   those four and updatedAt of the same prepareJob) rides on the next
//   write; a progress change made once progressWriteInterval has passed
//   since the last write is written by itself. A crash loses at most those
//   figures: the job, its stage and phase are already in the file.
// - Durable: any other change (a job queued, started, moved to another
//   stage or phase, finished; a machine start or stop; a changed forward;
//   an error text; the install state) is in the file when Update returns.
// - Close and the destructor write what is deferred; after Close every
//   change is durable.
// - A write that fails is logged with its error (once while the same error
//   repeats) and tried again every writeRetryInterval until the file takes
//   the record, so what happened reaches the file once the disk allows.
// - UpdateOrRevert is for a change a request asks for: when its write
//   fails, the change goes out of memory again and the caller answers the
//   error, so a refused request leaves nothing behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/portforward/portforward.h"

namespace state {

// Where a download stands, in a job's record and in the workspace's record
// alike. Each field is a key of its own in the record that holds it
// ("downloading", "downloadProgress", "downloadBytes", "downloadTotal").
struct DownloadProgress {
  bool downloading = false;
  double percent = 0;
  int64_t bytes = 0;
  int64_t total = 0;

  bool operator==(const DownloadProgress&) const = default;
};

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
  DownloadProgress download;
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
  DownloadProgress download;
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

  bool operator==(const RuntimeState&) const = default;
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

struct StoreOptions {
  // How long progress figures may wait in memory for the next write.
  base::Duration progressWriteInterval = std::chrono::seconds(10);
  // How long a failed write waits before it is tried again.
  base::Duration writeRetryInterval = std::chrono::seconds(2);
};

// Lock order: writeMu_ before mu_; retry_->mu is taken alone. mu_ is never
// held across a file write, so Snapshot never waits for the disk.
class Store {
 public:
  // Opens the store at path and loads the file: a missing or zero-byte file
  // gives an empty state (installState "", no port forwards) and writes
  // nothing; otherwise the JSON is decoded, and an empty installState becomes
  // "not_started". Read errors other than a missing file and decoding errors
  // are returned.
  static base::Result<std::shared_ptr<Store>> New(const std::string& path, StoreOptions opts = {});

  // Writes what is deferred, without creating folders: a workspace whose
  // folder was removed is not brought back. An error is logged.
  ~Store();

  // A deep copy of the record.
  RuntimeState Snapshot() const;

  // Calls fn with the record under the write lock; stamps lastUpdated when
  // fn changed the record, and writes it as the rules above say (parent
  // folders created with 0755, the file with 0644). fn must not call this
  // store. Returns the error of the write that was to hold this change; a
  // failed write keeps the change in memory, and the next Update tries again.
  base::Error Update(const std::function<void(RuntimeState&)>& fn);

  // Like Update, but the change is durable, and when its write fails it is
  // undone: each field fn changed goes back to its earlier value unless
  // another change has set that field since. Returns the write's error.
  base::Error UpdateOrRevert(const std::function<void(RuntimeState&)>& fn);

  // Writes now what the file does not hold yet (a deferred change, or one
  // whose write failed) and returns once it is on disk, or at once when
  // there is nothing. Creates no folder.
  base::Error Save();

  // Saves, and makes every later change durable. For the end of the process,
  // which may never destroy the store.
  base::Error Close();

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, StoreOptions opts) : path_(std::move(path)), opts_(opts) {}

  // Applies fn as Update does; the version the file must reach for this
  // change, or 0 when nothing needs writing.
  uint64_t applyLocked(const std::function<void(RuntimeState&)>& fn, bool durable);
  // Writes the record as it stands, unless the file already holds version
  // `upTo` or a newer one. onFailure runs before writeMu_ is released, so no
  // other write can take the record before it.
  base::Error writeUpTo(uint64_t upTo, bool createFolders, const std::function<void()>& onFailure = nullptr);
  // Starts the retry task unless it runs; caller holds mu_.
  void scheduleRetryLocked();

  // What the retry task shares with the store; the task holds it and only a
  // weak reference to the store, so it never keeps a dropped store alive.
  struct retryControl {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;  // guarded by mu
  };

  const std::string path_;
  const StoreOptions opts_;
  std::weak_ptr<Store> self_;
  const std::shared_ptr<retryControl> retry_ = std::make_shared<retryControl>();
  std::mutex writeMu_;            // one file write at a time
  mutable std::shared_mutex mu_;  // guards everything below
  RuntimeState state_;
  uint64_t version_ = 0;          // counts the changes
  uint64_t durableVersion_ = 0;   // the last change that must be written before its Update returns
  uint64_t savedVersion_ = 0;     // the newest change the file holds
  bool fileEmpty_ = false;        // missing or empty at load, and not written since
  bool closed_ = false;
  bool retrying_ = false;         // the retry task runs
  std::string failure_;           // the cause of the last failed write, "" after a success
  RuntimeState saved_;            // the record as the file holds it (as loaded, or last written)
  base::Clock::time_point lastWriteStart_{};
};

}  // namespace state

// Prepare requests: the three endpoints, input resolution, the job table and
// its persistence, and the recovery of a job that a restart cut off. The
// locks and their order are workspace.h's.
#include <thread>

#include "internal/api/server_internal.h"
#include "internal/base/digest.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace api {

// updatePrepareJob wraps this with the job id through withCause, so callers can match a missing
// job with base::is.
const base::Error ErrPrepareJobNotFound = base::sentinel("prepare job not found");

namespace {

// The request body: an object whose known keys hold strings (null counts as
// absent); other keys are ignored. An empty body is an empty object.
struct prepareRequestBody {
  // The inputs that resolvePrepareInput weighs against the configuration. The two fields after it
  // are set on the resolved input later by handlePrepare.
  prepareRequestValues values;
  std::string quoravelUID;
  std::string quoravelBoxDomain;
};

// Values are stored as sent. Trimming and the configuration fallback happen in orFallback. For
// example {"version":11} is refused with "version must be a string", while {"version":null} leaves
// it blank.
base::Result<prepareRequestBody> decodePrepareBody(std::string_view body) {
  prepareRequestBody out;
  if (base::trimSpace(body).empty()) return out;
  auto v = base::parseJSON(body);
  if (!v) return base::fail(v.error());
  if (!v->is_object()) return base::fail(base::newError("request body must be a JSON object"));
  // Each JSON key paired with the field it fills. Keys outside this table are skipped.
  std::pair<const char*, std::string*> fields[] = {
      {"sourceType", &out.values.sourceType}, {"catalogId", &out.values.catalogId},
      {"profileId", &out.values.profileId},   {"version", &out.values.version},
      {"language", &out.values.language},     {"sourceUrl", &out.values.sourceUrl},
      {"sourcePath", &out.values.sourcePath}, {"quoravelUID", &out.quoravelUID},
      {"quoravelBoxDomain", &out.quoravelBoxDomain},
  };
  for (auto& [key, into] : fields) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return base::fail(base::errorf("{} must be a string", key));
    *into = it->get<std::string>();
  }
  return out;
}

// The trimmed value, or the trimmed configuration value when it is blank.
std::string orFallback(std::string_view value, std::string_view fallback) {
  std::string v = base::trimSpace(value);
  return v.empty() ? base::trimSpace(fallback) : v;
}

// blocked_by names the same workspace, because the conflict is with that workspace's own running
// job.
void logPrepareJobConflict(const std::string& workspaceID) {
  base::logf("[workspace] operation=prepare workspace={} blocked_by={} result=conflict reason=prepare-job-running",
             workspaceID, workspaceID);
}

// The 409 body carries the running job, so the client can follow it instead of starting another.
void writePrepareJobConflict(ResponseWriter& w, const state::PrepareJobState& job) {
  base::json body = base::json::object();
  body["error"] = "prepare job already running";
  body["job"] = state::toJSON(job);
  writeJSON(w, 409, body);
}

void writePrepareResponse(ResponseWriter& w, int status, const state::PrepareJobState& job) {
  base::json body = base::json::object();
  body["job"] = state::toJSON(job);
  writeJSON(w, status, body);
}

}  // namespace

// Runs inside the store write that records a queued job. It clears the last error and download
// progress left by an earlier job and records the new job's inputs.
void applyPrepareStartState(state::RuntimeState& st, const prepareInput& in) {
  st.lastError.clear();
  st.lastNormalizedVersion = in.NormalizedVersion;
  st.lastLanguage = in.Language;
  st.lastSourceURL = in.SourceURL;
  st.lastSourcePath = in.SourcePath;
  st.download = {};
}

// Copies the job's source URL, downloaded ISO path and download progress into the runtime state.
void copyDownloadState(state::RuntimeState& st, const state::PrepareJobState& job) {
  st.lastSourceURL = job.sourceUrl;
  st.downloadedIsoPath = job.downloadedIsoPath;
  st.download = job.download;
}

// Sees the UID already trimmed and the box domain trimmed and lower-cased by handlePrepare.
base::Error validateQuoravelFilesInput(const prepareInput& in) {
  return iso::validateQuoravelFiles(in.QuoravelUID, in.QuoravelBoxDomain);
}

// Version and language must each pass isPlainPathElement, and the error quotes the value it
// refused.
base::Error validatePreparePathValues(const prepareInput& in) {
  if (!base::isPlainPathElement(in.NormalizedVersion)) {
    return base::errorf("invalid version {}", base::quote(in.NormalizedVersion));
  }
  if (!base::isPlainPathElement(in.Language)) return base::errorf("invalid language {}", base::quote(in.Language));
  return {};
}

// The event payload as an object built from the map through base::sortedObject.
base::json eventData(std::map<std::string, base::json> fields) { return base::sortedObject(fields); }

// Six random bytes give twelve hex digits after the nanoseconds. If the random source fails, only
// the time is used.
std::string newPrepareJobID() {
  int64_t nanos = base::now().unixNanos();
  auto random = base::randomBytes(6);
  if (!random) return fmt::format("prep-{}", nanos);
  return fmt::format("prep-{}-{}", nanos, base::hexEncode(*random));
}

// Only "queued" and "running" count as active. Every other status is treated as finished.
bool isPrepareJobActive(std::string_view status) { return status == "queued" || status == "running"; }

// Resolution order: a source URL from the request or the configuration refuses at once, then a
// quoravel-files path, then any other source path, then a catalog entry, else refuse. sourceType
// is lower-cased, so "Quoravel-Files" takes the first branch.
base::Result<prepareInput> workspaceRuntime::resolvePrepareInput(const prepareRequestValues& req,
                                                                 const config::Config& cfg) const {
  const config::ImageConfig& img = cfg.image;
  std::string sourceType = base::toLower(orFallback(req.sourceType, img.sourceType));
  std::string catalogID = orFallback(req.catalogId, img.catalogId);
  std::string profileID = orFallback(req.profileId, img.profileId);
  std::string sourceURL = orFallback(req.sourceUrl, img.sourceUrl);
  std::string sourcePath = orFallback(req.sourcePath, img.sourcePath);

  if (!sourceURL.empty()) return base::fail(base::newError("custom image URLs are disabled; select an image catalog entry"));

  prepareInput in;
  in.Verify = img.verify;
  // The profile fixes the version. The language is taken as given for display and parsed for use,
  // and the edition comes from the profile.
  if (!sourcePath.empty() && sourceType == "quoravel-files") {
    auto profile = imagecatalog::LookupProfile(profileID);
    if (!profile) return base::fail(profile.error());
    std::string language = orFallback(req.language, img.language);
    auto lang = shim->ParseLanguage(language);
    if (!lang) return base::fail(lang.error());
    in.SourceType = "quoravel-files";
    in.ProfileID = profile->ID;
    in.Edition = profile->Edition;
    in.SourceVia = "quoravel-files";
    in.RequestedVersion = profile->Version;
    in.RequestedLanguage = language;
    in.NormalizedVersion = profile->Version;
    in.Language = *lang;
    in.SourcePath = sourcePath;
    return in;
  }
  // Any other type with a path: the version is normalized by the shim and the edition comes from
  // the install configuration.
  if (!sourcePath.empty()) {
    std::string version = orFallback(req.version, img.version);
    std::string language = orFallback(req.language, img.language);
    auto normalized = shim->NormalizeVersion(version);
    if (!normalized) return base::fail(normalized.error());
    auto lang = shim->ParseLanguage(language);
    if (!lang) return base::fail(lang.error());
    in.SourceType = sourceType;
    in.Edition = base::trimSpace(cfg.install.edition);
    in.SourceVia = "custom-file";
    in.RequestedVersion = version;
    in.RequestedLanguage = language;
    in.NormalizedVersion = *normalized;
    in.Language = *lang;
    in.SourcePath = sourcePath;
    return in;
  }
  // Every value comes from the catalog entry, and only "microsoft" and "torrent" sources are
  // accepted.
  if (!catalogID.empty()) {
    auto entry = server->catalog().Lookup(catalogID);
    if (!entry) return base::fail(entry.error());
    if (entry->Source != "microsoft" && entry->Source != "torrent") {
      return base::fail(base::errorf("image source {} is not available yet", base::quote(entry->Source)));
    }
    in.SourceType = entry->Source;
    in.CatalogID = entry->ID;
    in.Edition = entry->Edition;
    in.SourceVia = entry->Source;
    in.RequestedVersion = entry->Version;
    in.RequestedLanguage = entry->Language;
    in.NormalizedVersion = entry->Version;
    in.Language = entry->Language;
    in.SourceURL = entry->URL;
    return in;
  }
  return base::fail(base::newError("image catalog selection is required"));
}

// addActive both checks for an active job and registers this one under the table's lock, so two
// starts cannot both become active. A conflict returns the existing job with true.
base::Result<workspaceRuntime::startResult> workspaceRuntime::startPrepareJob(const config::Config& cfg,
                                                                             const prepareInput& in) {
  base::Time now = base::now();
  state::PrepareJobState job;
  job.id = newPrepareJobID();
  job.status = "queued";
  job.stage = "queued";
  job.requestedVersion = in.RequestedVersion;
  job.requestedLanguage = in.RequestedLanguage;
  job.sourceUrl = in.SourceURL;
  job.sourcePath = in.SourcePath;
  job.normalizedVersion = in.NormalizedVersion;
  job.language = in.Language;
  job.startedAt = now;
  job.updatedAt = now;
  if (auto active = prepareTable.addActive(job)) return startResult{*active, true};
  // A start the file cannot hold is refused and leaves nothing behind.
  base::Error err = persistPrepareJob(
      job, [&in](state::RuntimeState& st) { applyPrepareStartState(st, in); }, true);
  if (err) {
    prepareTable.remove(job.id);
    return base::fail(err);
  }
  // Rereads the job so the answer carries the updatedAt that persistPrepareJob stamped.
  if (auto stored = getPrepareJob(job.id)) job = *stored;

  // The task keeps the runtime alive, and the server waits for the task.
  std::shared_ptr<workspaceRuntime> self = shared_from_this();
  // The count goes up before the thread exists, so a server waiting for tasks cannot miss it. cfg
  // and in are copied into the thread because the request's copies end with the handler.
  server->prepareTaskStarted();
  std::thread([self, id = job.id, cfg, in] {
    self->runPrepareJob(id, cfg, in);
    self->server->prepareTaskEnded();
  }).detach();
  return startResult{job, false};
}

// The job is taken by value and stamped with the current time. A job the table holds as finished
// is neither stored nor written, and the call returns no error.
base::Error workspaceRuntime::persistPrepareJob(state::PrepareJobState job,
                                                const std::function<void(state::RuntimeState&)>& change,
                                                bool revertOnFailure) {
  job.updatedAt = base::now();
  // A finished job stays finished: a late progress report must not make it
  // active again.
  if (!prepareTable.store(job)) return {};
  auto apply = [&](state::RuntimeState& st) {
    st.prepareJob = job;
    if (change) change(st);
  };
  base::Error err = revertOnFailure ? store->UpdateOrRevert(apply) : store->Update(apply);
  // With revertOnFailure, a failed write is undone in memory too, and no event is published.
  if (err && revertOnFailure) return err;
  // Otherwise the step happened and stays in memory; the store writes it
  // once the disk takes it.
  hub->Publish("prepare.job", "prepare job updated", state::toJSON(job));
  // Without it, the event is published even when the write failed, and that error is still
  // returned.
  return err;
}

// Reads the table's copy, applies edit, and persists without revert. change gets both the runtime
// state and the edited job. A failed write is only logged here, under what.
base::Error workspaceRuntime::updatePrepareJob(const std::string& jobID, std::string_view what,
                                               const std::function<void(state::PrepareJobState&)>& edit,
                                               const prepareStateChange& change) {
  auto job = getPrepareJob(jobID);
  if (!job) return base::withCause(fmt::format("prepare job {} not found", jobID), ErrPrepareJobNotFound);
  edit(*job);
  base::Error err = persistPrepareJob(*job, [&](state::RuntimeState& st) {
    if (change) change(st, *job);
  });
  if (err) base::logf("prepare job {}: persist {} failed: {}", jobID, what, err);
  return err;
}

// An active id whose job has finished does not block, so the new job replaces it as active.
std::optional<state::PrepareJobState> prepareJobTable::addActive(const state::PrepareJobState& job) {
  std::unique_lock<std::shared_mutex> lk(prepareMu);
  if (!activePrepareJobID.empty()) {
    auto it = prepareJobs.find(activePrepareJobID);
    if (it != prepareJobs.end() && isPrepareJobActive(it->second.status)) return it->second;
  }
  prepareJobs[job.id] = job;
  activePrepareJobID = job.id;
  return std::nullopt;
}

// Clears the active id only when it names this job.
void prepareJobTable::remove(const std::string& id) {
  std::unique_lock<std::shared_mutex> lk(prepareMu);
  prepareJobs.erase(id);
  if (activePrepareJobID == id) activePrepareJobID.clear();
}

// Example: a running job stored as "succeeded" clears the active id. A later "running" report for
// it then returns false and changes nothing.
bool prepareJobTable::store(const state::PrepareJobState& job) {
  std::unique_lock<std::shared_mutex> lk(prepareMu);
  auto it = prepareJobs.find(job.id);
  if (it != prepareJobs.end() && !isPrepareJobActive(it->second.status)) return false;
  prepareJobs[job.id] = job;
  if (isPrepareJobActive(job.status)) {
    activePrepareJobID = job.id;
  } else if (activePrepareJobID == job.id) {
    activePrepareJobID.clear();
  }
  return true;
}

// Does not touch the active id. bootstrapPrepareState only loads jobs that are already finished.
void prepareJobTable::load(const state::PrepareJobState& job) {
  std::unique_lock<std::shared_mutex> lk(prepareMu);
  prepareJobs[job.id] = job;
}

// A shared lock, so readers do not block each other.
std::optional<state::PrepareJobState> prepareJobTable::active() const {
  std::shared_lock<std::shared_mutex> lk(prepareMu);
  if (activePrepareJobID.empty()) return std::nullopt;
  auto it = prepareJobs.find(activePrepareJobID);
  if (it == prepareJobs.end() || !isPrepareJobActive(it->second.status)) return std::nullopt;
  return it->second;
}

std::optional<state::PrepareJobState> prepareJobTable::get(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lk(prepareMu);
  auto it = prepareJobs.find(id);
  if (it == prepareJobs.end()) return std::nullopt;
  return it->second;
}

std::optional<state::PrepareJobState> workspaceRuntime::activePrepareJob() { return prepareTable.active(); }

std::optional<state::PrepareJobState> workspaceRuntime::getPrepareJob(const std::string& id) {
  return prepareTable.get(id);
}

// A job that was queued or running when the process stopped cannot still be running. It is stored
// as failed, the downloading flag is cleared, and the same error is set. If that write fails, the
// error is returned and the job is not loaded.
base::Error workspaceRuntime::bootstrapPrepareState() {
  std::optional<state::PrepareJobState> stored = store->Snapshot().prepareJob;
  if (!stored) return {};
  state::PrepareJobState job = *stored;
  if (isPrepareJobActive(job.status)) {
    static const std::string kInterrupted = "prepare job interrupted by backend restart";
    base::Time now = base::now();
    job.status = "failed";
    job.stage = "failed";
    job.error = kInterrupted;
    job.updatedAt = now;
    job.finishedAt = now;
    // Written without an event: nobody can be listening to a runtime that
    // is still being built.
    if (auto err = store->Update([&](state::RuntimeState& st) {
          st.prepareJob = job;
          st.download.downloading = false;
          st.lastError = kInterrupted;
        })) {
      return err;
    }
  }
  prepareTable.load(job);
  return {};
}

// One prepare at a time across every workspace. Returns "" when the reservation is taken, or else
// the holder. A second request from the holding workspace gets its own id back, which also counts
// as a conflict.
std::string serverImpl::reservePrepareWorkspace(const std::string& id) {
  std::lock_guard<std::mutex> g(activePrepareMu);
  if (!activePrepareWorkspace.empty()) return activePrepareWorkspace;
  activePrepareWorkspace = id;
  return "";
}

// Releases only a reservation held by id, so one workspace cannot release another's.
void serverImpl::releasePrepareWorkspace(const std::string& id) {
  std::lock_guard<std::mutex> g(activePrepareMu);
  if (activePrepareWorkspace == id) activePrepareWorkspace.clear();
}

// Cheap checks run before any lock: decoding, resolution and validation. Every early return after
// the reservation releases it before unlocking.
void serverImpl::handlePrepare(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }
  // The job runs with this copy, so configuration changes made later do not affect it.
  config::Config cfg = ws->configCopy();
  auto body = decodePrepareBody(r.body());
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  auto in = ws->resolvePrepareInput(body->values, cfg);
  if (!in) {
    writeErr(w, 400, in.error());
    return;
  }
  // The UID is trimmed, and the box domain is trimmed and lower-cased, before they are validated.
  in->QuoravelUID = base::trimSpace(body->quoravelUID);
  in->QuoravelBoxDomain = base::toLower(base::trimSpace(body->quoravelBoxDomain));
  if (auto err = validateQuoravelFilesInput(*in)) {
    writeErr(w, 400, err);
    return;
  }
  if (auto err = validatePreparePathValues(*in)) {
    writeErr(w, 400, err);
    return;
  }

  // Held from the removal test to the job's creation; released before the
  // answer goes out, so a slow client cannot hold up a removal.
  std::unique_lock<std::mutex> lifecycle = ws->lockLifecycle();
  if (ws->isRemoving()) {
    lifecycle.unlock();
    writeErr(w, 409, base::newError("workspace is being removed"));
    return;
  }
  if (auto active = ws->activePrepareJob()) {
    lifecycle.unlock();
    logPrepareJobConflict(ws->workspaceID);
    writePrepareJobConflict(w, *active);
    return;
  }
  if (std::string holder = reservePrepareWorkspace(ws->workspaceID); !holder.empty()) {
    lifecycle.unlock();
    writeWorkspaceConflict(w, "prepare", ws->workspaceID, holder);
    return;
  }
  auto started = ws->startPrepareJob(cfg, *in);
  if (!started) {
    releasePrepareWorkspace(ws->workspaceID);
    lifecycle.unlock();
    writeErr(w, 500, started.error());
    return;
  }
  // A job became active between the check above and addActive. The reservation is released and the
  // same conflict is written.
  if (started->conflict) {
    releasePrepareWorkspace(ws->workspaceID);
    lifecycle.unlock();
    logPrepareJobConflict(ws->workspaceID);
    writePrepareJobConflict(w, started->job);
    return;
  }
  // 202: the job is queued and runs on its own thread.
  lifecycle.unlock();
  writePrepareResponse(w, 202, started->job);
}

// Answers with the job last written to the store, not the table's copy in memory.
void serverImpl::handlePrepareStatus(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    w.writeHeader(405);
    return;
  }
  state::RuntimeState st = ws->store->Snapshot();
  if (!st.prepareJob || st.prepareJob->id.empty()) {
    writeErr(w, 404, base::newError("no prepare job found"));
    return;
  }
  writePrepareResponse(w, 200, *st.prepareJob);
}

void serverImpl::handlePrepareJob(const std::shared_ptr<workspaceRuntime>& ws, ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    w.writeHeader(405);
    return;
  }
  // A path without this prefix is used whole as the id, after trimming.
  static constexpr std::string_view kPrefix = "/api/v1/prepare/jobs/";
  std::string_view path = r.url.path;
  std::string id = base::trimSpace(base::startsWith(path, kPrefix) ? path.substr(kPrefix.size()) : path);
  // An empty id or one with a slash is refused before any lookup.
  if (id.empty() || id.find('/') != std::string::npos) {
    writeErr(w, 400, base::newError("valid job id is required"));
    return;
  }
  std::optional<state::PrepareJobState> job = ws->getPrepareJob(id);
  if (!job) {
    // The table is tried first. The stored job is the fallback, matched only by exact id.
    std::optional<state::PrepareJobState> stored = ws->store->Snapshot().prepareJob;
    if (stored && stored->id == id) job = stored;
  }
  if (!job) {
    writeErr(w, 404, base::errorf("prepare job {} not found", base::quote(id)));
    return;
  }
  writePrepareResponse(w, 200, *job);
}

}  // namespace api

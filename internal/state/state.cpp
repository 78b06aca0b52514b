/*
 * Encodes and decodes the workspace record and its prepare job through field walkers that name
 * each key once, so the JSON writer and reader agree on keys and order. It also implements the
 * Store's versioned writes. Each change raises version_, and applyLocked decides whether the
 * caller must wait for the file. writeUpTo copies the record under mu_, writes it holding only
 * writeMu_, then advances savedVersion_; on failure it logs once per cause and starts a detached
 * retry thread. UpdateOrRevert's undo runs while writeMu_ is still held, so no later write can put
 * the refused change into the file first.
 */
#include "internal/state/state.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"

namespace state {

namespace {

// The download keys, in file order, where a record holds them; f gets the
// key and that field of each record.
template <typename F, typename... D>
void forEachDownloadField(F&& f, D&... d) {
  // The pack lets one call walk a single record or several side by side. With several records, f
  // gets the matching field of each, as revertFields needs for current, before and after.
  f("downloading", d.downloading...);
  f("downloadProgress", d.percent...);
  f("downloadBytes", d.bytes...);
  f("downloadTotal", d.total...);
}

// Fields in file order; the one list both codecs walk.
template <typename J, typename F>
void forEachField(J& j, F&& f) {
  // Walks a single record, const when encoding and mutable when decoding.
  f("id", j.id);
  f("status", j.status);
  f("stage", j.stage);
  f("requestedVersion", j.requestedVersion);
  f("requestedLanguage", j.requestedLanguage);
  f("sourceUrl", j.sourceUrl);
  f("sourcePath", j.sourcePath);
  f("normalizedVersion", j.normalizedVersion);
  f("language", j.language);
  f("sourceVia", j.sourceVia);
  f("downloadedIsoPath", j.downloadedIsoPath);
  f("preparedIsoPath", j.preparedIsoPath);
  forEachDownloadField(f, j.download);
  f("preparePhase", j.preparePhase);
  f("prepareProgress", j.prepareProgress);
  f("error", j.error);
  f("startedAt", j.startedAt);
  f("updatedAt", j.updatedAt);
  f("finishedAt", j.finishedAt);
}

// f gets the key and that field of each record.
template <typename F, typename... S>
void forEachStateField(F&& f, S&... s) {
  // f comes first so the records can trail as a pack. lastUpdated leads, as in the file, and
  // revertFields skips it by name.
  f("lastUpdated", s.lastUpdated...);
  f("lastNormalizedVersion", s.lastNormalizedVersion...);
  f("lastLanguage", s.lastLanguage...);
  f("lastSourceURL", s.lastSourceURL...);
  f("lastSourcePath", s.lastSourcePath...);
  f("downloadedIsoPath", s.downloadedIsoPath...);
  f("preparedIsoPath", s.preparedIsoPath...);
  f("preparedIsoInputPath", s.preparedIsoInputPath...);
  f("preparedIsoFingerprint", s.preparedIsoFingerprint...);
  forEachDownloadField(f, s.download...);
  f("preparePhase", s.preparePhase...);
  f("prepareProgress", s.prepareProgress...);
  f("diskPath", s.diskPath...);
  f("diskExists", s.diskExists...);
  f("preparedIsoExists", s.preparedIsoExists...);
  f("attachedMediaPath", s.attachedMediaPath...);
  f("attachedMediaExists", s.attachedMediaExists...);
  f("vmRunning", s.vmRunning...);
  f("vmPid", s.vmPid...);
  f("viewerURL", s.viewerURL...);
  f("lastError", s.lastError...);
  f("installState", s.installState...);
  f("installMode", s.installMode...);
  f("installMediaDetached", s.installMediaDetached...);
  f("portForwards", s.portForwards...);
  f("prepareJob", s.prepareJob...);
}

// ---- encoding ----

void put(base::json& out, const char* key, const std::string& v) { out[key] = v; }
void put(base::json& out, const char* key, bool v) { out[key] = v; }
void put(base::json& out, const char* key, double v) { out[key] = v; }
void put(base::json& out, const char* key, int64_t v) { out[key] = v; }
// Times are written as RFC 3339 text, the only form the time reader accepts.
void put(base::json& out, const char* key, const base::Time& v) { out[key] = base::formatRFC3339(v); }
// An unset optional writes no key rather than null, so finishedAt and prepareJob are absent from
// the file when unset.
void put(base::json& out, const char* key, const std::optional<base::Time>& v) {
  if (v) put(out, key, *v);
}
void put(base::json& out, const char* key, const std::vector<portforward::Mapping>& v) {
  base::json list = base::json::array();
  for (const auto& m : v) list.push_back(portforward::toJSON(m));
  out[key] = std::move(list);
}
void put(base::json& out, const char* key, const std::optional<PrepareJobState>& v) {
  if (v) out[key] = toJSON(*v);
}

// ---- decoding ----

// Each reader is called for a present, non-null member `v` named `name`
// (dotted for nested records) of object `obj`.
base::Error typeError(const std::string& name, const char* want) {
  return base::errorf("decode state: {} must be {}", name, want);
}

base::Error take(const base::json& v, const base::json&, const char*, const std::string& name, std::string& out) {
  if (!v.is_string()) return typeError(name, "a string");
  out = v.get<std::string>();
  return {};
}
base::Error take(const base::json& v, const base::json&, const char*, const std::string& name, bool& out) {
  if (!v.is_boolean()) return typeError(name, "true or false");
  out = v.get<bool>();
  return {};
}
base::Error take(const base::json& v, const base::json&, const char*, const std::string& name, double& out) {
  if (!v.is_number()) return typeError(name, "a number");
  out = v.get<double>();
  return {};
}
// Reads through base::readInt on the parent object and key rather than from v, so the integer rule
// (refusing 4.7 or 1e30) is the same as the mapping reader's. A result holding no value leaves out
// as it was.
base::Error take(const base::json&, const base::json& obj, const char* key, const std::string& name,
                 int64_t& out) {
  auto r = base::readInt(obj, key);
  if (!r) return base::withCause(fmt::format("decode state: {} must be an integer", name), r.error());
  if (*r) out = **r;
  return {};
}
base::Error take(const base::json& v, const base::json&, const char*, const std::string& name, base::Time& out) {
  if (!v.is_string()) return typeError(name, "an RFC 3339 time");
  auto t = base::parseRFC3339(v.get<std::string>());
  if (!t) return base::wrap(t.error(), fmt::format("decode state: {}", name));
  out = *t;
  return {};
}
// Reuses the plain time reader and sets the optional only when it succeeds.
base::Error take(const base::json& v, const base::json& obj, const char* key, const std::string& name,
                 std::optional<base::Time>& out) {
  base::Time t;
  if (auto err = take(v, obj, key, name, t)) return err;
  out = t;
  return {};
}
// Decodes into a fresh list and assigns it only when every entry decoded, so one bad entry leaves
// the old list. The error names the index, as in portForwards[3]. Entries are type-checked here,
// not validated.
base::Error take(const base::json& v, const base::json&, const char*, const std::string& name,
                 std::vector<portforward::Mapping>& out) {
  if (!v.is_array()) return typeError(name, "a list");
  std::vector<portforward::Mapping> list;
  for (size_t i = 0; i < v.size(); ++i) {
    auto m = portforward::mappingFromJSON(v[i]);
    if (!m) return base::wrap(m.error(), fmt::format("decode state: {}[{}]", name, i));
    list.push_back(std::move(*m));
  }
  out = std::move(list);
  return {};
}

// decodeJob and the optional-job reader call each other, so one is declared ahead.
base::Error decodeJob(const base::json& v, const std::string& prefix, PrepareJobState& into);

// An existing job is the base, so keys absent from the nested object keep that job's values, while
// an unset job starts from defaults. The dotted prefix makes errors read like prepareJob.status.
base::Error take(const base::json& v, const base::json&, const char*, const std::string& name,
                 std::optional<PrepareJobState>& out) {
  PrepareJobState job = out.value_or(PrepareJobState{});
  if (auto err = decodeJob(v, name + ".", job)) return err;
  out = std::move(job);
  return {};
}

// Null clears the members whose absence means "none"; it keeps the others.
template <typename T>
void clearOnNull(T&) {}
// These exact-match overloads win over the empty template, so null clears only these three types.
// A null string, flag or number keeps its value.
void clearOnNull(std::vector<portforward::Mapping>& v) { v.clear(); }
void clearOnNull(std::optional<base::Time>& v) { v.reset(); }
void clearOnNull(std::optional<PrepareJobState>& v) { v.reset(); }

template <typename R, typename Walk>
base::Error decodeRecord(const base::json& v, const std::string& prefix, const char* what, R& into, Walk walk) {
  // A null record changes nothing. At top level a non-object names the record; nested, it names
  // the field without the trailing dot, for example prepareJob.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    if (prefix.empty()) return base::errorf("decode state: the {} must be a JSON object", what);
    return typeError(prefix.substr(0, prefix.size() - 1), "an object");
  }
  // Works on a copy and assigns it only after every field succeeded, so into is left as it was on
  // any error.
  R out = into;
  base::Error err;
  // After the first error the remaining keys are skipped. Unknown keys are never looked up, which
  // is why they are ignored.
  walk(out, [&](const char* key, auto& field) {
    if (err) return;
    auto it = v.find(key);
    if (it == v.end()) return;
    if (it->is_null()) {
      clearOnNull(field);
      return;
    }
    // The parent object and key go along for the integer reader, which reads through them.
    err = take(*it, v, key, prefix + key, field);
  });
  if (err) return err;
  into = std::move(out);
  return {};
}

base::Error decodeJob(const base::json& v, const std::string& prefix, PrepareJobState& into) {
  return decodeRecord(v, prefix, "prepare job", into, [](auto& r, auto&& f) { forEachField(r, f); });
}

}  // namespace

base::json toJSON(const PrepareJobState& job) {
  base::json out = base::json::object();
  forEachField(job, [&](const char* key, const auto& v) { put(out, key, v); });
  return out;
}

base::json toJSON(const RuntimeState& st) {
  base::json out = base::json::object();
  forEachStateField([&](const char* key, const auto& v) { put(out, key, v); }, st);
  return out;
}

base::Error fromJSON(const base::json& v, PrepareJobState& into) { return decodeJob(v, "", into); }

base::Error fromJSON(const base::json& v, RuntimeState& into) {
  return decodeRecord(v, "", "state", into, [](auto& r, auto&& f) { forEachStateField(f, r); });
}

std::string encodeFile(const RuntimeState& st) { return base::marshalIndent(toJSON(st)); }

namespace {

// The figures of a download; whether one runs is not a figure.
void copyDownloadFigures(DownloadProgress& to, const DownloadProgress& from) {
  // Leaves downloading alone, so a download starting or stopping stays a durable change.
  to.percent = from.percent;
  to.bytes = from.bytes;
  to.total = from.total;
}

// A copy of `before` with the progress figures of `after`: equal to `after`
// when nothing else moved.
RuntimeState withProgressOf(const RuntimeState& before, const RuntimeState& after) {
  // applyLocked compares this with the new record; equality means only progress figures moved, so
  // the write may wait. Example: before has percent 10, after has percent 40 and a new lastError.
  // The result keeps before's lastError, so it differs from after and the change is durable.
  RuntimeState out = before;
  copyDownloadFigures(out.download, after.download);
  out.prepareProgress = after.prepareProgress;
  // Job figures and updatedAt count as progress only for the same job id. A replaced or newly
  // started job leaves the result unequal to after.
  if (out.prepareJob && after.prepareJob && out.prepareJob->id == after.prepareJob->id) {
    PrepareJobState& job = *out.prepareJob;
    copyDownloadFigures(job.download, after.prepareJob->download);
    job.prepareProgress = after.prepareJob->prepareProgress;
    job.updatedAt = after.prepareJob->updatedAt;
  }
  return out;
}

// Each field that `after` changed against `before` and that `into` still
// holds as `after` left it goes back to its value in `before`.
void revertFields(RuntimeState& into, const RuntimeState& before, const RuntimeState& after) {
  // Example: fn set vmRunning from false to true. If another Update has since set it back to
  // false, cur no longer equals set and stays. If cur is still true, it returns to false. The
  // caller settles lastUpdated itself.
  forEachStateField(
      [](const char* key, auto& cur, const auto& was, const auto& set) {
        if (std::string_view(key) == "lastUpdated") return;
        if (!(was == set) && cur == set) cur = was;
      },
      into, before, after);
}

}  // namespace

// self_ gives the retry thread a weak reference to the store. Loading happens under the store's
// own lock.
base::Result<std::shared_ptr<Store>> Store::New(const std::string& path, StoreOptions opts) {
  std::shared_ptr<Store> s(new Store(path, opts));
  s->self_ = s;
  std::unique_lock<std::shared_mutex> lk(s->mu_);
  // Copies a save cut short left behind.
  if (auto e = base::removeStaleTempFiles(path)) base::logf("state: {}", e);
  auto data = base::readFile(path);
  // Only a missing file is tolerated; any other read error fails the open.
  if (!data && !base::isNotExist(data.error())) return base::fail(data.error());
  // fileEmpty_ makes the first Update write the file even when fn changes nothing. saved_ stays
  // default-built.
  if (!data || data->empty()) {
    s->state_.lastUpdated = base::now();
    s->fileEmpty_ = true;
    return s;
  }
  auto parsed = base::parseJSON(*data);
  if (!parsed) return base::fail(parsed.error());
  RuntimeState st;
  if (auto err = fromJSON(*parsed, st)) return base::fail(err);
  // saved_ is taken before the installState default is applied, so it matches the file's contents.
  // An undo then compares against what the file really holds.
  s->saved_ = st;
  if (st.installState.empty()) st.installState = "not_started";
  s->state_ = std::move(st);
  return s;
}

// Stops the retry thread's wait first, then writes what is deferred without creating folders.
Store::~Store() {
  {
    std::lock_guard<std::mutex> g(retry_->mu);
    retry_->stop = true;
  }
  retry_->cv.notify_all();
  if (auto err = Save()) base::logf("state: {}", err);
}

RuntimeState Store::Snapshot() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return state_;
}

// lastUpdated is put back to its old value before the comparison, so fn's own change to it neither
// counts as a change nor survives.
uint64_t Store::applyLocked(const std::function<void(RuntimeState&)>& fn, bool durable) {
  RuntimeState before = state_;
  fn(state_);
  state_.lastUpdated = before.lastUpdated;
  bool changed = !(state_ == before);
  // fileEmpty_ forces a version bump and a durable write even when fn changed nothing.
  if (changed || fileEmpty_) {
    ++version_;
    // The change is durable when the caller asks for it, after Close, for a never-written file, or
    // when it moved more than progress figures.
    if (durable || closed_ || fileEmpty_ || !(withProgressOf(before, state_) == state_)) durableVersion_ = version_;
    state_.lastUpdated = base::now();
  }
  auto now = base::Clock::now();
  // A durable change not yet in the file (this one, one whose write is in
  // flight, or one whose write failed): the caller must not return before
  // it is, even when its own function changed nothing.
  bool write = durableVersion_ > savedVersion_ || (changed && now - lastWriteStart_ >= opts_.progressWriteInterval);
  if (!write) return 0;
  // Both are set when a write is promised, not when it completes, so Updates arriving meanwhile do
  // not each start one. A failed write stays behind savedVersion_ and is still retried.
  lastWriteStart_ = now;
  fileEmpty_ = false;
  return version_;
}

base::Error Store::Update(const std::function<void(RuntimeState&)>& fn) {
  uint64_t upTo = 0;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    // Not durable: applyLocked alone decides whether this change may wait.
    upTo = applyLocked(fn, false);
  }
  if (upTo == 0) return {};
  return writeUpTo(upTo, true);
}

// before, after and fileEmpty_ are captured under the same lock as the change, so the undo knows
// exactly what fn did.
base::Error Store::UpdateOrRevert(const std::function<void(RuntimeState&)>& fn) {
  uint64_t upTo = 0;
  RuntimeState before, after;
  bool wasEmpty = false;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    before = state_;
    wasEmpty = fileEmpty_;
    upTo = applyLocked(fn, true);
    after = state_;
  }
  if (upTo == 0) return {};
  // The undo runs inside writeUpTo, after the failed write and while writeMu_ is still held.
  return writeUpTo(upTo, true, [&] {
    std::unique_lock<std::shared_mutex> lk(mu_);
    revertFields(state_, before, after);
    // A file never written is compared with the record as loaded, since saved_ holds nothing from
    // the file.
    const RuntimeState& file = wasEmpty ? before : saved_;
    RuntimeState cur = state_;
    cur.lastUpdated = file.lastUpdated;
    // When the undo brings the record back to the file's contents, it is marked saved at a new
    // version so no retry is needed. Otherwise what remains, from other callers, becomes durable
    // and the retry thread writes it.
    if (cur == file) {
      // Back to what the file holds (or, for a file never written, to what
      // was loaded): nothing is left to write.
      state_.lastUpdated = file.lastUpdated;
      savedVersion_ = ++version_;
      durableVersion_ = version_;
      fileEmpty_ = wasEmpty;
    } else {
      durableVersion_ = ++version_;
    }
  });
}

// Targets the current version; writeUpTo returns at once when the file already holds it.
base::Error Store::Save() {
  uint64_t upTo = 0;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    upTo = version_;
  }
  return writeUpTo(upTo, false);
}

// closed_ is set before the save, so every Update from here on is durable.
base::Error Store::Close() {
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    closed_ = true;
  }
  return Save();
}

// writeMu_ serialises writes, while mu_ is held only to copy the record and to record the outcome,
// so Snapshot and Update go on during the disk write. The copied record may be newer than upTo and
// carry later deferred changes as well.
base::Error Store::writeUpTo(uint64_t upTo, bool createFolders, const std::function<void()>& onFailure) {
  std::lock_guard<std::mutex> writing(writeMu_);
  RuntimeState record;
  uint64_t version = 0;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // A write that finished while this one waited may hold the change.
    if (savedVersion_ >= upTo) return {};
    record = state_;
    version = version_;
  }
  base::Error err;
  if (createFolders) err = base::mkdirAll(base::dirName(path_), 0755);
  if (!err) err = base::writeFileAtomic(path_, encodeFile(record), 0644);
  std::unique_lock<std::shared_mutex> lk(mu_);
  // savedVersion_ and saved_ move only on success, and they advance to the copied version, not
  // just to upTo.
  if (!err) {
    savedVersion_ = version;
    saved_ = std::move(record);
    if (!failure_.empty()) base::logf("state: {} written again", path_);
    failure_.clear();
    return {};
  }
  // savedVersion_ stays behind, so the next Update and the retry task try
  // again. Logged once while the cause stays the same (the text names a
  // new temporary file each time).
  std::string failure = err.sysErrno() != 0 ? fmt::format("errno {}", err.sysErrno()) : err.text();
  if (failure != failure_) base::logf("state: write {} failed: {}", path_, err);
  failure_ = std::move(failure);
  // mu_ is released for onFailure because the undo takes it itself; writeMu_ stays held
  // throughout.
  if (onFailure) {
    lk.unlock();
    onFailure();
    lk.lock();
  }
  if (savedVersion_ < version_) {
    scheduleRetryLocked();
  } else {
    failure_.clear();  // undone: the file holds the record as it stands
  }
  return err;
}

// retrying_, guarded by mu_, keeps the retry thread single. The thread waits writeRetryInterval or
// until stop, then reaches the store through the weak pointer and ends when the store is gone. It
// holds the control block by shared pointer, so the mutex and condition variable outlive the
// store.
void Store::scheduleRetryLocked() {
  if (retrying_) return;
  retrying_ = true;
  std::thread([weak = self_, control = retry_, interval = opts_.writeRetryInterval] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(control->mu);
        control->cv.wait_for(lk, interval, [&] { return control->stop; });
        if (control->stop) return;
      }
      std::shared_ptr<Store> s = weak.lock();
      if (!s) return;
      uint64_t upTo = 0;
      {
        std::unique_lock<std::shared_mutex> lk(s->mu_);
        // A write that succeeded since, or an undo, has ended the failure.
        if (s->failure_.empty() || s->savedVersion_ >= s->version_) {
          s->failure_.clear();
          s->retrying_ = false;
          return;
        }
        // Targets the newest version, so one retry also carries changes made since the failure.
        upTo = s->version_;
      }
      // No folder is made: a removed workspace stays removed.
      (void)s->writeUpTo(upTo, false);  // a failure is logged there
    }
  }).detach();
}

}  // namespace state

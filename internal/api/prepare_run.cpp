// The prepare job task: from the job's source to windows.boot.iso in the
// workspace's image folder, reusing the prepared ISO that exists when its
// fingerprint says nothing that goes into it has changed.
#include <sys/stat.h>

#include <thread>

#include "internal/api/server_internal.h"
#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace api {

namespace {

// Folds the modification time's seconds and nanoseconds into one nanosecond count, so a change
// below one second still alters the fingerprint; tv_sec 2 and tv_nsec 5 give 2000000005.
int64_t modUnixNano(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Builds the object that is hashed, so any field added, renamed or removed here changes every
// fingerprint and makes each recorded one mismatch on the next run. The install password and
// product key are included, so changing either forces a rebuild.
base::json toJSON(const preparedISOFingerprintPayload& p) {
  base::json out = base::json::object();
  out["normalizedVersion"] = p.normalizedVersion;
  out["language"] = p.language;
  out["sourcePath"] = p.sourcePath;
  out["sourceSize"] = p.sourceSize;
  out["sourceModUnixNano"] = p.sourceModUnixNano;
  // The three optional fields are only written when non-empty, so an empty checksum or via yields
  // the same digest as an absent one.
  if (!p.sourceChecksum.empty()) out["sourceChecksum"] = p.sourceChecksum;
  if (!p.sourceVia.empty()) out["sourceVia"] = p.sourceVia;
  out["templatePath"] = p.templatePath;
  out["templateSize"] = p.templateSize;
  out["templateModUnixNano"] = p.templateModUnixNano;
  out["driversArchivePath"] = p.driversArchivePath;
  out["driversArchiveSize"] = p.driversArchiveSize;
  out["driversArchiveModUnixNano"] = p.driversArchiveModUnixNano;
  if (!p.driversArchiveChecksum.empty()) out["driversArchiveChecksum"] = p.driversArchiveChecksum;
  out["region"] = p.region;
  out["keyboard"] = p.keyboard;
  out["username"] = p.username;
  out["password"] = p.password;
  out["edition"] = p.edition;
  out["key"] = p.key;
  out["width"] = p.width;
  out["height"] = p.height;
  return out;
}

// Gathers everything the prepared ISO depends on: the source ISO's size and modification time, the
// template the ISO service would choose, the drivers archive's size, modification time and
// SHA-256, the install settings and the input's version, language and edition. It stops at the
// first failing stat, template lookup or read, and returns that error wrapped with what it was
// doing. runPrepareJob treats any failure as "no cache" and rebuilds.
base::Result<std::string> computePreparedISOFingerprint(const preparedISOInputs& src, const config::Config& cfg,
                                                        const prepareInput& in) {
  preparedISOFingerprintPayload p;
  // The trimmed, cleaned path is both the one stated and the one recorded, so spelling variants of
  // the same path give the same digest.
  p.sourcePath = base::cleanPath(base::trimSpace(src.sourceISOPath));
  auto srcSt = base::statPath(p.sourcePath);
  if (!srcSt) return base::fail(base::wrap(srcSt.error(), "stat source iso"));
  // The ISO service's own template choice, with trimmed candidates.
  auto tmpl = iso::findTemplate(src.assetsDir, in.NormalizedVersion, true);
  if (!tmpl) return base::fail(tmpl.error());
  auto tmplSt = base::statPath(*tmpl);
  if (!tmplSt) return base::fail(base::wrap(tmplSt.error(), "stat template"));
  auto drvSt = base::statPath(src.driversArchivePath);
  if (!drvSt) return base::fail(base::wrap(drvSt.error(), "stat drivers archive"));
  // The drivers archive is read in full on every call. The source ISO is never read: it only
  // contributes size, modification time and the checksum passed in.
  auto drvSum = base::fileDigestHex(src.driversArchivePath, base::DigestKind::SHA256);
  if (!drvSum) return base::fail(base::wrap(drvSum.error(), "checksum drivers archive"));

  // The payload is filled only after every stat and read has succeeded, so no partial payload is
  // ever hashed.
  p.normalizedVersion = in.NormalizedVersion;
  p.language = in.Language;
  p.sourceSize = srcSt->st_size;
  p.sourceModUnixNano = modUnixNano(*srcSt);
  // Lower-casing and trimming make "ABC " and "abc" produce the same fingerprint.
  p.sourceChecksum = base::toLower(base::trimSpace(src.sourceChecksum));
  p.sourceVia = base::trimSpace(src.sourceVia);
  p.templatePath = *tmpl;
  p.templateSize = tmplSt->st_size;
  p.templateModUnixNano = modUnixNano(*tmplSt);
  p.driversArchivePath = src.driversArchivePath;
  p.driversArchiveSize = drvSt->st_size;
  p.driversArchiveModUnixNano = modUnixNano(*drvSt);
  p.driversArchiveChecksum = *drvSum;
  p.region = cfg.install.region;
  p.keyboard = cfg.install.keyboard;
  p.username = cfg.install.username;
  p.password = cfg.install.password;
  p.edition = in.Edition;
  p.key = cfg.install.key;
  p.width = cfg.install.width;
  p.height = cfg.install.height;
  return base::sha256Hex(base::marshalCompact(toJSON(p)));
}

// Compares the trimmed fingerprints first and only then stats the file. An empty expected value is
// refused before the equality test, so an empty computed fingerprint can never match an empty
// recorded one.
base::Error canReusePreparedISO(const std::string& path, const std::string& recorded, const std::string& expected) {
  std::string want = base::trimSpace(expected);
  std::string have = base::trimSpace(recorded);
  if (want.empty()) return base::newError("expected prepared ISO fingerprint is empty");
  if (have.empty()) return base::newError("prepared ISO fingerprint not recorded");
  if (want != have) return base::newError("prepared ISO fingerprint mismatch");
  auto st = base::statPath(path);
  // A missing prepared ISO returns the stat error itself as the reason.
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) return base::errorf("prepared ISO is not a regular file: {}", path);
  // Files below downloader::kMinISOSize are refused even when the fingerprints match, so a
  // truncated file is not reused.
  if (st->st_size < downloader::kMinISOSize) return base::errorf("prepared ISO too small ({} bytes)", st->st_size);
  return {};
}

// Idempotent through the held flag, so the done and failed paths can both call it. It waits the
// server's optional release delay before freeing this workspace's prepare slot.
void workspaceRuntime::heldPrepareSlot::release() {
  if (!held) return;
  // Cleared before the sleep, so a second call returns at once instead of releasing the slot
  // twice.
  held = false;
  if (ws->server->prepareSlotReleaseDelay() > base::Duration::zero()) {
    std::this_thread::sleep_for(ws->server->prepareSlotReleaseDelay());
  }
  ws->server->releasePrepareWorkspace(ws->workspaceID);
}

// Frees the slot first, then marks the job failed. An empty stage becomes "failed", and the phase
// is set to "failed" only when the job failed while preparing. The runtime state copies the job's
// phase and progress. No event is published when the job has left the table.
void workspaceRuntime::finishPrepareJobFailed(heldPrepareSlot& slot, const std::string& jobID,
                                              const std::string& stage, const base::Error& err) {
  slot.release();
  base::Error stored = updatePrepareJob(
      jobID, "failed state",
      [&](state::PrepareJobState& job) {
        job.status = "failed";
        job.stage = stage.empty() ? "failed" : stage;
        if (job.stage == "preparing") job.preparePhase = "failed";
        job.error = err.text();
        job.download.downloading = false;
        job.finishedAt = base::now();
      },
      [&](state::RuntimeState& st, const state::PrepareJobState& job) {
        st.download.downloading = false;
        st.preparePhase = job.preparePhase;
        st.prepareProgress = job.prepareProgress;
        st.lastError = err.text();
      });
  // Only a missing job suppresses the event; any other error from storing the state is ignored and
  // the event still goes out.
  if (base::is(stored, ErrPrepareJobNotFound)) return;
  hub->Publish("error", "prepare failed", eventData({{"jobId", jobID}, {"error", err.text()}}));
}

// Runs one job from start to finish: it marks the job running, resolves the source (a local path,
// or a catalog entry to download), fingerprints the inputs, and either reuses the prepared ISO or
// builds it with the ISO service. Every exit goes through a finish method that frees the slot, or
// returns early when updatePrepareJob reports the job gone.
void workspaceRuntime::runPrepareJob(const std::string& jobID, const config::Config& cfg, const prepareInput& in) {
  heldPrepareSlot slot{this};
  // The workspace's lifecycle context is the one handed to the download and the build.
  const base::Context& ctx = lifecycleCtx;

  base::Error started = updatePrepareJob(
      jobID, "start state",
      [](state::PrepareJobState& job) {
        job.status = "running";
        job.stage = "resolving";
        job.error.clear();
        job.finishedAt.reset();
      },
      [&](state::RuntimeState& st, const state::PrepareJobState&) {
        applyPrepareStartState(st, in);
        st.prepareProgress = 0;
        st.preparePhase.clear();
      });
  // A job removed before it started is dropped without an event.
  if (base::is(started, ErrPrepareJobNotFound)) return;
  hub->Publish("prepare", "resolving windows source",
               eventData({{"version", in.NormalizedVersion}, {"language", in.Language}}));

  std::string sourceISO;
  downloader::Source source;
  // A local source path takes precedence over any catalog id.
  if (!in.SourcePath.empty()) {
    sourceISO = in.SourcePath;
    source.Via = base::trimSpace(in.SourceVia);
    if (source.Via.empty()) source.Via = "custom-file";
    int64_t size = 0;
    // A failed stat is not an error here; it only leaves the recorded size at 0.
    if (auto st = base::statPath(sourceISO)) size = st->st_size;
    base::Error recorded = updatePrepareJob(
        jobID, "custom source state",
        [&](state::PrepareJobState& job) {
          job.sourceVia = source.Via;
          job.sourcePath = sourceISO;
          job.downloadedIsoPath = sourceISO;
          // Nothing is downloaded for a local file, so the download rows show 100 percent, with
          // bytes and total both set to the file size.
          job.download = {.downloading = false, .percent = 100, .bytes = size, .total = size};
        },
        [&](state::RuntimeState& st, const state::PrepareJobState& job) {
          copyDownloadState(st, job);
          st.lastSourcePath = sourceISO;
          st.preparePhase.clear();
          st.prepareProgress = 0;
        });
    if (base::is(recorded, ErrPrepareJobNotFound)) return;
  } else {
    auto entry = server->catalog().Lookup(in.CatalogID);
    if (!entry) {
      finishPrepareJobFailed(slot, jobID, "resolving", entry.error());
      return;
    }
    // A single source is built from the catalog entry; acquirePrepareSource returns the source it
    // used together with the local ISO path.
    std::vector<downloader::Source> sources{{
        .URL = entry->URL,
        .Checksum = entry->SHA256,
        .Size = entry->Size,
        .Via = entry->Source,
        .Filename = entry->Filename,
    }};
    auto acquired = acquirePrepareSource(ctx, jobID, sources, in);
    if (!acquired) {
      finishPrepareJobFailed(slot, jobID, "downloading", acquired.error());
      return;
    }
    source = acquired->first;
    sourceISO = acquired->second;
  }

  // Every job writes the same file name in the image folder, so a build replaces the previous
  // prepared ISO.
  const std::string preparedISO = base::joinPath(vmImageDir, kPreparedISOName);
  const preparedISOInputs fpInputs{
      .sourceISOPath = sourceISO,
      .sourceChecksum = source.Checksum,
      .sourceVia = source.Via,
      .assetsDir = defaultAssets,
      .driversArchivePath = driversArchivePath,
  };
  // Stays empty when the first computation fails; the value is retried after the build.
  std::string fingerprint;
  if (auto fp = computePreparedISOFingerprint(fpInputs, cfg, in); !fp) {
    hub->Publish("prepare.cache.reject", "prepared ISO cache unavailable; rebuilding",
                 eventData({{"path", preparedISO}, {"reason", fp.error().text()}, {"source", sourceISO}}));
  } else {
    fingerprint = *fp;
    // Compares against the fingerprint recorded in the store for the ISO currently in place.
    base::Error refusal = canReusePreparedISO(preparedISO, store->Snapshot().preparedIsoFingerprint, fingerprint);
    if (!refusal) {
      hub->Publish("prepare.cache.hit", "reusing prepared ISO",
                   eventData({{"path", preparedISO}, {"source", sourceISO}}));
      // On a cache hit the job finishes at once with cached set, and no build runs.
      finishPrepareJobDone(slot, jobID, preparedISO, sourceISO, fingerprint, in, true);
      return;
    }
    hub->Publish("prepare.cache.reject", "prepared ISO cache rejected; rebuilding",
                 eventData({{"path", preparedISO}, {"reason", refusal.text()}, {"source", sourceISO}}));
  }

  // The preparing stage at one phase of the build and its progress.
  auto recordPreparePhase = [this, jobID, sourceISO](std::string_view what, const std::string& phase,
                                                     double progress) {
    // jobID and sourceISO are captured by value, so the copy held by OnProgress does not depend on
    // runPrepareJob's locals.
    return updatePrepareJob(
        jobID, what,
        [&](state::PrepareJobState& job) {
          job.status = "running";
          job.stage = "preparing";
          job.download.downloading = false;
          job.downloadedIsoPath = sourceISO;
          job.preparePhase = phase;
          job.prepareProgress = progress;
        },
        [&](state::RuntimeState& st, const state::PrepareJobState& job) {
          st.download.downloading = false;
          st.lastSourcePath = sourceISO;
          st.preparePhase = job.preparePhase;
          st.prepareProgress = job.prepareProgress;
        });
  };
  // The job enters the preparing stage at phase "extract" with 0 progress before the build starts.
  if (base::is(recordPreparePhase("prepare stage", "extract", 0), ErrPrepareJobNotFound)) return;

  iso::Request req;
  req.InputISO = sourceISO;  // the ISO service hands programs its absolute form
  req.OutputISO = preparedISO;
  req.Version = in.NormalizedVersion;
  req.Language = in.Language;
  req.Region = cfg.install.region;
  req.Keyboard = cfg.install.keyboard;
  req.Username = cfg.install.username;
  req.Password = cfg.install.password;
  req.Edition = in.Edition;
  req.Key = cfg.install.key;
  req.Width = cfg.install.width;
  req.Height = cfg.install.height;
  // These two file-share fields reach the build but are not part of the fingerprint payload.
  req.QuoravelUID = in.QuoravelUID;
  req.QuoravelBoxDomain = in.QuoravelBoxDomain;
  req.DriversArchivePath = driversArchivePath;
  req.AssetsDir = defaultAssets;
  req.WorkingDir = prepareWorkingDir(cfg);
  req.OnProgress = [recordPreparePhase](const iso::ProgressUpdate& u) {
    // A report that cannot be stored is logged; the build goes on.
    (void)recordPreparePhase("prepare progress", base::trimSpace(u.Phase), u.Percent);
  };
  // The recorded fingerprint describes the ISO in place. It goes, durably,
  // before the new ISO takes that place, and the new one is stored only once
  // it is there: a crash between the two leaves no fingerprint, never one of
  // the other file. When the file cannot take that, the old ISO stays.
  req.BeforeReplace = [this] {
    return store->UpdateOrRevert([](state::RuntimeState& st) { st.preparedIsoFingerprint.clear(); });
  };
  // A build error fails the job at stage "preparing", which also sets its phase to "failed".
  if (auto err = isoSvc->Prepare(ctx, req)) {
    finishPrepareJobFailed(slot, jobID, "preparing", err);
    return;
  }

  // When the first computation failed, it is retried once the build is done. If it fails again,
  // the error is only logged and an empty fingerprint is stored, which canReusePreparedISO will
  // refuse on the next run.
  if (base::trimSpace(fingerprint).empty()) {
    if (auto fp = computePreparedISOFingerprint(fpInputs, cfg, in)) {
      fingerprint = *fp;
    } else {
      base::logf("prepare job {}: fingerprint recompute failed: {}", jobID, fp.error());
    }
  }
  finishPrepareJobDone(slot, jobID, preparedISO, sourceISO, fingerprint, in, false);
}

// Frees the slot, then records the job as done with its prepared and source paths. It stores the
// fingerprint in the runtime state, completing the clear-then-store sequence started by
// BeforeReplace.
void workspaceRuntime::finishPrepareJobDone(heldPrepareSlot& slot, const std::string& jobID,
                                            const std::string& preparedISO, const std::string& sourceISO,
                                            const std::string& fingerprint, const prepareInput& in, bool cached) {
  slot.release();
  base::Error stored = updatePrepareJob(
      jobID, cached ? "prepare cache hit state" : "done state",
      [&](state::PrepareJobState& job) {
        job.status = "done";
        job.stage = "done";
        job.preparedIsoPath = preparedISO;
        job.downloadedIsoPath = sourceISO;
        job.error.clear();
        job.download.downloading = false;
        job.preparePhase = "done";
        job.prepareProgress = 100;
        job.finishedAt = base::now();
      },
      [&](state::RuntimeState& st, const state::PrepareJobState&) {
        st.preparedIsoPath = preparedISO;
        st.preparedIsoInputPath = sourceISO;
        st.downloadedIsoPath = sourceISO;
        st.lastSourcePath = sourceISO;
        st.preparedIsoFingerprint = fingerprint;
        st.lastNormalizedVersion = in.NormalizedVersion;
        st.lastLanguage = in.Language;
        st.download.downloading = false;
        st.preparePhase = "done";
        st.prepareProgress = 100;
        st.lastError.clear();
      });
  if (base::is(stored, ErrPrepareJobNotFound)) return;
  // The cached flag appears in the event only for reuse; a fresh build omits it.
  base::json data = cached ? eventData({{"jobId", jobID}, {"path", preparedISO}, {"cached", true}})
                           : eventData({{"jobId", jobID}, {"path", preparedISO}});
  hub->Publish("prepare.done", "windows media prepared", data);
}

}  // namespace api

// A prepare job's source acquisition: accept a valid cached ISO or delete a
// rejected one, download through the workspace's download service while the
// job record and the state follow its progress, and fall back to the next
// source when a download fails.
#include <sys/stat.h>

#include "internal/api/server_internal.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"

namespace api {

namespace {

// The download rows of a job record, shared by the cache check, the download
// start and each progress report.
void setDownloadFields(state::PrepareJobState& job, const std::string& path, const downloader::Source& src,
                       const state::DownloadProgress& progress) {
  // The whole download block is replaced, so any progress field the caller leaves out of its
  // designated initializer returns to its default. For example, the cache check passes only the
  // downloading flag, which resets percent and bytes to their defaults.
  job.sourceUrl = src.URL;
  job.sourceVia = src.Via;
  job.downloadedIsoPath = path;
  job.download = progress;
}

}  // namespace

// The file name comes from the source, the normalized version and the language. Any failure from
// the downloader's naming is returned unchanged; the tests show a version such as "../x" refused
// here. On success the name is joined under cacheDir.
base::Result<std::string> prepareDownloadCachePath(const std::string& cacheDir, const prepareInput& in,
                                                   const downloader::Source& source) {
  auto name = downloader::CacheFileName(source, in.NormalizedVersion, in.Language);
  if (!name) return base::fail(name.error());
  return base::joinPath(cacheDir, *name);
}

// Removes the ISO first and then its metadata sidecar. If the first removal fails, that error is
// returned and the sidecar is not touched.
base::Error removePrepareDownloadArtifact(const std::string& path) {
  if (auto err = base::removeFile(path)) return err;
  return base::removeFile(downloader::CacheMetadataPath(path));
}

// The cache check and the download start differ only in the stage and the
// downloading flag.
base::Error workspaceRuntime::markPrepareDownloadStage(const std::string& jobID, const std::string& path,
                                                       const downloader::Source& src, bool downloading) {
  // The first callback rewrites the job record. The second then mirrors it into the runtime state
  // and clears the last source path, the prepare phase and the prepare progress. This keeps the
  // state from showing an earlier source or build while this source is checked or fetched.
  return updatePrepareJob(
      jobID, "download start state",
      [&](state::PrepareJobState& job) {
        job.stage = downloading ? "downloading" : "checking_cache";
        setDownloadFields(job, path, src, {.downloading = downloading});
      },
      [](state::RuntimeState& st, const state::PrepareJobState& job) {
        copyDownloadState(st, job);
        st.lastSourcePath.clear();
        st.preparePhase.clear();
        st.prepareProgress = 0;
      });
}

// The cache-check stage, with the downloading flag off.
base::Error workspaceRuntime::beginPrepareCacheCheck(const std::string& jobID, const std::string& path,
                                                     const downloader::Source& src) {
  return markPrepareDownloadStage(jobID, path, src, false);
}

// The download stage, with the downloading flag on.
base::Error workspaceRuntime::markPrepareDownloadStarting(const std::string& jobID, const std::string& path,
                                                          const downloader::Source& src) {
  return markPrepareDownloadStage(jobID, path, src, true);
}

// Marks the source as fully present at 100 percent. This is the only step that sets the state's
// last source path, so that path names a file that was either accepted from the cache or fully
// downloaded.
base::Error workspaceRuntime::markPrepareDownloadReady(const std::string& jobID, const std::string& path,
                                                       int64_t bytes, int64_t total, const downloader::Source& src) {
  return updatePrepareJob(
      jobID, "download complete state",
      [&](state::PrepareJobState& job) {
        job.status = "running";
        job.stage = "downloading";
        setDownloadFields(job, path, src, {.downloading = false, .percent = 100, .bytes = bytes, .total = total});
      },
      [&](state::RuntimeState& st, const state::PrepareJobState& job) {
        copyDownloadState(st, job);
        st.lastSourcePath = path;
      });
}

// Called from the download callback for each progress report, so it can run many times per source.
// The state follows through the same mirroring as the other updates, and the job stays in the
// running status and downloading stage.
void workspaceRuntime::reportPrepareDownloadProgress(const std::string& jobID, const std::string& path,
                                                     const downloader::Source& src, const downloader::Progress& p) {
  // A report that cannot be stored is logged; the download goes on.
  (void)updatePrepareJob(
      jobID, "progress",
      [&](state::PrepareJobState& job) {
        job.status = "running";
        job.stage = "downloading";
        setDownloadFields(job, path, src, {.downloading = true, .percent = p.Percent, .bytes = p.Bytes, .total = p.Total});
      },
      copyDownloadState);
}

// Tries each source in order and returns the first one whose cached file validates or whose
// download succeeds, together with its path. A failing cache path or job update stops the whole
// loop at once. Only a download error moves on to the next source.
base::Result<std::pair<downloader::Source, std::string>> workspaceRuntime::acquirePrepareSource(
    const base::Context& ctx, const std::string& jobID, const std::vector<downloader::Source>& sources,
    const prepareInput& in) {
  std::vector<std::string> failures;
  for (size_t i = 0; i < sources.size(); i++) {
    const downloader::Source& src = sources[i];
    auto path = prepareDownloadCachePath(isoCacheDir, in, src);
    if (!path) return base::fail(path.error());
    // The job record must show the cache check before validation starts; if it cannot be stored,
    // the job fails here.
    if (auto err = beginPrepareCacheCheck(jobID, *path, src)) return base::fail(err);

    auto cached = downloader->ValidateCachedISO(*path, src, true);
    if (cached) {
      // The source's declared size wins when it is set. For example, Size 0 with a valid 6 GB file
      // gives total = 6 GB = bytes, so the record reads full.
      int64_t total = src.Size >= 1 ? src.Size : *cached;
      hub->Publish("download.cache.hit", "reusing cached ISO download",
                   eventData({{"path", *path}, {"bytes", *cached}, {"total", total}, {"source", src.Via}}));
      if (auto err = markPrepareDownloadReady(jobID, *path, *cached, total, src)) return base::fail(err);
      return std::pair{src, *path};
    }
    // The reject event carries the validator's reason; a missing file and a file below the size
    // minimum both arrive here.
    hub->Publish("download.cache.reject", "cached ISO rejected; redownloading",
                 eventData({{"path", *path}, {"reason", cached.error().text()}, {"source", src.Via}}));
    // Every download starts from an empty file.
    if (auto err = removePrepareDownloadArtifact(*path)) {
      // A failed removal is only logged, and the download still starts.
      base::logf("prepare job {}: remove invalid cached ISO {} failed: {}", jobID, *path, err);
    }
    if (auto err = markPrepareDownloadStarting(jobID, *path, src)) return base::fail(err);

    // The progress callback captures its own copies of the job id, the path and the source.
    std::string dest = *path;
    base::Error err = downloader->DownloadWithProgress(
        ctx, src, dest, in.Verify,
        [this, jobID, dest, src](const downloader::Progress& p) { reportPrepareDownloadProgress(jobID, dest, src, p); });
    // A cancelled context returns its own error at once, with no cleanup and no attempt on later
    // sources.
    if (err) {
      // A cancelled single-stream download keeps its partial file, which the
      // next job resumes.
      if (ctx.done()) return base::fail(ctx.err());
      // Each failure is kept as "via (url): error"; the joined message below lists them in attempt
      // order.
      failures.push_back(fmt::format("{} ({}): {}", src.Via, src.URL, err));
      // The attempt number is 1-based, so the first of three sources reports attempt 1 and total
      // 3.
      hub->Publish("warn", fmt::format("download source {} failed ({}); trying next source", src.Via, err),
                   eventData({{"attempt", i + 1}, {"total", sources.size()}, {"source", src.URL}, {"via", src.Via}}));
      // A failed, uncancelled download removes its file and sidecar before the next source is
      // tried.
      if (auto rmErr = removePrepareDownloadArtifact(dest)) {
        base::logf("prepare job {}: cleanup partial download {} failed: {}", jobID, dest, rmErr);
      }
      continue;
    }
    int64_t bytes = 0;
    // If the file cannot be stat'ed, bytes stays 0 and total falls back to 0 unless the source
    // declares a size.
    if (auto st = base::statPath(dest)) bytes = st->st_size;
    int64_t total = src.Size >= 1 ? src.Size : bytes;
    if (auto e = markPrepareDownloadReady(jobID, dest, bytes, total, src)) return base::fail(e);
    return std::pair{src, dest};
  }
  // Failures joined with "; ", for example "a (u1): e1; b (u2): e2".
  if (!failures.empty()) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); i++) joined += (i ? "; " : "") + failures[i];
    return base::fail(base::errorf("all download sources failed: {}", joined));
  }
  // Reached only when the source list is empty.
  return base::fail(base::newError("no download sources available"));
}

}  // namespace api

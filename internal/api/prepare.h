// Prepare jobs: the resolved input of one job and the pure pieces of a job
// run (job ids, the file-share check, the download cache name, the
// prepared-ISO fingerprint and the reuse test). The job table, its
// persistence and the job task are operations of workspaceRuntime.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/config/config.h"
#include "internal/downloader/downloader.h"
#include "internal/state/state.h"

namespace api {

// The prepared install ISO, in the workspace's image folder.
inline constexpr const char* kPreparedISOName = "windows.boot.iso";

// The build's scratch folder: "prepare" under the configuration's workDir.
inline std::string prepareWorkingDir(const config::Config& cfg) { return base::joinPath(cfg.workDir, "prepare"); }

// The resolved input of one job; passed by value to the job task, never stored.
struct prepareInput {
  std::string SourceType;
  std::string CatalogID;
  std::string ProfileID;
  std::string Edition;
  std::string SourceVia;
  std::string RequestedVersion;
  std::string RequestedLanguage;
  std::string NormalizedVersion;
  std::string Language;
  std::string SourceURL;   // catalog entries: the download URL or magnet link
  std::string SourcePath;  // local files: the path as resolved
  bool Verify = false;
  std::string QuoravelUID;
  std::string QuoravelBoxDomain;
};

// The seven source values of a prepare request, before trimming and fallbacks.
struct prepareRequestValues {
  std::string sourceType, catalogId, profileId, version, language, sourceUrl, sourcePath;
};

// The state of a job that starts: no error, the input's version, language
// and source as the last ones, and no download under way.
void applyPrepareStartState(state::RuntimeState& st, const prepareInput& in);

// The download rows of the state from a job record's: source URL, ISO path,
// downloading flag, bytes, total and progress.
void copyDownloadState(state::RuntimeState& st, const state::PrepareJobState& job);

// "valid quoravelBoxDomain is required" / "valid quoravelUID is required for
// SMB shortcut"; reads only the two file-share fields.
base::Error validateQuoravelFilesInput(const prepareInput& in);

// Refuses a normalised version or language that is not one plain path
// element: both become parts of file names (template, cache file, driver
// folder). "invalid version %q" / "invalid language %q".
base::Error validatePreparePathValues(const prepareInput& in);

// A job that is no longer in the runtime's table.
extern const base::Error ErrPrepareJobNotFound;

// Event data from string keys: an object with sorted keys.
base::json eventData(std::map<std::string, base::json> fields);

// "prep-<unix nanoseconds>-<12 hex digits from the secure source>", or
// "prep-<unix nanoseconds>" when the source fails.
std::string newPrepareJobID();

// True for "queued" and "running".
bool isPrepareJobActive(std::string_view status);

// The cache path of a source: the cache folder joined with its cache file
// name (downloader::CacheFileName with the input's version and language).
base::Result<std::string> prepareDownloadCachePath(const std::string& cacheDir, const prepareInput& in,
                                                   const downloader::Source& source);
// Deletes a cached download and then its sidecar; missing files count as removed.
base::Error removePrepareDownloadArtifact(const std::string& path);

// The fields whose digest is the prepared ISO's fingerprint, in encoding order.
struct preparedISOFingerprintPayload {
  std::string normalizedVersion;
  std::string language;
  std::string sourcePath;
  int64_t sourceSize = 0;
  int64_t sourceModUnixNano = 0;
  std::string sourceChecksum;  // left out when empty
  std::string sourceVia;       // left out when empty
  std::string templatePath;
  int64_t templateSize = 0;
  int64_t templateModUnixNano = 0;
  std::string driversArchivePath;
  int64_t driversArchiveSize = 0;
  int64_t driversArchiveModUnixNano = 0;
  std::string driversArchiveChecksum;  // left out when empty
  std::string region;
  std::string keyboard;
  std::string username;
  std::string password;
  std::string edition;
  std::string key;
  int64_t width = 0;
  int64_t height = 0;
};
base::json toJSON(const preparedISOFingerprintPayload& p);

// Where a prepared ISO comes from and what goes into it besides the input.
struct preparedISOInputs {
  std::string sourceISOPath;
  std::string sourceChecksum;
  std::string sourceVia;
  std::string assetsDir;
  std::string driversArchivePath;
};

// SHA-256 (hex) of the compact JSON of the payload for these inputs; the
// first failing stat or read is returned.
base::Result<std::string> computePreparedISOFingerprint(const preparedISOInputs& src, const config::Config& cfg,
                                                        const prepareInput& in);

// Empty when the prepared ISO at path may be reused; otherwise why not.
base::Error canReusePreparedISO(const std::string& path, const std::string& recorded, const std::string& expected);

}  // namespace api

// The ISO download service and its verified cache. One Service per
// workspace fetches a Source into the shared cache by one of three ways
// (BitTorrent, parallel byte ranges, one resumable HTTP stream) and decides
// whether a file already there can be trusted, using a JSON sidecar beside
// it so that a later check can skip hashing several gigabytes. Progress and
// trouble are events on the workspace's hub; nothing is logged.
//
// A cache file is never written in place: an HTTP download writes a partial
// file beside it and renames it to the cache name only once every byte is
// there and has passed the size floor and the checksum, so a download cut
// off by a crash or a power loss never leaves a file that validation could
// take for a cached ISO. Resuming goes through the partial file: a single
// stream writes front to back, so its length is what is provably written
// and the next single-stream download asks for the rest, but only of the
// same file: the first answer's validator and length are kept beside the
// partial file, the rest is asked for with If-Range, and an answer for
// another file starts the download again from byte 0. Without a validator
// only a checksum could tell two files apart, so without both nothing is
// resumed. A ranged download writes everywhere at once and is started
// again; its leftovers go at start-up (RemoveRangedPartFiles). The partial
// names are fixed per cache file, so a crashed run's leftover is reused or
// removed by the next download of that file rather than piling up. A
// download holds a lock on its partial file while it writes it, and nothing
// removes a partial file that is locked: servers with their own VM folders
// may share one cache folder. One download of a destination runs at a time
// in a server: the callers see to it (one prepare job runs in the whole
// server at a time); one in another process fails rather than mixing bytes.
// A download of known size first checks that its volume can take it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/downloader/http_client.h"
#include "internal/events/events.h"

namespace downloader {

// One download source.
struct Source {
  std::string URL;       // an HTTPS URL, or a magnet link for BitTorrent
  std::string Checksum;  // hex digest: 40 characters SHA-1, any other length SHA-256; may be empty
  int64_t Size = 0;      // expected size in bytes; 0 or less: not given
  std::string Via;       // catalog source name; only "torrent" has a meaning here
  std::string Filename;  // the ISO's file name (inside the torrent for BitTorrent)
};
// {"url", "checksum" (when set), "size" (when above 0), "via", "filename" (when set)}.
base::json toJSON(const Source& s);

// What a progress callback receives.
struct Progress {
  int64_t Bytes = 0;   // bytes present so far
  int64_t Total = 0;   // expected size; 0 or less when unknown
  double Percent = 0;  // by calculatePercent
};
// {"bytes", "total", "percent"}.
base::json toJSON(const Progress& p);

// May be called from another thread than the download's, never two at once
// for one download.
using ProgressFunc = std::function<void(const Progress&)>;

inline constexpr int64_t kMinISOSize = 100000000;  // decimal, not 100 MiB
inline constexpr size_t kReadBufferSize = 262144;
inline constexpr auto kProgressInterval = std::chrono::seconds(2);
inline constexpr std::string_view kCacheMetadataSuffix = ".glassdeck-cache.json";

// "torrent downloader is not configured": a BitTorrent source without a
// torrent downloader.
extern const base::Error ErrTorrentNotConfigured;

// The BitTorrent way of fetching. The server's one torrent manager provides
// it; its result is returned unchanged.
class TorrentDownloader {
 public:
  virtual ~TorrentDownloader() = default;
  virtual base::Error Download(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                               std::shared_ptr<events::Hub> hub, ProgressFunc progress) = 0;
};

// The parallel byte-range way of fetching, asked before every HTTP download.
class RangeDownloader {
 public:
  struct ProbeResult {
    int64_t total = 0;      // the file's length as the server gives it; 0 when unknown
    bool ranged = false;    // the server honours byte ranges
    std::string validator;  // the answer's strong ETag, else its Last-Modified; may be empty
  };
  virtual ~RangeDownloader() = default;
  virtual base::Result<ProbeResult> probe(const base::Context& ctx, const Source& source) = 0;
  // Fetches into dest (its directory exists) the file the probe saw: every
  // range must agree with its total and, when it has one, its validator.
  virtual base::Error download(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                               const ProbeResult& probed, ProgressFunc progress) = 0;
  virtual int workers() const = 0;
  virtual int64_t chunkSize() const = 0;
};

struct ServiceOptions {
  std::shared_ptr<TorrentDownloader> torrent;
  // The parallel downloader; without one every HTTP source is one stream.
  std::shared_ptr<RangeDownloader> multipart;
  // The client of every request; a new default one when empty.
  std::shared_ptr<HTTPClient> client;
};

class Service {
 public:
  explicit Service(std::shared_ptr<events::Hub> hub, ServiceOptions opts = {});

  // Checks a cached file against source and returns its size: a regular
  // file (links followed) of at least kMinISOSize bytes, of the source's
  // size when it has one, and, when verify is set and the source has a
  // checksum, either a matching sidecar or a matching digest. Rewrites the
  // sidecar unless a matching one let the file through.
  base::Result<int64_t> ValidateCachedISO(const std::string& path, const Source& source, bool verify) const;

  // Fetches source to dest, reporting to progress (may be empty). dest is
  // replaced only by a complete, checked file of the source's size when it
  // has one. A failed single stream of a file that can be told from another
  // leaves its partial file (singlePartPath) and the next call resumes from
  // its length; every other failure leaves no partial file. A download of
  // known size fails before it writes when dest's volume has too little
  // free space (base::checkFreeSpace). One whose partial file another
  // download is writing fails with "another download is writing <path>".
  base::Error DownloadWithProgress(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                                   ProgressFunc progress) const;
  base::Error Download(const base::Context& ctx, const Source& source, const std::string& dest, bool verify) const;

  const std::shared_ptr<HTTPClient>& client() const { return downloadClient_; }
  const std::shared_ptr<events::Hub>& hub() const { return hub_; }

 private:
  base::Error download(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                       const ProgressFunc& progress) const;
  base::Error downloadSingle(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                             const ProgressFunc& progress) const;

  std::shared_ptr<events::Hub> hub_;                // target of every event
  std::shared_ptr<HTTPClient> downloadClient_;      // every HTTP request
  std::shared_ptr<RangeDownloader> multipart_;      // may be empty
  std::shared_ptr<TorrentDownloader> torrent_;      // may be empty
};

// The workspace's download service; torrent may be empty, and an empty
// client means a new default one.
std::shared_ptr<Service> NewService(std::shared_ptr<events::Hub> hub,
                                    std::shared_ptr<TorrentDownloader> torrent = nullptr,
                                    std::shared_ptr<HTTPClient> client = nullptr);

// path + ".glassdeck-cache.json": the sidecar of a cached file.
std::string CacheMetadataPath(const std::string& path);

// dest + ".part": where a single-stream download of dest writes, front to
// back, until it is complete and checked.
std::string singlePartPath(const std::string& dest);
// dest + ".part.json": the validator and length of the file whose first
// bytes singlePartPath holds.
std::string singlePartStatePath(const std::string& dest);
// dest + ".ranges.part": where a ranged download of dest writes; its bytes
// prove nothing until the download completes.
std::string rangedPartPath(const std::string& dest);
// Removes every ranged partial file in cacheDir that no download holds
// locked: what a run that ended mid-download left, never to be resumed.
// Downloads into cacheDir may run meanwhile, in this or another process;
// theirs stay. Errors read "open <dir>: ..." or "remove <path>: ...".
base::Error RemoveRangedPartFiles(const std::string& cacheDir);

// Opens the partial file path for writing (creating it, keeping what it
// holds) with an exclusive flock that lasts as long as the descriptor. A
// download holds it from here until its file is renamed into place or
// removed, so that no other process (another server sharing the cache
// folder) removes or rewrites it meanwhile. Fails when another download
// holds it: "another download is writing <path>".
base::Result<base::UniqueFd> openLockedPartial(const std::string& path);

// Removes the partial file path, and then companion when given, unless a
// download holds path's lock (then it is left, and that is no error); a
// missing path is no error either. Not for the holder's own partial: its
// descriptor's lock keeps this one out, so it removes the file itself.
base::Error removeUnlockedPartial(const std::string& path, const std::string& companion = "");

// The cache file name of a source: its Filename trimmed, else the last path
// element of its URL before any "?"; a name that does not end in .iso or
// .esd (any case), or is not one plain path element, becomes
// "<version>_<language>.iso" (language lower-cased). Fails when even that
// is not a plain path element.
base::Result<std::string> CacheFileName(const Source& source, std::string_view version, std::string_view language);

// ---- Shared by the ways of fetching ----

// The browser-like User-Agent, computed for now / for the given time.
std::string firefoxAgent();
std::string firefoxAgentAt(const base::Time& now);

// bytes / total * 100; 0 without a total; never below 0; at most 99.9
// unless final, at most 100.
double calculatePercent(int64_t bytes, int64_t total, bool final);

// One progress report: the callback first (when set), then
// "download.progress" on the hub (when set).
void reportProgress(events::Hub* hub, const ProgressFunc& progress, int64_t bytes, int64_t total, bool final);

// What identifies the file behind an answer for If-Range: its strong ETag,
// else its Last-Modified; empty when it has neither.
std::string validatorOf(const ResponseHead& resp);

// "download size mismatch: got=<got> want=<want>".
base::Error sizeMismatch(int64_t got, int64_t want);

// Hashes the file (SHA-1 when want has 40 characters, else SHA-256) and
// compares with want, which must already be lower case.
base::Error verifyChecksum(const std::string& path, const std::string& want);

// Writes the sidecar of path from its status and the source, atomically.
base::Error writeCachedISOMetadata(const std::string& path, const struct stat& st, const Source& source);

}  // namespace downloader

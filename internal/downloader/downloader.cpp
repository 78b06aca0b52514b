#include "internal/downloader/downloader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "internal/base/digest.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/downloader/file.h"
#include "internal/downloader/multipart.h"
#include "internal/fsutil/fsutil.h"

namespace downloader {

const base::Error ErrTorrentNotConfigured = base::sentinel("torrent downloader is not configured");

namespace {

constexpr int64_t kAgentEpoch = 1710892800;  // 2024-03-20T00:00:00Z
constexpr int64_t kAgentPeriod = 2419200;    // 28 days
constexpr int kAgentBaseVersion = 124;

std::string trimLower(std::string_view s) { return base::toLower(base::trimSpace(s)); }

int64_t modUnixNano(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct cachedISOMetadata {
  std::string SourceURL;
  std::string SourceChecksum;
  int64_t SourceSize = 0;
  int64_t FileSize = 0;
  int64_t FileModUnixNano = 0;
};

// A missing or unreadable sidecar, or one that does not decode, is no sidecar.
std::optional<cachedISOMetadata> readCachedISOMetadata(const std::string& path) {
  auto text = base::readFile(CacheMetadataPath(path));
  if (!text) return std::nullopt;
  auto doc = base::parseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  cachedISOMetadata m;
  auto str = [&](const char* key, std::string& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* key, int64_t& out) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_null()) return true;
    auto v = base::readInt(*doc, key);
    if (!v) return false;
    if (*v) out = **v;
    return true;
  };
  if (!str("sourceURL", m.SourceURL) || !str("sourceChecksum", m.SourceChecksum) ||
      !num("sourceSize", m.SourceSize) || !num("fileSize", m.FileSize) ||
      !num("fileModUnixNano", m.FileModUnixNano)) {
    return std::nullopt;
  }
  return m;
}

bool cachedISOMetadataMatches(const cachedISOMetadata& m, const struct stat& st, const Source& source) {
  return base::trimSpace(m.SourceURL) == base::trimSpace(source.URL) &&
         trimLower(m.SourceChecksum) == trimLower(source.Checksum) && m.SourceSize == source.Size &&
         m.FileSize == static_cast<int64_t>(st.st_size) && m.FileModUnixNano == modUnixNano(st);
}

bool isTorrentSource(const Source& s) {
  return trimLower(s.Via) == "torrent" || base::startsWith(trimLower(s.URL), "magnet:?");
}

// What the first answer of a single stream said about its file.
struct partialState {
  std::string validator;  // validatorOf that answer; empty when it had none
  int64_t total = 0;      // the file's length; 0 when the answer did not tell
};

// A missing or undecodable state is an empty one.
partialState readPartialState(const std::string& path) {
  partialState ps;
  auto text = base::readFile(path);
  if (!text) return ps;
  auto doc = base::parseJSON(*text);
  if (!doc || !doc->is_object()) return ps;
  if (auto it = doc->find("validator"); it != doc->end() && it->is_string()) ps.validator = it->get<std::string>();
  if (auto v = base::readInt(*doc, "total"); v && *v && **v > 0) ps.total = **v;
  return ps;
}

base::Error writePartialState(const std::string& path, const partialState& ps) {
  if (ps.validator.empty() && ps.total <= 0) return base::removeFile(path);
  base::json j = base::json::object();
  if (!ps.validator.empty()) j["validator"] = ps.validator;
  if (ps.total > 0) j["total"] = ps.total;
  return base::writeFileAtomic(path, base::marshalCompact(j), 0644);
}

// Ends an answer for another file than the partial one holds; the stream
// then starts again from byte 0.
const base::Error errOtherFile = base::sentinel("the source changed since the partial download");

// Another run's single-stream leftover of dest, unless a download runs on it.
void removeSinglePart(const std::string& dest) {
  (void)removeUnlockedPartial(singlePartPath(dest), singlePartStatePath(dest));  // only disk space is at stake
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

base::Result<base::UniqueFd> openLockedPartial(const std::string& path) {
  // A remover may unlink the file between the open and the lock, and what
  // went into it then would be lost: the lock counts only on the file the
  // path still names.
  for (;;) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return base::fail(base::sysError("open", path, errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if (e == EWOULDBLOCK) return base::fail(base::errorf("another download is writing {}", path));
      return base::fail(base::sysError("lock", path, e));
    }
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return base::fail(base::sysError("stat", path, errno));
    if (::stat(path.c_str(), &named) == 0) {
      if (sameFile(held, named)) return fd;
    } else if (errno != ENOENT) {
      return base::fail(base::sysError("stat", path, errno));
    }
  }
}

base::Error removeUnlockedPartial(const std::string& path, const std::string& companion) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) return {};
    if (e == ELOOP) return base::removeFile(path);  // a link holds no download's bytes
    return base::sysError("open", path, e);
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    return e == EWOULDBLOCK ? base::Error{} : base::sysError("lock", path, e);  // a running download's
  }
  // Removed and created anew since the open: the new file is a new download's.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0) return base::sysError("stat", path, errno);
  if (::lstat(path.c_str(), &named) != 0 || !sameFile(held, named)) return {};
  // Still under the lock: no download takes the file over before it goes.
  if (base::Error err = base::removeFile(path)) return err;
  return companion.empty() ? base::Error{} : base::removeFile(companion);
}

base::Error writeAt(int fd, const std::string& path, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

base::Error finishDownload(int fd, const std::string& part, const std::string& dest, const Source& source,
                           bool verify) {
  auto discard = [&](base::Error err) {
    (void)base::removeFile(part);  // a leftover is replaced by the next download
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size < kMinISOSize) {
    return discard(base::errorf("downloaded file too small ({} bytes)", static_cast<int64_t>(st.st_size)));
  }
  if (source.Size > 0 && st.st_size != source.Size) return discard(sizeMismatch(st.st_size, source.Size));
  if (verify && !source.Checksum.empty()) {
    if (base::Error err = verifyChecksum(part, base::toLower(source.Checksum))) return discard(err);
  }
  // Flushed before the rename and the rename made durable: the sidecar will
  // vouch for these bytes, and after a power loss dest is either the whole
  // file or missing.
  if (base::Error err = base::commitTempFile(part, dest)) return err;
  if (auto after = base::statPath(dest)) (void)writeCachedISOMetadata(dest, *after, source);  // costs a hash later
  return {};
}

base::json toJSON(const Source& s) {
  base::json j = base::json::object();
  j["url"] = s.URL;
  if (!s.Checksum.empty()) j["checksum"] = s.Checksum;
  if (s.Size != 0) j["size"] = s.Size;
  j["via"] = s.Via;
  if (!s.Filename.empty()) j["filename"] = s.Filename;
  return j;
}

base::json toJSON(const Progress& p) {
  base::json j = base::json::object();
  j["bytes"] = p.Bytes;
  j["total"] = p.Total;
  j["percent"] = p.Percent;
  return j;
}

std::string firefoxAgentAt(const base::Time& now) {
  int64_t version = kAgentBaseVersion + (now.unixSeconds - kAgentEpoch) / kAgentPeriod;
  if (version < kAgentBaseVersion) version = kAgentBaseVersion;
  return fmt::format("Mozilla/5.0 (X11; Linux x86_64; rv:{0}.0) Gecko/20100101 Firefox/{0}.0", version);
}

std::string firefoxAgent() { return firefoxAgentAt(base::now()); }

double calculatePercent(int64_t bytes, int64_t total, bool final) {
  if (total <= 0) return 0;
  double p = static_cast<double>(bytes) / static_cast<double>(total) * 100;
  if (p < 0) return 0;
  if (final) return p > 100 ? 100 : p;
  return p >= 100 ? 99.9 : p;
}

void reportProgress(events::Hub* hub, const ProgressFunc& progress, int64_t bytes, int64_t total, bool final) {
  double percent = calculatePercent(bytes, total, final);
  if (progress) progress(Progress{bytes, total, percent});
  if (hub) {
    std::map<std::string, base::json> data{{"bytes", bytes}, {"total", total}, {"percent", percent}};
    hub->Publish("download.progress", "downloading windows media", base::sortedObject(data));
  }
}

std::string validatorOf(const ResponseHead& resp) {
  // A weak entity tag cannot be sent in If-Range.
  if (auto etag = resp.header("ETag"); etag && !etag->empty() && !base::startsWith(*etag, "W/")) return *etag;
  return resp.header("Last-Modified").value_or("");
}

base::Error sizeMismatch(int64_t got, int64_t want) {
  return base::errorf("download size mismatch: got={} want={}", got, want);
}

base::Error verifyChecksum(const std::string& path, const std::string& want) {
  bool sha1 = want.size() == 40;
  auto got = base::fileDigestHex(path, sha1 ? base::DigestKind::SHA1 : base::DigestKind::SHA256);
  if (!got) return got.error();
  if (*got != want) return base::errorf("{} checksum mismatch: got={} want={}", sha1 ? "sha1" : "sha256", *got, want);
  return {};
}

std::string CacheMetadataPath(const std::string& path) { return path + std::string(kCacheMetadataSuffix); }

std::string singlePartPath(const std::string& dest) { return dest + ".part"; }

std::string singlePartStatePath(const std::string& dest) { return dest + ".part.json"; }

std::string rangedPartPath(const std::string& dest) { return dest + ".ranges.part"; }

base::Error RemoveRangedPartFiles(const std::string& cacheDir) {
  auto entries = base::listDir(cacheDir);
  if (!entries) return entries.error();
  std::vector<base::Error> errs;
  for (const auto& e : *entries) {
    if (e.isDir || !base::endsWith(e.name, ".ranges.part")) continue;
    errs.push_back(removeUnlockedPartial(base::joinPath(cacheDir, e.name)));
  }
  return base::join(errs);
}

base::Error writeCachedISOMetadata(const std::string& path, const struct stat& st, const Source& source) {
  base::json j = base::json::object();
  j["sourceURL"] = base::trimSpace(source.URL);
  std::string checksum = trimLower(source.Checksum);
  if (!checksum.empty()) j["sourceChecksum"] = checksum;
  if (source.Size != 0) j["sourceSize"] = source.Size;
  j["fileSize"] = static_cast<int64_t>(st.st_size);
  j["fileModUnixNano"] = modUnixNano(st);
  return base::writeFileAtomic(CacheMetadataPath(path), base::marshalCompact(j), 0644);
}

base::Result<std::string> CacheFileName(const Source& source, std::string_view version, std::string_view language) {
  std::string name = base::trimSpace(source.Filename);
  if (name.empty()) {
    std::string_view url = source.URL;
    name = base::baseName(url.substr(0, url.find('?')));
  }
  std::string lower = base::toLower(name);
  bool isoLike = base::endsWith(lower, ".iso") || base::endsWith(lower, ".esd");
  // A name from outside must not lead out of the cache folder.
  if (!isoLike || !base::isPlainPathElement(name)) {
    name = fmt::format("{}_{}.iso", version, base::toLower(language));
  }
  if (!base::isPlainPathElement(name)) return base::fail(base::errorf("cache file name {} must be a base name", base::quote(name)));
  return name;
}

Service::Service(std::shared_ptr<events::Hub> hub, ServiceOptions opts)
    : hub_(std::move(hub)),
      downloadClient_(opts.client ? std::move(opts.client) : std::make_shared<HTTPClient>()),
      multipart_(std::move(opts.multipart)),
      torrent_(std::move(opts.torrent)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<events::Hub> hub, std::shared_ptr<TorrentDownloader> torrent,
                                    std::shared_ptr<HTTPClient> client) {
  ServiceOptions opts;
  opts.torrent = std::move(torrent);
  opts.client = client ? std::move(client) : std::make_shared<HTTPClient>();
  opts.multipart = newMultipartDownloader(opts.client, hub);
  return std::make_shared<Service>(std::move(hub), std::move(opts));
}

base::Result<int64_t> Service::ValidateCachedISO(const std::string& path, const Source& source, bool verify) const {
  auto st = base::statPath(path);
  if (!st) return base::fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::fail(base::errorf("cached ISO is not a regular file: {}", path));
  int64_t size = st->st_size;
  if (size < kMinISOSize) return base::fail(base::errorf("cached ISO too small ({} bytes)", size));
  if (source.Size > 0 && size != source.Size) {
    return base::fail(base::errorf("cached ISO size mismatch: got={} want={}", size, source.Size));
  }
  if (verify && !source.Checksum.empty()) {
    auto meta = readCachedISOMetadata(path);
    if (meta && cachedISOMetadataMatches(*meta, *st, source)) return size;
    if (base::Error err = verifyChecksum(path, base::toLower(source.Checksum))) return base::fail(err);
  }
  (void)writeCachedISOMetadata(path, *st, source);  // a missing sidecar only costs a hash later
  return size;
}

base::Error Service::DownloadWithProgress(const base::Context& ctx, const Source& source, const std::string& dest,
                                          bool verify, ProgressFunc progress) const {
  return download(ctx, source, dest, verify, progress);
}

base::Error Service::Download(const base::Context& ctx, const Source& source, const std::string& dest,
                              bool verify) const {
  return download(ctx, source, dest, verify, nullptr);
}

base::Error Service::download(const base::Context& ctx, const Source& source, const std::string& dest, bool verify,
                              const ProgressFunc& progress) const {
  if (isTorrentSource(source)) {
    if (!torrent_) return ErrTorrentNotConfigured;
    return torrent_->Download(ctx, source, dest, verify, hub_, progress);
  }
  const std::string dir = base::dirName(dest);
  if (base::Error err = base::mkdirAll(dir, 0755)) return err;
  if (multipart_) {
    auto probed = multipart_->probe(ctx, source);
    if (!probed) {
      if (hub_) {
        hub_->Publish("warn",
                      fmt::format("multipart probe failed ({}); using single-stream download", probed.error().text()));
      }
    } else if (probed->ranged && probed->total > 0) {
      if (source.Size > 0 && probed->total != source.Size) return sizeMismatch(probed->total, source.Size);
      // Ranges start afresh: what an earlier run left only takes up room.
      removeSinglePart(dest);
      (void)removeUnlockedPartial(rangedPartPath(dest));  // only disk space is at stake
      if (base::Error err = base::checkFreeSpace(dir, static_cast<uint64_t>(probed->total))) return err;
      if (hub_) {
        std::map<std::string, base::json> data{{"workers", multipart_->workers()},
                                               {"chunkBytes", multipart_->chunkSize()},
                                               {"total", probed->total}};
        hub_->Publish("download", "using multipart ISO download", base::sortedObject(data));
      }
      return multipart_->download(ctx, source, dest, verify, *probed, progress);
    }
  }
  // A ranged download's bytes are no prefix to resume from.
  (void)removeUnlockedPartial(rangedPartPath(dest));  // only disk space is at stake
  return downloadSingle(ctx, source, dest, verify, progress);
}

base::Error Service::downloadSingle(const base::Context& ctx, const Source& source, const std::string& dest,
                                    bool verify, const ProgressFunc& progress) const {
  const std::string part = singlePartPath(dest);
  const std::string statePath = singlePartStatePath(dest);
  // Only the lock's holder writes the state file, so under the lock the two
  // agree.
  auto file = openLockedPartial(part);
  if (!file) return file.error();
  const int fd = file->get();
  struct stat before {};
  if (::fstat(fd, &before) != 0) return base::sysError("stat", part, errno);
  int64_t present = before.st_size;
  partialState kept = readPartialState(statePath);
  if (present == 0) {
    if (base::Error err = fsutil::EnsureNoCOW(part)) return base::wrap(err, "configure ISO cache file");
  }

  int64_t offset = present;  // where the next byte goes
  int64_t total = 0;
  auto lastReport = base::Clock::now();
  events::Hub* hub = hub_.get();

  // The bytes go, and with them what was known about their file. The
  // truncation is on disk before a new state file can name another file:
  // after a power loss the old bytes must never be resumed as the new
  // file's first ones.
  auto truncateFile = [&]() -> base::Error {
    if (::ftruncate(fd, 0) != 0) return base::sysError("truncate", part, errno);
    if (::fsync(fd) != 0) return base::sysError("sync", part, errno);
    offset = 0;
    present = 0;
    kept = {};
    return base::removeFile(statePath);
  };

  // A prefix is resumed only when the next answer can be tied to its file:
  // by the validator it was fetched under, or by the checksum at the end.
  bool checked = verify && !source.Checksum.empty();
  bool resumable = (!kept.validator.empty() || checked) && (source.Size <= 0 || present <= source.Size) &&
                   (kept.total <= 0 || (present <= kept.total && (source.Size <= 0 || kept.total == source.Size)));
  if (present > 0 && !resumable) {
    if (base::Error err = truncateFile()) return err;
  }
  if (source.Size > 0 && present == source.Size) {
    // Every byte arrived before a crash or a failed step stopped the run:
    // only the completion steps are left.
    total = source.Size;
    reportProgress(hub, progress, present, total, false);
  } else {
    for (;;) {
      Request req;
      req.url = source.URL;
      req.headers.push_back({"User-Agent", firefoxAgent()});
      if (present > 0) {
        req.headers.push_back({"Range", fmt::format("bytes={}-", present)});
        if (!kept.validator.empty()) req.headers.push_back({"If-Range", kept.validator});
      }

      Handlers h;
      h.onHead = [&](const ResponseHead& resp) -> base::Error {
        if (resp.status >= 400) {
          // Nothing lies past this file's end: it is complete or longer than
          // the source, and either way no prefix to resume from.
          if (resp.status == 416 && present > 0) {
            if (base::Error err = truncateFile()) return err;
          }
          return base::errorf("download failed with http status {}", resp.status);
        }
        int64_t length = resp.contentLength();  // the whole file's, below; -1 when unknown
        if (resp.status == 206) {
          // Only an answer that starts where the file ends may be appended.
          auto range = resp.header("Content-Range").and_then(parseContentRange);
          if (!range) {
            if (base::Error err = truncateFile()) return err;
            return base::newError("resumed download answered 206 without a valid Content-Range; partial file discarded");
          }
          if (range->start != present) {
            int64_t want = present;
            if (base::Error err = truncateFile()) return err;
            if (range->start != 0) {
              return base::errorf("resumed download answered from byte {} instead of {}; partial file discarded",
                                  range->start, want);
            }
          }
          if (present > 0) {
            // The rest of the same file: its length and validator agree with
            // the first answer's and the source's. A server that ignores
            // If-Range is caught by the validator it sends.
            std::string validator = validatorOf(resp);
            if ((kept.total > 0 && range->total != kept.total) || (source.Size > 0 && range->total != source.Size) ||
                (!validator.empty() && !kept.validator.empty() && validator != kept.validator)) {
              if (base::Error err = truncateFile()) return err;
              return errOtherFile;
            }
          }
          length = range->total;
        } else if (present > 0) {
          // The whole file again: the server ignores ranges, or the file
          // changed since the partial one's first answer (If-Range).
          if (base::Error err = truncateFile()) return err;
        }
        if (present == 0) {
          // A first answer: its size must be the source's, and what it says
          // about its file is kept for a later resume.
          if (source.Size > 0 && length >= 0 && length != source.Size) return sizeMismatch(length, source.Size);
          kept = partialState{validatorOf(resp), std::max<int64_t>(length, 0)};
        }
        total = source.Size > 0 ? source.Size : (length > 0 ? length : kept.total);
        if (total > 0) {
          uint64_t need = static_cast<uint64_t>(std::max<int64_t>(total - offset, 0));
          if (base::Error err = base::checkFreeSpace(base::dirName(part), need)) return err;
        }
        if (present == 0) {
          if (base::Error err = writePartialState(statePath, kept)) return err;
        }
        reportProgress(hub, progress, present, total, false);
        lastReport = base::Clock::now();
        return {};
      };
      h.onBody = [&](std::string_view piece) -> base::Error {
        int64_t end = offset + static_cast<int64_t>(piece.size());
        if (source.Size > 0 && end > source.Size) {
          // A prefix of a longer file is no prefix of the source.
          if (base::Error err = truncateFile()) return err;
          return sizeMismatch(end, source.Size);
        }
        if (base::Error err = writeAt(fd, part, piece, offset)) return err;
        offset = end;
        auto now = base::Clock::now();
        if (now - lastReport > kProgressInterval) {
          reportProgress(hub, progress, offset, total, false);
          lastReport = now;
        }
        return {};
      };
      auto resp = downloadClient_->Get(ctx, req, h);
      if (resp) break;
      if (base::is(resp.error(), errOtherFile)) {
        // truncateFile left nothing to resume, so this happens once.
        if (hub) hub->Publish("warn", fmt::format("{}; downloading again from byte 0", resp.error().text()));
        continue;
      }
      // A prefix stays for the next call, when it has something to tie it to
      // its file; an empty file is no use to it. Removed under the lock.
      if (offset == 0 || !(checked || !kept.validator.empty())) {
        (void)base::removeFile(part);  // only disk space is at stake
        (void)base::removeFile(statePath);
      }
      return resp.error();
    }
  }

  base::Error err = finishDownload(fd, part, dest, source, verify);
  (void)base::removeFile(statePath);  // its partial file is renamed or gone
  if (err) return err;
  reportProgress(hub, progress, offset, total, true);
  if (hub) {
    std::map<std::string, base::json> data{{"path", dest}, {"bytes", offset}, {"source", source.Via}};
    hub->Publish("download.done", "download finished", base::sortedObject(data));
  }
  return {};
}

}  // namespace downloader

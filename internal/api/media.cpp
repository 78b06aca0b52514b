// Attached optical media. A start resolves the medium under the workspace's
// VM action lock and the server's VM slot, so at most one download runs at
// a time in this server; the ".part" file's lock keeps out another server
// that shares the cache folder.
#include "internal/api/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/api/server_internal.h"
#include "internal/api/workspace.h"
#include "internal/base/digest.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/downloader/downloader.h"

namespace api {

namespace {

constexpr size_t kSectorSize = 2048;
constexpr size_t kFirstDescriptorSector = 16;
constexpr size_t kLastDescriptorSector = 63;
constexpr int64_t kMinMediaSize = 17 * kSectorSize;           // 34,816 bytes
constexpr size_t kDescriptorWindow = 64 * kSectorSize;       // 131,072 bytes
constexpr const char* kRedactedPassword = "xxxxx";

bool isStemChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool unusableElement(const std::string& e) { return e.empty() || e == "." || e == "/"; }

// err with every copy of the URL in its text shown redacted; the cause is kept.
base::Error redactError(const base::Error& err, const std::string& url) {
  std::string shown = redactURLPassword(url);
  if (!err || shown == url) return err;
  return base::withCause(base::replaceAll(err.text(), url, shown), err);
}

// Closes the descriptor and removes the part file on every way out that
// did not rename it.
struct partFile {
  explicit partFile(std::string p) : path(std::move(p)) {}
  std::string path;
  base::UniqueFd fd;  // holds the file's lock; until it is opened the file is not ours
  bool keep = false;
  ~partFile() {
    // Removed before the lock goes, so that it is this download's file.
    if (fd && !keep) (void)base::removeFile(path);
    fd.reset();
  }
};

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string sanitizeFileStem(std::string_view s) {
  std::string in = base::trimSpace(s);
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (isStemChar(c)) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    out += '-';
    size_t n = base::decodeRune(in, i).second;
    i += n == 0 ? 1 : n;
  }
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "attached-media";
  size_t e = out.find_last_not_of("-.");
  return out.substr(b, e - b + 1);
}

std::string attachedMediaFileName(std::string_view rawURL) {
  std::string url = base::trimSpace(rawURL);
  std::string element;
  if (auto u = base::parseURL(url)) element = base::baseName(u->path);
  if (unusableElement(element)) element = base::baseName(url.substr(0, url.find('?')));
  if (unusableElement(element)) element = "attached-media.iso";
  size_t dot = element.rfind('.');
  std::string ext = dot == std::string::npos ? "" : element.substr(dot);
  std::string stem = sanitizeFileStem(element.substr(0, dot == std::string::npos ? element.size() : dot));
  if (ext.empty()) ext = ".iso";
  return fmt::format("{}-{}{}", stem, base::sha256Hex(url).substr(0, 10), ext);
}

base::Result<std::string> attachedMediaCachePath(const std::string& isoCacheDir, std::string_view url) {
  std::string name = attachedMediaFileName(url);
  // The extension is kept as the URL wrote it, and a decoded path may hold
  // anything: only a plain file name may reach the file system.
  if (!base::isPlainPathElement(name)) {
    return base::fail(base::errorf("attached media cache name {} is not a plain file name", base::quote(name)));
  }
  return base::joinPath(isoCacheDir, "optical", name);
}

std::string desiredAttachedMediaPath(const config::Config& cfg, const std::string& isoCacheDir) {
  std::string local = base::trimSpace(cfg.media.cdrom.sourcePath);
  if (!local.empty()) return base::cleanPath(local);
  std::string url = base::trimSpace(cfg.media.cdrom.sourceUrl);
  if (url.empty()) return "";
  return attachedMediaCachePath(isoCacheDir, url).value_or("");
}

std::string redactURLPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", hostStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(hostStart, authEnd - hostStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart + colon + 1));
  out += kRedactedPassword;
  out += url.substr(hostStart + at);
  return out;
}

bool opticalDescriptorPresent(std::string_view data) {
  static constexpr std::array<std::string_view, 5> ids = {"CD001", "BEA01", "NSR02", "NSR03", "TEA01"};
  for (size_t sector = kFirstDescriptorSector; sector <= kLastDescriptorSector; sector++) {
    size_t off = sector * kSectorSize;
    if (off + 6 > data.size()) break;
    std::string_view id = data.substr(off + 1, 5);
    for (std::string_view want : ids) {
      if (id == want) return true;
    }
  }
  return false;
}

base::Error validateAttachedMediaFile(const std::string& rawPath) {
  std::string path = base::trimSpace(rawPath);
  if (path.empty()) return base::newError("attached media path is empty");
  auto st = base::statPath(path);
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode) || st->st_size <= 0) {
    return base::errorf("attached media is not a non-empty regular file: {}", path);
  }
  if (st->st_size < kMinMediaSize) {
    return base::errorf("attached media too small to contain ISO/UDF descriptors: {}", path);
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::sysError("open", path, errno);
  std::string data(std::min<size_t>(static_cast<size_t>(st->st_size), kDescriptorWindow), '\0');
  size_t got = 0;
  base::Error readErr;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = base::sysError("read", path, errno);
      break;
    }
    if (n == 0) break;  // shorter than it was: what was read is judged
    got += static_cast<size_t>(n);
  }
  fd.reset();
  if (readErr) return readErr;
  if (got == 0) return base::errorf("read {}: unexpected end of file", path);
  data.resize(got);
  if (!opticalDescriptorPresent(data)) {
    return base::errorf("attached media does not look like an ISO/UDF optical image: {}", path);
  }
  return {};
}

base::Result<std::string> workspaceRuntime::resolveAttachedMedia(const base::Context& ctx, const config::Config& cfg) {
  std::string local = base::trimSpace(cfg.media.cdrom.sourcePath);
  if (!local.empty()) {
    std::string path = base::cleanPath(local);
    if (!regularFileExists(path)) {
      return base::fail(base::errorf("attached media path is not available: {}", path));
    }
    return path;
  }
  std::string url = base::trimSpace(cfg.media.cdrom.sourceUrl);
  if (url.empty()) return std::string();
  auto cachePath = attachedMediaCachePath(isoCacheDir, url);
  if (!cachePath) return base::fail(cachePath.error());
  base::Error check = validateAttachedMediaFile(*cachePath);
  if (!check) return *cachePath;
  if (!base::isNotExist(check)) {
    (void)base::removeFile(*cachePath);  // a leftover that cannot be removed fails the rename later
    hub->Publish("media.attach.reject", "cached attached optical media rejected; redownloading",
                 base::sortedObject(std::map<std::string, std::string>{{"path", *cachePath}, {"reason", check.text()}}));
  }
  if (auto e = downloadAttachedMedia(ctx, url, *cachePath)) return base::fail(e);
  return *cachePath;
}

base::Error workspaceRuntime::downloadAttachedMedia(const base::Context& ctx, const std::string& url,
                                                    const std::string& cachePath) {
  if (auto e = base::mkdirAll(base::dirName(cachePath), 0755)) return e;
  partFile part{cachePath + ".part"};
  (void)downloader::removeUnlockedPartial(part.path);  // a leftover of an earlier attempt
  std::string shownURL = redactURLPassword(url);

  downloader::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", kAttachedMediaUserAgent});
  hub->Publish("media.attach.start", "downloading attached optical media",
               base::sortedObject(std::map<std::string, std::string>{{"url", shownURL}, {"path", cachePath}}));

  base::Error handlerErr;
  downloader::Handlers h;
  h.onHead = [&](const downloader::ResponseHead& head) -> base::Error {
    if (head.status >= 400) {
      handlerErr = base::errorf("download attached media failed with http status {}", head.status);
      return handlerErr;
    }
    auto locked = downloader::openLockedPartial(part.path);
    if (!locked) {
      handlerErr = locked.error();
      return handlerErr;
    }
    part.fd = std::move(*locked);
    if (::ftruncate(part.fd.get(), 0) != 0) handlerErr = base::sysError("truncate", part.path, errno);
    return handlerErr;
  };
  h.onBody = [&](std::string_view piece) -> base::Error {
    if (auto e = writeAll(part.fd.get(), piece, part.path)) handlerErr = base::wrap(e, "write attached media");
    return handlerErr;
  };
  auto head = server->attachedMediaClient().Get(ctx, req, h);
  if (!head) {
    if (handlerErr) return handlerErr;
    return redactError(base::wrap(head.error(), "download attached media"), url);
  }
  if (!part.fd) return base::sysError("open", part.path, ENOENT);  // no answer head reached us
  if (::fsync(part.fd.get()) != 0) return base::sysError("sync", part.path, errno);
  struct stat st {};
  if (::fstat(part.fd.get(), &st) != 0) return base::sysError("stat", part.path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size < 1) return base::errorf("downloaded attached media is empty: {}", cachePath);
  if (auto e = validateAttachedMediaFile(part.path)) return base::wrap(e, "attached optical media validation failed");
  // Renamed under the lock: once it goes, another download may take the
  // name and empty the file. The flush above confirmed every write.
  // Kept from here on, renamed or not: after a rename the name may be
  // another download's, and a part file a failed rename left is a leftover
  // the next attempt removes.
  part.keep = true;
  if (auto e = base::renameDurably(part.path, cachePath)) return e;
  part.fd.reset();
  hub->Publish("media.attach.done", "attached optical media ready",
               base::sortedObject(std::map<std::string, std::string>{
                   {"url", shownURL}, {"path", cachePath}, {"bytes", std::to_string(st.st_size)}}));
  return {};
}

}  // namespace api

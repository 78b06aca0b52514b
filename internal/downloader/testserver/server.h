// A small HTTP/1.1 server on 127.0.0.1 for download tests and benchmarks:
// plain or TLS, byte ranges, keep-alive, and fault hooks (ranges ignored or
// answered wrongly, early close, stall, pause, redirect, fixed status, a body
// without length). Content is a seeded pseudo-random pattern, so files of
// any size need no memory or disk; ETag, Last-Modified and If-Range when asked; patternBytes and patternDigest give the
// expected bytes and digests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/digest.h"
#include "internal/base/errors.h"

namespace downloader::testserver {

// n bytes of the pattern of seed, starting at offset.
std::string patternBytes(uint32_t seed, int64_t offset, size_t n);
// Lower-case hex digest of the first size bytes of the pattern.
std::string patternDigest(uint32_t seed, int64_t size, base::DigestKind kind);

enum class RangeMode {
  Honor,           // 206 with the asked bytes
  Ignore,          // 200 with the whole body
  FromZero,        // 206 with the whole body, Content-Range from byte 0
  Shifted,         // 206 starting one byte before the asked start
  NoContentRange,  // 206 with the asked bytes but no Content-Range header
  WrongTotal,      // 206 with the asked bytes, Content-Range giving the size plus one
  StarTotal,       // 206 with the asked bytes, Content-Range giving the size as "*"
  Overlong,        // 206 with the right Content-Range, then 1000 bytes past the asked end
};

struct Resource {
  int64_t size = 0;
  uint32_t seed = 1;
  RangeMode rangeMode = RangeMode::Honor;
  int status = 0;               // when set, answers this status with a short text body
  std::string redirectTo;       // when set, answers 302 with this Location
  bool noContentLength = false;  // the body ends when the connection closes
  int64_t closeAfter = -1;      // closes the connection after this many body bytes
  int64_t stallAfter = -1;      // sends this many body bytes, then nothing until either side stops
  int64_t pauseAfter = -1;      // after this many body bytes, pauses once for pauseFor
  std::chrono::milliseconds pauseFor{0};
  // The range mode and the body faults above apply to the first N requests
  // only; -1 applies them to every request.
  int faultRequests = -1;
  // Caps each answer's body at this many bytes a second; 0: no cap.
  int64_t bytesPerSecond = 0;
  // Applies them instead to the first request of each distinct Range value.
  bool faultOncePerRange = false;
  // Validators sent with every answer when set. A request whose If-Range
  // names neither gets the whole file with 200, unless ignoreIfRange.
  std::string etag;
  std::string lastModified;
  bool ignoreIfRange = false;
  // When set, the content served (size is taken from it) instead of the
  // pattern.
  std::string body;
};

struct SeenRequest {
  std::string target;
  std::chrono::steady_clock::time_point at;  // arrival
  std::vector<std::pair<std::string, std::string>> headers;
  // The header's value (name compared without case), or "" when absent.
  std::string header(const std::string& name) const;
};

struct TLSFiles {
  std::string certFile;
  std::string keyFile;
};

// A self-signed certificate for 127.0.0.1 and localhost, made by openssl in dir.
base::Result<TLSFiles> makeSelfSigned(const std::string& dir);

class Server {
 public:
  // Listens on 127.0.0.1 at a free port; TLS when files are given. Stops in
  // the destructor, ending every connection (stalled ones included).
  explicit Server(std::optional<TLSFiles> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves r at path ("/file.iso"); replaces an earlier resource there.
  void add(const std::string& path, Resource r);
  // "http(s)://127.0.0.1:port" + path.
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // Requests seen for path, in arrival order.
  std::vector<SeenRequest> requests(const std::string& path) const;
  // The most requests for path that were being answered at one time.
  int maxInFlight(const std::string& path) const;
  // Connections accepted so far.
  int connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace downloader::testserver

/*
 * Runs a loopback HTTP/1.1 server whose bodies come from a per-seed pattern table or a resource's
 * own body. The acceptor thread accepts each connection and starts a worker running handle, which
 * reads request heads and passes each one to serve. serve records the request, copies the resource
 * and decides under Impl::mu whether its faults apply, then writes the head and paced body.
 * Everything shared sits behind Impl::mu except the atomic stopping flag. The destructor sets that
 * flag, shuts down live sockets and wakes sleepers, then joins the acceptor before the workers.
 */
#include "internal/downloader/testserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace downloader::testserver {

namespace {

// The pattern repeats with a prime period, so a wrong offset never lines up.
constexpr int64_t kPeriod = 1048573;
// Largest piece read from the table at once, and also the size of the table's overhang past one
// period.
constexpr size_t kChunk = 1 << 20;

// Builds each seed's table once and keeps it for the life of the process; the shared pointer lets
// callers read it after the static lock is released.
std::shared_ptr<const std::string> patternTable(uint32_t seed) {
  static std::mutex mu;
  static std::map<uint32_t, std::shared_ptr<const std::string>> tables;
  std::lock_guard<std::mutex> g(mu);
  auto it = tables.find(seed);
  if (it != tables.end()) return it->second;
  // Period bytes plus one chunk more, so any chunk at offset % period is contiguous.
  auto t = std::make_shared<std::string>(kPeriod + kChunk, '\0');
  // A zero state would keep xorshift at zero forever, so seed 0 starts from a fixed nonzero value
  // instead.
  uint32_t x = seed ? seed : 0x9e3779b9u;
  for (int64_t i = 0; i < kPeriod; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    (*t)[i] = static_cast<char>(x >> 24);
  }
  // Repeats the first kChunk bytes after the period, so table[kPeriod + j] equals table[j] and any
  // read of up to kChunk bytes from offset % kPeriod stays in bounds.
  std::copy(t->begin(), t->begin() + kChunk, t->begin() + kPeriod);
  tables[seed] = t;
  return t;
}

// Case-insensitive for ASCII letters only; strings of different lengths are never equal.
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Reads at most kChunk bytes per step, because only that much is contiguous past offset % kPeriod.
// For example, offset 1048570 and n 10 read table[1048570..1048579], and the last seven of those
// bytes come from the overhang, equal to pattern bytes 0..6.
std::string patternBytes(uint32_t seed, int64_t offset, size_t n) {
  auto t = patternTable(seed);
  std::string out;
  out.reserve(n);
  while (n > 0) {
    size_t take = std::min(n, kChunk);
    out.append(t->data() + offset % kPeriod, take);
    offset += static_cast<int64_t>(take);
    n -= take;
  }
  return out;
}

// Hashes the same bytes patternBytes would return from offset 0; a size of 0 or less hashes
// nothing.
std::string patternDigest(uint32_t seed, int64_t size, base::DigestKind kind) {
  auto t = patternTable(seed);
  base::Hasher h(kind);
  int64_t off = 0;
  while (off < size) {
    size_t take = static_cast<size_t>(std::min<int64_t>(size - off, kChunk));
    h.update(std::string_view(t->data() + off % kPeriod, take));
    off += static_cast<int64_t>(take);
  }
  return h.finishHex();
}

// The first matching header in arrival order wins, so an absent header and an empty value both
// give "".
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

base::Result<TLSFiles> makeSelfSigned(const std::string& dir) {
  TLSFiles f{base::joinPath(dir, "cert.pem"), base::joinPath(dir, "key.pem")};
  base::SpawnOptions o;
  o.program = "openssl";
  o.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f.keyFile, "-out", f.certFile, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
  auto r = base::run(base::Context::background(), o);
  if (!r) return base::fail(r.error());
  // A nonzero exit from openssl fails with its status text and captured output.
  if (!r->status.success()) return base::fail(base::errorf("openssl req: {}: {}", r->status.text(), r->output));
  return f;
}

struct Server::Impl {
  base::UniqueFd listenFd;
  SSL_CTX* ssl = nullptr;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<std::string, Resource> resources;
  std::map<std::string, std::vector<SeenRequest>> seen;
  std::map<std::string, int> inFlight, maxInFlight;
  std::set<std::pair<std::string, std::string>> rangesSeen;  // (path, Range) already answered once
  // Sockets of running connections, so the destructor can shut them down and unblock reads and
  // writes.
  std::set<int> liveFds;
  std::list<std::thread> workers;
  int accepted = 0;

  ~Impl() {
    if (ssl) SSL_CTX_free(ssl);
  }

  struct Conn {
    int fd;
    SSL* ssl;
    // End of stream and errors both come back as -1.
    ssize_t read(char* buf, size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      ssize_t r = recv(fd, buf, n, 0);
      return r > 0 ? r : -1;
    }
    bool writeAll(const char* p, size_t n) {
      while (n > 0) {
        ssize_t w;
        if (ssl) {
          // SSL_write takes an int length, so each call is capped at 1 GiB.
          int r = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
          w = r > 0 ? r : -1;
        } else {
          w = send(fd, p, n, MSG_NOSIGNAL);
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    }
    bool writeAll(const std::string& s) { return writeAll(s.data(), s.size()); }
  };

  // Waits until the peer goes away or the server stops.
  void waitGone(int fd) {
    // The 50 ms poll lets a stalled connection notice stopping within about that time.
    while (!stopping) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      int r = poll(&p, 1, 50);
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

  // Waits on cv under mu, so the destructor's notify_all ends the sleep early.
  void sleepInterruptible(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, d, [&] { return stopping.load(); });
  }

  // Serves one request; false when the connection must close.
  bool serve(Conn& c, const std::string& target, const std::vector<std::pair<std::string, std::string>>& hdrs) {
    // Per-path tables use the target without its query, while SeenRequest keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    Resource r;
    SeenRequest req{target, std::chrono::steady_clock::now(), hdrs};
    bool faults = false;
    {
      std::lock_guard<std::mutex> g(mu);
      auto& list = seen[path];
      // The request's position among this path's requests; with faultRequests 2, positions 0 and 1
      // get faults.
      int index = static_cast<int>(list.size());
      list.push_back(req);
      int& n = inFlight[path];
      n++;
      maxInFlight[path] = std::max(maxInFlight[path], n);
      auto it = resources.find(path);
      if (it == resources.end()) {
        r.status = 404;
      } else {
        r = it->second;
        if (!r.body.empty()) r.size = static_cast<int64_t>(r.body.size());
      }
      if (r.faultOncePerRange) {
        // insert succeeds only for the first request of a (path, Range) pair; requests without
        // Range share the value "".
        faults = rangesSeen.insert({path, req.header("Range")}).second;
      } else {
        faults = r.faultRequests < 0 || index < r.faultRequests;
      }
    }
    // Counts the request as answered on every way out.
    struct done {
      Impl* impl;
      std::string path;
      ~done() {
        std::lock_guard<std::mutex> g(impl->mu);
        impl->inFlight[path]--;
      }
    } leave{this, path};
    bool closeAsked = equalFold(req.header("Connection"), "close");
    // A fixed status comes before a redirect, ranges and faults.
    if (r.status != 0) {
      std::string body = fmt::format("status {}\n", r.status);
      return c.writeAll(fmt::format("HTTP/1.1 {} Status\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                                    r.status, body.size(), body)) &&
             !closeAsked;
    }
    if (!r.redirectTo.empty()) {
      return c.writeAll(fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", r.redirectTo)) &&
             !closeAsked;
    }
    RangeMode mode = faults ? r.rangeMode : RangeMode::Honor;

    int status = 200;
    int64_t start = 0, end = r.size - 1;
    std::string extra;
    std::string range = req.header("Range");
    // A range of a file that changed since the client's first answer is no use to it.
    std::string ifRange = req.header("If-Range");
    // Drops the range unless If-Range equals the ETag or Last-Modified. For example, with etag "a"
    // and If-Range "b", the answer is the whole file with 200.
    if (!ifRange.empty() && !r.ignoreIfRange && (r.etag.empty() || ifRange != r.etag) &&
        (r.lastModified.empty() || ifRange != r.lastModified)) {
      range.clear();
    }
    if (!r.etag.empty()) extra += fmt::format("ETag: {}\r\n", r.etag);
    if (!r.lastModified.empty()) extra += fmt::format("Last-Modified: {}\r\n", r.lastModified);
    // Only "bytes=" ranges are read. An empty start, as in "bytes=-500", makes stoll throw, and
    // handle then closes the connection.
    if (!range.empty() && mode != RangeMode::Ignore && base::startsWith(range, "bytes=")) {
      std::string spec = range.substr(6);
      size_t dash = spec.find('-');
      int64_t a = std::stoll(spec.substr(0, dash));
      // An open end runs to the last byte: with size 1000, "bytes=100-" gives 100..999.
      int64_t b = dash + 1 < spec.size() ? std::stoll(spec.substr(dash + 1)) : r.size - 1;
      if (a >= r.size) {
        return c.writeAll(fmt::format(
                   "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n\r\n",
                   r.size)) &&
               !closeAsked;
      }
      status = 206;
      start = a;
      end = std::min(b, r.size - 1);
      if (mode == RangeMode::FromZero) {
        start = 0;
        end = r.size - 1;
      } else if (mode == RangeMode::Shifted) {
        // The end stays where it was, so the body grows by one byte. For example, "bytes=100-199"
        // is answered as 99-199, which is 101 bytes.
        start = a > 0 ? a - 1 : a + 1;
      }
      if (mode != RangeMode::NoContentRange) {
        std::string size = mode == RangeMode::StarTotal    ? "*"
                           : mode == RangeMode::WrongTotal ? std::to_string(r.size + 1)
                                                           : std::to_string(r.size);
        extra += fmt::format("Content-Range: bytes {}-{}/{}\r\n", start, end, size);
      }
    }
    // A zero-size resource gives end -1, so len is 0.
    int64_t len = std::max<int64_t>(0, end - start + 1);
    // Content-Range still names the asked end while Content-Length and the body run 1000 bytes
    // further.
    if (status == 206 && mode == RangeMode::Overlong) len += 1000;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n{}",
                                   status, status == 206 ? "Partial Content" : "OK", extra);
    if (r.noContentLength) {
      // With no length, the connection must close to mark the end, so serve returns false below.
      head += "Connection: close\r\n\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n\r\n", len);
    }
    if (!c.writeAll(head)) return false;

    auto table = patternTable(r.seed);
    int64_t sent = 0;
    bool paused = false;
    auto bodyStart = std::chrono::steady_clock::now();
    // Paced answers go out in pieces of about 20 ms.
    size_t chunk = r.bytesPerSecond > 0 ? static_cast<size_t>(std::clamp<int64_t>(r.bytesPerSecond / 50, 4096, kChunk))
                                        : kChunk;
    while (true) {
      // The next point where a fault acts, or the end of the body.
      int64_t limit = len;
      if (faults && r.closeAfter >= 0) limit = std::min(limit, r.closeAfter);
      if (faults && r.stallAfter >= 0) limit = std::min(limit, r.stallAfter);
      // pauseAfter stops counting as a limit once the pause has happened, so it acts only once.
      if (faults && r.pauseAfter >= 0 && !paused) limit = std::min(limit, r.pauseAfter);
      while (sent < limit) {
        if (stopping) return false;
        size_t take = static_cast<size_t>(std::min<int64_t>(limit - sent, chunk));
        const char* from = r.body.empty() ? table->data() + (start + sent) % kPeriod : r.body.data() + start + sent;
        if (!c.writeAll(from, take)) return false;
        sent += static_cast<int64_t>(take);
        if (r.bytesPerSecond > 0) {
          // Paced against the body's start, so short sleeps do not add up to a slower rate.
          auto due = bodyStart + std::chrono::microseconds(sent * 1000000 / r.bytesPerSecond);
          auto now = std::chrono::steady_clock::now();
          if (due > now) sleepInterruptible(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
        }
      }
      if (sent >= len) break;
      if (faults && r.closeAfter >= 0 && sent >= r.closeAfter) return false;
      if (faults && r.stallAfter >= 0 && sent >= r.stallAfter) {
        waitGone(c.fd);
        return false;
      }
      // Only a pending pause reaches this point; the next pass recomputes the limit without it.
      paused = true;
      sleepInterruptible(r.pauseFor);
    }
    // The connection stays open only for a body with a length, no "Connection: close" and no stop
    // under way.
    return !r.noContentLength && !closeAsked && !stopping;
  }

  // Each connection is served by its own worker; a failed TLS handshake closes it at once.
  void handle(int fd) {
    Conn c{fd, nullptr};
    if (ssl) {
      c.ssl = SSL_new(ssl);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        finish(c);
        return;
      }
    }
    std::string buf;
    char tmp[16384];
    while (!stopping) {
      size_t endPos;
      // Bytes after one head stay in buf, so the next request on the connection is parsed from
      // them.
      while ((endPos = buf.find("\r\n\r\n")) == std::string::npos) {
        // A head still unterminated beyond 64 KiB ends the connection.
        if (buf.size() > 65536) break;
        ssize_t n = c.read(tmp, sizeof tmp);
        if (n <= 0) {
          finish(c);
          return;
        }
        buf.append(tmp, static_cast<size_t>(n));
      }
      if (endPos == std::string::npos) break;
      std::string headText = buf.substr(0, endPos);
      buf.erase(0, endPos + 4);
      auto lines = base::split(headText, '\n');
      if (lines.empty()) break;
      auto parts = base::split(base::trimSpace(lines[0]), ' ');
      // parts[1] is the target; the method is not checked.
      if (parts.size() < 2) break;
      std::vector<std::pair<std::string, std::string>> hdrs;
      for (size_t i = 1; i < lines.size(); i++) {
        std::string l = base::trimSpace(lines[i]);
        size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        hdrs.emplace_back(base::trimSpace(l.substr(0, colon)), base::trimSpace(l.substr(colon + 1)));
      }
      bool keep = false;
      try {
        keep = serve(c, parts[1], hdrs);
      } catch (const std::exception&) {
        keep = false;
      }
      if (!keep) break;
    }
    finish(c);
  }

  // The socket leaves liveFds under mu before close, so the destructor never shuts down a number
  // the kernel has reused.
  void finish(Conn& c) {
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    std::lock_guard<std::mutex> g(mu);
    liveFds.erase(c.fd);
    shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Rechecking stopping under mu means no worker is added after the destructor has swapped out
      // the list.
      std::lock_guard<std::mutex> g(mu);
      if (stopping) {
        close(fd);
        break;
      }
      liveFds.insert(fd);
      accepted++;
      workers.emplace_back([this, fd] { handle(fd); });
    }
  }
};

// SIGPIPE is ignored process-wide from here on.
Server::Server(std::optional<TLSFiles> tls) : impl_(std::make_shared<Impl>()), tls_(tls.has_value()) {
  // TLS writes to a peer that has gone would otherwise raise SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (tls) {
    impl_->ssl = SSL_CTX_new(TLS_server_method());
    if (!impl_->ssl || SSL_CTX_use_certificate_chain_file(impl_->ssl, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ssl, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load TLS certificate");
    }
  }
  impl_->listenFd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(impl_->listenFd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads it back.
  a.sin_port = 0;
  if (bind(impl_->listenFd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(impl_->listenFd.get(), 128) != 0) {
    throw std::runtime_error(std::string("test server: bind: ") + std::strerror(errno));
  }
  socklen_t alen = sizeof a;
  getsockname(impl_->listenFd.get(), reinterpret_cast<sockaddr*>(&a), &alen);
  port_ = ntohs(a.sin_port);
  // The thread holds its own shared_ptr to Impl.
  impl_->acceptor = std::thread([impl = impl_] { impl->acceptLoop(); });
}

// The acceptor is joined first so the worker list stops growing. Workers are joined outside mu,
// because finish takes it.
Server::~Server() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->liveFds) shutdown(fd, SHUT_RDWR);
    impl_->cv.notify_all();
  }
  impl_->acceptor.join();
  std::list<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  impl_->listenFd.reset();
}

// Requests already being answered keep the copy they took.
void Server::add(const std::string& path, Resource r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->resources[path] = std::move(r);
}

std::string Server::url(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

// Returns a copy taken under the lock.
std::vector<SeenRequest> Server::requests(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->seen.find(path);
  return it == impl_->seen.end() ? std::vector<SeenRequest>{} : it->second;
}

int Server::maxInFlight(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->maxInFlight.find(path);
  return it == impl_->maxInFlight.end() ? 0 : it->second;
}

int Server::connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->accepted;
}

}  // namespace downloader::testserver


// Lock order: Impl::mu is the only lock here; no handler runs under it.
#include "internal/api/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Returned by serve once shutdown has begun, and by listenAndServe when shutdown came before it;
// callers compare it with base::is.
const base::Error ErrServerClosed = base::sentinel("http: server closed");

namespace {

// 64 << 20 = 67108864 bytes. A longer body makes the parser fail with body_limit, which handleOne
// answers with 413.
constexpr uint64_t kBodyLimit = 64ull << 20;
// 1 MiB of request line plus headers. A larger header block fails with header_limit and is
// answered with 431.
constexpr uint32_t kHeaderLimit = 1u << 20;

// Retries a system call interrupted by a signal.
template <typename F>
auto retryEINTR(F f) {
  // Returns the first result that is non-negative or failed with an errno other than EINTR, so f
  // must set errno on failure and return a signed value.
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// 1xx, 204 and 304 answers carry no body. For example 204 / 100 = 2, so only the 204 test refuses
// it, while 101 / 100 = 1 refuses every 1xx.
bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Ends the request's scope when the client shuts its side or the connection
// breaks while the handler runs. Only POLLRDHUP is asked for, so a pipelined
// next request does not count as a disconnect.
class DisconnectWatcher {
 public:
  // If eventfd or the thread fails, no watcher runs, and the request's scope then ends only
  // through the cancel() that follows the handler.
  DisconnectWatcher(int sockFd, base::CancelFunc cancel) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return;
    try {
      // The thread captures the descriptor number and the cancel function by value, so it can run
      // without touching the Conn.
      thread_ = std::thread([sockFd, wake = wakeFd_, cancel = std::move(cancel)] {
        pollfd fds[2] = {{sockFd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
        for (;;) {
          int n = poll(fds, 2, -1);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return;
          // A readable wake descriptor means stop() asked the thread to leave without canceling.
          if (fds[1].revents) return;
          // POLLHUP, POLLERR and POLLNVAL are reported even though they were not requested; any of
          // them cancels the request just as a half-close does.
          if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
            cancel();
            return;
          }
        }
      });
    } catch (const std::system_error&) {
      close(wakeFd_);
      wakeFd_ = -1;
    }
  }
  ~DisconnectWatcher() { stop(); }

  // Can be called more than once. It writes 1 to the eventfd to wake the poll, joins, and only
  // then closes the eventfd. It must run before the socket is handed over or closed, or the thread
  // could poll a reused descriptor number.
  void stop() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(wakeFd_);
    wakeFd_ = -1;
  }

 private:
  int wakeFd_ = -1;
  std::thread thread_;
};

// Idle between requests, Active while a request is read, handled and answered, and Upgraded once
// hijacked, after which the server no longer owns it.
enum class ConnState { Idle, Active, Upgraded };

// One accepted connection, shared by serve, its connection thread and shutdown through
// Impl::conns. fd holds the raw number for poll and shutdown(2), while socket owns the descriptor.
struct Conn {
  uint64_t id = 0;
  int fd = -1;
  ConnState state = ConnState::Idle;
  bool closing = false;  // shutdown closed it while idle
  std::optional<tcp::socket> socket;
  std::string remoteAddr;
};

std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[NI_MAXHOST] = {0}, serv[NI_MAXSERV] = {0};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (ss.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

}  // namespace


// Parts added by writeFile hold a shared_ptr to this object, so the descriptor stays open until
// the last answer that uses it is gone.
OpenFile::~OpenFile() {
  if (fd >= 0) close(fd);
}

// Returns the first field with that name, or "" when it is absent, so an absent header and an
// empty one look the same.
std::string Request::header(std::string_view name) const {
  auto it = msg.find(beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return "";
  return std::string(it->value());
}

// The first status wins. Later calls are ignored, including after write or writeFile has already
// fixed the status at 200.
void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

// Sets an implicit 200 even for empty data. Consecutive strings join the last in-memory part, and
// a file part starts a new run, so the body keeps its order.
void ResponseWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (data.empty()) return;
  if (!parts_.empty() && !parts_.back().file) {
    parts_.back().data.append(data);
  } else {
    parts_.push_back(Part{std::string(data), nullptr, 0, 0});
  }
  bodySize_ += data.size();
}

// A zero length adds no part but still fixes the status at 200. bodySize_ counts the file bytes so
// that Content-Length covers them.
void ResponseWriter::writeFile(std::shared_ptr<OpenFile> file, uint64_t offset, uint64_t len) {
  if (status_ == 0) status_ = 200;
  if (len == 0) return;
  parts_.push_back(Part{"", std::move(file), offset, len});
  bodySize_ += len;
}

// Succeeds only before any status is set, only once, and only when the server supplied hijackFn.
base::Result<std::shared_ptr<Hijacked>> ResponseWriter::hijack() {
  if (hijacked_) return base::fail(base::newError("http: connection has been hijacked"));
  if (status_ != 0) return base::fail(base::newError("http: answer has already begun"));
  if (!hijackFn) return base::fail(base::newError("http: connection cannot be taken over"));
  auto r = hijackFn();
  if (r) hijacked_ = true;
  return r;
}

// Kept in a shared_ptr, so detached connection threads and Hijacked connections keep it alive
// after the HTTPServer object is gone.
struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  std::string addr;
  Handler handler;

  asio::io_context ioc;
  // The guard keeps ioc.run() from returning while no socket has work, so the io thread stays up
  // until the destructor drops it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;

  int listenFd = -1;
  // eventfd written by shutdown to wake serve's poll. It is never read, so it stays readable
  // afterwards.
  int wakeFd = -1;
  int boundPort = 0;

  // Guards inShutdown, nextID, conns, active, and each Conn's state and closing. cv is notified
  // whenever active falls or a connection leaves conns.
  std::mutex mu;
  std::condition_variable cv;
  bool inShutdown = false;
  uint64_t nextID = 1;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // idle and active; upgraded ones leave
  // Number of connections in the Active state; shutdown waits for it to reach zero.
  int active = 0;

  ~Impl() {
    if (listenFd >= 0) close(listenFd);
    if (wakeFd >= 0) close(wakeFd);
  }

  void serveConn(const std::shared_ptr<Conn>& c);
  // Reads and answers one request. True when the handler took the connection.
  bool handleOne(const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer, bool& keepAlive);
  void finish(const std::shared_ptr<Conn>& c);
};

namespace {

// Blocking write of the whole buffer; on failure the error carries asio's message text.
base::Error writeAll(tcp::socket& s, std::string_view data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data.data(), data.size()), ec);
  if (ec) return base::newError(ec.message());
  return {};
}

// Minimal answer that ends the connection, with the body repeating the status text, for example
// "400 Bad Request". A write error is ignored because the connection closes anyway.
void writeBadRequest(tcp::socket& s, int status) {
  std::string text = fmt::format("{} {}", status, statusText(status));
  (void)writeAll(s, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                                text, text));
}

// Turns CR and LF into spaces, so a handler's header name or value cannot end the header block or
// add lines to it.
std::string headerValue(beast::string_view v) {
  std::string out(v.data(), v.size());
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return out;
}

// Puts the status line and headers into one string, then sends the body parts in order. A handler
// that wrote nothing gets 200.
base::Error writeResponse(tcp::socket& sock, const Request& req, ResponseWriter& w, bool keepAlive) {
  int status = w.status() ? w.status() : 200;
  Header& h = w.header();
  bool head = req.method == "HEAD";
  // A Date header is added only when the handler set none.
  if (h.find(beasthttp::field::date) == h.end()) h.set(beasthttp::field::date, httpDate(time(nullptr)));
  // The body is always framed by Content-Length and never chunked, so a handler's
  // Transfer-Encoding is dropped.
  h.erase(beasthttp::field::transfer_encoding);
  bool withBody = bodyAllowed(status);
  if (withBody) {
    // Sniffs only an in-memory first part. A file first part gives empty input, which
    // detectContentType reports as text/plain.
    if (h.find(beasthttp::field::content_type) == h.end() && w.bodySize() > 0) {
      std::string_view first = w.parts().front().file ? std::string_view() : w.parts().front().data;
      h.set(beasthttp::field::content_type, detectContentType(first));
    }
    // A HEAD that wrote no body keeps the handler's own Content-Length. Otherwise the length is
    // the bytes written: echo answering HEAD /three writes "HEAD /three  ", 13 bytes.
    bool keepGiven = head && w.bodySize() == 0 && h.find(beasthttp::field::content_length) != h.end();
    if (!keepGiven) h.set(beasthttp::field::content_length, std::to_string(w.bodySize()));
  } else {
    h.erase(beasthttp::field::content_length);
  }
  // HTTP/1.1 keeps the connection open by default; HTTP/1.0 needs keep-alive to be stated.
  if (!keepAlive) {
    h.set(beasthttp::field::connection, "close");
  } else if (req.msg.version() == 10) {
    h.set(beasthttp::field::connection, "keep-alive");
  }
  std::string out = fmt::format("HTTP/{} {} {}\r\n", req.msg.version() == 10 ? "1.0" : "1.1", status,
                                statusText(status));
  for (const auto& f : h) {
    out += headerValue(f.name_string());
    out += ": ";
    out += headerValue(f.value());
    out += "\r\n";
  }
  out += "\r\n";
  // HEAD keeps its Content-Length but sends no bytes after the headers.
  if (!withBody || head) return writeAll(sock, out);
  std::vector<char> chunk;
  for (const auto& part : w.parts()) {
    if (!part.file) {
      out += part.data;
      // In-memory parts pile up behind the headers and are flushed at 64 KiB (65536 bytes), which
      // bounds the size of out.
      if (out.size() >= (64u << 10)) {
        if (auto e = writeAll(sock, out)) return e;
        out.clear();
      }
      continue;
    }
    // Pending bytes go out before a file part, so the body stays in order.
    if (!out.empty()) {
      if (auto e = writeAll(sock, out)) return e;
      out.clear();
    }
    // pread at explicit offsets leaves the shared descriptor's position untouched.
    chunk.resize(64u << 10);
    uint64_t off = part.offset, left = part.len;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      ssize_t n = retryEINTR([&] { return pread(part.file->fd, chunk.data(), want, static_cast<off_t>(off)); });
      // A file that shrank or failed mid-answer cannot be mended: end the connection.
      if (n <= 0) return base::newError("read body file");
      if (auto e = writeAll(sock, std::string_view(chunk.data(), static_cast<size_t>(n)))) return e;
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
  }
  if (!out.empty()) return writeAll(sock, out);
  return {};
}

}  // namespace

// Runs on the connection's own detached thread and serves requests one after another until
// keep-alive ends, shutdown begins or the handler hijacks the connection.
void HTTPServer::Impl::serveConn(const std::shared_ptr<Conn>& c) {
  beast::flat_buffer buffer;
  for (;;) {
    // Bytes left from a pipelined request skip the wait and are parsed at once.
    if (buffer.size() == 0) {
      // Idle until the next request begins; shutdown wakes this by shutting the socket.
      pollfd p{c->fd, POLLIN, 0};
      if (retryEINTR([&] { return poll(&p, 1, -1); }) < 0) break;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      // Checked after waking, under mu. Shutdown therefore either finds the connection Idle and
      // shuts it, or counts it as active and waits for it.
      if (c->closing || inShutdown) break;
      c->state = ConnState::Active;
      active++;
    }
    bool keepAlive = false;
    // A hijacked connection has already left conns and the active count, so finish must not run
    // for it.
    if (handleOne(c, buffer, keepAlive)) return;
    {
      std::lock_guard<std::mutex> g(mu);
      c->state = ConnState::Idle;
      active--;
      cv.notify_all();
      if (!keepAlive || inShutdown) break;
    }
  }
  finish(c);
}

void HTTPServer::Impl::finish(const std::shared_ptr<Conn>& c) {
  {
    // Leave the registry before the descriptor closes, so shutdown never
    // touches a descriptor number that was reused.
    std::lock_guard<std::mutex> g(mu);
    conns.erase(c->id);
    cv.notify_all();
  }
  if (c->socket) {
    boost::system::error_code ec;
    c->socket->close(ec);
    c->socket.reset();
  }
}

// Reads the headers, then the body, within kHeaderLimit and kBodyLimit, runs the handler under a
// cancelable context, and writes the answer unless the handler crashed or hijacked.
bool HTTPServer::Impl::handleOne(const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer, bool& keepAlive) {
  tcp::socket& sock = *c->socket;
  beasthttp::request_parser<beasthttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  beasthttp::read_header(sock, buffer, parser, ec);
  // Only HTTP parse errors get an answer: 431 for too large headers, 413 for a too large body,
  // otherwise 400. Socket errors, end_of_stream and partial_message close the connection silently.
  auto answerReadError = [&] {
    if (ec.category() != beasthttp::make_error_code(beasthttp::error::end_of_stream).category()) return;
    if (ec == beasthttp::error::end_of_stream || ec == beasthttp::error::partial_message) return;
    int status = 400;
    if (ec == beasthttp::error::header_limit) status = 431;
    if (ec == beasthttp::error::body_limit) status = 413;
    writeBadRequest(sock, status);
  };
  if (ec) {
    answerReadError();
    return false;
  }
  // The interim answer is sent only to HTTP/1.1 or later with a body still to come. If it cannot
  // be written, the connection closes.
  if (parser.get().version() >= 11 &&
      beast::iequals(parser.get()[beasthttp::field::expect], "100-continue") && !parser.is_done()) {
    if (writeAll(sock, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  beasthttp::read(sock, buffer, parser, ec);
  if (ec) {
    answerReadError();
    return false;
  }

  Request req;
  req.msg = parser.release();
  req.method = std::string(req.msg.method_string());
  req.remoteAddr = c->remoteAddr;
  // A target that cannot be parsed, such as "/a%zz", gets 400 and closes the connection.
  auto target = parseTarget(std::string_view(req.msg.target().data(), req.msg.target().size()));
  if (!target) {
    writeBadRequest(sock, 400);
    return false;
  }
  req.url = std::move(*target);
  keepAlive = req.msg.keep_alive();

  // The context ends when the watcher sees the client leave, and in any case once the handler
  // returns.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  req.ctx = ctx;
  auto watcher = std::make_unique<DisconnectWatcher>(c->fd, cancel);
  bool hijacked = false;
  ResponseWriter w;
  // Stops the watcher before taking the socket. Then it takes the connection out of the registry
  // and the active count, so shutdown neither waits for it nor closes it. It moves the socket, the
  // bytes already buffered and a reference to Impl into Hijacked.
  w.hijackFn = [&]() -> base::Result<std::shared_ptr<Hijacked>> {
    watcher->stop();
    {
      std::lock_guard<std::mutex> g(mu);
      c->state = ConnState::Upgraded;
      active--;
      conns.erase(c->id);
      cv.notify_all();
    }
    hijacked = true;
    auto h = std::make_shared<Hijacked>(Hijacked{std::move(*c->socket), std::move(buffer), shared_from_this()});
    c->socket.reset();
    return h;
  };
  // An exception from the handler is logged, and the connection closes with no answer.
  bool crashed = false;
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    base::logf("http: panic serving {}: {}", req.remoteAddr, e.what());
    crashed = true;
  } catch (...) {
    base::logf("http: panic serving {}: unknown exception", req.remoteAddr);
    crashed = true;
  }
  watcher->stop();
  cancel();
  if (hijacked) return true;
  if (crashed) {
    keepAlive = false;
    return false;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // Shutdown began while the handler ran, so the answer says Connection: close.
    if (inShutdown) keepAlive = false;
  }
  if (writeResponse(sock, req, w, keepAlive)) keepAlive = false;
  return false;
}

// The eventfd is non-blocking. The io thread runs ioc and restarts it after an exception, until
// run returns normally.
HTTPServer::HTTPServer(std::string addr, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->handler = std::move(handler);
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->work.emplace(asio::make_work_guard(impl_->ioc));
  // A raw Impl pointer is enough here because the destructor joins this thread while impl_ still
  // holds Impl.
  impl_->ioThread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        base::logf("http: executor: {}", e.what());
      }
    }
  });
}

// Stops only the io thread; connection threads and hijacked sockets keep their own references to
// Impl.
HTTPServer::~HTTPServer() {
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->ioThread.joinable()) impl_->ioThread.join();
}

asio::io_context& HTTPServer::executor() { return impl_->ioc; }

int HTTPServer::port() const { return impl_->boundPort; }

base::Error HTTPServer::listen() {
  Impl& I = *impl_;
  const std::string& a = I.addr;
  auto failure = [&](const std::string& what) { return base::errorf("listen tcp {}: {}", a, what); };
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return failure(fmt::format("address {}: missing port in address", a));
  std::string host = a.substr(0, colon), port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return failure(fmt::format("address {}: too many colons in address", a));
  }
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // With AI_PASSIVE, a null host yields the wildcard addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return failure(fmt::format("lookup {}: {}", host.empty() ? port : host, base::toLower(gai_strerror(rc))));
  std::vector<addrinfo*> order;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Every interface: the IPv6 wildcard first, dual-stack; otherwise IPv4 first.
    bool first = host.empty() ? p->ai_family == AF_INET6 : p->ai_family == AF_INET;
    if (first) order.insert(order.begin(), p); else order.push_back(p);
  }
  base::Error lastErr = failure("no address to listen on");
  for (addrinfo* p : order) {
    int fd = socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = failure("socket: " + base::errnoText(errno));
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The IPv6 wildcard also takes IPv4 connections once IPV6_V6ONLY is off.
    if (p->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, p->ai_addr, p->ai_addrlen) != 0) {
      int e = errno;
      lastErr = failure("bind: " + base::errnoText(e));
      close(fd);
      // A busy port stays busy on the other family too.
      if (e == EADDRINUSE) break;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = failure("listen: " + base::errnoText(errno));
      close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The port is read back so that port() reports the one the kernel assigned for ":0".
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    I.boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    I.listenFd = fd;
    freeaddrinfo(res);
    return {};
  }
  freeaddrinfo(res);
  return lastErr;
}

// Accepts in a blocking loop and gives each connection a detached thread. After shutdown it closes
// the listening socket and returns ErrServerClosed.
base::Error HTTPServer::serve() {
  Impl& I = *impl_;
  if (I.listenFd < 0) return base::newError("http: server is not listening");
  int backoffMs = 0;
  for (;;) {
    // The wake descriptor ends the loop on shutdown even when no connection arrives.
    pollfd fds[2] = {{I.listenFd, POLLIN, 0}, {I.wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::sysError("poll", "", errno);
    }
    {
      std::lock_guard<std::mutex> g(I.mu);
      if (I.inShutdown) {
        close(I.listenFd);
        I.listenFd = -1;
        return ErrServerClosed;
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(I.listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // Transient accept failures are retried at once.
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait for connections to end instead of spinning.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        base::logf("http: accept error: {}; retrying in {}ms", base::errnoText(e), backoffMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      return base::errorf("accept tcp {}: {}", I.addr, base::errnoText(e));
    }
    backoffMs = 0;
    int one = 1;
    // Turns off Nagle's delay so small answers go out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->remoteAddr = formatSockaddr(ss);
    c->socket.emplace(I.ioc);
    boost::system::error_code ec;
    // On success the socket owns fd. On failure fd is closed here by hand.
    c->socket->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(I.mu);
      // Shutdown began after accept: the connection is closed without being registered.
      if (I.inShutdown) {
        c->socket->close(ec);
        continue;
      }
      c->id = I.nextID++;
      I.conns[c->id] = c;
    }
    try {
      std::thread([impl = impl_, c] { impl->serveConn(c); }).detach();
    } catch (const std::system_error& e) {
      base::logf("http: cannot start connection thread: {}", e.what());
      // The thread could not start, so finish removes the connection and closes it.
      I.finish(c);
    }
  }
}

base::Error HTTPServer::listenAndServe() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->inShutdown) return ErrServerClosed;
  }
  if (auto e = listen()) return e;
  return serve();
}

// Sets inShutdown, wakes serve, and shuts down every idle connection. It then waits until no
// connection is Active, or returns ctx's error. Hijacked connections are untouched, and the call
// can be repeated.
base::Error HTTPServer::shutdown(const base::Context& ctx) {
  Impl& I = *impl_;
  std::unique_lock<std::mutex> lk(I.mu);
  I.inShutdown = true;
  uint64_t one = 1;
  (void)!::write(I.wakeFd, &one, sizeof one);
  for (auto& [id, c] : I.conns) {
    // closing keeps a repeated shutdown from shutting the same connection twice, and tells
    // serveConn to stop when its poll wakes.
    if (c->state == ConnState::Idle && !c->closing) {
      c->closing = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Connections that finish their answer see inShutdown and close themselves.
  if (!ctx.waitUntil(lk, I.cv, [&] { return I.active == 0; })) return ctx.err();
  return {};
}

// Codes with no reason phrase in beast, whose text is empty or begins with "<", become "status
// code N".
std::string statusText(int status) {
  auto text = beasthttp::obsolete_reason(beasthttp::int_to_status(static_cast<unsigned>(status)));
  if (text.empty() || text.starts_with("<")) return fmt::format("status code {}", status);
  return std::string(text);
}

// IMF-fixdate in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(int64_t unixSeconds) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Looks at the first 512 bytes only. Leading whitespace is skipped before the case-insensitive
// HTML test. Any control byte other than tab, LF, CR, FF or ESC means binary. Bytes of 0x80 or
// more, and empty input, count as text.
std::string detectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) i++;
  std::string lead = base::toLower(data.substr(i, 14));
  if (lead.starts_with("<!doctype html") || lead.starts_with("<html") || lead.starts_with("<head") ||
      lead.starts_with("<body")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char ch : data) {
    bool binary = ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b;
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Drops any Content-Length set by the handler so the length follows the text. The status takes
// effect only if nothing was written yet.
void httpError(ResponseWriter& w, std::string_view text, int status) {
  w.header().erase(beasthttp::field::content_length);
  w.header().set(beasthttp::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}

void notFound(ResponseWriter& w, Request&) { httpError(w, "404 page not found", 404); }

namespace {
// Percent-encodes bytes of 0x80 or more and control bytes: UTF-8 "é" becomes "%C3%A9". A '%'
// already present is left as it is.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch >= 0x80 || ch < 0x20 || ch == 0x7f) {
      out += fmt::format("%{:02X}", ch);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}
}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}


// A URL with no scheme and no leading "//" is resolved against the request path: "b?q=1" from
// "/a/x" gives "/a/b?q=1". The query is split off before cleanPath and added back, and a trailing
// slash is kept.
void redirect(ResponseWriter& w, Request& r, std::string url, int status) {
  bool hasScheme = url.find("://") != std::string::npos && url.find("://") < url.find_first_of("/?");
  if (!hasScheme && !url.starts_with("//")) {
    if (url.empty() || url.front() != '/') {
      std::string old = r.url.path.empty() ? "/" : r.url.path;
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with("/");
    url = base::cleanPath(url);
    if (trailing && !url.ends_with("/")) url += "/";
    url += query;
  }
  // A small HTML body is written only when the handler set no Content-Type, and only for GET.
  bool hadType = w.header().find(beasthttp::field::content_type) != w.header().end();
  w.header().set(beasthttp::field::location, hexEscapeNonASCII(url));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.header().set(beasthttp::field::content_type, "text/html; charset=utf-8");
  }
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(status)));
  }
}

}  // namespace api

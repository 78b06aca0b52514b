// Reading requests and writing answers; the connection table
// (conn_table.h) holds which connections are open and how they make room.
// The only locks are the table's; none is taken here.
#include "internal/web/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/web/conn_table.h"
#include "internal/web/conn_threads.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using base::Clock;

const base::Error ErrServerClosed = base::sentinel("http: server closed");
const base::Error ErrTooManyUpgrades = base::sentinel("http: too many upgraded connections");

namespace {

// Retries a system call interrupted by a signal.
template <typename F>
auto retryEINTR(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[NI_MAXHOST] = {0}, serv[NI_MAXSERV] = {0};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (ss.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

enum class ReadResult { Data, Closed, TimedOut, Failed };

// Reads what has arrived into buf, waiting at most wait for something to
// arrive. The wait is the socket's receive time-out, set only when it
// changes, so that a request costs one blocking recv and nothing more;
// shutdown(2) on the socket ends the wait too.
ReadResult readMore(int fd, base::Duration& rcvTimeout, beast::flat_buffer& buf, base::Duration wait) {
  if (wait <= base::Duration::zero()) return ReadResult::TimedOut;
  // A zero timeval would mean no limit at all.
  auto us = std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(wait).count());
  if (wait != rcvTimeout) {
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return ReadResult::Failed;
    rcvTimeout = wait;
  }
  auto space = buf.prepare(16u << 10);
  ssize_t got = retryEINTR([&] { return recv(fd, space.data(), space.size(), 0); });
  if (got > 0) {
    buf.commit(static_cast<size_t>(got));
    return ReadResult::Data;
  }
  if (got == 0) return ReadResult::Closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::TimedOut;
  return ReadResult::Failed;
}

// Whether the connection is over: reset by the client, or closed by both.
bool connectionReset(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

// Reads until deadline at the latest.
ReadResult readBefore(int fd, base::Duration& rcvTimeout, beast::flat_buffer& buf, Clock::time_point deadline) {
  return readMore(fd, rcvTimeout, buf, deadline - Clock::now());
}

using RequestParser = beasthttp::request_parser<beasthttp::string_body>;

// Hands the buffered bytes to the parser until it needs more or the message
// is complete. Returns the status that answers a malformed or oversized
// request, or 0.
int feed(RequestParser& parser, beast::flat_buffer& buf) {
  boost::system::error_code ec;
  try {
    while (buf.size() > 0 && !parser.is_done()) {
      size_t n = parser.put(buf.data(), ec);
      buf.consume(n);
      if (ec == beasthttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || n == 0) break;
    }
  } catch (const std::length_error&) {
    // A header field of 64 KiB or more does not fit the fields container.
    return 431;
  }
  if (!ec) return 0;
  if (ec == beasthttp::error::header_limit) return 431;
  if (ec == beasthttp::error::body_limit) return 413;
  return 400;
}

// A Host value as HTTP/1.1 allows it: empty, or a name, an IPv4 or a
// bracketed IPv6 address with an optional port, in the characters those
// are written with.
bool validHost(std::string_view v) {
  for (unsigned char ch : v) {
    if (std::isalnum(ch)) continue;
    if (std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(ch)) == std::string_view::npos) return false;
  }
  return true;
}

// The framing rules a head must meet before its body is read: a transfer
// coding other than exactly "chunked" is one this server does not know
// (its body would otherwise be read as the next request), and an HTTP/1.1
// request names exactly one valid Host. Returns the refusal's status, or 0.
int checkFraming(const beasthttp::request<beasthttp::string_body>& msg) {
  auto codings = msg.equal_range(beasthttp::field::transfer_encoding);
  if (codings.first != codings.second) {
    auto only = codings.first->value();
    bool chunked = std::next(codings.first) == codings.second &&
                   base::toLower(base::trimSpace(std::string_view(only.data(), only.size()))) == "chunked";
    if (!chunked) return 501;
  }
  auto hosts = msg.equal_range(beasthttp::field::host);
  size_t count = static_cast<size_t>(std::distance(hosts.first, hosts.second));
  if (count > 1) return 400;
  if (count == 0) return msg.version() >= 11 ? 400 : 0;
  return validHost(std::string_view(hosts.first->value().data(), hosts.first->value().size())) ? 0 : 400;
}

// Hands an answer's bytes to the connection, waiting for the client as
// the write limit allows.
using SendFn = std::function<base::Error(std::string_view)>;

std::string refusal(int status) {
  std::string text = fmt::format("{} {}", status, statusText(status));
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     text, text.size(), text);
}

// Writes what the socket takes of data at once, never waiting for the
// client; true when all of it went.
bool sendNow(Conn& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(c.fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    c.handed += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Answers a request that cannot be served and closes the connection. A
// refusal never waits for its client: a client that has left no room for
// it is reset, as one that stopped taking an answer. Once it went, the rest
// of what the client sends is read and dropped for a moment: a close with
// unread bytes resets the connection, and the client could lose the answer.
void refuseAndClose(Conn& c, int status) {
  if (!sendNow(c, refusal(status))) {
    c.reset = true;
    return;
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  beast::flat_buffer drop;
  for (size_t dropped = 0; dropped < (4u << 20);) {
    if (readBefore(c.fd.get(), c.rcvTimeout, drop, until) != ReadResult::Data) return;
    dropped += drop.size();
    drop.consume(drop.size());
  }
}

// The time a body of n bytes may take beyond the fixed part of its limit.
base::Duration atRate(uint64_t n, uint64_t rate) {
  if (rate == 0) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(static_cast<double>(n) / rate));
}

// The Date header of now; the text changes once a second, so each thread
// keeps the last one (formatting takes a process-wide lock in the C library).
const std::string& dateNow() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(now);
  }
  return text;
}

// Appends a header name or value; line breaks become spaces.
void appendHeaderText(std::string& out, beast::string_view v) {
  size_t start = out.size();
  out.append(v.data(), v.size());
  for (size_t i = start; (i = out.find_first_of("\r\n", i)) != std::string::npos; i++) out[i] = ' ';
}

base::Error writeResponse(const SendFn& send, const Request& req, ResponseWriter& w, bool keepAlive) {
  int status = w.status() ? w.status() : 200;
  Header& h = w.header();
  bool head = req.method == "HEAD";
  if (h.find(beasthttp::field::date) == h.end()) h.set(beasthttp::field::date, dateNow());
  h.erase(beasthttp::field::transfer_encoding);
  bool withBody = bodyAllowed(status);
  if (withBody) {
    if (h.find(beasthttp::field::content_type) == h.end() && w.bodySize() > 0) {
      std::string_view first = w.parts().front().file ? std::string_view() : w.parts().front().data;
      h.set(beasthttp::field::content_type, detectContentType(first));
    }
    bool keepGiven = head && w.bodySize() == 0 && h.find(beasthttp::field::content_length) != h.end();
    if (!keepGiven) h.set(beasthttp::field::content_length, std::to_string(w.bodySize()));
  } else {
    h.erase(beasthttp::field::content_length);
  }
  if (!keepAlive) {
    h.set(beasthttp::field::connection, "close");
  } else if (req.msg.version() == 10) {
    h.set(beasthttp::field::connection, "keep-alive");
  }
  std::string out = fmt::format("HTTP/{} {} {}\r\n", req.msg.version() == 10 ? "1.0" : "1.1", status,
                                statusText(status));
  for (const auto& f : h) {
    appendHeaderText(out, f.name_string());
    out += ": ";
    appendHeaderText(out, f.value());
    out += "\r\n";
  }
  out += "\r\n";
  if (!withBody || head) return send(out);
  std::vector<char> chunk;
  for (const auto& part : w.parts()) {
    if (!part.file) {
      if (out.size() + part.data.size() < (64u << 10)) {
        out += part.data;
        continue;
      }
      // A large part goes out as it stands, not copied behind the head.
      if (!out.empty()) {
        if (auto e = send(out)) return e;
        out.clear();
      }
      if (auto e = send(part.data)) return e;
      continue;
    }
    if (!out.empty()) {
      if (auto e = send(out)) return e;
      out.clear();
    }
    chunk.resize(64u << 10);
    uint64_t off = part.offset, left = part.len;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      ssize_t n = retryEINTR([&] { return pread(part.file->fd.get(), chunk.data(), want, static_cast<off_t>(off)); });
      // A file that shrank or failed mid-answer cannot be mended: end the connection.
      if (n <= 0) return base::newError("read body file");
      if (auto e = send(std::string_view(chunk.data(), static_cast<size_t>(n)))) return e;
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
  }
  if (!out.empty()) return send(out);
  return {};
}

}  // namespace


std::string Request::header(std::string_view name) const {
  auto it = msg.find(beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return "";
  return std::string(it->value());
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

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

void ResponseWriter::writeFile(std::shared_ptr<OpenFile> file, uint64_t offset, uint64_t len) {
  if (status_ == 0) status_ = 200;
  if (len == 0) return;
  parts_.push_back(Part{"", std::move(file), offset, len});
  bodySize_ += len;
}

base::Result<std::shared_ptr<Hijacked>> ResponseWriter::hijack() {
  if (hijacked_) return base::fail(base::newError("http: connection has been hijacked"));
  if (status_ != 0) return base::fail(base::newError("http: answer has already begun"));
  if (!hijackFn) return base::fail(base::newError("http: connection cannot be taken over"));
  auto r = hijackFn();
  if (r) hijacked_ = true;
  return r;
}

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  std::string addr;
  Handler handler;
  HTTPLimits limits;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::optional<ConnectionTable> table;  // made once the limits are lowered
  std::optional<ConnThreads> pool;       // the connections' and streams' threads, as many kept as both caps

  // Written by serve() only, which closes it under the exclusive lock; the
  // connections' threads accept from it under the shared one.
  base::UniqueFd listenFd;
  std::shared_mutex listenMu;
  base::UniqueFd wakeFd;
  int boundPort = 0;
  // What an accepted socket takes over from the listening one, so that a
  // new connection costs no system call for them: Nagle's delay off, and
  // the receive time-out of its first wait (0 when not set there).
  bool noDelayInherited = false;
  base::Duration rcvTimeoutInherited{0};

  // Accepted connections not yet finished or taken over; never more than
  // the table holds.
  std::atomic<size_t> openConns{0};

  // Accepts a client from listener into the place held for it in the
  // table, which it gives back when there is none; null then, or when
  // shutdown began, with err set to accept's errno (0 for shutdown).
  std::shared_ptr<Conn> takeClient(int listener, int& err);
  // Serves c on a connection thread, then the clients the listening socket
  // holds while there is room for them: under load, the thread that is
  // done with a connection takes the next itself, and no other thread
  // needs waking. When no thread can take c, c is finished.
  void dispatch(const std::shared_ptr<Conn>& c);
  // A client that waits to be accepted, when there is a free place.
  std::shared_ptr<Conn> nextWaiting();

  enum class Next { Serve, Close, Taken };
  void serveConn(const std::shared_ptr<Conn>& c);
  // Reads and answers one request; first on a new connection.
  Next handleOne(const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer, bool first);
  // After a failed read of a request: a 503 when the connection was closed
  // to make room. Always Next::Close.
  Next endRequest(Conn& c);
  base::Error sendAll(Conn& c, std::string_view data);
  // Waits for room to send, at most until the write limit since the client
  // last acknowledged a byte.
  base::Error waitForClient(Conn& c);
  // Once an answer is out: whether the kernel still holds some of it, the
  // write limit's clock running while it does.
  bool stillUnacked(Conn& c);
  // After an answer: waits for the client to take what the kernel still
  // holds of it, or to send its next request (forRequest: its first bytes
  // go to buffer; otherwise what it sends is dropped), until at the
  // latest. Stalled when the client took nothing for the write limit.
  enum class Drain { Request, Drained, Stalled, Ended };
  Drain drain(Conn& c, beast::flat_buffer& buffer, Clock::time_point until, bool forRequest);
  base::Result<std::shared_ptr<Hijacked>> hijack(const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer);
  void finish(const std::shared_ptr<Conn>& c);
};

// Holds an upgraded connection's place until the last owner of its socket
// goes, and the server (whose executor runs the socket) with it.
struct UpgradePlace {
  UpgradePlace(std::shared_ptr<HTTPServer::Impl> i, uint64_t place) : impl(std::move(i)), id(place) {}
  UpgradePlace(const UpgradePlace&) = delete;
  UpgradePlace& operator=(const UpgradePlace&) = delete;
  std::shared_ptr<HTTPServer::Impl> impl;
  uint64_t id;
  ~UpgradePlace() { impl->table->releaseUpgradePlace(id); }
};

void HTTPServer::Impl::serveConn(const std::shared_ptr<Conn>& c) {
  // Nothing a client sends may end the process: whatever is thrown ends
  // this connection only.
  try {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      Next next = handleOne(c, buffer, first);
      if (next == Next::Taken) return;
      if (next == Next::Close) break;
    }
  } catch (const std::exception& e) {
    base::logf("http: connection {}: {}", c->remoteAddr, e.what());
  } catch (...) {
    base::logf("http: connection {}: unknown exception", c->remoteAddr);
  }
  finish(c);
}

void HTTPServer::Impl::finish(const std::shared_ptr<Conn>& c) {
  if (!c->fd) return;
  if (c->watched) table->poller().remove(c->id, c->fd.get());
  if (c->reset) {
    // What the kernel still holds for a client that takes nothing is
    // dropped now, not kept until its retries give up.
    linger l{1, 0};
    setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  openConns--;
  table->remove(*c);
  c->fd.reset();
}

base::Result<std::shared_ptr<Hijacked>> HTTPServer::Impl::hijack(const std::shared_ptr<Conn>& c,
                                                                 beast::flat_buffer& buffer) {
  auto id = table->takeUpgradePlace(*c);
  if (!id) return base::fail(id.error());
  auto place = std::make_shared<UpgradePlace>(shared_from_this(), *id);
  auto answered = [impl = weak_from_this(), place = *id](std::function<void(StreamEnd)> closeGently) {
    if (auto i = impl.lock()) i->table->upgradeAnswered(place, std::move(closeGently));
  };
  // The new owner's reads have no time limit of ours.
  if (c->rcvTimeout != base::Duration::zero()) {
    timeval none{0, 0};
    if (setsockopt(c->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) {
      return base::fail(base::sysError("setsockopt", "", errno));
    }
    c->rcvTimeout = base::Duration::zero();
  }
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(c->v6 ? tcp::v6() : tcp::v4(), c->fd.get(), ec);
  if (ec) return base::fail(base::newError("http: take over connection: " + ec.message()));
  if (c->watched) table->poller().remove(c->id, c->fd.get());
  c->watched = false;
  openConns--;
  table->upgraded(*c);
  (void)c->fd.release();  // the socket has it now
  return std::make_shared<Hijacked>(Hijacked{std::move(sock), std::move(buffer), std::move(place), std::move(answered)});
}

HTTPServer::Impl::Next HTTPServer::Impl::endRequest(Conn& c) {
  // The 503 goes where the socket takes it at once.
  if (table->evicted(c)) (void)sendNow(c, refusal(503));
  return Next::Close;
}

base::Error HTTPServer::Impl::sendAll(Conn& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(c.fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      c.handed += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Bytes still queued for a client that stalled are of no use now.
      c.reset = c.answerWaited;
      return base::sysError("write", "", errno);
    }
    if (auto e = waitForClient(c)) {
      c.reset = true;
      return e;
    }
  }
  return {};
}

base::Error HTTPServer::Impl::waitForClient(Conn& c) {
  // What the client took is what left the kernel's queue: the send buffer
  // grows for a client that stopped reading, so room to send is no sign of
  // progress. Nor is a small acknowledgement (kMinProgress).
  int fd = c.fd.get();
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return base::sysError("ioctl", "", errno);
  uint64_t acked = c.handed - static_cast<uint64_t>(std::max(queued, 0));
  auto now = Clock::now();
  if (!c.clockRunning || acked - c.acked >= kMinProgress) {
    c.clockRunning = true;
    c.acked = acked;
    c.progressAt = now;
  }
  if (!c.answerWaited) {
    c.answerWaited = true;
    c.waitingSince.store(c.progressAt.time_since_epoch().count(), std::memory_order_relaxed);
    c.begun.store(true, std::memory_order_relaxed);
    // From now on it may make room at the cap, for a client that waits there.
    table->answerWaits(c);
  } else {
    c.waitingSince.store(c.progressAt.time_since_epoch().count(), std::memory_order_relaxed);
  }
  auto deadline = c.progressAt + limits.writeTimeout;
  if (now >= deadline) {
    return base::errorf("write: the client took nothing for {}", base::formatDuration(limits.writeTimeout));
  }
  // Looked at again a twentieth of the limit later at most, so the limit
  // is kept within five per cent.
  auto slice = std::clamp<base::Duration>(limits.writeTimeout / 20, std::chrono::milliseconds(1),
                                          std::chrono::seconds(1));
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<base::Duration>(deadline - now, slice));
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return base::sysError("poll", "", errno);
  return {};
}

bool HTTPServer::Impl::stillUnacked(Conn& c) {
  int queued = 0;
  if (ioctl(c.fd.get(), SIOCOUTQ, &queued) != 0 || queued <= 0) {
    c.clockRunning = false;
    return false;
  }
  // The clock runs already when the answer waited.
  uint64_t acked = c.handed - static_cast<uint64_t>(queued);
  if (!c.clockRunning || acked - c.acked >= kMinProgress) {
    c.clockRunning = true;
    c.acked = acked;
    c.progressAt = Clock::now();
  }
  return true;
}

HTTPServer::Impl::Drain HTTPServer::Impl::drain(Conn& c, beast::flat_buffer& buffer, Clock::time_point until,
                                                bool forRequest) {
  int fd = c.fd.get();
  // The same wait every time, so that the socket's receive time-out is set
  // once: a client that reads and asks again costs one recv, as before.
  auto slice = std::clamp<base::Duration>(limits.writeTimeout / 20, std::chrono::milliseconds(1),
                                          std::chrono::seconds(1));
  auto end = [&c](Drain d) {
    c.unacked.store(false, std::memory_order_relaxed);
    c.clockRunning = false;
    return d;
  };
  bool clientDone = false;  // it closed its side
  // Once it did, its socket is always readable, so the waits sleep instead:
  // briefly at first, since a client that closed both directions resets
  // the connection as soon as the answer reaches it.
  auto doneWait = std::chrono::milliseconds(10);
  for (;;) {
    if (forRequest) {
      // The queue is looked at only when no request came for a slice: a
      // client that reads and asks again costs no look. Shut down to make
      // room or for shutdown, the read tells.
      ReadResult r = readMore(fd, c.rcvTimeout, buffer, slice);
      if (r == ReadResult::Data) return end(Drain::Request);
      if (r != ReadResult::TimedOut) return end(Drain::Ended);
    } else {
      if (table->closed(c)) return end(Drain::Ended);
      pollfd p{fd, POLLIN, 0};
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(slice);
      if (clientDone) {
        wait = std::min(wait, doneWait);
        doneWait = std::min(doneWait * 2, std::chrono::milliseconds(1000));
      }
      int ms = static_cast<int>(wait.count());
      int n = retryEINTR([&] { return poll(&p, clientDone ? 0 : 1, ms); });
      if (n < 0) return end(Drain::Ended);
      if (n > 0) {
        // A client that closed its side may still read what it was sent.
        char drop[4096];
        ssize_t got = retryEINTR([&] { return recv(fd, drop, sizeof drop, MSG_DONTWAIT); });
        if (got == 0) clientDone = true;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return end(Drain::Ended);
      }
    }
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return end(Drain::Ended);
    auto now = Clock::now();
    if (queued <= 0) return end(Drain::Drained);
    // A reset that follows the client's end no longer shows in a read, and
    // the kernel goes on counting what was never acknowledged as queued:
    // the connection's state tells that the client is gone.
    if (clientDone && connectionReset(fd)) return end(Drain::Ended);
    uint64_t acked = c.handed - static_cast<uint64_t>(queued);
    if (!c.clockRunning) {
      // Counted from the end of the answer (progressAt), what it took since
      // unknown; from now on it waits for a slow client at the cap.
      c.clockRunning = true;
      c.acked = acked;
    } else if (acked - c.acked >= kMinProgress) {
      c.acked = acked;
      c.progressAt = now;
    }
    c.waitingSince.store(c.progressAt.time_since_epoch().count(), std::memory_order_relaxed);
    c.unacked.store(true, std::memory_order_relaxed);
    if (now - c.progressAt >= limits.writeTimeout) {
      c.reset = true;
      return end(Drain::Stalled);
    }
    if (now >= until) return end(Drain::Ended);
  }
}

HTTPServer::Impl::Next HTTPServer::Impl::handleOne(const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer,
                                                    bool first) {
  int fd = c->fd.get();
  SendFn send = [this, conn = c.get()](std::string_view data) { return sendAll(*conn, data); };
  RequestParser parser;
  parser.header_limit(limits.headerLimit);
  parser.body_limit(limits.bodyLimit);

  // The head: idle until its first byte, then headerTimeout for the rest. A
  // client that opens a connection has no reason to wait before it speaks.
  base::Duration idle = first ? std::min(limits.idleTimeout, limits.headerTimeout) : limits.idleTimeout;
  if (buffer.size() == 0) {
    if (!first) {
      // The idle time counts from the answer, which the client takes first.
      auto from = Clock::now();
      Drain d = drain(*c, buffer, from + idle, true);
      if (d == Drain::Stalled || d == Drain::Ended) return Next::Close;
      if (d == Drain::Drained) idle -= Clock::now() - from;
    }
    if (buffer.size() == 0 && readMore(fd, c->rcvTimeout, buffer, idle) != ReadResult::Data) {
      // A new connection closed to make room before its first byte came
      // may have its request on the way: it is refused, not dropped. An
      // idle kept-alive one closes quietly, as clients expect of those.
      return first ? endRequest(*c) : Next::Close;
    }
    c->waitFromNow(true);
  }
  auto headDeadline = Clock::now() + limits.headerTimeout;
  for (;;) {
    if (int status = feed(parser, buffer)) {
      refuseAndClose(*c, status);
      return Next::Close;
    }
    if (parser.is_header_done()) break;
    if (readBefore(fd, c->rcvTimeout, buffer, headDeadline) != ReadResult::Data) return endRequest(*c);
  }
  if (int status = checkFraming(parser.get())) {
    refuseAndClose(*c, status);
    return Next::Close;
  }
  bool withBody = !parser.is_done();
  if (!table->admit(*c, withBody)) return endRequest(*c);

  if (withBody) {
    // The body as a whole has a deadline: a time plus its size at a floor
    // rate, so a client cannot hold a connection by sending a byte now and then.
    if (parser.get().version() >= 11 && beast::iequals(parser.get()[beasthttp::field::expect], "100-continue")) {
      // An interim answer does not wait for its client either: one that
      // left no room for it is not reading, and is reset.
      if (!sendNow(*c, "HTTP/1.1 100 Continue\r\n\r\n")) {
        c->reset = true;
        return Next::Close;
      }
    }
    auto start = Clock::now();
    uint64_t declared = parser.content_length().value_or(0), received = 0;
    while (!parser.is_done()) {
      auto deadline = start + limits.bodyTimeout + atRate(std::max(declared, received), limits.bodyRate);
      size_t before = buffer.size();
      if (readBefore(fd, c->rcvTimeout, buffer, deadline) != ReadResult::Data) return endRequest(*c);
      received += buffer.size() - before;
      if (int status = feed(parser, buffer)) {
        refuseAndClose(*c, status);
        return Next::Close;
      }
    }
    if (!table->bodyRead(*c)) return endRequest(*c);
  }

  Request req;
  req.msg = parser.release();
  req.method = std::string(req.msg.method_string());
  req.remoteAddr = c->remoteAddr;
  auto target = parseTarget(std::string_view(req.msg.target().data(), req.msg.target().size()));
  if (!target) {
    refuseAndClose(*c, 400);
    return Next::Close;
  }
  req.url = std::move(*target);
  bool keepAlive = req.msg.keep_alive();

  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  req.ctx = ctx;
  c->watch->begin(cancel);
  bool hijacked = false;
  ResponseWriter w;
  w.hijackFn = [&]() -> base::Result<std::shared_ptr<Hijacked>> {
    c->watch->end();
    auto h = hijack(c, buffer);
    if (h) hijacked = true;
    return h;
  };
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
  c->watch->end();
  cancel();
  if (hijacked) return Next::Taken;
  if (crashed) return Next::Close;
  if (c->upgradeGivenUp.load(std::memory_order_relaxed)) {
    // Its wait for an upgrade place made room at the connection cap: its
    // refusal goes where the socket takes it at once, as any refusal.
    SendFn now = [conn = c.get()](std::string_view data) -> base::Error {
      if (sendNow(*conn, data)) return {};
      conn->reset = true;
      return base::newError("write: no room for the refusal");
    };
    (void)writeResponse(now, req, w, false);
    return Next::Close;
  }
  if (table->stopping()) keepAlive = false;
  table->answering(*c);
  if (writeResponse(send, req, w, keepAlive)) return Next::Close;
  // A request already buffered behind this one has begun.
  bool begun = buffer.size() > 0;
  if (c->answerWaited) {
    c->waitFromNow(begun);
  } else {
    // Idle from when the answer began to go out, as its client saw it.
    c->begun.store(begun, std::memory_order_relaxed);
  }
  // The write limit's clock for what the kernel still holds starts at the
  // end of the answer, unless it runs from the answer's own wait.
  if (!c->clockRunning) c->progressAt = Clock::now();
  c->answerWaited = false;
  if (!table->answered(*c)) return Next::Close;
  if (keepAlive) return Next::Serve;
  if (stillUnacked(*c)) {
    // Closed now, the kernel would go on sending for as long as the client
    // keeps its window ajar: the write limit holds for what it still has
    // too. Its end follows the answer, for a client that reads to the end.
    ::shutdown(fd, SHUT_WR);
    (void)drain(*c, buffer, Clock::time_point::max(), false);
  }
  return Next::Close;
}

HTTPServer::HTTPServer(std::string addr, Handler handler, HTTPLimits limits) : impl_(std::make_shared<Impl>()) {
  impl_->addr = std::move(addr);
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  // Each connection holds a descriptor and an upgraded one up to two (a
  // screen's bridge dials the display); the rest of the process (machines,
  // served files, downloads) keeps a reserve.
  constexpr uint64_t kReserve = 256;
  rlimit rl{};
  uint64_t files = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  uint64_t budget = files > 2 * kReserve ? files - kReserve : files / 2;
  HTTPLimits& L = impl_->limits;
  L.maxUpgrades = std::clamp<uint64_t>(L.maxUpgrades, 1, std::max<uint64_t>(1, budget / 8));
  L.maxConns = std::clamp<uint64_t>(L.maxConns, 1, std::max<uint64_t>(1, budget - 2 * L.maxUpgrades));
  impl_->table.emplace(L);
  // A thread waiting this long with no connection is of no more use than a
  // new one. An upgraded stream's handler may keep its thread (the events
  // stream does), so the pool keeps as many as both caps hold: were the
  // streams' threads to count against the connections' alone, every thread
  // done with a connection would end and every new connection start one.
  impl_->pool.emplace(L.maxConns + 2 * L.maxUpgrades, std::chrono::seconds(10));
  impl_->wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl_->work.emplace(asio::make_work_guard(impl_->ioc));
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

HTTPServer::~HTTPServer() {
  // The connections' threads hold the server: one left running would take
  // it down later on a thread nobody waits for, maybe while the process
  // exits. Whatever a shutdown left open is closed and its thread joined.
  impl_->table->closeAll();
  (void)impl_->pool->stop(base::Context::background());
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->ioThread.joinable()) impl_->ioThread.join();
}

asio::io_context& HTTPServer::executor() { return impl_->ioc; }

int HTTPServer::port() const { return impl_->boundPort; }

size_t HTTPServer::openConnections() const { return impl_->openConns.load(); }

const HTTPLimits& HTTPServer::limits() const { return impl_->limits; }

uint64_t raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised{rl.rlim_max, rl.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur;
}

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
    base::UniqueFd sock(socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
      lastErr = failure("socket: " + base::errnoText(errno));
      continue;
    }
    int fd = sock.get();
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (p->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, p->ai_addr, p->ai_addrlen) != 0) {
      int e = errno;
      lastErr = failure("bind: " + base::errnoText(e));
      // A busy port stays busy on the other family too.
      if (e == EADDRINUSE) break;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = failure("listen: " + base::errnoText(errno));
      continue;
    }
    I.noDelayInherited = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    // A new connection's first wait (see handleOne); the listening socket
    // never blocks, so its own accepts have no use for the time-out.
    auto first = std::min(I.limits.idleTimeout, I.limits.headerTimeout);
    auto us = std::chrono::ceil<std::chrono::microseconds>(first).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    I.rcvTimeoutInherited = base::Duration::zero();
    if (us > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) I.rcvTimeoutInherited = first;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    I.boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    I.listenFd = std::move(sock);
    freeaddrinfo(res);
    return {};
  }
  freeaddrinfo(res);
  return lastErr;
}

std::shared_ptr<Conn> HTTPServer::Impl::takeClient(int listener, int& err) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  base::UniqueFd accepted(accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  if (!accepted) {
    err = errno;
    table->releasePlace();
    return nullptr;
  }
  err = 0;
  int fd = accepted.get();
  int one = 1;
  if (!noDelayInherited) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<Conn>();
  c->fd = std::move(accepted);
  c->rcvTimeout = rcvTimeoutInherited;
  c->v6 = ss.ss_family == AF_INET6;
  c->remoteAddr = formatSockaddr(ss);
  if (!table->add(c)) return nullptr;
  c->watched = table->poller().add(c->id, fd, c->watch);
  openConns++;
  return c;
}

std::shared_ptr<Conn> HTTPServer::Impl::nextWaiting() {
  if (!table->holdFreePlace()) return nullptr;
  std::shared_lock<std::shared_mutex> l(listenMu);
  if (!listenFd) {
    table->releasePlace();
    return nullptr;
  }
  int err = 0;
  return takeClient(listenFd.get(), err);
}

void HTTPServer::Impl::dispatch(const std::shared_ptr<Conn>& c) {
  // The first connection is moved out of the job, so that it goes when it
  // is finished and not when the job ends.
  bool started = pool->run([impl = shared_from_this(), first = c]() mutable {
    for (auto next = std::move(first); next; next = impl->nextWaiting()) impl->serveConn(next);
  });
  if (!started) {
    // Only shutdown stops the pool; otherwise the system refused a thread.
    if (!table->stopping()) base::logf("http: cannot start connection thread");
    finish(c);
  }
}

base::Error HTTPServer::serve() {
  Impl& I = *impl_;
  if (!I.listenFd) return base::newError("http: server is not listening");
  auto closed = [&I] {
    std::unique_lock<std::shared_mutex> l(I.listenMu);
    I.listenFd.reset();
    return ErrServerClosed;
  };
  int backoffMs = 0;
  for (;;) {
    pollfd fds[2] = {{I.listenFd.get(), POLLIN, 0}, {I.wakeFd.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::sysError("poll", "", errno);
    }
    if (I.table->stopping()) return closed();
    // Room is made only for a client that is there.
    if (!(fds[0].revents & POLLIN)) continue;
    auto room = I.table->waitForRoom([&I]() -> size_t {
      pollfd p{I.listenFd.get(), POLLIN, 0};
      if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return 0;
      // A listening socket's queue length is what it reports as unacknowledged.
      tcp_info info{};
      socklen_t len = sizeof info;
      if (getsockopt(I.listenFd.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 1;
      return std::max<size_t>(1, info.tcpi_unacked);
    });
    if (room == ConnectionTable::Room::Shutdown) return closed();
    if (room == ConnectionTable::Room::NoClient) continue;
    int e = 0;
    auto c = I.takeClient(I.listenFd.get(), e);
    if (!c) {
      // A connection thread may have taken the client first.
      if (e == 0 || e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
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
    I.dispatch(c);
  }
}

base::Error HTTPServer::listenAndServe() {
  if (impl_->table->stopping()) return ErrServerClosed;
  if (auto e = listen()) return e;
  return serve();
}

base::Error HTTPServer::shutdown(const base::Context& ctx) {
  Impl& I = *impl_;
  // A client that answers a close frame has done so well within this; one
  // that does not is not waited for any longer.
  auto streamsBy = Clock::now() + std::chrono::seconds(1);
  I.table->beginShutdown();
  uint64_t one = 1;
  (void)!::write(I.wakeFd.get(), &one, sizeof one);
  if (auto e = I.table->waitForActive(ctx)) return e;
  I.table->endUpgrades(ctx, streamsBy);
  // The idle connections were closed and the streams ended; their threads
  // (a stream's handler ends with its stream) end with the pool's.
  return I.pool->stop(ctx);
}

std::string statusText(int status) {
  auto text = beasthttp::obsolete_reason(beasthttp::int_to_status(static_cast<unsigned>(status)));
  if (text.empty() || text.starts_with("<")) return fmt::format("status code {}", status);
  return std::string(text);
}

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

}  // namespace web

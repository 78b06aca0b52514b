#include "internal/web/http.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "internal/web/httptest.h"
#include "internal/web/websocket.h"
#include "internal/base/fd.h"
#include "internal/base/sync.h"
#include "tests/support/support.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, serving on its own thread; shut down at
// the end of each test.
class HTTPServerTest : public ::testing::Test {
 protected:
  // host is the loopback address it listens on.
  void start(Handler h, HTTPLimits limits = {}, const std::string& host = "127.0.0.1") {
    srv_ = std::make_unique<HTTPServer>(host + ":0", std::move(h), limits);
    ASSERT_FALSE(srv_->listen());
    serving_ = std::thread([this] { serveErr_ = srv_->serve(); });
  }

  base::Error shutdown(base::Duration budget = 5s) {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), budget);
    base::Error e = srv_->shutdown(ctx);
    cancel();
    return e;
  }

  void TearDown() override {
    if (!srv_) return;
    (void)shutdown();
    if (serving_.joinable()) serving_.join();
  }

  int port() const { return srv_->port(); }

  std::unique_ptr<HTTPServer> srv_;
  std::thread serving_;
  base::Error serveErr_;
};

// Shared with handlers, which may outlive a test's stack frame by a moment.
struct Signals {
  base::Signal entered, ended, release;
  std::atomic<bool> canceled{false};
  std::shared_ptr<Hijacked> conn;
};

void echo(ResponseWriter& w, Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.write(r.method + " " + r.url.path + " " + r.url.rawQuery + " " + r.body());
}

// Limits where every wait lasts a minute, so that a test shortens only the
// one it shows.
HTTPLimits patientLimits() {
  HTTPLimits l;
  l.idleTimeout = l.headerTimeout = l.bodyTimeout = 60s;
  return l;
}

// True when the server answers a fresh connection.
bool answersNext(int port) {
  auto r = httptest::get(port, "/next");
  return r && r->status == 200;
}

// The answer to a request on a fresh connection, when it begins to arrive
// within wait.
std::optional<httptest::Response> answerWithin(int port, const std::string& target, base::Duration wait) {
  httptest::Client c(port);
  if (!c.send("GET", target)) return std::nullopt;
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())) != 1) {
    return std::nullopt;
  }
  return c.read();
}

// A loopback connection with a small receive buffer (and segments of mss
// bytes, when given) to host that sends request and then never reads.
class NonReader {
 public:
  NonReader(int port, const std::string& request, int mss = 0, const std::string& host = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 4096;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (mss > 0) setsockopt(fd_.get(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    ok_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  bool ok() const { return ok_; }
  // True once the server reset the connection (bytes it sent stay unread).
  bool reset() const {
    pollfd p{fd_.get(), 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
  }
  // True once the server reset or closed the connection.
  bool closed() const {
    pollfd p{fd_.get(), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP));
  }
  // The first bytes the server sent, read now.
  std::string received() const {
    char buf[256];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
};

TEST_F(HTTPServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start(echo);
  httptest::Client c(port());
  ASSERT_TRUE(c.connected());
  auto a = c.roundTrip("GET", "/one?x=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /one x=1 ");
  EXPECT_TRUE(a->keepAlive);
  auto b = c.roundTrip("PUT", "/two", "payload");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "PUT /two  payload");
  // HEAD: the length of the body GET would send, and no body.
  auto h = c.roundTrip("HEAD", "/three");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("content-length"), "13");
  EXPECT_EQ(h->body, "");
  auto last = c.roundTrip("GET", "/four", "", {{"Connection", "close"}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HTTPServerTest, ExpectContinueAndBadRequests) {
  start(echo);
  httptest::Client c(port());
  ASSERT_TRUE(c.writeRaw("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  char buf[64] = {0};
  ssize_t n = recv(c.socket().native_handle(), buf, 25, MSG_WAITALL);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.writeRaw("body"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /x  body");

  httptest::Client bad(port());
  ASSERT_TRUE(bad.writeRaw("NOT HTTP AT ALL\r\n\r\n"));
  auto br = bad.read();
  ASSERT_TRUE(br);
  EXPECT_EQ(br->status, 400);
  EXPECT_EQ(br->body, "400 Bad Request");

  httptest::Client escape(port());
  ASSERT_TRUE(escape.writeRaw("GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto er = escape.read();
  ASSERT_TRUE(er);
  EXPECT_EQ(er->status, 400);
}

TEST_F(HTTPServerTest, OversizedAndMalformedRequestsAreRefusedAndTheServerGoesOn) {
  HTTPLimits limits;
  limits.headerLimit = 256u << 10;
  limits.bodyLimit = 1024;
  start(echo, limits);
  std::string manyFields;
  for (int i = 0; i < 400; i++) manyFields += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'v'));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  auto withCoding = [&](const std::string& coding) {
    return "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // A single field this long does not fit the parser's fields at all.
      {"field value of 65,534 bytes", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n",
       431},
      {"field name of 65,534 bytes", "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(65534, 'n') + ": v\r\n\r\n", 431},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: a\r\n" + manyFields + "\r\n", 431},
      {"body over the limit", "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'),
       413},
      {"chunked body over the limit",
       "PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b') +
           "\r\n0\r\n\r\n",
       413},
      {"two lengths", "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      // Framing HTTP/1.1 refuses is refused before any body is read, so the
      // body is never taken for a request of its own (no second answer).
      {"unknown coding", withCoding("xchunked"), 501},
      {"chunked, then identity", withCoding("chunked, identity"), 501},
      {"identity", withCoding("identity"), 501},
      {"gzip", withCoding("gzip"), 501},
      // Chunked twice is no coding at all: malformed.
      {"chunked on two lines", withCoding("chunked\r\nTransfer-Encoding: chunked"), 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n" + smuggled, 400},
      {"Host with user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n" + smuggled, 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Client c(port());
    ASSERT_TRUE(c.writeRaw(tc.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(answersNext(port()));
  }
}

// What HTTP/1.1 allows of framing and Host still passes.
TEST_F(HTTPServerTest, LawfulFramingIsServed) {
  start(echo);
  // A chunked body in any case, an HTTP/1.0 request without Host, an empty
  // Host, a bracketed address.
  struct Fine {
    std::string request;
    std::string body;
  } fine[] = {
      {"PUT /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "PUT /c  ok"},
      {"GET /old HTTP/1.0\r\n\r\n", "GET /old  "},
      {"GET /empty HTTP/1.1\r\nHost:\r\n\r\n", "GET /empty  "},
      {"GET /v6 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET /v6  "},
  };
  for (const auto& f : fine) {
    SCOPED_TRACE(f.request);
    httptest::Client c(port());
    ASSERT_TRUE(c.writeRaw(f.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, f.body);
  }
}

TEST_F(HTTPServerTest, BodiesOverAMebibyteAreRefusedByDefault) {
  start([](ResponseWriter& w, Request& r) { w.write(std::to_string(r.body().size())); });
  std::string mib(1u << 20, 'b');
  auto fits = httptest::get(port(), "/put", "PUT", mib);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, std::to_string(mib.size()));
  httptest::Client c(port());
  ASSERT_TRUE(c.writeRaw(fmt::format("PUT /put HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", mib.size() + 1)));
  auto over = c.read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST_F(HTTPServerTest, ThrowingHandlerEndsOnlyItsConnection) {
  start([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/std") throw std::runtime_error("boom");
    if (r.url.path == "/other") throw 42;
    w.write("ok");
  });
  for (const char* path : {"/std", "/other"}) {
    SCOPED_TRACE(path);
    httptest::Client c(port());
    ASSERT_TRUE(c.send("GET", path));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(answersNext(port()));
  }
}

// Sends one byte every 20 ms until the connection breaks or it is told to stop.
class Trickler {
 public:
  explicit Trickler(std::shared_ptr<httptest::Client> c)
      : thread_([c, stop = stop_] {
          while (!*stop && c->writeRaw("a")) std::this_thread::sleep_for(20ms);
        }) {}
  ~Trickler() {
    *stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Each stall is met by its own limit: the others are a minute long.
TEST_F(HTTPServerTest, StalledConnectionsAreClosedByTheirDeadline) {
  struct Case {
    const char* name;
    base::Duration HTTPLimits::*limit;
    std::string sent;  // at once
    bool answered;     // sent holds a whole request
    bool trickle;      // then one byte every 20 ms, for ever
  } cases[] = {
      {"silent", &HTTPLimits::idleTimeout, "", false, false},
      // A new connection waits for its first byte no longer than for its head.
      {"silent, head limit shorter", &HTTPLimits::headerTimeout, "", false, false},
      {"silent after a request", &HTTPLimits::idleTimeout, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", true, false},
      {"head sent a byte at a time", &HTTPLimits::headerTimeout, "GET /a HTTP/1.1\r\nX-Slow: ", false, true},
      {"stalled body", &HTTPLimits::bodyTimeout, "PUT /a HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab",
       false, false},
      // Each byte comes long before the limit; the body as a whole does not.
      {"body sent a byte at a time", &HTTPLimits::bodyTimeout,
       "PUT /a HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPLimits limits = patientLimits();
    limits.*tc.limit = 300ms;
    start(echo, limits);
    auto c = std::make_shared<httptest::Client>(port());
    ASSERT_TRUE(c->writeRaw(tc.sent));
    std::optional<Trickler> trickler;
    if (tc.trickle) trickler.emplace(c);
    if (tc.answered) {
      ASSERT_TRUE(c->read());
    }
    EXPECT_TRUE(c->closedByPeer(30s));
    trickler.reset();
    EXPECT_TRUE(answersNext(port()));
    TearDown();
    srv_.reset();
  }
}

TEST_F(HTTPServerTest, IdleConnectionsBeyondTheCapDoNotLockANewClientOut) {
  // Any wait for an idle connection's limit would be an hour long.
  HTTPLimits limits;
  limits.idleTimeout = limits.headerTimeout = 1h;
  limits.maxConns = 4;
  start(echo, limits);
  std::vector<std::unique_ptr<httptest::Client>> idle;
  for (int i = 0; i < 4; i++) {
    idle.push_back(std::make_unique<httptest::Client>(port()));
    ASSERT_TRUE(idle.back()->roundTrip("GET", "/kept-alive"));
  }
  for (int i = 0; i < 6; i++) {
    idle.push_back(std::make_unique<httptest::Client>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 3; i++) {
    auto r = answerWithin(port(), "/healthz", 10s);
    ASSERT_TRUE(r) << "new client " << i << " was not served";
    EXPECT_EQ(r->body, "GET /healthz  ");
  }
  EXPECT_TRUE(testsupport::eventually([&] { return srv_->openConnections() <= limits.maxConns; }));
}

TEST_F(HTTPServerTest, AtTheCapTheConnectionIdleTheLongestMakesRoom) {
  HTTPLimits limits = patientLimits();
  limits.maxConns = 2;
  start(echo, limits);
  httptest::Client a(port()), b(port());
  ASSERT_TRUE(a.roundTrip("GET", "/a"));
  ASSERT_TRUE(b.roundTrip("GET", "/b"));
  auto third = answerWithin(port(), "/third", 10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "GET /third  ");
  EXPECT_TRUE(a.closedByPeer());
  auto again = b.roundTrip("GET", "/b-again");
  ASSERT_TRUE(again) << "a connection idle for less time was closed";
  EXPECT_EQ(again->body, "GET /b-again  ");
}

// The address holding most connections gives one up, however long
// another's has waited: one host cannot keep closing another's.
TEST_F(HTTPServerTest, AtTheCapTheAddressHoldingMostMakesRoom) {
  HTTPLimits limits = patientLimits();
  limits.maxConns = 4;
  start(echo, limits);
  httptest::Client lone(port());
  ASSERT_TRUE(lone.roundTrip("GET", "/lone"));
  std::vector<std::unique_ptr<httptest::Client>> crowd;
  for (int i = 0; i < 3; i++) {
    crowd.push_back(std::make_unique<httptest::Client>(port(), "127.0.0.2"));
    ASSERT_TRUE(crowd.back()->roundTrip("GET", "/crowd"));
  }
  auto fresh = answerWithin(port(), "/fresh", 10s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "GET /fresh  ");
  EXPECT_TRUE(crowd[0]->closedByPeer()) << "the oldest of the crowd's connections did not make room";
  auto again = lone.roundTrip("GET", "/lone-again");
  ASSERT_TRUE(again) << "the lone client's connection made room for the crowd's";
  EXPECT_EQ(again->body, "GET /lone-again  ");
}

TEST_F(HTTPServerTest, ConnectionsBeyondTheCapWaitWhileEveryOneIsBusy) {
  struct Busy {
    std::atomic<int> entered{0};
    base::Signal release;
  };
  auto s = std::make_shared<Busy>();
  HTTPLimits limits = patientLimits();
  limits.maxConns = 2;
  start(
      [s](ResponseWriter& w, Request& r) {
        if (r.url.path == "/busy") {
          s->entered++;
          s->release.waitFor(20s);
        }
        w.write(r.url.path);
      },
      limits);
  httptest::Client a(port()), b(port());
  ASSERT_TRUE(a.send("GET", "/busy"));
  ASSERT_TRUE(b.send("GET", "/busy"));
  ASSERT_TRUE(testsupport::eventually([&] { return s->entered == 2; }));
  httptest::Client third(port());
  ASSERT_TRUE(third.connected());  // the kernel's backlog takes it
  ASSERT_TRUE(third.send("GET", "/third"));
  pollfd p{third.socket().native_handle(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 500), 0) << "a connection beyond the cap was served while every place was busy";
  s->release.fire();
  auto r = third.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/third");
  for (auto* c : {&a, &b}) {
    auto done = c->read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "/busy");
  }
}

// A thread done with a connection takes the next waiting client itself,
// beside the accepting thread. Together they never hold more than the cap,
// every client is answered, a place held for a client that the other took
// is given back (room is still made at the cap afterwards), and a shutdown
// in the middle of it ends every connection.
TEST_F(HTTPServerTest, ClientsThatConnectForEachRequestStayWithinTheCap) {
  HTTPLimits limits = patientLimits();
  limits.maxConns = 4;
  start(echo, limits);
  std::atomic<bool> stop{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!stop) {
      size_t n = srv_->openConnections(), m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::yield();
    }
  });
  // Answered 200, refused 503 (a client closed to make room before its
  // request came in), or neither.
  std::atomic<int> answered{0}, refused{0}, neither{0};
  auto churn = [&](int requests) {
    for (int i = 0; i < requests && !stop; i++) {
      httptest::Client c(port());
      auto r = c.roundTrip("GET", "/each", "", {{"Connection", "close"}});
      if (r && r->status == 200 && r->body == "GET /each  ") {
        answered++;
      } else if (r && r->status == 503) {
        refused++;
      } else {
        neither++;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; t++) clients.emplace_back(churn, 150);
  for (auto& t : clients) t.join();
  clients.clear();
  EXPECT_EQ(neither, 0);
  EXPECT_EQ(answered + refused, 8 * 150);
  EXPECT_GT(answered, 8 * 150 / 2);
  EXPECT_LE(most.load(), limits.maxConns);
  ASSERT_TRUE(testsupport::eventually([&] { return srv_->openConnections() == 0; }));

  std::vector<std::unique_ptr<httptest::Client>> idle;
  for (int i = 0; i < 4; i++) {
    idle.push_back(std::make_unique<httptest::Client>(port()));
    ASSERT_TRUE(idle.back()->roundTrip("GET", "/kept-alive"));
  }
  auto fresh = answerWithin(port(), "/fresh", 10s);
  ASSERT_TRUE(fresh) << "no room was made at the cap";
  EXPECT_EQ(fresh->body, "GET /fresh  ");
  EXPECT_TRUE(idle[0]->closedByPeer());
  idle.clear();

  for (int t = 0; t < 8; t++) clients.emplace_back(churn, 1'000'000);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(shutdown());
  serving_.join();
  EXPECT_TRUE(base::is(serveErr_, ErrServerClosed));
  stop = true;
  for (auto& t : clients) t.join();
  sampler.join();
  EXPECT_EQ(srv_->openConnections(), 0u);
  EXPECT_LE(most.load(), limits.maxConns);
}

// The kernel's send buffer grows for a client that stopped reading, so
// what the kernel takes is no sign of progress; what the client
// acknowledged is. The limit is shortened from a minute.
TEST_F(HTTPServerTest, ClientThatTakesNothingIsClosedAtTheWriteLimit) {
  auto body = std::make_shared<std::string>(50u << 20, 'x');
  struct Ready {
    base::Signal fired;
    std::chrono::steady_clock::time_point at;
  };
  auto ready = std::make_shared<Ready>();
  HTTPLimits limits = patientLimits();
  limits.writeTimeout = 10s;
  start(
      [ready, body](ResponseWriter& w, Request& r) {
        if (r.url.path != "/big") return w.write("small");
        w.write(*body);
        // The answer goes out once the handler returns, so the server's
        // clock cannot start before this one.
        ready->at = std::chrono::steady_clock::now();
        ready->fired.fire();
      },
      limits);
  NonReader client(port(), "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(ready->fired.waitFor(10s));
  ASSERT_TRUE(testsupport::eventually([&] { return srv_->openConnections() == 0; }, 120s));
  auto took = std::chrono::steady_clock::now() - ready->at;
  EXPECT_GE(took, limits.writeTimeout);
  // Every other limit is a minute: under twice the write limit is still
  // the write limit, with the room a slow or loaded machine needs.
  EXPECT_LT(took, limits.writeTimeout * 2);
  EXPECT_TRUE(client.reset()) << "the kernel kept the answer for a client that takes nothing";
  EXPECT_TRUE(answersNext(port()));
}

// An answer the kernel takes whole is held to the write limit too, with
// its real value of a minute: a client that reads nothing of it is reset,
// whether it keeps its connection or asked for it to be closed. Slow.
TEST_F(HTTPServerTest, ClientThatTakesNothingOfABufferedAnswerIsResetAtTheWriteLimit) {
  auto body = std::make_shared<std::string>(100'000, 'x');
  HTTPLimits limits;
  start([body](ResponseWriter& w, Request&) { w.write(*body); }, limits);
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"kept alive", "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"closed after", "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
  };
  auto sent = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<NonReader>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<NonReader>(port(), c.request));
    ASSERT_TRUE(clients.back()->ok()) << c.name;
  }
  std::vector<std::optional<base::Duration>> resetAfter(clients.size());
  EXPECT_TRUE(testsupport::eventually([&] {
    bool all = true;
    for (size_t i = 0; i < clients.size(); i++) {
      if (!resetAfter[i] && clients[i]->reset()) resetAfter[i] = std::chrono::steady_clock::now() - sent;
      all = all && resetAfter[i];
    }
    return all;
  }, 150s));
  for (size_t i = 0; i < clients.size(); i++) {
    ASSERT_TRUE(resetAfter[i]) << cases[i].name << ": never reset";
    EXPECT_GE(*resetAfter[i], 54s) << cases[i].name;
    EXPECT_LE(*resetAfter[i], 66s) << cases[i].name;
    std::cout << cases[i].name << ": reset after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*resetAfter[i]).count() << " ms\n";
  }
  EXPECT_TRUE(testsupport::eventually([&] { return srv_->openConnections() == 0; }));
}

// The descriptors the process holds now.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A loopback socket connected to the server.
base::UniqueFd dial(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
  return fd;
}

// A client that closes right after its request is gone once its answer
// reaches it (its kernel resets the connection): its thread, place and
// descriptor come back at once. One that only shuts its sending side
// still reads its answer, and gets every byte of it.
TEST_F(HTTPServerTest, ClientsThatCloseBeforeTheirAnswerAreLetGoAtOnce) {
  auto body = std::make_shared<std::string>(1u << 20, 'x');
  start([body](ResponseWriter& w, Request& r) { w.write(r.url.path == "/big" ? std::string_view(*body) : "ok"); });
  ASSERT_TRUE(answersNext(port()));
  ASSERT_TRUE(testsupport::eventually([&] { return srv_->openConnections() == 0; }));
  const size_t before = openDescriptors();
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 100; i++) {
    base::UniqueFd fd = dial(port());
    ASSERT_TRUE(fd) << "client " << i;
    ASSERT_EQ(::send(fd.get(), healthz.data(), healthz.size(), MSG_NOSIGNAL), ssize_t(healthz.size()));
  }
  EXPECT_TRUE(testsupport::eventually([&] { return openDescriptors() <= before + 10; }, 3s))
      << openDescriptors() - before << " descriptors more than before the clients came";
  EXPECT_TRUE(testsupport::eventually([&] { return srv_->openConnections() == 0; }, 3s))
      << srv_->openConnections() << " connections still open";

  // A small receive window keeps much of the answer in the server's kernel
  // after the client's end of sending has come.
  base::UniqueFd half(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  setsockopt(half.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(half.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string big = "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(half.get(), big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size()));
  ASSERT_EQ(::shutdown(half.get(), SHUT_WR), 0);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{half.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30'000), 1) << "the answer stopped after " << got.size() << " bytes";
    ssize_t n = recv(half.get(), buf, sizeof buf, 0);
    ASSERT_GE(n, 0) << "the answer was cut after " << got.size() << " bytes: " << base::errnoText(errno);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.size() - head - 4, body->size());
}

// Ten clients arriving together at a server whose every place is held by a
// slow client: each is answered within limit (a second unless given); the
// time the slowest took goes to longest.
void expectFreshClientsServed(int port, base::Duration limit = 1s, base::Duration* longest = nullptr,
                              const std::string& host = "127.0.0.1") {
  auto begin = std::chrono::steady_clock::now();
  auto until = begin + limit;
  std::vector<std::unique_ptr<httptest::Client>> fresh;
  for (int i = 0; i < 10; i++) {
    fresh.push_back(std::make_unique<httptest::Client>(port, "", host));
    ASSERT_TRUE(fresh.back()->send("GET", "/healthz"));
  }
  for (size_t i = 0; i < fresh.size(); i++) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fresh[i]->socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))), 1)
        << "fresh client " << i << " was not answered in time";
    if (longest) *longest = std::chrono::steady_clock::now() - begin;
    auto r = fresh[i]->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// How many of clients the server closed (or answered, for those that read).
template <typename Clients, typename Closed>
size_t countClosed(const Clients& clients, Closed closed) {
  return static_cast<size_t>(std::count_if(clients.begin(), clients.end(), closed));
}

// More clients than the cap send a body a byte every two seconds, with the
// default time limits: the ones that made room were answered 503, the rest
// are held, and fresh clients still get in at once.
TEST_F(HTTPServerTest, SlowBodiesBeyondTheCapDoNotKeepFreshClientsOut) {
  HTTPLimits limits;
  limits.maxConns = 32;
  start(echo, limits);
  const size_t slow = limits.maxConns + 8;
  std::vector<std::shared_ptr<httptest::Client>> clients;
  for (size_t i = 0; i < slow; i++) {
    clients.push_back(std::make_shared<httptest::Client>(port()));
    ASSERT_TRUE(clients.back()->writeRaw("PUT /config HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n{"));
  }
  struct Trickle {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto t = std::make_shared<Trickle>();
  std::thread trickler([t, clients] {
    std::unique_lock<std::mutex> lk(t->mu);
    while (!t->cv.wait_for(lk, 2s, [&] { return t->stop; })) {
      for (const auto& c : clients) (void)c->writeRaw(" ");
    }
  });
  auto readable = [](const std::shared_ptr<httptest::Client>& c) {
    pollfd p{c->socket().native_handle(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  EXPECT_TRUE(testsupport::eventually([&] { return countClosed(clients, readable) == slow - limits.maxConns; }, 30s));
  for (const auto& c : clients) {
    if (!readable(c)) continue;
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("connection"), "close");
  }
  expectFreshClientsServed(port());
  {
    std::lock_guard<std::mutex> g(t->mu);
    t->stop = true;
  }
  t->cv.notify_all();
  trickler.join();
}

// More clients than the cap ask for a 50 MB answer and never read it.
TEST_F(HTTPServerTest, StalledReadersBeyondTheCapDoNotKeepFreshClientsOut) {
  testsupport::TempDir dir;
  std::string path = dir.write("big.log", "");
  ASSERT_EQ(truncate(path.c_str(), 50 << 20), 0);
  auto file = std::make_shared<OpenFile>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  HTTPLimits limits;
  limits.maxConns = 32;
  start(
      [file](ResponseWriter& w, Request& r) {
        if (r.url.path != "/big") return w.write("ok");
        w.writeFile(file, 0, 50 << 20);
      },
      limits);
  const size_t stalled = limits.maxConns + 8;
  std::vector<std::unique_ptr<NonReader>> clients;
  for (size_t i = 0; i < stalled; i++) {
    clients.push_back(std::make_unique<NonReader>(port(), "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(clients.back()->ok());
  }
  // Exactly the clients beyond the cap make room. Most are stalled readers,
  // reset; one closed before the server saw its request is answered 503.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return countClosed(clients, [](const auto& c) { return c->closed(); }) == stalled - limits.maxConns; },
      30s));
  for (const auto& c : clients) {
    if (!c->closed() || c->reset()) continue;
    std::string got = c->received();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  }
  expectFreshClientsServed(port());
}

// A client waiting in the backlog while every handler runs gets in once
// one of them turns into an answer its client does not take.
TEST_F(HTTPServerTest, AnAnswerThatStallsMakesRoomForAWaitingClient) {
  auto s = std::make_shared<Signals>();
  auto body = std::make_shared<std::string>(16u << 20, 'x');
  HTTPLimits limits = patientLimits();
  limits.maxConns = 1;
  start(
      [s, body](ResponseWriter& w, Request& r) {
        if (r.url.path != "/big") return w.write("ok");
        s->entered.fire();
        s->release.waitFor(20s);
        w.write(*body);
      },
      limits);
  NonReader stalled(port(), "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(s->entered.waitFor(10s));
  httptest::Client waiting(port());
  ASSERT_TRUE(waiting.send("GET", "/next"));
  s->release.fire();
  pollfd p{waiting.socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1) << "the waiting client stayed out while the answer stalled";
  auto r = waiting.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// A connection whose next request has begun is not idle: at the cap, the
// one waiting for nothing makes room, and the begun request is answered.
TEST_F(HTTPServerTest, PipelinedRequestOnAnIdleConnectionAtTheCapIsAnswered) {
  HTTPLimits limits = patientLimits();
  limits.maxConns = 2;
  start(echo, limits);
  httptest::Client a(port());
  ASSERT_TRUE(a.writeRaw("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n"));
  ASSERT_TRUE(a.read());
  httptest::Client b(port());
  ASSERT_TRUE(b.roundTrip("GET", "/idle"));
  auto third = answerWithin(port(), "/third", 10s);
  ASSERT_TRUE(third);
  EXPECT_TRUE(b.closedByPeer());
  ASSERT_TRUE(a.writeRaw("\r\n"));
  auto second = a.read();
  ASSERT_TRUE(second) << "the begun request was dropped";
  EXPECT_EQ(second->body, "GET /b  ");
}

// How many bytes the server's kernel takes for a client like NonReader
// (4 KiB receive buffer, segments of mss bytes) before it has no room left:
// a handler takes the connection over and writes until it is refused. The
// probe listens on host.
size_t roomFor(int mss, const std::string& host) {
  struct Measured {
    base::Signal done;
    std::atomic<size_t> bytes{0};
  };
  auto m = std::make_shared<Measured>();
  HTTPServer probe(host + ":0", [m](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    if (!h) {
      m->done.fire();
      return;
    }
    int fd = (*h)->socket.native_handle();
    std::string chunk(1u << 20, 'x');
    size_t total = 0;
    // Until the client's acknowledgements stop making room.
    for (int quiet = 0; quiet < 3;) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<size_t>(n);
        quiet = 0;
        continue;
      }
      quiet++;
      std::this_thread::sleep_for(50ms);
    }
    m->bytes = total;
    m->done.fire();
  });
  if (probe.listen()) return 0;
  std::thread serving([&] { (void)probe.serve(); });
  size_t room = 0;
  {
    NonReader client(probe.port(), "GET /measure HTTP/1.1\r\nHost: a\r\n\r\n", mss, host);
    if (client.ok() && m->done.waitFor(30s)) room = m->bytes;
  }
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
  (void)probe.shutdown(ctx);
  cancel();
  serving.join();
  return room;
}

// A loopback address other than 127.0.0.1, picked at random among the
// millions there are, so that no earlier connection involved it.
std::string unusedLoopbackAddress() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> part(1, 254);
  return fmt::format("127.{}.{}.{}", part(pick), part(pick), part(pick));
}

// The length of the head the server at host sends before a body of n bytes.
size_t headLength(int port, size_t n, const std::string& host) {
  httptest::Client c(port, "", host);
  if (!c.writeRaw(fmt::format("GET /fill?n={} HTTP/1.1\r\nHost: a\r\n\r\n", n))) return 0;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = recv(c.socket().native_handle(), buf, sizeof buf, 0);
    if (r <= 0) return 0;
    got.append(buf, static_cast<size_t>(r));
  }
  return got.find("\r\n\r\n") + 4;
}

// At the cap, connections whose refusal (or "100 Continue") was left half
// in the socket of a client that reads nothing, behind answers that filled
// it, must not keep fresh clients out: such a send never waits for its
// client. Each connection pipelines an answer sized near what the kernel
// takes, then the request that is refused; over a spread of sizes some
// leave the refusal half-sent. Default time limits: a refusal that waited
// for its client would hold its place for the minute of the write limit.
TEST_F(HTTPServerTest, RefusalsLeftHalfSentAtTheCapDoNotKeepFreshClientsOut) {
  const int mss = 536;
  struct Case {
    const char* name;
    std::string last;  // the request after the answer that fills the socket
    size_t below, step;  // the answers' sizes: from this much short of the room, in these steps
    bool leftHalfSent;   // some of them are seen to be left half-sent
  } cases[] = {
      {"400 without Host", "GET /x HTTP/1.1\r\n\r\n", 3000, 50, true},
      // Its 25 bytes almost always fit the kernel's last queued segment
      // behind an answer that was taken whole, so few if any are left
      // half-sent; the fresh clients must get in all the same.
      {"100 Continue", "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", 400, 5,
       false},
  };
  testsupport::TempDir dir;
  std::string path = dir.write("big.log", "");
  ASSERT_EQ(truncate(path.c_str(), 50 << 20), 0);
  auto file = std::make_shared<OpenFile>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPLimits limits;
    limits.maxConns = (tc.below + tc.below / 4) / tc.step + 8;
    // Where the kernel's segments end moves with its timing, so a spread
    // may leave no refusal half-sent: then it is set up again, on a new
    // server with the room measured anew.
    const int tries = 8;
    std::vector<std::unique_ptr<NonReader>> halfSent;
    std::string host;  // the server's address
    int tried = 0;
    for (bool reached = false; !reached && tried < tries; tried++) {
      if (srv_) {
        halfSent.clear();
        TearDown();
        srv_.reset();
      }
      // What the kernel remembers of earlier connections between two
      // addresses (their window, their reordering) shapes how it sends:
      // each set-up has addresses nothing has talked to yet.
      std::string probeHost = unusedLoopbackAddress();
      host = unusedLoopbackAddress();
      start(
          [file](ResponseWriter& w, Request& r) {
            if (r.url.path == "/big") return w.writeFile(file, 0, 50 << 20);
            if (r.url.path == "/fill") return w.write(std::string(std::stoul(r.queryValue("n")), 'f'));
            w.write("ok");
          },
          limits, host);
      size_t capacity = roomFor(mss, probeHost);
      ASSERT_GT(capacity, 20000u);
      size_t head = headLength(port(), capacity, host);
      ASSERT_GT(head, 0u);
      // Answers from a little short of the room to a little over it. The
      // kernel adds a send to its last queued segment as long as that has
      // room, and starts another only under its memory limit: what follows
      // an answer that ends close to the end of that segment is taken in part.
      for (size_t total = capacity - tc.below; total < capacity + tc.below / 4; total += tc.step) {
        std::string fill = fmt::format("GET /fill?n={} HTTP/1.1\r\nHost: a\r\n\r\n", total - head);
        halfSent.push_back(std::make_unique<NonReader>(port(), fill + tc.last, mss, host));
        ASSERT_TRUE(halfSent.back()->ok());
      }
      // A refusal that found no room for itself gives up its connection at once.
      reached = !tc.leftHalfSent || testsupport::eventually([&] {
        return countClosed(halfSent, [](const auto& c) { return c->reset(); }) > 0;
      }, 10s);
    }
    if (tc.leftHalfSent) {
      ASSERT_TRUE(countClosed(halfSent, [](const auto& c) { return c->reset(); }) > 0)
          << "no refusal was left half-sent in " << tries << " tries: the fixture did not reach its case";
      std::cout << tc.name << ": a refusal was left half-sent in try " << tried << "\n";
    }
    // Then more clients than there are places take nothing of a 50 MB
    // answer: the cap is reached whatever the others did, and the oldest
    // that wait for their client, those above first, make room.
    std::vector<std::unique_ptr<NonReader>> stalled;
    for (size_t i = 0; i < limits.maxConns + 8; i++) {
      stalled.push_back(std::make_unique<NonReader>(port(), "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", 0, host));
      ASSERT_TRUE(stalled.back()->ok());
    }
    base::Duration longest{};
    expectFreshClientsServed(port(), 30s, &longest, host);
    std::cout << tc.name << ": the slowest of ten fresh clients was answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
    TearDown();
    srv_.reset();
  }
}

TEST_F(HTTPServerTest, ShutdownClosesAConnectionStillSendingItsHead) {
  start(echo, patientLimits());
  httptest::Client c(port());
  // The second head arrives with the first request, so it is in the
  // server's hands once the first answer is back.
  ASSERT_TRUE(c.writeRaw("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n"));
  ASSERT_TRUE(c.read());
  base::Error e = shutdown(30s);
  EXPECT_FALSE(e) << "shutdown waited for a half-sent request: " << e.text();
  EXPECT_TRUE(c.closedByPeer());
}

// A server destroyed after a shutdown that gave up leaves no thread behind
// that still serves a connection, nor one that takes the server down later.
TEST_F(HTTPServerTest, DestroyedServerLeavesNoConnectionRunning) {
  testsupport::TempDir dir;
  std::string path = dir.write("big.log", "");
  ASSERT_EQ(truncate(path.c_str(), 50 << 20), 0);
  auto file = std::make_shared<OpenFile>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"a handler that waits for its request's end", "/wait"},
      {"an answer its client does not take", "/big"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = std::make_shared<Signals>();
    std::weak_ptr<Signals> held = s;
    start([s, file](ResponseWriter& w, Request& r) {
      s->entered.fire();
      if (r.url.path == "/big") return w.writeFile(file, 0, 50 << 20);
      (void)r.ctx.waitFor(60s);
      w.write("late");
    }, patientLimits());
    NonReader c(port(), "GET " + tc.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(s->entered.waitFor(10s));
    s.reset();
    // The client stays, so the shutdown gives up on its connection.
    EXPECT_TRUE(shutdown(100ms));
    serving_.join();
    srv_.reset();
    EXPECT_TRUE(held.expired()) << "the server's handler is still held after it was destroyed";
  }
}

TEST_F(HTTPServerTest, ClientThatLeavesEndsTheRequestScope) {
  auto s = std::make_shared<Signals>();
  start([s](ResponseWriter& w, Request& r) {
    s->entered.fire();
    base::Error e = r.ctx.waitFor(20s);
    s->canceled = base::is(e, base::ErrCanceled);
    s->ended.fire();
    w.write("late");
  });
  httptest::Client c(port());
  ASSERT_TRUE(c.send("GET", "/wait"));
  ASSERT_TRUE(s->entered.waitFor(5s));
  c.close();
  ASSERT_TRUE(s->ended.waitFor(5s)) << "the handler's scope did not end when the client left";
  EXPECT_TRUE(s->canceled);
}

TEST_F(HTTPServerTest, PipelinedRequestIsNotADisconnect) {
  std::atomic<int> doneEarly{0};
  start([&](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(100ms);
    if (r.ctx.done()) doneEarly++;
    w.write(r.url.path);
  });
  httptest::Client c(port());
  ASSERT_TRUE(c.writeRaw("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.read();
  auto b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/a");
  EXPECT_EQ(b->body, "/b");
  EXPECT_EQ(doneEarly.load(), 0);
}

TEST_F(HTTPServerTest, ShutdownClosesIdleAndWaitsForActive) {
  auto s = std::make_shared<Signals>();
  start([s](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      s->entered.fire();
      s->release.waitFor(20s);
      s->ended.fire();
    }
    w.write("done");
  });
  httptest::Client idle(port());
  ASSERT_TRUE(idle.roundTrip("GET", "/fast"));
  httptest::Client busy(port());
  ASSERT_TRUE(busy.send("GET", "/slow"));
  ASSERT_TRUE(s->entered.waitFor(5s));

  // The active request goes on until released, after the shutdown has begun
  // (the idle connection is closed): the shutdown must return only after it.
  base::Error stopErr;
  std::atomic<bool> endedBeforeReturn{false};
  std::thread stopper([&] {
    stopErr = shutdown();
    endedBeforeReturn = s->ended.fired();
  });
  EXPECT_TRUE(idle.closedByPeer());
  s->release.fire();
  stopper.join();
  EXPECT_FALSE(stopErr);
  EXPECT_TRUE(endedBeforeReturn) << "shutdown did not wait for the active request";
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("connection"), "close");
  serving_.join();
  EXPECT_TRUE(base::is(serveErr_, ErrServerClosed));
  EXPECT_FALSE(httptest::Client(port()).connected());
}

TEST_F(HTTPServerTest, ShutdownGivesUpAtItsDeadline) {
  auto s = std::make_shared<Signals>();
  start([s](ResponseWriter& w, Request&) {
    s->entered.fire();
    s->release.waitFor(20s);
    w.write("x");
  });
  httptest::Client c(port());
  ASSERT_TRUE(c.send("GET", "/stuck"));
  ASSERT_TRUE(s->entered.waitFor(5s));
  base::Error e = shutdown(150ms);
  EXPECT_TRUE(base::is(e, base::ErrDeadlineExceeded)) << e.text();
  s->release.fire();
  EXPECT_FALSE(shutdown());
}

TEST_F(HTTPServerTest, HijackedConnectionIsLeftAlone) {
  auto s = std::make_shared<Signals>();
  HTTPLimits limits;
  limits.idleTimeout = limits.headerTimeout = limits.bodyTimeout = limits.writeTimeout = 200ms;
  limits.maxConns = 1;
  start(
      [s](ResponseWriter& w, Request&) {
        auto h = w.hijack();
        if (h) s->conn = *h;
        s->entered.fire();
      },
      limits);
  httptest::Client c(port());
  ASSERT_TRUE(c.send("GET", "/ws"));
  ASSERT_TRUE(s->entered.waitFor(5s));
  ASSERT_TRUE(s->conn);
  std::shared_ptr<Hijacked> conn = s->conn;
  // Its writes may wait as long as its new owner lets them.
  timeval sendLimit{1, 0};
  socklen_t len = sizeof sendLimit;
  ASSERT_EQ(getsockopt(conn->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, &len), 0);
  EXPECT_EQ(sendLimit.tv_sec + sendLimit.tv_usec, 0) << "the write limit stayed on an upgraded connection";
  // Outside the limits: it does not fill the only place, and outlasts the
  // idle limit that closes a silent connection opened after it.
  httptest::Client silent(port());
  EXPECT_TRUE(silent.closedByPeer(30s));
  boost::system::error_code ec;
  boost::asio::write(conn->socket, boost::asio::buffer(std::string("still here")), ec);
  EXPECT_FALSE(ec);
  char buf[16] = {0};
  ssize_t n = recv(c.socket().native_handle(), buf, 10, MSG_WAITALL);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "still here");
  // A stop ends it all the same, though its owner never lets go.
  EXPECT_FALSE(shutdown());
  EXPECT_TRUE(c.closedByPeer(5s));
  conn->socket.close(ec);
}

TEST_F(HTTPServerTest, BusyAddressFailsToListen) {
  start(echo);
  std::string addr = "127.0.0.1:" + std::to_string(port());
  HTTPServer second(addr, echo);
  base::Error e = second.listenAndServe();
  EXPECT_EQ(e.text(), "listen tcp " + addr + ": bind: address already in use");
  HTTPServer noPort("127.0.0.1", echo);
  EXPECT_EQ(noPort.listen().text(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace web

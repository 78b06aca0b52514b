/*
 * Drives the HTTP server end to end over loopback. Each test starts a server with its own handler
 * and talks to it through httptest::Client, either with whole round trips or with raw bytes. The
 * tests cover keep-alive and HEAD, Expect and parse errors, cancelation when the client leaves,
 * pipelining, shutdown, hijacking and listen errors. Handlers coordinate with the test thread
 * through a shared Signals object. TearDown always shuts the server down and joins the serving
 * thread.
 */
#include "internal/api/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/write.hpp>

#include "internal/api/httptest.h"
#include "internal/base/sync.h"
#include "tests/support/support.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, serving on its own thread; shut down at
// the end of each test.
class HTTPServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose. listen succeeds before the serving thread starts, so port() is
  // valid at once.
  void start(Handler h) {
    srv_ = std::make_unique<HTTPServer>("127.0.0.1:0", std::move(h));
    ASSERT_FALSE(srv_->listen());
    serving_ = std::thread([this] { serveErr_ = srv_->serve(); });
  }

  // Returns the context's error when the budget runs out before the active requests end.
  base::Error shutdown(base::Duration budget = 5s) {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), budget);
    base::Error e = srv_->shutdown(ctx);
    cancel();
    return e;
  }

  // Shuts the server down even if the test already did; a repeated shutdown with nothing active
  // returns at once.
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

TEST_F(HTTPServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start(echo);
  httptest::Client c(port());
  ASSERT_TRUE(c.connected());
  auto a = c.roundTrip("GET", "/one?x=1");
  ASSERT_TRUE(a);
  // The trailing space stands for the empty body in echo's format.
  EXPECT_EQ(a->body, "GET /one x=1 ");
  EXPECT_TRUE(a->keepAlive);
  auto b = c.roundTrip("PUT", "/two", "payload");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "PUT /two  payload");
  // HEAD: the length of the body GET would send, and no body.
  auto h = c.roundTrip("HEAD", "/three");
  ASSERT_TRUE(h);
  // 13 is the length of "HEAD /three  ", which echo writes for HEAD. The bytes are counted but not
  // sent.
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
  // Reads exactly the 25 bytes of the interim answer before sending the body.
  ssize_t n = recv(c.socket().native_handle(), buf, 25, MSG_WAITALL);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.writeRaw("body"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /x  body");

  httptest::Client bad(port());
  // No valid request line, so the server answers 400 and closes.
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

TEST_F(HTTPServerTest, ClientThatLeavesEndsTheRequestScope) {
  auto s = std::make_shared<Signals>();
  start([s](ResponseWriter& w, Request& r) {
    s->entered.fire();
    // The 20 s bound means a returned ErrCanceled comes from cancelation, not from a timeout.
    base::Error e = r.ctx.waitFor(20s);
    s->canceled = base::is(e, base::ErrCanceled);
    s->ended.fire();
    w.write("late");
  });
  httptest::Client c(port());
  ASSERT_TRUE(c.send("GET", "/wait"));
  ASSERT_TRUE(s->entered.waitFor(5s));
  // Closing makes the watcher see POLLRDHUP and cancel the request's context.
  c.close();
  ASSERT_TRUE(s->ended.waitFor(5s)) << "the handler's scope did not end when the client left";
  EXPECT_TRUE(s->canceled);
}

TEST_F(HTTPServerTest, PipelinedRequestIsNotADisconnect) {
  std::atomic<int> doneEarly{0};
  start([&](ResponseWriter& w, Request& r) {
    // While this sleeps, /b is already buffered; the context must not end because of it.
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
  // Runs on its own thread because shutdown blocks until the slow request ends.
  std::thread stopper([&] {
    stopErr = shutdown();
    endedBeforeReturn = s->ended.fired();
  });
  // The idle connection closes while the slow request is still held.
  EXPECT_TRUE(idle.closedByPeer());
  s->release.fire();
  stopper.join();
  EXPECT_FALSE(stopErr);
  EXPECT_TRUE(endedBeforeReturn) << "shutdown did not wait for the active request";
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // Shutdown began during the handler, so the answer ends the connection.
  EXPECT_EQ(r->header("connection"), "close");
  serving_.join();
  EXPECT_TRUE(base::is(serveErr_, ErrServerClosed));
  // serve has closed the listening socket, so new connections are refused.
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
  // The handler is still blocked, so the 150 ms deadline expires. After its release, a second
  // shutdown succeeds.
  base::Error e = shutdown(150ms);
  EXPECT_TRUE(base::is(e, base::ErrDeadlineExceeded)) << e.text();
  s->release.fire();
  EXPECT_FALSE(shutdown());
}

TEST_F(HTTPServerTest, HijackedConnectionIsLeftAlone) {
  auto s = std::make_shared<Signals>();
  start([s](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    if (h) s->conn = *h;
    s->entered.fire();
  });
  httptest::Client c(port());
  ASSERT_TRUE(c.send("GET", "/ws"));
  ASSERT_TRUE(s->entered.waitFor(5s));
  ASSERT_TRUE(s->conn);
  std::shared_ptr<Hijacked> conn = s->conn;
  // The hijacked connection is out of the active count, so shutdown returns without waiting and
  // leaves the socket open.
  EXPECT_FALSE(shutdown(1s));
  boost::system::error_code ec;
  boost::asio::write(conn->socket, boost::asio::buffer(std::string("still here")), ec);
  EXPECT_FALSE(ec);
  char buf[16] = {0};
  ssize_t n = recv(c.socket().native_handle(), buf, 10, MSG_WAITALL);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "still here");
  conn->socket.close(ec);
}

TEST_F(HTTPServerTest, BusyAddressFailsToListen) {
  start(echo);
  std::string addr = "127.0.0.1:" + std::to_string(port());
  // Binding the port already in use fails with EADDRINUSE before serve runs.
  HTTPServer second(addr, echo);
  base::Error e = second.listenAndServe();
  EXPECT_EQ(e.text(), "listen tcp " + addr + ": bind: address already in use");
  HTTPServer noPort("127.0.0.1", echo);
  EXPECT_EQ(noPort.listen().text(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace api

// Upgraded connections under the HTTP server's room rules, with the default
// time limits: at the upgrade cap a new upgrade gets in (a stalled stream
// makes room first, then the one silent longest), and a stream whose client
// takes nothing is closed at the write limit. Slow: these wait out the limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/web/http.h"
#include "internal/web/httptest.h"
#include "internal/web/websocket.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/base/sync.h"
#include "tests/support/support.h"

namespace web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

// What the server's streams share with the test.
struct Streams {
  std::atomic<int> open{0};                    // streams alive
  std::atomic<steady::rep> floodStarted{0};    // when the last flood began
  std::shared_ptr<std::string> payload = std::make_shared<std::string>(1u << 20, 'p');
};

// A server-side stream as the program's streams are: a read loop that ends
// it when the socket fails, and on "/flood" messages sent for as long as
// they go. It lets go of its socket (and its place) once both loops end.
class testStream : public std::enable_shared_from_this<testStream> {
 public:
  testStream(std::shared_ptr<wsStream> ws, std::shared_ptr<Streams> s) : ws_(std::move(ws)), s_(std::move(s)) {
    s_->open++;
  }
  ~testStream() { s_->open--; }

  void start(bool flood) {
    read();
    if (!flood) return;
    s_->floodStarted = steady::now().time_since_epoch().count();
    ws_->binary(true);
    send();
  }

 private:
  void read() {
    ws_->async_read(buf_, [self = shared_from_this()](wsError ec, size_t) {
      self->buf_.clear();
      if (ec) return self->end();
      self->read();
    });
  }
  void send() {
    ws_->async_write(asio::buffer(*s_->payload), [self = shared_from_this()](wsError ec, size_t) {
      if (ec) return self->end();
      self->send();
    });
  }
  void end() {
    if (ended_) return;
    ended_ = true;
    dropWebsocket(ws_);
  }

  std::shared_ptr<wsStream> ws_;
  std::shared_ptr<Streams> s_;
  boost::beast::flat_buffer buf_;
  bool ended_ = false;
};

// A WebSocket client on a raw loopback socket that sends its handshake and
// then neither reads nor writes; small gives it a 4 KiB receive buffer.
class rawUpgrade {
 public:
  rawUpgrade(int port, const std::string& path, bool small = false)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (small) {
      int size = 4096;
      setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::string req = "GET " + path +
                      " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto sent = steady::now();
    if (::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    // The answer's head, a byte at a time so that nothing behind it is taken.
    std::string head;
    char ch;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 60'000) != 1 || recv(fd_.get(), &ch, 1, 0) != 1) return;
      head.push_back(ch);
    }
    took_ = steady::now() - sent;
    if (head.starts_with("HTTP/1.1 ")) status_ = std::atoi(head.c_str() + 9);
  }
  int status() const { return status_; }
  // From the handshake sent to the answer's head read.
  steady::duration took() const { return took_; }
  // The code of the close frame that closed() saw, when it had come whole; 0 before.
  int closeCode() const { return closeCode_; }
  // True once the server closed or reset the connection. A client that
  // read nothing sees the reset; one that was sent nothing more, a close
  // frame (answered, as a browser does) or the end.
  bool closed() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLERR | POLLHUP)) return true;
    unsigned char c[4];
    ssize_t n = recv(fd_.get(), c, sizeof c, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 1 && c[0] == 0x88) {
      if (n == 4 && !closeAnswered_) closeCode_ = c[2] << 8 | c[3];
      if (!closeAnswered_) {
        const unsigned char maskedClose[] = {0x88, 0x80, 0, 0, 0, 0};
        closeAnswered_ = ::send(fd_.get(), maskedClose, sizeof maskedClose, MSG_NOSIGNAL) > 0;
        ::shutdown(fd_.get(), SHUT_WR);
      }
      return true;
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  base::UniqueFd fd_;
  int status_ = 0;
  steady::duration took_{};
  bool closeAnswered_ = false;
  int closeCode_ = 0;
};

class UpgradeTest : public ::testing::Test {
 protected:
  void start(HTTPLimits limits) {
    auto s = streams_;
    srv_ = std::make_unique<HTTPServer>(
        "127.0.0.1:0",
        [this, s](ResponseWriter& w, Request& r) {
          if (r.url.path == "/healthz") return w.write("ok");
          if (r.url.path == "/held") {
            heldEntered_.fire();
            heldRelease_.waitFor(30s);
          }
          bool flood = r.url.path == "/flood";
          upgradeWebsocket(w, r, asio::make_strand(srv_->executor()), "",
                           [s, flood](std::shared_ptr<wsStream> ws, wsError ec) {
                             if (!ws || ec) return dropWebsocket(ws);
                             std::make_shared<testStream>(ws, s)->start(flood);
                           });
        },
        limits);
    ASSERT_FALSE(srv_->listen());
    serving_ = std::thread([this] { (void)srv_->serve(); });
  }

  void TearDown() override {
    if (!srv_) return;
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
    (void)srv_->shutdown(ctx);
    cancel();
    serving_.join();
  }

  int port() const { return srv_->port(); }

  std::shared_ptr<Streams> streams_ = std::make_shared<Streams>();
  base::Signal heldEntered_, heldRelease_;  // a "/held" upgrade waits for heldRelease_ before it is taken
  std::unique_ptr<HTTPServer> srv_;
  std::thread serving_;
};

int64_t ms(steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The cap held by idle streams and one whose client takes nothing: for a
// minute and a half a new upgrade gets in every second, each making room;
// the stalled stream goes first, then the idle ones, oldest first.
TEST_F(UpgradeTest, AtTheUpgradeCapANewUpgradeAlwaysGetsIn) {
  HTTPLimits limits;
  limits.maxUpgrades = 6;
  start(limits);
  std::vector<std::unique_ptr<rawUpgrade>> idle;  // in the order they came
  auto addIdle = [&] {
    idle.push_back(std::make_unique<rawUpgrade>(port(), "/idle"));
    return idle.back()->status();
  };
  ASSERT_EQ(addIdle(), 101);
  ASSERT_EQ(addIdle(), 101);
  rawUpgrade stalled(port(), "/flood", true);
  ASSERT_EQ(stalled.status(), 101);
  for (int i = 0; i < 3; i++) ASSERT_EQ(addIdle(), 101);
  ASSERT_TRUE(testsupport::eventually([&] { return streams_->open == 6; }));

  auto begin = steady::now();
  steady::duration slowest{};
  std::optional<steady::duration> stalledClosedAt;
  size_t made = 0;
  while (steady::now() - begin < 90s) {
    ASSERT_EQ(addIdle(), 101) << "new upgrade " << made << " was refused";
    made++;
    slowest = std::max(slowest, idle.back()->took());
    // Well before the write limit would have made room.
    ASSERT_LT(idle.back()->took(), 30s) << "new upgrade " << made << " waited";
    // Each one made room for itself: one stream went, and the cap holds.
    ASSERT_TRUE(testsupport::eventually([&] {
      size_t closed = std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->closed(); });
      return closed + (stalled.closed() ? 1 : 0) == made;
    }, 30s)) << "after new upgrade " << made;
    if (!stalledClosedAt && stalled.closed()) stalledClosedAt = steady::now() - begin;
    // The idle ones went in the order they came.
    size_t closed = std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->closed(); });
    for (size_t i = 0; i < closed; i++) ASSERT_TRUE(idle[i]->closed()) << "idle stream " << i << " outlived a younger one";
    // Those closed with a close frame go once their client answered it.
    EXPECT_TRUE(testsupport::eventually([&] { return streams_->open <= 6 + 1; })) << streams_->open;
    std::this_thread::sleep_for(1s);  // the pace of the new upgrades
  }
  ASSERT_TRUE(stalledClosedAt) << "the stalled stream outlived every idle one";
  // Closed by a room-making, not by the write limit.
  EXPECT_LT(*stalledClosedAt, 30s);
  std::cout << made << " new upgrades over 90 s, the slowest answered in " << ms(slowest)
            << " ms; the stalled stream made room " << ms(*stalledClosedAt) << " ms in\n";
}

// A client that takes nothing of what its stream sends is closed at the
// write limit (a minute), not before, and its place comes free.
TEST_F(UpgradeTest, StreamWhoseClientTakesNothingIsClosedAtTheWriteLimit) {
  HTTPLimits limits;
  start(limits);
  rawUpgrade client(port(), "/flood", true);
  ASSERT_EQ(client.status(), 101);
  ASSERT_TRUE(testsupport::eventually([&] { return streams_->floodStarted != 0; }));
  steady::time_point flooding{steady::duration(streams_->floodStarted.load())};
  ASSERT_TRUE(testsupport::eventually([&] { return client.closed(); }, 150s));
  auto took = steady::now() - flooding;
  EXPECT_GE(took, limits.writeTimeout);
  EXPECT_LE(took, limits.writeTimeout * 11 / 10);
  EXPECT_TRUE(testsupport::eventually([&] { return streams_->open == 0; }));
  std::cout << "closed " << ms(took) << " ms after its stream began to send\n";
}

// A stop ends every stream at once: a close frame saying the server goes
// away, and the socket of a client that does not answer it soon after. An
// upgrade whose handler still runs when the stop begins is refused.
TEST_F(UpgradeTest, AStopEndsEveryStreamAndRefusesUpgradesAfterIt) {
  start(HTTPLimits{});
  rawUpgrade answering(port(), "/idle"), silent(port(), "/idle");
  ASSERT_EQ(answering.status(), 101);
  ASSERT_EQ(silent.status(), 101);
  ASSERT_TRUE(testsupport::eventually([&] { return streams_->open == 2; }));
  std::optional<rawUpgrade> late;
  std::thread lateClient([&] { late.emplace(port(), "/held"); });
  ASSERT_TRUE(heldEntered_.waitFor(10s));
  base::Error stopErr;
  std::thread stopping([&] {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 30s);
    stopErr = srv_->shutdown(ctx);
    cancel();
  });
  bool told = testsupport::eventually([&] { return answering.closed(); });
  heldRelease_.fire();
  lateClient.join();
  stopping.join();
  ASSERT_TRUE(told) << "no close frame came";
  EXPECT_EQ(answering.closeCode(), 1001);
  EXPECT_EQ(late->status(), 503);
  EXPECT_FALSE(stopErr) << stopErr.text();
  // The silent one's socket was shut down, so its stream went too.
  EXPECT_TRUE(testsupport::eventually([&] { return streams_->open == 0; })) << streams_->open << " streams left";
  EXPECT_TRUE(silent.closed());
}

// A burst of upgrades far beyond the cap, from one client that reads
// everything: each is answered 101 or 503, never dropped before its status
// line, and a stream closed to make room gets a close frame after its 101.
TEST_F(UpgradeTest, ABurstBeyondTheUpgradeCapIsAnsweredEveryTime) {
  HTTPLimits limits;
  start(limits);
  const size_t kBurst = 1000;
  struct burstClient {
    base::UniqueFd fd;
    std::string got;     // what came, up to the answer's head and one byte more
    int status = 0;      // of the answer's head, once it is in
    bool ended = false;  // the server closed it
  };
  std::vector<burstClient> clients(kBurst);
  const std::string req =
      "GET /idle HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : clients) {
    c.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(c.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  // All at once: every connection is open before any request goes.
  for (auto& c : clients) ASSERT_EQ(::send(c.fd.get(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));

  // Reads every client until the server ends it; an answered one is let go
  // once its head is in and, for a 101, the byte after it (a close frame's).
  auto headEnd = [](const burstClient& c) { return c.got.find("\r\n\r\n"); };
  auto settled = [&](const burstClient& c) {
    size_t end = headEnd(c);
    if (end == std::string::npos) return c.ended;
    return c.status != 101 || c.ended || c.got.size() > end + 4;
  };
  auto pump = [&] {
    std::vector<pollfd> fds;
    std::vector<burstClient*> who;
    for (auto& c : clients) {
      if (settled(c)) continue;
      fds.push_back({c.fd.get(), POLLIN, 0});
      who.push_back(&c);
    }
    if (fds.empty() || poll(fds.data(), fds.size(), 100) <= 0) return;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      burstClient& c = *who[i];
      char buf[512];
      ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) c.ended = true;
        continue;
      }
      c.got.append(buf, static_cast<size_t>(n));
      if (c.status == 0 && headEnd(c) != std::string::npos && c.got.starts_with("HTTP/1.1 ")) {
        c.status = std::atoi(c.got.c_str() + 9);
      }
    }
  };
  // Every one is answered, and the room-making ends with the cap held.
  auto open101 = [&] {
    return std::count_if(clients.begin(), clients.end(), [&](const burstClient& c) {
      return c.status == 101 && !c.ended && c.got.size() == headEnd(c) + 4;
    });
  };
  ASSERT_TRUE(testsupport::eventually([&] {
    pump();
    return std::all_of(clients.begin(), clients.end(), [&](const burstClient& c) { return c.status != 0 || c.ended; }) &&
           open101() <= static_cast<long>(limits.maxUpgrades);
  }, 120s));
  size_t switched = 0, refused = 0, closedWithFrame = 0, unanswered = 0;
  for (size_t i = 0; i < clients.size(); i++) {
    const burstClient& c = clients[i];
    if (c.status != 101 && c.status != 503) {
      ADD_FAILURE() << "upgrade " << i << " got no answer: " << base::quote(c.got);
      unanswered++;
      continue;
    }
    if (c.status == 503) {
      refused++;
      continue;
    }
    switched++;
    size_t end = headEnd(c);
    if (c.got.size() > end + 4) {
      // The first byte after the 101: a close frame (FIN and opcode 8).
      EXPECT_EQ(static_cast<unsigned char>(c.got[end + 4]), 0x88) << "upgrade " << i;
      closedWithFrame++;
    } else {
      EXPECT_FALSE(c.ended) << "upgrade " << i << " was closed after its 101 without a close frame";
    }
  }
  EXPECT_LE(switched - closedWithFrame, limits.maxUpgrades);
  std::cout << kBurst << " upgrades at once: " << switched << " x 101 (" << closedWithFrame
            << " of them closed with a close frame to make room), " << refused << " x 503, " << unanswered
            << " unanswered\n";
}

// Keeps n upgrade requests pending from the loopback address from: each
// connection sends its handshake as soon as it is open, and is reset and
// opened anew once any answer reaches it. Runs on a thread of its own
// until it is destroyed.
class upgradeCrowd {
 public:
  upgradeCrowd(int port, const std::string& from, size_t n)
      : epoll_(epoll_create1(EPOLL_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), conns_(n) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from_.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &from_.sin_addr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStop;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &ev);
    for (size_t i = 0; i < n; i++) open(i);
    thread_ = std::thread([this] { run(); });
  }
  ~upgradeCrowd() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  size_t switched() const { return switched_; }
  size_t refused() const { return refused_; }
  size_t failedOpens() const { return failedOpens_; }

 private:
  static constexpr uint64_t kStop = ~uint64_t{0};
  struct conn {
    base::UniqueFd fd;
    bool sent = false;
  };

  void open(size_t i) {
    conn& c = conns_[i];
    c = conn{};
    c.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    // The port is picked at connect, so closed connections' ports come
    // back; the reset leaves none waiting out their time.
    setsockopt(c.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    linger l{1, 0};
    setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (bind(c.fd.get(), reinterpret_cast<sockaddr*>(&from_), sizeof from_) != 0 ||
        (connect(c.fd.get(), reinterpret_cast<sockaddr*>(&to_), sizeof to_) != 0 && errno != EINPROGRESS)) {
      failedOpens_++;
      c.fd.reset();
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.fd.get(), &ev);
  }

  void run() {
    const std::string req =
        "GET /idle HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    epoll_event events[256];
    for (;;) {
      int n = epoll_wait(epoll_.get(), events, 256, 1000);
      for (int k = 0; k < n; k++) {
        if (events[k].data.u64 == kStop) return;
        size_t i = events[k].data.u64;
        conn& c = conns_[i];
        uint32_t got = events[k].events;
        if (!c.sent && (got & EPOLLOUT) && !(got & (EPOLLERR | EPOLLHUP | EPOLLIN))) {
          c.sent = ::send(c.fd.get(), req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
          if (c.sent) continue;
        }
        char head[16] = {0};
        ssize_t r = recv(c.fd.get(), head, sizeof head, MSG_DONTWAIT);
        if (r < 0 && errno == EAGAIN) continue;
        std::string_view status(head, r > 12 ? 12 : 0);
        if (status == "HTTP/1.1 101") switched_++;
        if (status == "HTTP/1.1 503") refused_++;
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        open(i);
      }
    }
  }

  base::UniqueFd epoll_, stop_;
  sockaddr_in to_{}, from_{};
  std::vector<conn> conns_;  // the crowd's thread only, once it runs
  std::atomic<size_t> switched_{0}, refused_{0}, failedOpens_{0};
  std::thread thread_;
};

// Upgrades that wait for a place hold connection places: at the
// connection cap they make room like clients not yet answered. One client
// keeps 3,000 upgrade requests pending from 127.0.0.2 for 30 s, far beyond
// both caps; a fresh GET from 127.0.0.1 every second gets in at once.
TEST_F(UpgradeTest, UpgradesWaitingForAPlaceDoNotKeepFreshClientsOut) {
  // The fresh client waits behind the crowd's connections already in the
  // listening socket's queue, some two thousand: well under a second on a
  // quiet machine, longer when every core is busy, and several times that
  // under ThreadSanitizer. Upgrades that held their connection places
  // kept it out 5 to 10 s.
#ifdef __SANITIZE_THREAD__
  const steady::duration kAnswered = 10s;
#else
  const steady::duration kAnswered = 3s;
#endif
  raiseFileLimit();
  start(HTTPLimits{});
  const size_t maxConns = srv_->limits().maxConns;
  upgradeCrowd crowd(port(), "127.0.0.2", 3000);
  // Both caps reached: the table is full, and upgrades are refused.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return srv_->openConnections() >= maxConns - maxConns / 10 && crowd.refused() > 0; }, 60s))
      << srv_->openConnections() << " connections open, " << crowd.refused() << " upgrades refused";
  auto begin = steady::now();
  steady::duration slowest{};
  int asked = 0;
  while (steady::now() - begin < 30s) {
    auto sent = steady::now();
    httptest::Client fresh(port());
    ASSERT_TRUE(fresh.send("GET", "/healthz")) << "fresh client " << asked;
    pollfd p{fresh.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(ms(kAnswered))), 1)
        << "fresh client " << asked << " was not answered within " << ms(kAnswered) << " ms";
    auto r = fresh.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    slowest = std::max(slowest, steady::now() - sent);
    asked++;
    std::this_thread::sleep_for(1s);  // the pace of the fresh clients
  }
  EXPECT_EQ(crowd.failedOpens(), 0u);
  std::cout << asked << " fresh clients over 30 s, the slowest answered in " << ms(slowest) << " ms; the crowd got "
            << crowd.switched() << " x 101 and " << crowd.refused() << " x 503\n";
}

// A WebSocket client on the test's own executor, from a loopback address
// of its choice, that reads everything: it pings every ping (when set) and
// sends a message every say (when set). Closed once the server ends it.
class chattyClient : public std::enable_shared_from_this<chattyClient> {
 public:
  chattyClient(asio::io_context& ioc, steady::duration ping, steady::duration say)
      : ws_(asio::make_strand(ioc)), timer_(ws_.get_executor()), ping_(ping), say_(say) {}

  // Connects from the address from and upgrades; false when refused.
  bool open(const std::string& from, int port) {
    wsError ec;
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (!ec) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) ws_.handshake("127.0.0.1", "/idle", ec);
    if (ec) {
      std::cout << "upgrade from " << from << ": " << ec.message() << "\n";
      return false;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->read();
      self->tick();
    });
    return true;
  }
  bool closed() const { return closed_; }
  // Ends it from the test's side (on its strand).
  void drop() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      wsError ignored;
      self->timer_.cancel();
      self->ws_.next_layer().close(ignored);
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](wsError ec, size_t) {
      self->buf_.clear();
      if (ec) {
        self->closed_ = true;
        self->timer_.cancel();
        return;
      }
      self->read();
    });
  }
  void tick() {
    timer_.expires_after(ping_ != steady::duration::zero() ? ping_ : say_);
    timer_.async_wait([self = shared_from_this()](wsError ec) {
      if (ec || self->closed_) return;
      if (self->ping_ != steady::duration::zero()) {
        self->ws_.async_ping({}, [self](wsError) {});
      } else {
        self->ws_.async_write(asio::buffer(self->message_), [self](wsError, size_t) {});
      }
      self->tick();
    });
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  steady::duration ping_, say_;
  boost::beast::flat_buffer buf_;
  std::string message_ = "hello";
  std::atomic<bool> closed_{false};
};

// One host cannot keep closing another's stream: with the cap held by
// streams from 127.0.0.2 that ping four times a second, and new upgrades
// from there twice a second, a viewer from 127.0.0.1 that talks every 3 s
// (silent longer than any of them) stays open for a minute; the new ones
// make room among their own.
TEST_F(UpgradeTest, AtTheUpgradeCapTheAddressHoldingMostMakesRoom) {
  HTTPLimits limits;
  limits.maxUpgrades = 16;
  start(limits);
  // The clients' executor, ended however the test ends.
  struct clientThread {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
    std::thread t{[this] { ioc.run(); }};
    ~clientThread() {
      work.reset();
      ioc.stop();
      t.join();
    }
  } clients;
  asio::io_context& ioc = clients.ioc;
  std::vector<std::shared_ptr<chattyClient>> crowd;
  auto addPinger = [&] {
    crowd.push_back(std::make_shared<chattyClient>(ioc, 250ms, steady::duration::zero()));
    return crowd.back()->open("127.0.0.2", port());
  };
  auto viewer = std::make_shared<chattyClient>(ioc, steady::duration::zero(), 3s);
  ASSERT_TRUE(viewer->open("127.0.0.1", port()));
  for (size_t i = 1; i < limits.maxUpgrades; i++) ASSERT_TRUE(addPinger()) << "pinger " << i;
  ASSERT_TRUE(testsupport::eventually([&] { return streams_->open == int(limits.maxUpgrades); }));

  auto begin = steady::now();
  size_t added = 0;
  while (steady::now() - begin < 60s && !viewer->closed()) {
    ASSERT_TRUE(addPinger()) << "new upgrade " << added << " was refused";
    added++;
    std::this_thread::sleep_for(500ms);  // the pace of the new upgrades
  }
  EXPECT_FALSE(viewer->closed()) << "the viewer was closed to make room after "
                                 << ms(steady::now() - begin) << " ms";
  size_t closed = std::count_if(crowd.begin(), crowd.end(), [](const auto& c) { return c->closed(); });
  EXPECT_GE(closed, added) << "new upgrades did not make room among their own";
  std::cout << added << " new upgrades from 127.0.0.2 over 60 s; " << closed << " of its streams closed\n";
  viewer->drop();
  for (auto& c : crowd) c->drop();
}

}  // namespace
}  // namespace web

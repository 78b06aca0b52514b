// Upgraded connections under the HTTP server's room rules, with the default
// time limits: at the upgrade cap a new upgrade gets in (a stalled stream
// makes room first, then the one silent longest), and a stream whose client
// takes nothing is closed at the write limit. Slow: these wait out the limits.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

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

#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/web/http.h"
#include "internal/web/websocket.h"
#include "internal/base/fd.h"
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
  // True once the server closed or reset the connection. A client that
  // read nothing sees the reset; one that was sent nothing more, the end.
  bool closed() const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLERR | POLLHUP)) return true;
    char c;
    ssize_t n = recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  base::UniqueFd fd_;
  int status_ = 0;
  steady::duration took_{};
};

class UpgradeTest : public ::testing::Test {
 protected:
  void start(HTTPLimits limits) {
    auto s = streams_;
    srv_ = std::make_unique<HTTPServer>(
        "127.0.0.1:0",
        [this, s](ResponseWriter& w, Request& r) {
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
    EXPECT_LE(streams_->open.load(), 6 + 1);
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

}  // namespace
}  // namespace web

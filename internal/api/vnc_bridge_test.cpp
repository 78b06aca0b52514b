#include "internal/api/vnc_bridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/api/httptest.h"
#include "internal/api/wstest.h"
#include "internal/base/json.h"
#include "tests/support/support.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using wstest::tcp;
namespace websocket = boost::beast::websocket;

// The headers of a WebSocket handshake, for requests sent without the client.
const httptest::Headers kUpgrade = {{"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// A stand-in for QEMU's VNC WebSocket listener: answers the handshake with
// the chosen subprotocol (none when empty), records what was offered, and
// echoes every message with its type. A text message "bye" makes it close
// the connection with a close frame.
class FakeQEMUWebsocket {
 public:
  explicit FakeQEMUWebsocket(std::string choose) : choose_(std::move(choose)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeQEMUWebsocket() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int port() const { return port_; }
  std::string offered() {
    std::lock_guard<std::mutex> g(mu_);
    return offered_;
  }

 private:
  void run() {
    tcp::socket sock(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(sock));
    boost::beast::flat_buffer head;
    websocket::request_type req;
    boost::beast::http::read(ws.next_layer(), head, req, ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      offered_ = std::string(req[boost::beast::http::field::sec_websocket_protocol]);
    }
    ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
      if (!choose_.empty()) res.set(boost::beast::http::field::sec_websocket_protocol, choose_);
    }));
    ws.accept(req, ec);
    for (;;) {
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      std::string data = boost::beast::buffers_to_string(buf.data());
      if (ws.got_text() && data == "bye") {
        ws.close(websocket::close_code::normal, ec);
        return;
      }
      ws.text(ws.got_text());
      ws.write(buf.data(), ec);
      if (ec) return;
    }
  }

  std::string choose_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  int port_ = acceptor_.local_endpoint().port();
  std::mutex mu_;
  std::string offered_;  // guarded by mu_
  std::thread thread_;
};

class VNCBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(srv_.listenErr); }
  int port() const { return srv_.port(); }

  // A browser connected through the TCP bridge to peer, which has accepted.
  std::unique_ptr<wstest::Client> connectTCP(wstest::TCPPeer& peer) {
    srv_.tcpPort = peer.port();
    std::unique_ptr<wstest::Client> c;
    std::thread browser([&] { c = std::make_unique<wstest::Client>(port(), "/tcp"); });
    EXPECT_TRUE(peer.accept());
    browser.join();
    EXPECT_TRUE(c->ok()) << c->error.message();
    return c;
  }

  wstest::BridgeServer srv_;
};

TEST_F(VNCBridgeTest, BurstFromVNCArrivesInBinaryMessagesOfAtMost64KiB) {
  wstest::TCPPeer peer;
  auto browser = connectTCP(peer);
  std::string burst(100000, '\0');
  for (size_t i = 0; i < burst.size(); i++) burst[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(peer.send(burst));
  std::string got;
  int messages = 0;
  while (got.size() < burst.size()) {
    auto m = browser->read();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->text);
    EXPECT_LE(m->data.size(), kVNCReadSize);
    got += m->data;
    messages++;
  }
  EXPECT_GE(messages, 2);
  EXPECT_EQ(got, burst);
}

TEST_F(VNCBridgeTest, BrowserMessagesReachVNCWholeAndEmptyOnesAreSkipped) {
  wstest::TCPPeer peer;
  auto browser = connectTCP(peer);
  ASSERT_TRUE(browser->send(""));
  ASSERT_TRUE(browser->send("RFB 003.008\n"));
  ASSERT_TRUE(browser->send("", true));
  ASSERT_TRUE(browser->send("text too", true));
  EXPECT_EQ(peer.receive(20), "RFB 003.008\ntext too");
  // Still bridged both ways after the empty messages.
  ASSERT_TRUE(peer.send("ok"));
  auto m = browser->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "ok");
  browser->close();
  EXPECT_TRUE(peer.peerClosed());
}

TEST_F(VNCBridgeTest, EndOfVNCClosesTheBrowserWithACode) {
  struct Case {
    const char* name;
    bool reset;
    int code;
  } cases[] = {{"end of stream", false, 1000}, {"connection reset", true, 1011}};
  for (const Case& c : cases) {
    wstest::TCPPeer peer;
    auto browser = connectTCP(peer);
    ASSERT_TRUE(peer.send("last"));
    c.reset ? peer.reset() : peer.close();
    std::string got;
    while (auto m = browser->read()) got += m->data;
    EXPECT_EQ(browser->closeCode, c.code) << c.name;
  }
}

TEST_F(VNCBridgeTest, RefusedDialAnswers502WithoutUpgrade) {
  int closed = testsupport::freeLoopbackPort();
  srv_.tcpPort = closed;
  srv_.qemuPort = closed;
  std::string target = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/tcp", "dial VNC TCP target " + target + ": connect: connection refused"},
      {"/qemu", "dial QEMU websocket target ws://" + target + "/: connect: connection refused"},
  };
  for (const Case& c : cases) {
    auto res = httptest::get(port(), c.path, "GET", "", kUpgrade);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 502) << c.path;
    EXPECT_EQ(res->header("content-type"), "application/json");
    EXPECT_EQ(base::parseJSON(res->body).value_or(base::json())["error"], c.error);
  }
}

TEST_F(VNCBridgeTest, PlainRequestIsRefusedAndTheDialledConnectionClosed) {
  wstest::TCPPeer peer;
  srv_.tcpPort = peer.port();
  std::optional<httptest::Response> res;
  std::thread browser([&] { res = httptest::get(port(), "/tcp"); });
  ASSERT_TRUE(peer.accept());
  EXPECT_TRUE(peer.peerClosed());
  browser.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(VNCBridgeTest, RelayKeepsMessageTypesBothWays) {
  FakeQEMUWebsocket qemu("");
  srv_.qemuPort = qemu.port();
  wstest::Client browser(port(), "/qemu");
  ASSERT_TRUE(browser.ok()) << browser.error.message();
  struct Case {
    std::string data;
    bool text;
  } cases[] = {{"hello", true}, {std::string("\x00\x01\xff", 3), false}, {"", false}, {"", true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(browser.send(c.data, c.text));
    auto m = browser.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, c.text) << c.data;
    EXPECT_EQ(m->data, c.data);
  }
  // QEMU closing with a close frame reaches the browser as a normal closure.
  ASSERT_TRUE(browser.send("bye", true));
  EXPECT_FALSE(browser.read());
  EXPECT_EQ(browser.closeCode, 1000);
}

TEST_F(VNCBridgeTest, RelayOffersTheBrowsersSubprotocolsAndAnswersOnlyAnOfferedChoice) {
  struct Case {
    std::string offer, qemuChoice, offeredToQEMU, answered;
  } cases[] = {
      {"", "", "", ""},
      {"binary", "binary", "binary", "binary"},
      {"binary, base64", "base64", "binary, base64", "base64"},
      {"binary", "", "binary", ""},
      {"", "binary", "", ""},
  };
  for (const Case& c : cases) {
    FakeQEMUWebsocket qemu(c.qemuChoice);
    srv_.qemuPort = qemu.port();
    wstest::Headers h;
    if (!c.offer.empty()) h.push_back({"Sec-WebSocket-Protocol", c.offer});
    wstest::Client browser(port(), "/qemu", h);
    ASSERT_TRUE(browser.ok()) << c.offer << ": " << browser.error.message();
    EXPECT_EQ(qemu.offered(), c.offeredToQEMU) << c.offer;
    EXPECT_EQ(browser.subprotocol(), c.answered) << c.offer;
    browser.close();
  }
}

}  // namespace
}  // namespace api

#include "internal/api/vnc_bridge.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/web/httptest.h"
#include "internal/api/wstest.h"
#include "internal/base/json.h"
#include "tests/support/support.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using wstest::kUpgrade;
using wstest::tcp;
namespace websocket = boost::beast::websocket;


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

// n bytes that differ from one offset to the next and between seeds.
std::string pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>((i * (seed * 2 + 31)) ^ (i >> 11) ^ seed);
  return out;
}

// Equal bytes, or where they first differ (the texts are too long to print).
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

// Writes all of data to fd in pieces of the given sizes, in turn; false once
// the connection failed.
bool sendInPieces(int fd, const std::string& data, const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    size_t end = std::min(data.size(), at + sizes[i % sizes.size()]);
    while (at < end) {
      ssize_t n = ::send(fd, data.data() + at, end - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
  }
  return true;
}

// Sends until the connection fails (the other side went away).
void sendUntilClosed(int fd) {
  std::string chunk = pattern(65536, 9);
  while (sendInPieces(fd, chunk, {chunk.size()})) {
  }
}

// Exactly n bytes from fd, or what arrived before the connection ended.
std::string receiveBytes(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

// The server's frames read straight off the browser's socket, so that a
// frame cut by another shows as a bad header or a wrong payload.
struct Frame {
  int opcode = 0;
  bool fin = false, masked = false;
  std::string payload;
};
std::optional<Frame> readFrame(int fd) {
  std::string head = receiveBytes(fd, 2);
  if (head.size() < 2) return std::nullopt;
  Frame f;
  auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7f;
  if (len >= 126) {
    std::string ext = receiveBytes(fd, len == 126 ? 2 : 8);
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  if (len > (64u << 20)) return std::nullopt;
  f.payload = receiveBytes(fd, len);
  if (f.payload.size() != len) return std::nullopt;
  return f;
}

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

  // A bridged browser whose first message VNC has received, so that no
  // byte from VNC can have reached the browser within the handshake.
  std::unique_ptr<wstest::Client> connectTCPAndGo(wstest::TCPPeer& peer) {
    auto c = connectTCP(peer);
    EXPECT_TRUE(c->send("go"));
    EXPECT_EQ(peer.receive(2), "go");
    return c;
  }

  // The browser's socket, whose reads give up after 30 s, so that a frame
  // held back fails the test instead of hanging it; -1 when that cannot be set.
  static int readsGiveUp(wstest::Client& browser) {
    int fd = browser.stream().next_layer().native_handle();
    timeval limit{30, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? fd : -1;
  }

  wstest::BridgeServer srv_;
};

// The bulk direction either way the reader thread may take: spliced
// through its pipes, or copied through the bridge's buffers (where the
// pipes cannot be had).
class VNCBridgeBulkTest : public VNCBridgeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VNCBridgeTest::SetUp();
    setVNCBulkSplice(GetParam());
  }
  void TearDown() override { setVNCBulkSplice(true); }
};

INSTANTIATE_TEST_SUITE_P(Bulk, VNCBridgeBulkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Spliced" : "Copied"; });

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
  // 32 MiB is far more than the sockets hold, so VNC's end comes while
  // frames to the browser are half-written: they are finished first.
  struct Case {
    const char* name;
    size_t bytes;
    bool reset;
    int code;
  } cases[] = {{"end of stream", 4, false, 1000},
               {"end of stream behind 32 MiB", 32 << 20, false, 1000},
               {"connection reset", 4, true, 1011}};
  for (const Case& c : cases) {
    wstest::TCPPeer peer;
    auto browser = connectTCP(peer);
    std::string sent = pattern(c.bytes, 3);
    std::thread vnc([&] {
      EXPECT_TRUE(peer.send(sent));
      c.reset ? peer.reset() : peer.close();
    });
    std::string got;
    while (auto m = browser->read()) got += m->data;
    vnc.join();
    EXPECT_EQ(browser->closeCode, c.code) << c.name;
    if (!c.reset) {
      EXPECT_TRUE(sameBytes(got, sent)) << c.name;
    }
  }
}

// Both ways at once: 64 MiB from VNC in writes of odd sizes, and 64 MiB from
// the browser in messages of odd sizes with pings among them, whose pongs
// come back between the frames of VNC's stream.
TEST_P(VNCBridgeBulkTest, CarriesA64MiBStreamEachWayAtOnceWithPingsAmongTheMessages) {
  constexpr size_t kTotal = 64 << 20;
  const std::string fromVNC = pattern(kTotal, 1), fromBrowser = pattern(kTotal, 2);
  wstest::TCPPeer peer;
  auto browser = connectTCPAndGo(peer);
  int vncFd = peer.socket().native_handle();
  int browserFd = browser->stream().next_layer().native_handle();

  std::string atVNC;
  std::thread vncReader([&] { atVNC = receiveBytes(vncFd, kTotal); });
  std::thread vncWriter([&] { EXPECT_TRUE(sendInPieces(vncFd, fromVNC, {1, 7, 1500, 65536, 65537, 300000})); });
  int pings = 0;
  std::thread browserWriter([&] {
    const size_t sizes[] = {1, 3, 200, 4096, 70000, 1 << 20};
    size_t at = 0;
    for (int i = 0; at < kTotal; i++) {
      size_t n = std::min(sizes[i % 6], kTotal - at);
      ASSERT_TRUE(browser->send(fromBrowser.substr(at, n)));
      at += n;
      if (i % 16 == 0) {
        boost::system::error_code ec;
        browser->stream().ping("p", ec);
        ASSERT_FALSE(ec) << ec.message();
        pings++;
      }
    }
  });

  std::string atBrowser;
  int pongs = 0;
  auto readOne = [&] {
    auto f = readFrame(browserFd);
    if (!f) return false;
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    if (f->opcode == 0xA) {
      EXPECT_EQ(f->payload, "p");
      pongs++;
    } else {
      EXPECT_EQ(f->opcode, 2);
      EXPECT_GE(f->payload.size(), 1u);
      EXPECT_LE(f->payload.size(), kVNCReadSize);
      atBrowser += f->payload;
    }
    return true;
  };
  while (atBrowser.size() < kTotal && readOne()) {
  }
  browserWriter.join();
  while (pongs < pings && readOne()) {
  }
  vncWriter.join();
  vncReader.join();
  EXPECT_TRUE(sameBytes(atBrowser, fromVNC));
  EXPECT_TRUE(sameBytes(atVNC, fromBrowser));
  EXPECT_EQ(pongs, pings);
  EXPECT_GT(pings, 0);
}

// After a bulk update VNC falls silent, with its socket still held for
// the next one: the stream's own frames still go out at once (a pong, then
// the answer to the browser's close), and the close ends VNC's side too.
// Small answers after the bulk still come whole, in order.
TEST_P(VNCBridgeBulkTest, AQuietVNCAfterABulkUpdateLetsTheStreamsFramesThrough) {
  wstest::TCPPeer peer;
  auto browser = connectTCPAndGo(peer);
  int browserFd = readsGiveUp(*browser);
  ASSERT_GE(browserFd, 0);
  const std::string bulk = pattern(3 << 20, 4);
  ASSERT_TRUE(peer.send(bulk));
  std::string got;
  while (got.size() < bulk.size()) {
    auto f = readFrame(browserFd);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, 2);
    got += f->payload;
  }
  EXPECT_TRUE(sameBytes(got, bulk));
  for (int i = 0; i < 3; i++) {
    std::string answer = pattern(10 + i, 5 + i);
    ASSERT_TRUE(peer.send(answer));
    auto f = readFrame(browserFd);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 2);
    EXPECT_EQ(f->payload, answer);
  }
  for (int i = 0; i < 3; i++) {
    boost::system::error_code ec;
    browser->stream().ping("q", ec);
    ASSERT_FALSE(ec) << ec.message();
    auto f = readFrame(browserFd);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->opcode, 0xA) << i;
    EXPECT_EQ(f->payload, "q");
  }
  boost::system::error_code ec;
  browser->stream().close(websocket::close_code::normal, ec);  // returns once the answer came
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(peer.peerClosed());
}

// A stop in the middle of a busy screen: the browser is told the server is
// going away, VNC's connection closes, and the stop completes.
TEST_P(VNCBridgeBulkTest, AStopInTheMiddleOfABulkUpdateEndsTheBridge) {
  wstest::TCPPeer peer;
  auto browser = connectTCPAndGo(peer);
  int browserFd = readsGiveUp(*browser);
  ASSERT_GE(browserFd, 0);
  std::thread vnc([&] {
    const std::string chunk = pattern(65536, 9);
    while (peer.send(chunk)) {
    }
  });
  // Well into the bulk direction, so that its reader and writer are busy.
  size_t got = 0;
  while (got < (8u << 20)) {
    auto f = readFrame(browserFd);
    ASSERT_TRUE(f);
    got += f->payload.size();
  }
  base::Error stopped;
  std::thread stop([&] { stopped = srv_.shutdown(std::chrono::seconds(10)); });
  std::optional<Frame> close;
  while (auto f = readFrame(browserFd)) {
    if (f->opcode == 8) {
      close = f;
      break;
    }
  }
  stop.join();
  vnc.join();
  EXPECT_FALSE(stopped) << stopped.text();
  ASSERT_TRUE(close) << "no close frame";
  ASSERT_GE(close->payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) | static_cast<unsigned char>(close->payload[1]), 1001);
}

// Interleaved small messages: each one from the browser is answered by one
// from VNC before the next is sent, so each crosses the bridge on its own.
TEST_F(VNCBridgeTest, SmallMessagesTakeTurnsBothWaysWhole) {
  wstest::TCPPeer peer;
  auto browser = connectTCPAndGo(peer);
  for (size_t i = 1; i <= 300; i++) {
    std::string ask = pattern(i % 40 + 1, static_cast<unsigned>(i)), answer = pattern(i % 60 + 1, static_cast<unsigned>(i + 1));
    ASSERT_TRUE(browser->send(ask));
    ASSERT_EQ(peer.receive(ask.size()), ask) << i;
    ASSERT_TRUE(peer.send(answer));
    auto m = browser->read();
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->data, answer) << i;
  }
}

// While VNC streams and frames to the browser are half-written, the browser
// goes in one of three ways; each ends the bridge and VNC's connection, and a
// closing handshake completes cleanly after the frame in flight.
TEST_P(VNCBridgeBulkTest, BrowserGoingMidFrameEndsBothSides) {
  enum class ending { closeHandshake, drop, dropInItsOwnFrame };
  struct Case {
    const char* name;
    ending how;
  } cases[] = {{"close handshake", ending::closeHandshake},
               {"connection dropped", ending::drop},
               {"dropped within its own frame", ending::dropInItsOwnFrame}};
  for (const Case& c : cases) {
    wstest::TCPPeer peer;
    auto browser = connectTCPAndGo(peer);
    std::thread vnc([&] { sendUntilClosed(peer.socket().native_handle()); });
    ASSERT_TRUE(browser->read()) << c.name;  // the stream flows
    auto& sock = browser->stream().next_layer();
    boost::system::error_code ec;
    switch (c.how) {
      case ending::closeHandshake:
        browser->stream().close(websocket::close_code::normal, ec);
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        break;
      case ending::drop:
        sock.close(ec);
        break;
      case ending::dropInItsOwnFrame: {
        // A masked binary frame announcing 1,000 bytes, of which 10 come.
        const unsigned char cut[] = {0x82, 0x80 | 126, 0x03, 0xe8, 1, 2, 3, 4, 'a', 'b', 'c', 'd', 'e',
                                     'f',  'g',        'h',  'i',  'j'};
        boost::asio::write(sock, boost::asio::buffer(cut), ec);
        EXPECT_FALSE(ec) << c.name;
        sock.close(ec);
        break;
      }
    }
    vnc.join();  // VNC's sends fail once the bridge has closed its connection
    // Nothing of a cut frame reached VNC.
    EXPECT_TRUE(peer.peerClosed()) << c.name;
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

// A connection holds at most one browser message of 1 MiB: one of that size
// crosses whole, a bigger one is refused from its header with 1009 and
// nothing of it reaches the machine.
TEST_F(VNCBridgeTest, BrowserMessageOverTheLimitIsRefusedWith1009OnBothBridges) {
  const std::string largest = pattern(kVNCBrowserMessageMax, 5);
  const std::string tooBig = wstest::maskedFrameHeader(kVNCBrowserMessageMax + 1);
  {
    wstest::TCPPeer peer;
    auto browser = connectTCPAndGo(peer);
    ASSERT_TRUE(browser->send(largest));
    EXPECT_TRUE(sameBytes(peer.receive(largest.size()), largest));
    browser->giveUpAfter(30s);
    ASSERT_TRUE(browser->sendRaw(tooBig + "abc"));
    EXPECT_FALSE(browser->read());
    ASSERT_EQ(browser->closeCode, 1009);
    EXPECT_TRUE(peer.peerClosed());
  }
  {
    FakeQEMUWebsocket qemu("");
    srv_.qemuPort = qemu.port();
    wstest::Client browser(port(), "/qemu");
    ASSERT_TRUE(browser.ok()) << browser.error.message();
    ASSERT_TRUE(browser.send(largest));
    auto echoed = browser.read();
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(sameBytes(echoed->data, largest));
    browser.giveUpAfter(30s);
    ASSERT_TRUE(browser.sendRaw(tooBig + "abc"));
    EXPECT_FALSE(browser.read());
    EXPECT_EQ(browser.closeCode, 1009);
  }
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

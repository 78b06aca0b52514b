// Test helpers for WebSockets: a blocking loopback client (the browser's
// side), a TCP peer that accepts one connection (a VNC server's side), and
// an HTTP server that runs the VNC bridges.
// Header-only; tests and benchmarks include it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/api/transport.h"
#include "internal/api/vnc_bridge.h"
#include "internal/vm/launch.h"

namespace wstest {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers of a WebSocket handshake, for requests sent without the client.
inline const Headers kUpgrade = {{"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

struct Message {
  bool text = false;
  std::string data;
};

// The header of a masked binary frame of n payload bytes (mask key 0, so the
// payload goes out as it is), for frames the client would not send.
inline std::string maskedFrameHeader(uint64_t n) {
  std::string h = {'\x82', static_cast<char>(0x80 | 127)};
  for (int i = 0; i < 8; i++) h += static_cast<char>(n >> (56 - 8 * i));
  return h + std::string(4, '\0');
}

// One client WebSocket on 127.0.0.1:port. The handshake's answer (or the
// HTTP answer that refused it) is kept in response.
class Client {
 public:
  Client(int port, const std::string& target, const Headers& headers = {}) : ws_(ioc_) {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                             ec);
    if (ec) {
      error = ec;
      return;
    }
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.auto_fragment(false);
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    error = ec;
  }

  ~Client() {
    {
      std::lock_guard<std::mutex> g(watchMu_);
      ended_ = true;
    }
    watchCv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  bool ok() const { return !error; }
  std::string subprotocol() const { return std::string(response[boost::beast::http::field::sec_websocket_protocol]); }

  bool send(const std::string& data, bool text = false) {
    ws_.text(text);
    boost::system::error_code ec;
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }

  // The next message; nullopt once the connection ended (closeCode then
  // holds the peer's close code, or -1 when there was no close frame). A
  // close frame counts also when the peer reset the connection behind it.
  std::optional<Message> read() {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      bool closeFrame = ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none;
      closeCode = closeFrame ? static_cast<int>(ws_.reason().code) : -1;
      return std::nullopt;
    }
    return Message{ws_.got_text(), boost::beast::buffers_to_string(buf.data())};
  }

  // Shuts the connection down once limit has passed, so that a server that
  // never answers fails the test instead of hanging it. Once per client.
  void giveUpAfter(std::chrono::seconds limit) {
    watchdog_ = std::thread([this, limit, fd = ws_.next_layer().native_handle()] {
      std::unique_lock<std::mutex> lk(watchMu_);
      if (!watchCv_.wait_for(lk, limit, [this] { return ended_; })) ::shutdown(fd, SHUT_RDWR);
    });
  }

  // Raw bytes on the connection, behind the stream's back.
  bool sendRaw(const std::string& data) {
    boost::system::error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(data), ec);
    return !ec;
  }

  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }

  websocket::response_type response;
  boost::system::error_code error;
  int closeCode = 0;

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::thread watchdog_;  // see giveUpAfter
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool ended_ = false;  // the client is going; guarded by watchMu_
};

// Listens on 127.0.0.1 (a free port) and accepts one connection when asked.
class TCPPeer {
 public:
  TCPPeer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), sock_(ioc_) {}
  int port() const { return acceptor_.local_endpoint().port(); }

  bool accept() {
    boost::system::error_code ec;
    acceptor_.accept(sock_, ec);
    return !ec;
  }
  bool send(const std::string& data) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(data), ec);
    return !ec;
  }
  // Exactly n bytes; what arrived before the connection ended otherwise.
  std::string receive(size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    size_t got = asio::read(sock_, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // True when the other side closed (a read ends with no data).
  bool peerClosed() {
    char c;
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && ec;
  }
  void close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    boost::system::error_code ec;
    sock_.close(ec);
  }
  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::socket sock_;
};

// True when nothing listens on 127.0.0.1:port and it can be bound.
inline bool loopbackPortFree(int64_t port) {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool loopbackPortAccepting(int64_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// A VNC display number from `from` up whose VNC and VNC WebSocket ports are
// both free.
inline int64_t freeVNCDisplay(int64_t from) {
  int64_t d = from;
  while (d < from + 100 && !(loopbackPortFree(vm::kVNCTCPBasePort + d) &&
                             loopbackPortFree(vm::kVNCWebsocketBasePort + d))) {
    d++;
  }
  return d;
}

// An HTTP server on a free loopback port whose /tcp runs the TCP bridge to
// tcpPort and whose /qemu the relay to qemuPort, as /ws/vnc does once it has
// picked the transport.
class BridgeServer {
 public:
  BridgeServer() {
    srv_ = std::make_unique<api::HTTPServer>("127.0.0.1:0", [this](api::ResponseWriter& w, api::Request& r) {
      if (r.url.path == "/tcp") api::proxyWSBridgeToVNCTCP(srv_->executor(), w, r, tcpPort.load());
      if (r.url.path == "/qemu") api::proxyWSBridgeToQEMUWebsocket(srv_->executor(), w, r, qemuPort.load());
    });
    listenErr = srv_->listen();
    if (!listenErr) serving_ = std::thread([this] { (void)srv_->serve(); });
  }
  ~BridgeServer() {
    (void)shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
  }
  int port() const { return srv_->port(); }
  // The server's stop, given limit to complete.
  base::Error shutdown(base::Duration limit) {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), limit);
    base::Error e = srv_->shutdown(ctx);
    cancel();
    return e;
  }

  std::atomic<int64_t> tcpPort{0}, qemuPort{0};
  base::Error listenErr;

 private:
  std::unique_ptr<api::HTTPServer> srv_;
  std::thread serving_;
};

}  // namespace wstest

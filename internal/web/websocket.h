// WebSocket pieces shared by the viewer's bridges and the events stream.
//
// Boost.Beast's websocket::stream is not safe for a read on one thread and a
// write on another (a read also writes pong and close frames). So every
// connection here lives on one strand of the HTTP server's executor: its
// reads, writes and teardown all run as handlers on that strand. The
// request's own thread only starts operations there and, where it must,
// waits for one to finish.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "internal/web/http.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace web {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using wsStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using wsStream = websocket::stream<tcp::socket>;
using wsError = boost::system::error_code;

// The TCP connection under a WebSocket stream whose owner also writes whole
// frames to the socket itself (the TCP bridge sends batches of frames with
// one sendmsg(2), some from a thread of its own). The stream's own writes (the handshake's answer, pong and close
// frames) and the owner's frames take turns, first come first served: the
// stream's writes wait for the turn here and are written whole before they
// complete, so no frame is ever cut by another. Everything runs on the
// socket's strand, which is what keeps the turn consistent without a lock.
class turnTakingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  explicit turnTakingSocket(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }

  // Runs fn holding the write turn: now when the socket is free, otherwise
  // posted once every earlier holder has passed it on. fn, or what it
  // starts, must call passTurn() exactly once, on every path.
  void takeTurn(std::move_only_function<void()> fn);
  void passTurn();
  // True when a write waits for the turn (so a long holder lets it in).
  bool turnWanted() const { return !queue_.empty(); }
  // fn is posted each time a write starts to wait for the turn, so that a
  // holder that waits for something else lets it in soon.
  void onTurnWanted(std::function<void()> fn) { turnWantedHook_ = std::move(fn); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return sock_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Waits for the turn, writes every byte of buffers, passes the turn on.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    enum class step { wait, write, done };
    return boost::asio::async_compose<Token, void(wsError, size_t)>(
        [this, buffers, at = step::wait, alive = std::weak_ptr<void>(alive_)](auto& self, wsError ec = {},
                                                                              size_t n = 0) mutable {
          // The stream's keep-alive ping is no owner's operation, so nothing
          // keeps the stream alive until its turn or its write completes.
          if (alive.expired()) return self.complete(boost::asio::error::operation_aborted, 0);
          switch (at) {
            case step::wait:
              at = step::write;
              return takeTurn([s = std::move(self)]() mutable { s(); });
            case step::write:
              at = step::done;
              return boost::asio::async_write(sock_, buffers, std::move(self));
            case step::done:
              passTurn();
              return self.complete(ec, n);
          }
        },
        token, sock_);
  }

 private:
  tcp::socket sock_;
  std::shared_ptr<void> alive_ = std::make_shared<bool>();  // gone with the socket
  bool taken_ = false;                                  // strand only
  std::deque<std::move_only_function<void()>> queue_;  // waiting for the turn; strand only
  std::function<void()> turnWantedHook_;                // strand only
};

// The stream's closing handshake ends the connection like a plain socket's.
void teardown(boost::beast::role_type role, turnTakingSocket& s, wsError& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, turnTakingSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using wsTurnStream = websocket::stream<turnTakingSocket>;

// The subprotocols a WebSocket request offers, in order, from every
// Sec-WebSocket-Protocol line ("a, b" -> {"a", "b"}).
std::vector<std::string> offeredSubprotocols(const Request& r);

// Runs start(done) on strand and waits in the calling thread until done(ec)
// has run there; returns that ec. When ctx ends first, cancel runs on the
// strand (unless done already ran) and the wait goes on until done; the
// caller tells that case by ctx.done(). cancel must make the operation finish.
wsError awaitOnStrand(const wsStrand& strand, const base::Context& ctx,
                      std::function<void(std::function<void(wsError)>)> start, std::function<void()> cancel);

// A TCP connection to host:port that lives on strand, within timeout and ctx.
// Errors read "connect: connection refused" or ctx's error ("context
// deadline exceeded" once timeout passed).
base::Result<std::shared_ptr<tcp::socket>> dialTCP(const wsStrand& strand, const base::Context& ctx,
                                                   const std::string& host, int64_t port, base::Duration timeout);

// A client WebSocket to ws://host:port<path> on strand, offering exactly the
// given subprotocols (no header when there are none), within timeout and ctx.
struct dialedWebsocket {
  std::shared_ptr<wsStream> stream;
  std::string subprotocol;  // the server's choice, trimmed; "" for none
};
base::Result<dialedWebsocket> dialWebsocket(const wsStrand& strand, const base::Context& ctx, const std::string& host,
                                            int64_t port, const std::string& path,
                                            const std::vector<std::string>& subprotocols, base::Duration timeout);

// The server's side of a WebSocket handshake. A request that is not a
// WebSocket upgrade gets a plain-text 400 and false, and nothing is taken.
// Otherwise the connection is taken from the HTTP server, the handshake is
// answered on strand (naming subprotocol when it is not empty) and done runs
// there with the stream and the handshake's error (on a bad handshake the
// WebSocket layer has answered it itself; the stream is null when the
// connection could not be taken over); the result is true. Messages are
// sent whole, one frame each; the library's message size cap stays. Once
// its 101 is out, the stream may be closed to make room for another
// upgrade or because the server stops: with a close frame (1013, try again
// later; 1001, going away), which the owner's pending read sees as the end
// of the stream. While the server stops, the request is answered 503.
using upgradeDone = std::function<void(std::shared_ptr<wsStream>, wsError)>;
bool upgradeWebsocket(ResponseWriter& w, Request& r, const wsStrand& strand, const std::string& subprotocol,
                      upgradeDone done);
// The same, for a stream whose owner writes frames to the socket itself.
using turnUpgradeDone = std::function<void(std::shared_ptr<wsTurnStream>, wsError)>;
bool upgradeWebsocket(ResponseWriter& w, Request& r, const wsStrand& strand, const std::string& subprotocol,
                      turnUpgradeDone done);

// Sends a close frame with code, then lets the stream finish (the pending
// read sees the peer's answer). Runs on the stream's strand; null is ignored,
// here and in dropWebsocket.
void closeWebsocket(const std::shared_ptr<wsStream>& ws, websocket::close_code code);
void closeWebsocket(const std::shared_ptr<wsTurnStream>& ws, websocket::close_code code);
// Closes the network connection at once, without a close frame. Runs on the
// stream's strand.
void dropWebsocket(const std::shared_ptr<wsStream>& ws);
void dropWebsocket(const std::shared_ptr<wsTurnStream>& ws);

}  // namespace web

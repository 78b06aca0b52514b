// Lock order: awaitState::mu is the only lock here; no operation is started
// or cancelled under it.
#include "internal/web/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "internal/base/text.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Bounds the closing handshake: a peer that never answers our close frame
// does not keep the connection open for ever.
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(10);

// The server side's limits once its 101 is out. The library has one limit
// for both handshakes; the opening one runs without it (see upgradeTo).
websocket::stream_base::timeout openStreamTimeouts() {
  // A browser's connection is pinged after half the library's idle limit
  // of 300 s without a byte from it, and closed at the limit when nothing
  // came back. A peer that vanished without a word never acknowledges the
  // ping, so the HTTP server's write limit closes it a minute after the
  // ping already; at the upgrade cap silent ones make room first. A
  // shorter limit would only add traffic to every idle viewer.
  auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCloseHandshakeTimeout);
  return t;
}

template <class Stream>
void setStreamOptions(Stream& ws, bool serverSide) {
  websocket::stream_base::timeout t{};
  if (serverSide) {
    // The opening handshake has its request in hand already and only sends
    // its 101, which the HTTP server's write limit bounds like any answer.
    // A limit of its own would end streams whose 101 merely waited for a
    // busy executor (a burst of upgrades on a slow machine): the library's
    // timer would close them after their 101, or its stale expiry would
    // send a ping as their first frame.
    t = openStreamTimeouts();
    t.handshake_timeout = websocket::stream_base::none();
  } else {
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws.set_option(t);
  // One frame per message: the peer sees exactly the messages we were given.
  ws.auto_fragment(false);
}

base::Error socketError(std::string_view op, const wsError& ec) {
  if (ec.category() == boost::system::system_category()) {
    return base::errorf("{}: {}", op, base::errnoText(ec.value()));
  }
  return base::errorf("{}: {}", op, base::toLower(ec.message()));
}

}  // namespace

std::vector<std::string> offeredSubprotocols(const Request& r) {
  std::vector<std::string> out;
  for (auto it = r.msg.find(beasthttp::field::sec_websocket_protocol);
       it != r.msg.end() && it->name() == beasthttp::field::sec_websocket_protocol; ++it) {
    for (const std::string& part : base::split(std::string_view(it->value().data(), it->value().size()), ',')) {
      std::string p = base::trimSpace(part);
      if (!p.empty()) out.push_back(p);
    }
  }
  return out;
}

wsError awaitOnStrand(const wsStrand& strand, const base::Context& ctx,
                      std::function<void(std::function<void(wsError)>)> start, std::function<void()> cancel) {
  struct awaitState {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // guarded by mu
    wsError ec;             // guarded by mu
  };
  auto st = std::make_shared<awaitState>();
  asio::post(strand, [st, start = std::move(start)] {
    start([st](wsError ec) {
      std::lock_guard<std::mutex> g(st->mu);
      st->finished = true;
      st->ec = ec;
      st->cv.notify_all();
    });
  });
  uint64_t id = ctx.onCancel([st, strand, cancel = std::move(cancel)] {
    asio::post(strand, [st, cancel] {
      // done and this both run on the strand, so the check cannot go stale.
      bool finished;
      {
        std::lock_guard<std::mutex> g(st->mu);
        finished = st->finished;
      }
      if (!finished) cancel();
    });
  });
  wsError ec;
  {
    std::unique_lock<std::mutex> lk(st->mu);
    st->cv.wait(lk, [&] { return st->finished; });
    ec = st->ec;
  }
  ctx.removeCallback(id);
  return ec;
}

base::Result<std::shared_ptr<tcp::socket>> dialTCP(const wsStrand& strand, const base::Context& parent,
                                                   const std::string& host, int64_t port, base::Duration timeout) {
  if (port <= 0 || port > 65535) return base::fail(base::errorf("invalid port {}", port));
  wsError ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::fail(base::errorf("invalid address {}", base::quote(host)));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto sock = std::make_shared<tcp::socket>(strand);
  auto [ctx, cancel] = base::Context::withTimeout(parent, timeout);
  wsError connectErr = awaitOnStrand(
      strand, ctx,
      [sock, ep](std::function<void(wsError)> done) { sock->async_connect(ep, done); },
      [sock] {
        wsError ignored;
        sock->close(ignored);
      });
  base::Error ended = ctx.err();
  cancel();
  if (connectErr && ended) return base::fail(ended);
  if (connectErr) return base::fail(socketError("connect", connectErr));
  int one = 1;
  setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

base::Result<dialedWebsocket> dialWebsocket(const wsStrand& strand, const base::Context& parent,
                                            const std::string& host, int64_t port, const std::string& path,
                                            const std::vector<std::string>& subprotocols, base::Duration timeout) {
  auto [ctx, cancel] = base::Context::withTimeout(parent, timeout);
  auto sock = dialTCP(strand, ctx, host, port, timeout);
  if (!sock) {
    cancel();
    return base::fail(sock.error());
  }
  auto ws = std::make_shared<wsStream>(std::move(**sock));
  setStreamOptions(*ws, false);
  std::string offer;
  for (const std::string& p : subprotocols) offer += (offer.empty() ? "" : ", ") + p;
  ws->set_option(websocket::stream_base::decorator([offer](websocket::request_type& req) {
    if (!offer.empty()) req.set(beasthttp::field::sec_websocket_protocol, offer);
  }));
  auto res = std::make_shared<websocket::response_type>();
  std::string hostHeader = fmt::format("{}:{}", host, port);
  wsError handshakeErr = awaitOnStrand(
      strand, ctx,
      [ws, res, hostHeader, path](std::function<void(wsError)> done) {
        ws->async_handshake(*res, hostHeader, path, done);
      },
      [ws] {
        wsError ignored;
        ws->next_layer().close(ignored);
      });
  base::Error ended = ctx.err();
  cancel();
  auto fail = [&](base::Error err) -> base::Result<dialedWebsocket> {
    asio::post(strand, [ws] {
      wsError ignored;
      ws->next_layer().close(ignored);
    });
    return base::fail(err);
  };
  if (handshakeErr && ended) return fail(ended);
  if (handshakeErr) return fail(socketError("websocket handshake", handshakeErr));
  std::string chosen = base::trimSpace(std::string((*res)[beasthttp::field::sec_websocket_protocol]));
  return dialedWebsocket{ws, chosen};
}

namespace {

template <class Stream>
void closeStream(const std::shared_ptr<Stream>& ws, websocket::close_code code);

template <class Stream>
bool upgradeTo(ResponseWriter& w, Request& r, const wsStrand& strand, const std::string& subprotocol,
               std::function<void(std::shared_ptr<Stream>, wsError)> done) {
  if (!websocket::is_upgrade(r.msg)) {
    httpError(w, "400 Bad Request: not a websocket handshake", 400);
    return false;
  }
  auto taken = w.hijack();
  if (!taken && base::is(taken.error(), ErrTooManyUpgrades)) {
    httpError(w, "503 Service Unavailable: too many upgraded connections", 503);
    return false;
  }
  if (!taken && base::is(taken.error(), ErrServerClosed)) {
    httpError(w, "503 Service Unavailable: server is shutting down", 503);
    return false;
  }
  if (!taken) {
    httpError(w, "500 Internal Server Error", 500);
    return false;
  }
  std::shared_ptr<Hijacked> h = *taken;
  // The handshake is parsed again from its bytes, so that anything the
  // client sent right behind it reaches the stream too.
  std::ostringstream head;
  head << r.msg.base();
  auto raw = std::make_shared<std::string>(head.str());
  raw->append(static_cast<const char*>(h->buffer.data().data()), h->buffer.size());

  wsError ec;
  tcp::socket sock(strand);
  auto protocol = h->socket.local_endpoint(ec).protocol();
  if (!ec) sock.assign(protocol, h->socket.release(ec), ec);
  if (ec) {
    wsError ignored;
    h->socket.close(ignored);
    asio::post(strand, [done = std::move(done), ec] { done(nullptr, ec); });
    return true;
  }
  // The stream keeps the executor's owner alive for as long as it exists,
  // and not a moment longer: a weak pointer to the stream keeps its
  // deleter, and the upgrade's place would stay taken.
  std::shared_ptr<Stream> ws(new Stream(std::move(sock)), [owner = h->owner](Stream* p) mutable {
    delete p;
    owner.reset();
  });
  setStreamOptions(*ws, true);
  ws->set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    if (!subprotocol.empty()) res.set(beasthttp::field::sec_websocket_protocol, subprotocol);
  }));
  asio::post(strand, [ws, raw, done = std::move(done), answered = std::move(h->answered), strand] {
    ws->async_accept(asio::buffer(*raw), [ws, raw, done, answered, strand](wsError ec) {
      // From now on the limit bounds the closing handshake only.
      if (!ec) ws->set_option(openStreamTimeouts());
      // Once the 101 is out, the stream may be ended to make room for
      // another upgrade or for shutdown, told with a close frame. The table
      // holds the stream weakly: the stream holds the table's place.
      if (!ec && answered) {
        answered([strand, weak = std::weak_ptr<Stream>(ws)](StreamEnd why) {
          auto code = why == StreamEnd::Shutdown ? websocket::close_code::going_away
                                                 : websocket::close_code::try_again_later;
          asio::post(strand, [weak, code] {
            if (auto s = weak.lock()) closeStream(s, code);
          });
        });
      }
      done(ws, ec);
    });
  });
  return true;
}

template <class Stream>
void closeStream(const std::shared_ptr<Stream>& ws, websocket::close_code code) {
  if (!ws) return;
  if (!ws->is_open()) {
    dropWebsocket(ws);
    return;
  }
  ws->async_close(websocket::close_reason(code), [ws](wsError ec) {
    if (ec) dropWebsocket(ws);
  });
}

template <class Stream>
void dropStream(const std::shared_ptr<Stream>& ws) {
  if (!ws) return;
  tcp::socket& s = beast::get_lowest_layer(*ws);
  wsError ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace

bool upgradeWebsocket(ResponseWriter& w, Request& r, const wsStrand& strand, const std::string& subprotocol,
                      upgradeDone done) {
  return upgradeTo<wsStream>(w, r, strand, subprotocol, std::move(done));
}

bool upgradeWebsocket(ResponseWriter& w, Request& r, const wsStrand& strand, const std::string& subprotocol,
                      turnUpgradeDone done) {
  return upgradeTo<wsTurnStream>(w, r, strand, subprotocol, std::move(done));
}

void closeWebsocket(const std::shared_ptr<wsStream>& ws, websocket::close_code code) { closeStream(ws, code); }
void closeWebsocket(const std::shared_ptr<wsTurnStream>& ws, websocket::close_code code) { closeStream(ws, code); }
void dropWebsocket(const std::shared_ptr<wsStream>& ws) { dropStream(ws); }
void dropWebsocket(const std::shared_ptr<wsTurnStream>& ws) { dropStream(ws); }

void turnTakingSocket::takeTurn(std::move_only_function<void()> fn) {
  if (taken_) {
    queue_.push_back(std::move(fn));
    if (turnWantedHook_) boost::asio::post(sock_.get_executor(), turnWantedHook_);
    return;
  }
  taken_ = true;
  fn();
}

void turnTakingSocket::passTurn() {
  if (queue_.empty()) {
    taken_ = false;
    return;
  }
  // The turn goes straight to the next in line; it runs as a handler of its
  // own, not inside the one that passed it on.
  boost::asio::post(sock_.get_executor(), std::move(queue_.front()));
  queue_.pop_front();
}

void teardown(boost::beast::role_type role, turnTakingSocket& s, wsError& ec) {
  websocket::teardown(role, s.next_layer(), ec);
}

}  // namespace web

// Every handler of a bridge runs on the bridge's strand, which holds both of
// its connections, so a bridge needs no lock: each connection has one read
// and at most one write in flight, and teardown runs there too.
#include "internal/api/vnc_bridge.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/api/server.h"
#include "internal/api/websocket.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
const char* const kLoopback = "127.0.0.1";

// The close code a browser gets when the machine's side ends: a plain end
// is a normal closure, anything else an error.
websocket::close_code closeCodeFor(const wsError& ec) {
  bool normal = ec == asio::error::eof || ec == websocket::error::closed;
  return normal ? websocket::close_code::normal : websocket::close_code::internal_error;
}

// How either bridge ends. When the machine's side ends, the browser is told
// once, so that its screen does not freeze; its answer to the close frame
// ends the browser pump, which tears the bridge down. The teardown runs once,
// whichever pump gets there first.
class bridgeEnding {
 protected:
  explicit bridgeEnding(std::shared_ptr<wsStream> browser) : browser_(std::move(browser)) {}
  virtual ~bridgeEnding() = default;

  // Closes the machine's side of the bridge.
  virtual void dropMachine() = 0;

  void machineEnded(const wsError& ec) {
    if (ended_ || closing_) return;
    closing_ = true;
    closeWebsocket(browser_, closeCodeFor(ec));
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    dropMachine();
    dropWebsocket(browser_);
  }

  std::shared_ptr<wsStream> browser_;

 private:
  bool closing_ = false;  // the browser has been sent a close frame
  bool ended_ = false;
};

void closeTCP(tcp::socket& s) {
  wsError ignored;
  s.close(ignored);
}

class tcpBridge : public std::enable_shared_from_this<tcpBridge>, private bridgeEnding {
 public:
  tcpBridge(std::shared_ptr<wsStream> browser, std::shared_ptr<tcp::socket> target)
      : bridgeEnding(std::move(browser)), target_(std::move(target)) {
    for (auto& b : fromTarget_) b.resize(kVNCReadSize);
    browser_->binary(true);
  }

  void start() {
    pipeWebsocketToTCP();
    pipeTCPToWebsocket();
  }

 private:
  // Browser to VNC: each non-empty message whole; empty ones are skipped.
  void pipeWebsocketToTCP() {
    browser_->async_read(fromBrowser_, [self = shared_from_this()](wsError ec, size_t) {
      if (ec) return self->finish();
      if (self->fromBrowser_.size() == 0) return self->pipeWebsocketToTCP();
      asio::async_write(*self->target_, self->fromBrowser_.data(), [self](wsError ec, size_t) {
        self->fromBrowser_.clear();
        // Reading goes on, so that the browser's answer to the close frame ends the bridge.
        if (ec) self->machineEnded(ec);
        self->pipeWebsocketToTCP();
      });
    });
  }

  // VNC to browser: every read becomes one binary message of those bytes.
  // Two buffers: the next read runs while the last one is being sent.
  void pipeTCPToWebsocket() { readFromTarget(0); }

  void readFromTarget(int i) {
    target_->async_read_some(asio::buffer(fromTarget_[i]), [self = shared_from_this(), i](wsError ec, size_t n) {
      if (n == 0) {
        self->targetDone_ = true;
        self->targetErr_ = ec;
        if (!self->sending_) self->machineEnded(ec);
        return;
      }
      if (self->sending_) {
        self->waiting_ = {i, n};
        return;
      }
      self->sendToBrowser(i, n);
      self->readFromTarget(1 - i);
    });
  }

  void sendToBrowser(int i, size_t n) {
    sending_ = true;
    browser_->async_write(asio::buffer(fromTarget_[i].data(), n), [self = shared_from_this(), i](wsError ec, size_t) {
      self->sending_ = false;
      if (ec) return self->finish();
      if (self->waiting_) {
        auto [next, len] = *self->waiting_;
        self->waiting_.reset();
        self->sendToBrowser(next, len);
        self->readFromTarget(i);
        return;
      }
      if (self->targetDone_) self->machineEnded(self->targetErr_);
    });
  }

  void dropMachine() override {
    wsError ignored;
    target_->shutdown(tcp::socket::shutdown_both, ignored);
    closeTCP(*target_);
  }

  std::shared_ptr<tcp::socket> target_;
  beast::flat_buffer fromBrowser_;  // the browser message being written to VNC
  std::vector<char> fromTarget_[2];  // VNC reads: one being sent, one being filled
  std::optional<std::pair<int, size_t>> waiting_;  // a filled buffer and its length, not sent yet
  bool sending_ = false;     // a message to the browser is in flight
  bool targetDone_ = false;  // VNC's side has ended, with targetErr_
  wsError targetErr_;
};

class websocketRelay : public std::enable_shared_from_this<websocketRelay>, private bridgeEnding {
 public:
  websocketRelay(std::shared_ptr<wsStream> browser, std::shared_ptr<wsStream> qemu)
      : bridgeEnding(std::move(browser)), qemu_(std::move(qemu)) {}

  void start() {
    pipeWebsocketFrames(browser_, qemu_, toQEMU_, false);
    pipeWebsocketFrames(qemu_, browser_, toBrowser_, true);
  }

 private:
  // One message at a time from src to dst, text kept as text and binary as
  // binary. fromQEMU tells which side src is, for how its end is handled.
  void pipeWebsocketFrames(std::shared_ptr<wsStream> src, std::shared_ptr<wsStream> dst, beast::flat_buffer& buf,
                           bool fromQEMU) {
    src->async_read(buf, [self = shared_from_this(), src, dst, &buf, fromQEMU](wsError ec, size_t) {
      if (ec) return fromQEMU ? self->machineEnded(ec) : self->finish();
      dst->binary(!src->got_text());
      dst->async_write(buf.data(), [self, src, dst, &buf, fromQEMU](wsError ec, size_t) {
        buf.clear();
        if (ec && fromQEMU) return self->finish();
        // QEMU's side failed: the browser is told and its answer ends the relay.
        if (ec) self->machineEnded(ec);
        self->pipeWebsocketFrames(src, dst, buf, fromQEMU);
      });
    });
  }

  void dropMachine() override { dropWebsocket(qemu_); }

  std::shared_ptr<wsStream> qemu_;
  beast::flat_buffer toQEMU_;     // the browser message being relayed
  beast::flat_buffer toBrowser_;  // the QEMU message being relayed
};

std::string portText(int64_t port) { return fmt::format("{}:{}", kLoopback, port); }

}  // namespace

void proxyWSBridgeToVNCTCP(asio::io_context& ioc, ResponseWriter& w, Request& r, int64_t port) {
  auto strand = asio::make_strand(ioc);
  std::string target = portText(port);
  auto sock = dialTCP(strand, r.ctx, kLoopback, port, kDialTimeout);
  if (!sock) {
    writeErr(w, 502, base::errorf("dial VNC TCP target {}: {}", target, sock.error().text()));
    return;
  }
  std::shared_ptr<tcp::socket> vnc = *sock;
  bool taken = upgradeWebsocket(w, r, strand, "", [vnc](std::shared_ptr<wsStream> ws, wsError ec) {
    if (ec) {
      closeTCP(*vnc);
      dropWebsocket(ws);
      return;
    }
    std::make_shared<tcpBridge>(std::move(ws), vnc)->start();
  });
  if (!taken) asio::post(strand, [vnc] { closeTCP(*vnc); });
}

void proxyWSBridgeToQEMUWebsocket(asio::io_context& ioc, ResponseWriter& w, Request& r, int64_t port) {
  auto strand = asio::make_strand(ioc);
  std::string url = fmt::format("ws://{}/", portText(port));
  std::vector<std::string> offered = offeredSubprotocols(r);
  auto dialed = dialWebsocket(strand, r.ctx, kLoopback, port, "/", offered, kDialTimeout);
  if (!dialed) {
    writeErr(w, 502, base::errorf("dial QEMU websocket target {}: {}", url, dialed.error().text()));
    return;
  }
  std::shared_ptr<wsStream> qemu = dialed->stream;
  // Only a choice the browser offered may be named back to it.
  std::string chosen = dialed->subprotocol;
  if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) chosen.clear();
  bool taken = upgradeWebsocket(w, r, strand, chosen, [qemu](std::shared_ptr<wsStream> ws, wsError ec) {
    if (ec) {
      dropWebsocket(qemu);
      dropWebsocket(ws);
      return;
    }
    std::make_shared<websocketRelay>(std::move(ws), qemu)->start();
  });
  if (!taken) asio::post(strand, [qemu] { dropWebsocket(qemu); });
}

}  // namespace api

// Every handler of a bridge runs on the bridge's strand, which holds both of
// its connections, so a bridge needs no lock, and its teardown runs there
// once, whichever side gets there first.
//
// The TCP bridge writes its frames to the browser's socket itself: a frame
// header with send(2), then the payload moved from VNC's socket through a
// pipe with splice(2), so the bulk of the screen never enters this process.
// The browser's WebSocket stream also writes on that socket (the handshake's
// answer, pong and close frames from its reads), so the socket is a
// turnTakingSocket: a frame, ours or the stream's, is written only while
// its writer holds the socket's write turn and is finished before the turn
// passes on. A frame is never started once the stream has begun to close.
#include "internal/api/vnc_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/api/server.h"
#include "internal/api/websocket.h"
#include "internal/base/text.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
const char* const kLoopback = "127.0.0.1";
// Room in the pipe for one whole read even when the socket's data sits in
// many small pieces (each takes a slot of the pipe).
constexpr int kPipeSize = 4 * static_cast<int>(kVNCReadSize);
// From this payload size on, a frame's payload goes from pipe to socket.
constexpr size_t kSplicedPayload = 4096;

// The close code a browser gets when the machine's side ends: a plain end
// is a normal closure, anything else an error.
websocket::close_code closeCodeFor(const wsError& ec) {
  bool normal = ec == asio::error::eof || ec == websocket::error::closed;
  return normal ? websocket::close_code::normal : websocket::close_code::internal_error;
}

wsError errnoError(int err) { return wsError(err, boost::system::system_category()); }

// How either bridge ends. When the machine's side ends, the browser is told
// once, so that its screen does not freeze; its answer to the close frame
// ends the browser pump, which tears the bridge down. The teardown runs once,
// whichever pump gets there first.
template <class BrowserStream>
class bridgeEnding {
 protected:
  explicit bridgeEnding(std::shared_ptr<BrowserStream> browser) : browser_(std::move(browser)) {}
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

  bool ended() const { return ended_; }

  std::shared_ptr<BrowserStream> browser_;

 private:
  bool closing_ = false;  // the browser has been sent a close frame
  bool ended_ = false;
};

void closeTCP(tcp::socket& s) {
  wsError ignored;
  s.close(ignored);
}

// The two ends of a pipe, closed with their owner.
struct pipeEnds {
  int read = -1, write = -1;
  pipeEnds() = default;
  pipeEnds(const pipeEnds&) = delete;
  pipeEnds& operator=(const pipeEnds&) = delete;
  ~pipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// A pipe for the TCP bridge's payload, non-blocking at both ends.
base::Result<std::shared_ptr<pipeEnds>> openPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::fail(base::errorf("create pipe: {}", base::errnoText(errno)));
  }
  auto p = std::make_shared<pipeEnds>();
  p->read = fds[0];
  p->write = fds[1];
  // A smaller pipe still works, with shorter reads.
  (void)fcntl(p->write, F_SETPIPE_SZ, kPipeSize);
  return p;
}

// The header of an unmasked, final binary frame of n payload bytes.
struct frameHeader {
  std::array<unsigned char, 10> bytes{};
  size_t size = 0;

  explicit frameHeader(size_t n) {
    bytes[0] = 0x82;
    if (n < 126) {
      bytes[1] = static_cast<unsigned char>(n);
      size = 2;
    } else if (n <= 0xffff) {
      bytes[1] = 126;
      bytes[2] = static_cast<unsigned char>(n >> 8);
      bytes[3] = static_cast<unsigned char>(n);
      size = 4;
    } else {
      bytes[1] = 127;
      for (int i = 0; i < 8; i++) bytes[2 + i] = static_cast<unsigned char>(uint64_t(n) >> (56 - 8 * i));
      size = 10;
    }
  }
};

class tcpBridge : public std::enable_shared_from_this<tcpBridge>, private bridgeEnding<wsTurnStream> {
 public:
  tcpBridge(std::shared_ptr<wsTurnStream> browser, std::shared_ptr<tcp::socket> target,
            std::shared_ptr<pipeEnds> pipe)
      : bridgeEnding(std::move(browser)), target_(std::move(target)), pipe_(std::move(pipe)) {
    browser_->binary(true);
    wsError ignored;
    target_->non_blocking(true, ignored);
    browserSocket().non_blocking(true, ignored);
  }

  void start() {
    pipeWebsocketToTCP();
    turns().takeTurn([self = shared_from_this()] { self->pipeTCPToWebsocket(); });
  }

 private:
  turnTakingSocket& turns() { return browser_->next_layer(); }
  tcp::socket& browserSocket() { return browser_->next_layer().next_layer(); }

  // Browser to VNC: each non-empty message whole, sent at once and waited
  // for only when VNC's socket is full; empty ones are skipped.
  void pipeWebsocketToTCP() {
    browser_->async_read(fromBrowser_, [self = shared_from_this()](wsError ec, size_t) {
      if (ec) return self->finish();
      self->writeToTarget();
    });
  }

  void writeToTarget() {
    while (fromBrowser_.size() > 0) {
      ssize_t n = ::send(target_->native_handle(), fromBrowser_.data().data(), fromBrowser_.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        fromBrowser_.consume(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        target_->async_wait(tcp::socket::wait_write, [self = shared_from_this()](wsError ec) {
          if (self->ended()) return;
          if (ec) {
            self->fromBrowser_.clear();
            self->machineEnded(ec);
            return self->pipeWebsocketToTCP();
          }
          self->writeToTarget();
        });
        return;
      }
      fromBrowser_.clear();
      // Reading goes on, so that the browser's answer to the close frame ends the bridge.
      machineEnded(errnoError(errno));
    }
    pipeWebsocketToTCP();
  }

  // VNC to browser, holding the browser socket's write turn: every splice
  // from VNC of at least one byte (at most kVNCReadSize) becomes one binary
  // frame of exactly those bytes. The turn is let go while VNC has nothing
  // to send, and after a frame when the stream wants to write.
  void pipeTCPToWebsocket() {
    for (;;) {
      if (ended()) return turns().passTurn();
      if (!header_) {
        // A frame begun is always finished; a new one once the stream closes is not.
        if (!browser_->is_open()) return turns().passTurn();
        ssize_t n = ::splice(target_->native_handle(), nullptr, pipe_->write, nullptr, kVNCReadSize,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          turns().passTurn();
          return waitForTarget();
        }
        if (n <= 0) {
          turns().passTurn();
          return machineEnded(n == 0 ? wsError(asio::error::eof) : errnoError(errno));
        }
        header_.emplace(static_cast<size_t>(n));
        frameBegun_ = false;
        headerSent_ = 0;
        smallSize_ = 0;
        payloadLeft_ = static_cast<size_t>(n);
      }
      int err = sendFrame();
      if (err == EAGAIN) return waitForBrowser();
      if (err != 0) {
        turns().passTurn();
        return finish();
      }
      header_.reset();
      if (turns().turnWanted()) {
        turns().passTurn();
        turns().takeTurn([self = shared_from_this()] { self->pipeTCPToWebsocket(); });
        return;
      }
    }
  }

  // Sends what is left of the current frame: 0 once it is out, EAGAIN when
  // the browser's socket is full, otherwise the error. A small frame (the
  // answer to an input event) is taken back out of the pipe and sent with
  // its header in one piece, so that it leaves as one segment at once; a
  // large one's header is held back to leave with the payload spliced
  // right behind it.
  int sendFrame() {
    int fd = browserSocket().native_handle();
    if (!frameBegun_ && payloadLeft_ < kSplicedPayload) {
      ssize_t n = ::read(pipe_->read, small_.data(), payloadLeft_);
      if (n != static_cast<ssize_t>(payloadLeft_)) return n < 0 ? errno : EPIPE;
      smallSize_ = payloadLeft_;
      payloadLeft_ = 0;
    }
    frameBegun_ = true;
    while (headerSent_ < header_->size + smallSize_) {
      iovec parts[2];
      int count = 0;
      if (headerSent_ < header_->size) parts[count++] = {header_->bytes.data() + headerSent_, header_->size - headerSent_};
      size_t bodySent = headerSent_ > header_->size ? headerSent_ - header_->size : 0;
      if (bodySent < smallSize_) parts[count++] = {small_.data() + bodySent, smallSize_ - bodySent};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd, &msg, (payloadLeft_ > 0 ? MSG_MORE : 0) | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
      headerSent_ += static_cast<size_t>(n);
    }
    while (payloadLeft_ > 0) {
      ssize_t n = ::splice(pipe_->read, nullptr, fd, nullptr, payloadLeft_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
      if (n == 0) return EPIPE;
      payloadLeft_ -= static_cast<size_t>(n);
    }
    return 0;
  }

  void waitForTarget() {
    target_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](wsError ec) {
      if (self->ended()) return;
      if (ec) return self->machineEnded(ec);
      self->turns().takeTurn([self] { self->pipeTCPToWebsocket(); });
    });
  }

  // Keeps the turn: the frame is half-written.
  void waitForBrowser() {
    browserSocket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](wsError ec) {
      if (ec || self->ended()) {
        self->turns().passTurn();
        return self->finish();
      }
      self->pipeTCPToWebsocket();
    });
  }

  void dropMachine() override {
    wsError ignored;
    target_->shutdown(tcp::socket::shutdown_both, ignored);
    closeTCP(*target_);
  }

  std::shared_ptr<tcp::socket> target_;
  std::shared_ptr<pipeEnds> pipe_;  // VNC's bytes on their way to the browser
  beast::flat_buffer fromBrowser_;  // the browser message being written to VNC
  // The frame being sent, while one is: what of its header (and of small_,
  // as if it followed the header) has been sent, and what is in the pipe.
  std::optional<frameHeader> header_;
  bool frameBegun_ = false;
  size_t headerSent_ = 0;
  std::array<char, kSplicedPayload> small_;  // a small frame's payload
  size_t smallSize_ = 0;
  size_t payloadLeft_ = 0;
};

class websocketRelay : public std::enable_shared_from_this<websocketRelay>, private bridgeEnding<wsStream> {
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

// splice(2) has no MSG_NOSIGNAL: a browser that goes while its frame is
// spliced would raise SIGPIPE and end the whole process. The write's EPIPE is
// all the bridge needs, so the signal is ignored (children get the default
// dispositions back from the process layer).
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void proxyWSBridgeToVNCTCP(asio::io_context& ioc, ResponseWriter& w, Request& r, int64_t port) {
  ignoreBrokenPipes();
  auto pipe = openPipe();
  if (!pipe) {
    writeErr(w, 500, pipe.error());
    return;
  }
  auto strand = asio::make_strand(ioc);
  std::string target = portText(port);
  auto sock = dialTCP(strand, r.ctx, kLoopback, port, kDialTimeout);
  if (!sock) {
    writeErr(w, 502, base::errorf("dial VNC TCP target {}: {}", target, sock.error().text()));
    return;
  }
  std::shared_ptr<tcp::socket> vnc = *sock;
  bool taken = upgradeWebsocket(w, r, strand, "", [vnc, pipe = *pipe](std::shared_ptr<wsTurnStream> ws, wsError ec) {
    if (ec) {
      closeTCP(*vnc);
      dropWebsocket(ws);
      return;
    }
    std::make_shared<tcpBridge>(std::move(ws), vnc, pipe)->start();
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

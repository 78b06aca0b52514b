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
// A busy screen's batches are sent by a thread of the bridge's own (see
// batchWriter), so that the two connections' kernel work runs on two cores.
#include "internal/api/vnc_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/api/server.h"
#include "internal/api/transport.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
const char* const kLoopback = "127.0.0.1";
// What one splice takes from VNC's socket at most: several frames' worth,
// so that a busy screen costs one read and one wake-up per batch, not per
// frame. Each frame still holds at most kVNCReadSize bytes.
constexpr size_t kBatchSize = 4 * kVNCReadSize;
// Room in the pipe for one whole batch even when the socket's data sits in
// many small pieces (each takes a slot of the pipe).
constexpr int kPipeSize = 4 * static_cast<int>(kBatchSize);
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
  base::UniqueFd read, write;
};

// A pipe for the TCP bridge's payload, non-blocking at both ends.
base::Result<std::shared_ptr<pipeEnds>> openPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::fail(base::errorf("create pipe: {}", base::errnoText(errno)));
  }
  auto p = std::make_shared<pipeEnds>();
  p->read.reset(fds[0]);
  p->write.reset(fds[1]);
  // A smaller pipe still works, with shorter reads.
  (void)fcntl(p->write.get(), F_SETPIPE_SZ, kPipeSize);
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

// One frame on its way to the browser socket, sent without blocking and
// resumed where the socket was full. A small frame (the answer to an input
// event) is taken back out of the pipe and sent with its header in one
// piece, so that it leaves as one segment at once; a large one's header is
// held back to leave with the payload spliced right behind it.
class frameSender {
 public:
  void begin(size_t payload) {
    header_.emplace(payload);
    begun_ = false;
    headerSent_ = 0;
    smallSize_ = 0;
    payloadLeft_ = payload;
  }
  bool active() const { return header_.has_value(); }

  // Sends what is left of the frame: 0 once it is out, EAGAIN when the
  // socket is full, otherwise the error. more tells the socket that another
  // frame follows at once, so that frames share full segments.
  int send(int sock, int pipeRead, bool more) {
    if (!begun_ && payloadLeft_ < kSplicedPayload) {
      ssize_t n = ::read(pipeRead, small_.data(), payloadLeft_);
      if (n != static_cast<ssize_t>(payloadLeft_)) return n < 0 ? errno : EPIPE;
      smallSize_ = payloadLeft_;
      payloadLeft_ = 0;
    }
    begun_ = true;
    while (headerSent_ < header_->size + smallSize_) {
      iovec parts[2];
      int count = 0;
      if (headerSent_ < header_->size) parts[count++] = {header_->bytes.data() + headerSent_, header_->size - headerSent_};
      size_t bodySent = headerSent_ > header_->size ? headerSent_ - header_->size : 0;
      if (bodySent < smallSize_) parts[count++] = {small_.data() + bodySent, smallSize_ - bodySent};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(sock, &msg, (payloadLeft_ > 0 || more ? MSG_MORE : 0) | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
      headerSent_ += static_cast<size_t>(n);
    }
    while (payloadLeft_ > 0) {
      ssize_t n = ::splice(pipeRead, nullptr, sock, nullptr, payloadLeft_,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
      if (n == 0) return EPIPE;
      payloadLeft_ -= static_cast<size_t>(n);
    }
    header_.reset();
    return 0;
  }

 private:
  // What of the header (and of small_, as if it followed the header) has
  // been sent, and what of the payload is still in the pipe.
  std::optional<frameHeader> header_;
  bool begun_ = false;
  size_t headerSent_ = 0;
  std::array<char, kSplicedPayload> small_;  // a small frame's payload
  size_t smallSize_ = 0;
  size_t payloadLeft_ = 0;
};

// The thread that sends a busy screen's batches to the browser. Moving a
// stream through the bridge costs the kernel the work of two TCP
// connections; with the browser's side here, the bridge's strand keeps
// reading from VNC meanwhile, and a bulk update is no longer bound to one
// core. The strand hands over byte counts of what it put in the pipe; the
// thread sends them as frames of at most kVNCReadSize bytes, in order. The
// strand touches the pipe's read end only while the writer is idle, and
// the socket only while it holds the write turn, which it keeps as long as
// the writer is busy.
class batchWriter {
 public:
  enum class state { idle, busy, failed };

  // Null when the thread or its signals cannot be had; the strand then
  // frames the batches itself.
  static std::unique_ptr<batchWriter> start(int sock, int pipeRead) {
    auto w = std::unique_ptr<batchWriter>(new batchWriter(sock, pipeRead));
    if (w->stopFd_ < 0 || w->idleFd_ < 0) return nullptr;
    try {
      w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return w;
  }

  ~batchWriter() {
    stop();
    if (stopFd_ >= 0) ::close(stopFd_);
    if (idleFd_ >= 0) ::close(idleFd_);
  }

  // n more bytes at the pipe's tail are to be sent.
  void add(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    queued_ += n;
    work_.notify_one();
  }

  // The writer's state; when it is busy, idleFd() becomes readable once it
  // has sent another batch's worth, is idle, or has failed (so that the
  // strand can refill the pipe while the rest still goes out).
  state check() {
    std::lock_guard<std::mutex> g(mu_);
    if (failure_ != 0) return state::failed;
    if (queued_ == 0) return state::idle;
    progressWanted_ = true;
    queuedWhenAsked_ = queued_;
    return state::busy;
  }

  int idleFd() const { return idleFd_; }

  // Ends the thread, also in the middle of a frame, and waits for it.
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      work_.notify_one();
    }
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  batchWriter(int sock, int pipeRead)
      : sock_(sock),
        pipeRead_(pipeRead),
        stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        idleFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      work_.wait(lk, [this] { return stopping_ || queued_ > 0; });
      if (stopping_) return;
      size_t batch = queued_;
      lk.unlock();
      int err = sendBatch(batch);
      lk.lock();
      if (err != 0) {
        failure_ = err;
        signalProgress();
        return;
      }
    }
  }

  // 0 once every frame of the batch is out, otherwise the error (ECANCELED
  // when stopped).
  int sendBatch(size_t batch) {
    while (batch > 0) {
      size_t n = std::min(batch, kVNCReadSize);
      frame_.begin(n);
      for (;;) {
        int err = frame_.send(sock_, pipeRead_, batch > n);
        if (err == 0) break;
        if (err != EAGAIN) return err;
        pollfd fds[2] = {{sock_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errno;
        if (fds[1].revents != 0) return ECANCELED;
      }
      batch -= n;
      sent(n);
    }
    return 0;
  }

  void sent(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    queued_ -= n;
    if (progressWanted_ && (queued_ == 0 || queued_ + kBatchSize <= queuedWhenAsked_)) {
      progressWanted_ = false;
      signalProgress();
    }
  }

  void signalProgress() {
    uint64_t one = 1;
    (void)!::write(idleFd_, &one, sizeof one);
  }

  const int sock_, pipeRead_;
  const int stopFd_, idleFd_;
  std::thread thread_;
  frameSender frame_;  // the thread's own
  std::mutex mu_;
  std::condition_variable work_;
  size_t queued_ = 0;            // handed over and not yet sent
  int failure_ = 0;              // errno of the send that failed
  bool progressWanted_ = false;  // the strand waits for idleFd
  size_t queuedWhenAsked_ = 0;
  bool stopping_ = false;
};

class tcpBridge : public std::enable_shared_from_this<tcpBridge>, private bridgeEnding<wsTurnStream> {
 public:
  tcpBridge(std::shared_ptr<wsTurnStream> browser, std::shared_ptr<tcp::socket> target,
            std::shared_ptr<pipeEnds> pipe)
      : bridgeEnding(std::move(browser)),
        target_(std::move(target)),
        pipe_(std::move(pipe)),
        writerIdle_(target_->get_executor()) {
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

  // VNC to browser, holding the browser socket's write turn: what VNC has
  // (up to kBatchSize) is spliced into the pipe at once and goes out as
  // binary frames of at most kVNCReadSize bytes each, in order, so the
  // frames hold exactly VNC's bytes and none is empty. A batch of a full
  // frame or more goes to the batch writer; a smaller one, while the writer
  // is idle, is sent here at once (no thread hop for the answer to a
  // keystroke); while the writer is busy every batch goes to it, to keep
  // the order. The turn is let go while VNC has nothing to send, and
  // between frames when the stream wants to write; a frame is never
  // started once the stream has begun to close, and VNC's end is passed on
  // only after all it sent is out.
  void pipeTCPToWebsocket() {
    int sock = browserSocket().native_handle();
    for (;;) {
      if (ended()) return turns().passTurn();
      if (frame_.active()) {
        int err = frame_.send(sock, pipe_->read.get(), false);
        if (err == EAGAIN) return waitForBrowser();
        if (err != 0) {
          turns().passTurn();
          return finish();
        }
        continue;
      }
      auto writer = writer_ ? writer_->check() : batchWriter::state::idle;
      if (writer == batchWriter::state::failed) {
        turns().passTurn();
        return finish();
      }
      bool idle = writer == batchWriter::state::idle;
      if (turns().turnWanted() || !browser_->is_open()) {
        if (!idle) return waitForWriter();
        turns().passTurn();
        if (browser_->is_open()) turns().takeTurn([self = shared_from_this()] { self->pipeTCPToWebsocket(); });
        return;
      }
      if (unframed_ > 0) {
        size_t size = std::min(unframed_, kVNCReadSize);
        unframed_ -= size;
        frame_.begin(size);
        continue;
      }
      if (vncEnd_) {
        if (!idle) return waitForWriter();
        turns().passTurn();
        return machineEnded(*vncEnd_);
      }
      ssize_t n = ::splice(target_->native_handle(), nullptr, pipe_->write.get(), nullptr, kBatchSize,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // While the writer is busy, the pipe may be what is full.
        if (!idle) return waitForWriter();
        turns().passTurn();
        return waitForTarget();
      }
      if (n <= 0) {
        vncEnd_ = n == 0 ? wsError(asio::error::eof) : errnoError(errno);
        continue;
      }
      size_t got = static_cast<size_t>(n);
      if (idle && got < kVNCReadSize) {
        unframed_ = got;
        continue;
      }
      if (!writer_) startWriter();
      if (writer_) {
        writer_->add(got);
      } else {
        unframed_ = got;
      }
    }
  }

  void startWriter() {
    if (writerTried_) return;
    writerTried_ = true;
    auto w = batchWriter::start(browserSocket().native_handle(), pipe_->read.get());
    if (!w) return;
    int idle = ::dup(w->idleFd());
    if (idle < 0) return;
    wsError ec;
    writerIdle_.assign(idle, ec);
    if (ec) {
      ::close(idle);
      return;
    }
    writer_ = std::move(w);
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

  // Keeps the turn: the writer's frames are on their way. Wakes when the
  // writer has sent a batch's worth, is idle or has failed; the pump looks
  // again.
  void waitForWriter() {
    writerIdle_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](wsError ec) {
      if (self->ended()) return self->turns().passTurn();
      uint64_t count;
      (void)!::read(self->writerIdle_.native_handle(), &count, sizeof count);
      if (ec) {
        self->turns().passTurn();
        return self->finish();
      }
      self->pipeTCPToWebsocket();
    });
  }

  void dropMachine() override {
    // The writer is done with the browser's socket before it is closed.
    if (writer_) writer_->stop();
    wsError ignored;
    writerIdle_.close(ignored);
    target_->shutdown(tcp::socket::shutdown_both, ignored);
    closeTCP(*target_);
  }

  std::shared_ptr<tcp::socket> target_;
  std::shared_ptr<pipeEnds> pipe_;  // VNC's bytes on their way to the browser
  beast::flat_buffer fromBrowser_;  // the browser message being written to VNC
  frameSender frame_;               // a frame sent from the strand
  size_t unframed_ = 0;  // bytes in the pipe the strand sends itself that no frame holds yet
  std::optional<wsError> vncEnd_;  // how VNC's side ended, once it has
  std::unique_ptr<batchWriter> writer_;
  bool writerTried_ = false;
  asio::posix::stream_descriptor writerIdle_;  // readable once the writer has made progress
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

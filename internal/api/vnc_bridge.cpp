// Every handler of a bridge runs on the bridge's strand, which holds both of
// its connections, so a bridge needs no lock, and its teardown runs there
// once, whichever side gets there first.
//
// The TCP bridge writes its frames to the browser's socket itself: what one
// read from VNC brought goes out as frame headers and payloads in one
// sendmsg(2), so a keystroke's answer costs one read and one write. The
// browser's WebSocket stream also writes on that socket (the handshake's
// answer, pong and close frames from its reads), so the socket is a
// turnTakingSocket: a batch of frames, ours or the stream's frame, is
// written only while its writer holds the socket's write turn and is
// finished before the turn passes on. No batch is started once the stream
// has begun to close. A busy screen's batches are sent by a thread of the
// bridge's own (see batchWriter), so that the two connections' kernel work
// runs on two cores; and once a batch that big came, VNC's socket is read by
// a second thread of the bridge, so that a bulk update passes no executor
// or strand on its way. That reader moves the bytes with splice(2) through
// two pipes of its own (see framingPipes), so that the bridge copies none
// of them, and sends the frames itself once the writer has sent what the
// strand handed over; where the pipes cannot be had, it reads into the
// bridge's buffers and hands its batches to the writer (and sends a small
// one itself while the writer is idle). The strand holds the browser
// socket's write turn for them meanwhile, and takes VNC's socket back
// whenever the stream wants to write (or VNC ended). Only the browser's
// side of the WebSocket stays on the strand. (Splicing each frame's header
// and then its payload to the browser's socket, a call each, was measured
// slower than copying; the frames are put together in a pipe and sent in
// one call instead.)
//
// Lock order: batchWriter::mu_ is the only lock here (its two threads and
// the strand share it); nothing else is taken, and no eventfd is signalled,
// while it is held.
#include "internal/api/vnc_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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
// What one read takes from VNC's socket at most: several frames' worth, so
// that a busy screen costs one read, one write and one wake-up per batch,
// not per frame. Each frame still holds at most kVNCReadSize bytes.
constexpr size_t kFramesPerBatch = 4;
constexpr size_t kBatchSize = kFramesPerBatch * kVNCReadSize;
// Batch buffers per bridge: while the writer sends from some, the strand
// reads into the next.
constexpr size_t kBufferCount = 8;

std::atomic<bool> spliceBulkUpdates{true};

// The close code a browser gets when the machine's side ends: a plain end
// is a normal closure, anything else an error.
websocket::close_code closeCodeFor(const wsError& ec) {
  bool normal = ec == asio::error::eof || ec == websocket::error::closed;
  return normal ? websocket::close_code::normal : websocket::close_code::internal_error;
}

wsError errnoError(int err) { return wsError(err, boost::system::system_category()); }

// A buffer that grew for one big browser message does not stay that big
// for the life of the connection.
void releaseBrowserBuffer(beast::flat_buffer& buf) {
  buf.clear();
  if (buf.capacity() > kVNCReadSize) buf.shrink_to_fit();
}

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

// The header of an unmasked, final binary frame of n payload bytes.
struct frameHeader {
  std::array<unsigned char, 10> bytes{};
  size_t size = 0;

  frameHeader() = default;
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

// A batch of VNC's bytes on its way to the browser socket as binary frames
// of at most kVNCReadSize bytes each, sent without blocking and resumed
// where the socket was full: the frames' headers and payloads go out
// together in one sendmsg, from the batch's buffer.
class framedBatch {
 public:
  // data must stay put until the batch is out; size is at most kBatchSize.
  void begin(const char* data, size_t size) {
    parts_ = 0;
    for (size_t at = 0; at < size; at += kVNCReadSize) {
      size_t n = std::min(kVNCReadSize, size - at);
      frameHeader& h = headers_[parts_ / 2];
      h = frameHeader(n);
      iov_[parts_++] = {h.bytes.data(), h.size};
      iov_[parts_++] = {const_cast<char*>(data + at), n};
    }
    first_ = 0;
  }
  bool active() const { return first_ < parts_; }

  // Sends what is left: 0 once it is out, EAGAIN when the socket is full,
  // otherwise the error. more tells the socket that another batch follows
  // at once, so that batches share full segments.
  int send(int sock, bool more) {
    while (active()) {
      msghdr msg{};
      msg.msg_iov = &iov_[first_];
      msg.msg_iovlen = parts_ - first_;
      ssize_t n = ::sendmsg(sock, &msg, (more ? MSG_MORE : 0) | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
      consume(static_cast<size_t>(n));
    }
    return 0;
  }

 private:
  void consume(size_t n) {
    while (n > 0) {
      iovec& part = iov_[first_];
      size_t take = std::min(n, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + take;
      part.iov_len -= take;
      n -= take;
      if (part.iov_len == 0) first_++;
    }
  }

  std::array<frameHeader, kFramesPerBatch> headers_;
  std::array<iovec, 2 * kFramesPerBatch> iov_{};  // header, payload, header, payload, ...
  size_t parts_ = 0;  // parts in use
  size_t first_ = 0;  // the first part not wholly sent
};

// Sends what is left of frames on sock, waiting while the socket is full: 0
// once it is out, ECANCELED once stopFd is readable, otherwise the error.
int sendAll(framedBatch& frames, int sock, int stopFd, bool more) {
  for (;;) {
    int err = frames.send(sock, more);
    if (err != EAGAIN) return err;
    pollfd fds[2] = {{sock, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errno;
    if (fds[1].revents != 0) return ECANCELED;
  }
}

// The two pipes through which the reader thread moves a busy screen from
// VNC's socket to the browser's with splice(2): VNC's bytes into the first
// (at most a batch, which takes at most its slots), then frame headers
// written into the second in turn with the payloads moved on from the
// first (pipe to pipe), then the second spliced to the browser's socket in
// one call. The bridge then copies none of the bytes: the kernel hands
// VNC's pages on to the browser's connection. The second pipe has room for
// every slot of the first, a header's slot for each frame and the second
// half of each slot that a frame's end cuts in two, so that the moves
// between them always fit.
struct framingPipes {
  base::UniqueFd fromRead, fromWrite;      // VNC's bytes as they came
  base::UniqueFd framedRead, framedWrite;  // headers and payloads, in order

  // Null when the pipes or their sizes cannot be had (the per-user limit on
  // pipe memory): the reader then copies through the bridge's buffers.
  static std::optional<framingPipes> make() {
    framingPipes p;
    if (!makePipe(p.fromRead, p.fromWrite) || !makePipe(p.framedRead, p.framedWrite)) return std::nullopt;
    int from = ::fcntl(p.fromWrite.get(), F_SETPIPE_SZ, kFromSize);
    int framed = ::fcntl(p.framedWrite.get(), F_SETPIPE_SZ, kFramedSize);
    long page = ::sysconf(_SC_PAGESIZE);
    if (from < 0 || framed < 0 || page <= 0) return std::nullopt;
    if (size_t(framed / page) < size_t(from / page) + 2 * kFramesPerBatch) return std::nullopt;
    return p;
  }

 private:
  static constexpr int kFromSize = int(kBatchSize);
  static constexpr int kFramedSize = 2 * int(kBatchSize);

  static bool makePipe(base::UniqueFd& r, base::UniqueFd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r.reset(fds[0]);
    w.reset(fds[1]);
    return true;
  }
};

// The thread that sends a busy screen's batches to the browser. Moving a
// stream through the bridge costs the kernel the work of two TCP
// connections; with the browser's side here, the bridge's strand keeps
// reading from VNC meanwhile, and a bulk update is no longer bound to one
// core. The strand hands over batches (a buffer and its size); the thread
// sends them in order; while the reader thread has VNC's socket, it hands
// them over instead (see read()). A buffer handed over is the writer's until its
// batch is sent; the strand touches the browser's socket only while it
// holds the write turn, which it keeps as long as the writer is busy or
// the reader has VNC's socket.
class batchWriter {
 public:
  // Where the writer stands, as the strand sees it.
  struct status {
    bool failed = false;
    size_t pending = 0;  // batches handed over and not yet all sent
  };

  // How VNC's socket comes back from the reader thread.
  struct handBack {
    size_t fill = 0;                 // the buffer the next read goes into
    std::optional<wsError> vncEnd;   // how VNC's side ended, if it has
  };

  // Null when a thread or its signals cannot be had; the strand then sends
  // the batches itself. sock is the browser's socket, vnc VNC's; buffers
  // are the bridge's, which outlives the writer.
  // splice tells whether the reader may move VNC's bytes through pipes.
  static std::unique_ptr<batchWriter> start(int sock, int vnc, const std::array<char*, kBufferCount>& buffers,
                                            bool splice) {
    auto w = std::unique_ptr<batchWriter>(new batchWriter(sock, vnc, buffers, splice));
    if (!w->sock_ || !w->vnc_ || !w->stopFd_ || !w->progressFd_ || !w->wakeFd_) return nullptr;
    try {
      w->thread_ = std::thread([raw = w.get()] { raw->run(); });
      w->reader_ = std::thread([raw = w.get()] { raw->read(); });
    } catch (const std::system_error&) {
      return nullptr;  // the destructor ends a thread that started
    }
    return w;
  }

  ~batchWriter() { stop(); }

  // size bytes at data are to be sent after what was handed over before;
  // at most kBufferCount batches are handed over at a time.
  void add(const char* data, size_t size) {
    std::lock_guard<std::mutex> g(mu_);
    batches_[(first_ + pending_.load()) % kBufferCount] = {data, size};
    pending_.fetch_add(1, std::memory_order_release);
    work_.notify_one();
  }

  // Without the lock: the strand looks after every step, and a writer
  // that signals progress must not have to wait for it. A count that went
  // down means that batch's buffer is no longer read.
  status check() const {
    return {failed_.load(std::memory_order_acquire), pending_.load(std::memory_order_acquire)};
  }

  // Asks for progressFd() to become readable once at most upTo batches are
  // left, or the writer failed. False when that is so already, so that the
  // strand looks again at once. Asked again while a wait is on, the higher
  // level counts (the fd is signalled now when that one is met).
  bool wantProgress(size_t upTo, bool waiting) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!failed_.load() && pending_.load() > upTo) {
        progressAt_ = progressWanted_ ? std::max(progressAt_, upTo) : upTo;
        progressWanted_ = true;
        return true;
      }
    }
    if (waiting) signalProgress();
    return false;
  }

  int progressFd() const { return progressFd_.get(); }

  // Hands VNC's socket to the reader thread, which reads into buffer fill
  // and on, and hands each batch over as add() does. The strand holds the
  // write turn and reads nothing from VNC until takeBack() gives it back.
  void startReading(size_t fill) {
    std::lock_guard<std::mutex> g(mu_);
    readerFill_ = fill;
    readerActive_ = true;
    parkWanted_ = false;
    back_.reset();
    readerWork_.notify_one();
  }

  // Asks the reader to give VNC's socket back after the batch it holds;
  // progressFd() is signalled once it has.
  void askToPark() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!readerActive_ || parkWanted_) return;
      parkWanted_ = true;
      readerWork_.notify_one();
    }
    uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
  }

  // Where the reader left VNC's socket, once it gave it back (because it
  // was asked, VNC ended, or a send failed).
  std::optional<handBack> takeBack() {
    std::lock_guard<std::mutex> g(mu_);
    if (readerActive_) return std::nullopt;
    return std::exchange(back_, std::nullopt);
  }

  // Ends both threads, also in the middle of a batch, and waits for them.
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      work_.notify_one();
      readerWork_.notify_one();
    }
    uint64_t one = 1;
    (void)!::write(stopFd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (reader_.joinable()) reader_.join();
  }

 private:
  struct batch {
    const char* data;
    size_t size;
  };

  // The socket is the writer's own duplicate: the stream may close its
  // descriptor at any time (its idle or closing limit), and the number
  // could then name another file while this thread still sends.
  batchWriter(int sock, int vnc, const std::array<char*, kBufferCount>& buffers, bool splice)
      : sock_(::fcntl(sock, F_DUPFD_CLOEXEC, 0)),
        vnc_(::fcntl(vnc, F_DUPFD_CLOEXEC, 0)),
        stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        progressFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        buffers_(buffers),
        splice_(splice) {}

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      work_.wait(lk, [this] { return stopping_ || pending_.load() > 0; });
      if (stopping_) return;
      batch next = batches_[first_];
      bool more = pending_.load() > 1;
      lk.unlock();
      int err = send(next, more);
      lk.lock();
      bool signal = err != 0;
      if (err != 0) {
        failed_.store(true, std::memory_order_release);
        readerWork_.notify_one();
      } else {
        first_ = (first_ + 1) % kBufferCount;
        size_t left = pending_.fetch_sub(1, std::memory_order_release) - 1;
        // A reader waiting for room is woken once half the buffers are free,
        // not for every one; a splicing one once all is sent.
        if (left == kBufferCount / 2 || left == 0) readerWork_.notify_one();
        if (progressWanted_ && left <= progressAt_) {
          progressWanted_ = false;
          signal = true;
        }
      }
      if (signal) {
        // Not under the lock: the strand is woken to take it.
        lk.unlock();
        signalProgress();
        lk.lock();
      }
      if (err != 0) return;
    }
  }

  // 0 once the batch is out, otherwise the error (ECANCELED when stopped).
  int send(batch b, bool more) {
    frames_.begin(b.data, b.size);
    return sendAll(frames_, sock_.get(), stopFd_.get(), more);
  }

  // The reader thread: while it has VNC's socket, it moves VNC's bytes to
  // the browser's, through its pipes or the bridge's buffers.
  void read() {
    // splice(2) to a socket takes no MSG_NOSIGNAL: a browser gone raises
    // SIGPIPE at this thread, which stays blocked here (and dies with the
    // thread) whatever the process does with the signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      readerWork_.wait(lk, [this] { return stopping_ || readerActive_; });
      if (stopping_) return;
      back_ = readWhileActive(lk);
      if (stopping_) return;
      readerActive_ = false;
      lk.unlock();
      signalProgress();
      lk.lock();
    }
  }

  // Runs with lk held but while blocked; returns where it left VNC's socket.
  handBack readWhileActive(std::unique_lock<std::mutex>& lk) {
    if (splice_ && !pipesTried_) {
      pipesTried_ = true;
      pipes_ = framingPipes::make();
    }
    if (pipes_) return spliceWhileActive(lk);
    return copyWhileActive(lk);
  }

  // The reader moves VNC's bytes through the pipes and sends them itself,
  // once the writer has sent what the strand handed over: each batch is
  // out (the second pipe empty) before the socket is given back or the
  // next one is read.
  handBack spliceWhileActive(std::unique_lock<std::mutex>& lk) {
    const size_t fill = readerFill_;
    readerWork_.wait(lk, [this] { return stopping_ || parkWanted_ || failed_.load() || pending_.load() == 0; });
    for (;;) {
      if (stopping_ || parkWanted_ || failed_.load()) return {fill, std::nullopt};
      lk.unlock();
      ssize_t n = ::splice(vnc_.get(), nullptr, pipes_->fromWrite.get(), nullptr, kBatchSize, SPLICE_F_NONBLOCK);
      int err = n < 0 ? errno : 0;
      if (n < 0 && (err == EAGAIN || err == EINTR)) {
        if (err != EINTR) waitForVNC();
        lk.lock();
        continue;
      }
      if (n <= 0) {
        lk.lock();
        if (n == 0) return {fill, wsError(asio::error::eof)};
        return {fill, errnoError(err)};
      }
      int sent = frameAndSend(static_cast<size_t>(n));
      lk.lock();
      if (sent != 0) failed_.store(true, std::memory_order_release);
    }
  }

  // Frames the size bytes in the first pipe into the second and sends them
  // all: 0 once they are out, ECANCELED once stopped, otherwise the error
  // (EIO should the pipes not take what they were sized for).
  int frameAndSend(size_t size) {
    size_t framed = 0;
    for (size_t at = 0; at < size; at += kVNCReadSize) {
      size_t n = std::min(kVNCReadSize, size - at);
      frameHeader h(n);
      if (::write(pipes_->framedWrite.get(), h.bytes.data(), h.size) != ssize_t(h.size)) return EIO;
      for (size_t moved = 0; moved < n;) {
        ssize_t k = ::splice(pipes_->fromRead.get(), nullptr, pipes_->framedWrite.get(), nullptr, n - moved,
                             SPLICE_F_NONBLOCK);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return EIO;
        moved += static_cast<size_t>(k);
      }
      framed += h.size + n;
    }
    while (framed > 0) {
      ssize_t k = ::splice(pipes_->framedRead.get(), nullptr, sock_.get(), nullptr, framed, SPLICE_F_NONBLOCK);
      if (k > 0) {
        framed -= static_cast<size_t>(k);
        continue;
      }
      if (k == 0) return EPIPE;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errno;
      pollfd fds[2] = {{sock_.get(), POLLOUT, 0}, {stopFd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errno;
      if (fds[1].revents != 0) return ECANCELED;
    }
    return 0;
  }

  // Without the pipes: the reader reads into the next free buffer and hands
  // each batch to the writer, as the strand would.
  handBack copyWhileActive(std::unique_lock<std::mutex>& lk) {
    size_t fill = readerFill_;
    for (;;) {
      if (pending_.load() == kBufferCount) {
        readerWork_.wait(lk, [this] { return stopping_ || parkWanted_ || pending_.load() <= kBufferCount / 2; });
      }
      if (stopping_ || parkWanted_ || failed_.load()) return {fill, std::nullopt};
      lk.unlock();
      ssize_t n = ::recv(vnc_.get(), buffers_[fill], kBatchSize, MSG_DONTWAIT);
      int err = n < 0 ? errno : 0;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
        if (err != EINTR) waitForVNC();
        lk.lock();
        continue;
      }
      lk.lock();
      if (n == 0) return {fill, wsError(asio::error::eof)};
      if (n < 0) return {fill, errnoError(err)};
      size_t size = static_cast<size_t>(n);
      // Only this thread adds batches, so an idle writer stays idle while a
      // small batch (the answer to a keystroke) is sent here, without a hop.
      if (pending_.load() == 0 && size < kVNCReadSize) {
        lk.unlock();
        direct_.begin(buffers_[fill], size);
        int sent = sendAll(direct_, sock_.get(), stopFd_.get(), false);
        lk.lock();
        if (sent != 0) failed_.store(true, std::memory_order_release);
        continue;
      }
      batches_[(first_ + pending_.load()) % kBufferCount] = {buffers_[fill], size};
      pending_.fetch_add(1, std::memory_order_release);
      work_.notify_one();
      fill = (fill + 1) % kBufferCount;
    }
  }

  // Until VNC's socket is readable, the bridge stops, or the strand wants
  // the socket back.
  void waitForVNC() {
    pollfd fds[3] = {{vnc_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) return;
    uint64_t count;
    if (fds[2].revents != 0) (void)!::read(wakeFd_.get(), &count, sizeof count);
  }

  void signalProgress() {
    uint64_t one = 1;
    (void)!::write(progressFd_.get(), &one, sizeof one);
  }

  const base::UniqueFd sock_, vnc_, stopFd_, progressFd_, wakeFd_;
  const std::array<char*, kBufferCount> buffers_;
  std::thread thread_, reader_;
  framedBatch frames_;  // the writer thread's own
  framedBatch direct_;  // the reader thread's own
  const bool splice_;                    // the reader may move VNC's bytes through pipes
  bool pipesTried_ = false;              // the reader's own, as are its pipes
  std::optional<framingPipes> pipes_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable readerWork_;  // the reader waits for the socket, room or its end
  bool readerActive_ = false;           // the reader has VNC's socket
  size_t readerFill_ = 0;               // where it starts reading
  bool parkWanted_ = false;             // the strand wants the socket back
  std::optional<handBack> back_;        // where the reader left it
  std::array<batch, kBufferCount> batches_{};  // handed over, from first_ on; the first is being sent
  size_t first_ = 0;
  std::atomic<size_t> pending_{0};  // batches handed over and not yet all sent; changed under mu_
  std::atomic<bool> failed_{false};  // a send failed; set under mu_
  bool progressWanted_ = false;  // the strand waits for progressFd
  size_t progressAt_ = 0;        // ... until at most this many batches are left
  bool stopping_ = false;
};

class tcpBridge : public std::enable_shared_from_this<tcpBridge>, private bridgeEnding<wsTurnStream> {
 public:
  tcpBridge(std::shared_ptr<wsTurnStream> browser, std::shared_ptr<tcp::socket> target)
      : bridgeEnding(std::move(browser)), target_(std::move(target)), writerProgress_(target_->get_executor()) {
    browser_->binary(true);
    browser_->read_message_max(kVNCBrowserMessageMax);
    wsError ignored;
    target_->non_blocking(true, ignored);
    browserSocket().non_blocking(true, ignored);
    // An input event or a screen update's last piece leaves at once, not
    // after the peer's delayed acknowledgement of the one before; batches
    // still fill whole segments (MSG_MORE).
    target_->set_option(tcp::no_delay(true), ignored);
    browserSocket().set_option(tcp::no_delay(true), ignored);
  }

  void start() {
    // A write that waits for the turn is let in soon, also while the strand
    // waits for nothing else.
    turns().onTurnWanted([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
    pipeWebsocketToTCP();
    pump();
  }

 private:
  turnTakingSocket& turns() { return browser_->next_layer(); }
  tcp::socket& browserSocket() { return browser_->next_layer().next_layer(); }

  // Browser to VNC: each non-empty message whole, sent at once and waited
  // for only when VNC's socket is full; empty ones are skipped.
  void pipeWebsocketToTCP() {
    releaseBrowserBuffer(fromBrowser_);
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

  // VNC to browser. Every event of this direction (a read from VNC done,
  // the write turn granted, the browser's socket writable again, the writer
  // moved on) lands here; it does what can be done now and starts the
  // waits it needs, at most one of each kind.
  //
  // Each read from VNC (up to kBatchSize, into the next free buffer) is one
  // batch, framed in order, so the frames hold exactly VNC's bytes and none
  // is empty. It is sent holding the browser socket's write turn: a batch
  // of a full frame or more goes to the batch writer; a smaller one, while
  // the writer is idle, is sent here at once (no thread hop for the answer
  // to a keystroke); while the writer is busy every batch goes to it, to
  // keep the order, and the turn stays with the bridge. A batch the writer
  // holds keeps its buffer; reading waits while every buffer is held. The
  // turn is let go once nothing is left to send, and between batches when
  // the stream wants to write; no batch is started once the stream has
  // begun to close, and VNC's end is passed on only after all it sent is
  // out.
  void pump() {
    for (;;) {
      if (ended()) return passTurnIfHeld();
      if (reader_) {
        // The reader thread has VNC's socket; the turn is held for it and
        // the writer.
        if (writer_->check().failed) return fail();
        auto back = writer_->takeBack();
        if (!back) {
          if (turns().turnWanted() || !browser_->is_open()) writer_->askToPark();
          return waitForProgress();
        }
        reader_ = false;
        fill_ = back->fill;
        vncEnd_ = back->vncEnd;
        continue;
      }
      if (!holding_) {
        if (got_ || vncEnd_) return requestTurn();
        return readFromTarget();
      }
      if (frames_.active()) {
        int err = frames_.send(browserSocket().native_handle(), false);
        if (err == EAGAIN) return waitForBrowser();
        if (err != 0) return fail();
        continue;
      }
      auto writer = writer_ ? writer_->check() : batchWriter::status{};
      if (writer.failed) return fail();
      bool idle = writer.pending == 0;
      if (turns().turnWanted() || !browser_->is_open()) {
        if (!idle) {
          readFromTarget();
          return waitForWriter(writer);
        }
        passTurnIfHeld();
        if (browser_->is_open() && (got_ || vncEnd_)) return requestTurn();
        return readFromTarget();
      }
      if (got_) {
        const char* data = buffer(fill_);
        size_t size = *got_;
        got_.reset();
        bool here = idle && size < kVNCReadSize;
        if (!here && !writer_) startWriter();
        if (here || !writer_) {
          frames_.begin(data, size);  // sent here, from buffer fill_
        } else {
          writer_->add(data, size);
          fill_ = (fill_ + 1) % kBufferCount;
          // A busy screen: VNC's socket goes to the reader thread.
          reader_ = true;
          writer_->startReading(fill_);
          continue;
        }
        readFromTarget();
        continue;
      }
      if (vncEnd_) {
        if (!idle) return waitForWriter(writer);
        passTurnIfHeld();
        return machineEnded(*vncEnd_);
      }
      readFromTarget();
      if (!idle) return waitForWriter(writer);
      return passTurnIfHeld();
    }
  }

  // Starts the read from VNC into buffer fill_ unless one runs, a batch or
  // VNC's end waits, or that buffer is still in use (by the writer, or by
  // a batch sent here).
  void readFromTarget() {
    if (reading_ || got_ || vncEnd_ || frames_.active()) return;
    if (writer_ && writer_->check().pending == kBufferCount) return;
    reading_ = true;
    target_->async_read_some(asio::buffer(buffer(fill_), kBatchSize), [self = shared_from_this()](wsError ec, size_t n) {
      self->reading_ = false;
      if (ec) {
        self->vncEnd_ = ec;
      } else {
        self->got_ = n;
      }
      self->pump();
    });
  }

  char* buffer(size_t i) {
    if (!buffers_[i]) buffers_[i] = std::make_unique<char[]>(kBatchSize);
    return buffers_[i].get();
  }

  void requestTurn() {
    if (turnRequested_) return;
    turnRequested_ = true;
    turns().takeTurn([self = shared_from_this()] {
      self->turnRequested_ = false;
      self->holding_ = true;
      self->pump();
    });
  }

  void passTurnIfHeld() {
    if (!holding_) return;
    holding_ = false;
    turns().passTurn();
  }

  void fail() {
    passTurnIfHeld();
    finish();
  }

  void startWriter() {
    if (writerTried_) return;
    writerTried_ = true;
    // Every buffer now: the reader thread takes them as they come.
    std::array<char*, kBufferCount> buffers{};
    for (size_t i = 0; i < kBufferCount; i++) buffers[i] = buffer(i);
    auto w = batchWriter::start(browserSocket().native_handle(), target_->native_handle(), buffers, splice_);
    if (!w) return;
    base::UniqueFd progress(::dup(w->progressFd()));
    if (!progress) return;
    wsError ec;
    writerProgress_.assign(progress.get(), ec);
    if (ec) return;
    (void)progress.release();
    writer_ = std::move(w);
  }

  // Keeps the turn: the batch is half-written.
  void waitForBrowser() {
    if (waitingForBrowser_) return;
    waitingForBrowser_ = true;
    browserSocket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](wsError ec) {
      self->waitingForBrowser_ = false;
      if (ec && !self->ended()) return self->fail();
      self->pump();
    });
  }

  // Keeps the turn: the writer's batches are on their way. Wakes once the
  // writer is idle (so the turn can pass), or failed; while every buffer is
  // held, already once half of them are free again: a busy screen then
  // wakes the strand once per few batches, not once per batch sent.
  void waitForWriter(const batchWriter::status& seen) {
    bool readBlocked = !reading_ && !got_ && !vncEnd_ && !frames_.active() && seen.pending >= kBufferCount;
    size_t upTo = readBlocked ? kBufferCount / 2 : 0;
    if (wakePosted_) return;
    if (!writer_->wantProgress(upTo, waitingForWriter_)) {
      if (waitingForWriter_) return;  // the fd was signalled: the wait ends now
      wakePosted_ = true;
      return asio::post(target_->get_executor(), [self = shared_from_this()] {
        self->wakePosted_ = false;
        self->pump();
      });
    }
    waitForProgress();
  }

  void waitForProgress() {
    if (waitingForWriter_) return;
    waitingForWriter_ = true;
    writerProgress_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](wsError ec) {
      self->waitingForWriter_ = false;
      uint64_t count;
      if (!ec) (void)!::read(self->writerProgress_.native_handle(), &count, sizeof count);
      if (ec && !self->ended()) return self->fail();
      self->pump();
    });
  }

  void dropMachine() override {
    // The writer is done with the browser's socket (and its duplicate of
    // it is closed) before the socket is closed.
    writer_.reset();
    wsError ignored;
    writerProgress_.close(ignored);
    target_->shutdown(tcp::socket::shutdown_both, ignored);
    closeTCP(*target_);
  }

  std::shared_ptr<tcp::socket> target_;
  beast::flat_buffer fromBrowser_;  // the browser message being written to VNC

  // VNC to browser; the strand's.
  std::array<std::unique_ptr<char[]>, kBufferCount> buffers_;  // made when first used
  size_t fill_ = 0;                // the buffer the next read goes into
  std::optional<size_t> got_;      // a read into buffer fill_ that is not sent yet
  std::optional<wsError> vncEnd_;  // how VNC's side ended, once it has
  framedBatch frames_;             // a batch sent from the strand, from buffer fill_
  bool holding_ = false;           // the bridge holds the browser socket's write turn
  bool reading_ = false, turnRequested_ = false, waitingForBrowser_ = false, waitingForWriter_ = false;
  bool wakePosted_ = false;  // a pump is posted: the writer was already where it was awaited
  std::unique_ptr<batchWriter> writer_;
  bool writerTried_ = false;
  bool reader_ = false;  // VNC's socket is the writer's reader thread's
  const bool splice_ = spliceBulkUpdates.load(std::memory_order_relaxed);
  asio::posix::stream_descriptor writerProgress_;  // readable once the writer has moved on
};

class websocketRelay : public std::enable_shared_from_this<websocketRelay>, private bridgeEnding<wsStream> {
 public:
  websocketRelay(std::shared_ptr<wsStream> browser, std::shared_ptr<wsStream> qemu)
      : bridgeEnding(std::move(browser)), qemu_(std::move(qemu)) {
    browser_->read_message_max(kVNCBrowserMessageMax);
  }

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
        // QEMU's buffer is reused as it is; the browser's gives back what a
        // big message grew it to.
        if (fromQEMU) {
          buf.clear();
        } else {
          releaseBrowserBuffer(buf);
        }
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

void setVNCBulkSplice(bool on) { spliceBulkUpdates.store(on, std::memory_order_relaxed); }

void proxyWSBridgeToVNCTCP(asio::io_context& ioc, ResponseWriter& w, Request& r, int64_t port) {
  auto strand = asio::make_strand(ioc);
  std::string target = portText(port);
  auto sock = dialTCP(strand, r.ctx, kLoopback, port, kDialTimeout);
  if (!sock) {
    writeErr(w, 502, base::errorf("dial VNC TCP target {}: {}", target, sock.error().text()));
    return;
  }
  std::shared_ptr<tcp::socket> vnc = *sock;
  bool taken = upgradeWebsocket(w, r, strand, "", [vnc](std::shared_ptr<wsTurnStream> ws, wsError ec) {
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

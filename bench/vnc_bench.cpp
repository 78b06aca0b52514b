// Throughput and round-trip latency to a fake VNC server over loopback, in
// one run: through the /ws/vnc TCP bridge, through Debian's websockify
// bridging the same server, over a direct TCP connection, and through a
// bare splice(2) relay (what two loopback connections allow any bridge on
// this machine). Prints the numbers and their ratios to the direct
// connection and to the relay.
//
//   vnc_bench [bytes] [echoes] [rounds]   (defaults: 1073741824, 20000, 3)
//
// The fake server takes one command per connection: "S" and 8 bytes of
// length streams that many bytes and closes; "E" echoes what it reads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "internal/api/wstest.h"
#include "internal/base/fd.h"
#include "internal/base/process.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kEchoSize = 64;

void serveOne(tcp::socket sock) {
  boost::system::error_code ec;
  char cmd = 0;
  if (asio::read(sock, asio::buffer(&cmd, 1), ec) != 1) return;
  if (cmd == 'S') {
    uint64_t total = 0;
    if (asio::read(sock, asio::buffer(&total, sizeof total), ec) != sizeof total) return;
    std::vector<char> chunk(kChunk, 'v');
    while (total > 0 && !ec) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(total, chunk.size()));
      asio::write(sock, asio::buffer(chunk.data(), n), ec);
      total -= n;
    }
    sock.shutdown(tcp::socket::shutdown_send, ec);
    // Wait for the other side to go, so no byte is lost to a reset.
    while (!ec) sock.read_some(asio::buffer(chunk), ec);
    return;
  }
  std::vector<char> buf(65536);
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) return;
    asio::write(sock, asio::buffer(buf.data(), n), ec);
    if (ec) return;
  }
}

// Runs serve on an accepted connection from a thread of its own. The
// connection moves to an io_context of that thread, so that it never
// refers to its acceptor's, which may be gone when the connection ends.
void onOwnContext(tcp::socket::native_handle_type fd, const std::function<void(tcp::socket)>& serve) {
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::socket s(ioc);
  s.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  serve(std::move(s));
}

class FakeVNC {
 public:
  FakeVNC() {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        s.set_option(tcp::no_delay(true), ec);
        std::thread(onOwnContext, s.release(ec), serveOne).detach();
      }
    });
  }
  ~FakeVNC() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

// A relay with no WebSocket and no copy of its own: each direction of a
// connection is moved to the fake server's by splice(2) through a pipe, so
// that the kernel hands the pages on. It measures what any bridge between
// two loopback connections can reach on this machine, apart from its own
// work.
class SpliceRelay {
 public:
  explicit SpliceRelay(int target) : target_(target) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket client(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(client, ec);
        if (ec) return;
        std::thread(onOwnContext, client.release(ec), [target = target_](tcp::socket s) { relay(std::move(s), target); })
            .detach();
      }
    });
  }
  ~SpliceRelay() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Moves everything from in to out, then ends out's sending side.
  static void pump(tcp::socket& in, tcp::socket& out) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    base::UniqueFd from(ends[0]), to(ends[1]);
    (void)::fcntl(to.get(), F_SETPIPE_SZ, 1 << 20);
    for (;;) {
      ssize_t n = ::splice(in.native_handle(), nullptr, to.get(), nullptr, 1 << 20, SPLICE_F_MOVE);
      if (n <= 0) break;
      while (n > 0) {
        ssize_t k = ::splice(from.get(), nullptr, out.native_handle(), nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
        if (k <= 0) break;
        n -= k;
      }
      if (n > 0) break;
    }
    boost::system::error_code ignored;
    out.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static void relay(tcp::socket client, int target) {
    tcp::socket server(client.get_executor());
    boost::system::error_code ec;
    server.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target)), ec);
    if (ec) return;
    client.set_option(tcp::no_delay(true), ec);
    server.set_option(tcp::no_delay(true), ec);
    std::thread back([&] { pump(server, client); });
    pump(client, server);
    back.join();
  }

  int target_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

std::string streamCommand(uint64_t bytes) {
  std::string cmd = "S";
  cmd.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  return cmd;
}

// One way to reach the fake server: open a connection, send bytes, receive
// at least n bytes.
struct Path {
  std::string name;
  std::function<bool()> open;
  std::function<bool(const std::string&)> send;
  std::function<size_t()> receiveSome;  // 0 at the end
};

struct Result {
  double bytesPerSecond = 0;
  double roundTripMicros = 0;
  std::string error;
};

Result measure(Path& p, uint64_t bytes, int echoes) {
  Result r;
  if (!p.open() || !p.send(streamCommand(bytes))) return Result{0, 0, "connect failed"};
  auto start = Clock::now();
  uint64_t got = 0;
  while (got < bytes) {
    size_t n = p.receiveSome();
    if (n == 0) break;
    got += n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != bytes) return Result{0, 0, fmt::format("stream ended after {} of {} bytes", got, bytes)};
  r.bytesPerSecond = static_cast<double>(bytes) / secs;

  if (!p.open() || !p.send("E")) return Result{0, 0, "connect failed"};
  std::string msg(kEchoSize, 'e');
  auto once = [&] {
    if (!p.send(msg)) return false;
    size_t back = 0;
    while (back < kEchoSize) {
      size_t n = p.receiveSome();
      if (n == 0) return false;
      back += n;
    }
    return true;
  };
  for (int i = 0; i < 200; i++) {
    if (!once()) return Result{0, 0, "echo failed"};
  }
  start = Clock::now();
  for (int i = 0; i < echoes; i++) {
    if (!once()) return Result{0, 0, "echo failed"};
  }
  r.roundTripMicros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / echoes;
  return r;
}

Path tcpPath(std::string name, int port) {
  struct Conn {
    asio::io_context ioc;
    tcp::socket sock{ioc};
  };
  auto conn = std::make_shared<Conn>();
  auto sock = std::shared_ptr<tcp::socket>(conn, &conn->sock);
  auto buf = std::make_shared<std::vector<char>>(kChunk);
  return Path{
      std::move(name),
      [=] {
        boost::system::error_code ec;
        sock->close(ec);
        sock->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        if (!ec) sock->set_option(tcp::no_delay(true), ec);
        return !ec;
      },
      [=](const std::string& d) {
        boost::system::error_code ec;
        asio::write(*sock, asio::buffer(d), ec);
        return !ec;
      },
      [=]() -> size_t {
        boost::system::error_code ec;
        return sock->read_some(asio::buffer(*buf), ec);
      },
  };
}

// Counts the payload of the server's (unmasked) frames straight off the
// socket, so that the client's own copying weighs as little as the direct
// path's; messages are sent through the WebSocket client.
class FrameCounter {
 public:
  // Payload bytes in what one read returned; 0 at the end.
  size_t receiveSome(tcp::socket& s) {
    if (closed_) return 0;
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf_.data() + have_, buf_.size() - have_), ec);
    if (ec) return 0;
    have_ += n;
    size_t payload = 0, pos = 0;
    for (;;) {
      if (left_ > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, have_ - pos));
        left_ -= take;
        pos += take;
        payload += take;
        if (left_ > 0) break;
      }
      // A frame header: 2 bytes, then 2 or 8 bytes of length.
      if (have_ - pos < 2) break;
      auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos);
      uint64_t len = h[1] & 0x7f;
      size_t head = 2;
      if (len == 126) head = 4;
      if (len == 127) head = 10;
      if (have_ - pos < head) break;
      if (len == 126) len = (uint64_t(h[2]) << 8) | h[3];
      if (len == 127) {
        len = 0;
        for (int i = 2; i < 10; i++) len = (len << 8) | h[i];
      }
      if ((h[0] & 0x0f) == 0x8) {  // close frame: what came before it still counts
        closed_ = true;
        return payload;
      }
      pos += head;
      left_ = len;
      if (len == 0) continue;
    }
    std::memmove(buf_.data(), buf_.data() + pos, have_ - pos);
    have_ -= pos;
    return payload == 0 ? receiveSome(s) : payload;
  }
  void reset() { have_ = 0, left_ = 0, closed_ = false; }

 private:
  std::vector<char> buf_ = std::vector<char>(kChunk);
  size_t have_ = 0;   // bytes in buf_ not yet parsed
  uint64_t left_ = 0;  // payload bytes of the current frame still to come
  bool closed_ = false;  // a close frame arrived
};

Path websocketPath(std::string name, int port, std::string target) {
  auto client = std::make_shared<std::unique_ptr<wstest::Client>>();
  auto frames = std::make_shared<FrameCounter>();
  return Path{
      std::move(name),
      [=] {
        *client = std::make_unique<wstest::Client>(port, target);
        frames->reset();
        if ((*client)->ok()) (*client)->stream().next_layer().set_option(tcp::no_delay(true));
        return (*client)->ok();
      },
      [=](const std::string& d) { return (*client)->send(d); },
      [=]() -> size_t { return frames->receiveSome((*client)->stream().next_layer()); },
  };
}

bool waitForPort(int port, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Ends websockify and its connections' processes on every way out of main.
class WebsockifyGuard {
 public:
  explicit WebsockifyGuard(std::shared_ptr<base::Process> p) : p_(std::move(p)) {}
  ~WebsockifyGuard() { stop(); }
  void stop() {
    if (!p_) return;
    (void)p_->signalGroup(SIGTERM);
    if (!p_->waitFor(std::chrono::seconds(5))) {
      (void)p_->signalGroup(SIGKILL);
      (void)p_->waitFor(std::chrono::seconds(5));
    }
    p_.reset();
  }

 private:
  std::shared_ptr<base::Process> p_;
};

int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = argc > 1 ? std::stoull(argv[1]) : (1ull << 30);
  int echoes = argc > 2 ? std::stoi(argv[2]) : 20000;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  signal(SIGPIPE, SIG_IGN);

  FakeVNC vnc;
  wstest::BridgeServer bridge;
  if (bridge.listenErr) {
    fmt::print(stderr, "vnc_bench: {}\n", bridge.listenErr.text());
    return 1;
  }
  bridge.tcpPort = vnc.port();

  int wsPort = freePort();
  base::SpawnOptions wsOpts;
  wsOpts.program = "websockify";
  wsOpts.args = {fmt::format("127.0.0.1:{}", wsPort), fmt::format("127.0.0.1:{}", vnc.port())};
  // websockify forks a process per connection: its own group lets every one
  // be ended at once. Should this process die without reaching the guard's
  // destructor (a signal, a crash), the kernel kills websockify.
  wsOpts.newProcessGroup = true;
  wsOpts.dieWithParentThread = true;
  auto websockify = base::Process::spawn(wsOpts);
  if (!websockify) {
    fmt::print(stderr, "vnc_bench: websockify: {}\n", websockify.error().text());
    return 1;
  }
  WebsockifyGuard guard(*websockify);
  if (!waitForPort(wsPort, std::chrono::seconds(20))) {
    fmt::print(stderr, "vnc_bench: websockify did not start\n");
    return 1;
  }

  SpliceRelay relay(vnc.port());
  std::vector<Path> paths = {tcpPath("direct TCP", vnc.port()), tcpPath("splice relay", relay.port()),
                             websocketPath("/ws/vnc bridge", bridge.port(), "/tcp"),
                             websocketPath("websockify", wsPort, "/")};
  std::vector<Result> best(paths.size());
  for (int round = 0; round < rounds; round++) {
    for (size_t i = 0; i < paths.size(); i++) {
      Result r = measure(paths[i], bytes, echoes);
      if (!r.error.empty()) {
        fmt::print(stderr, "vnc_bench: {}: {}\n", paths[i].name, r.error);
        return 1;
      }
      best[i].bytesPerSecond = std::max(best[i].bytesPerSecond, r.bytesPerSecond);
      if (best[i].roundTripMicros == 0 || r.roundTripMicros < best[i].roundTripMicros) {
        best[i].roundTripMicros = r.roundTripMicros;
      }
    }
  }
  guard.stop();

  fmt::print("{} bytes streamed, {} round trips of {} bytes, best of {} rounds\n", bytes, echoes, kEchoSize, rounds);
  fmt::print("{:<16} {:>6} {:>16} {:>18} {:>18} {:>18}\n", "path", "GB/s", "round trip (us)", "throughput/direct",
             "throughput/relay", "round trip/direct");
  for (size_t i = 0; i < paths.size(); i++) {
    fmt::print("{:<16} {:>6.2f} {:>16.1f} {:>18.2f} {:>18.2f} {:>18.2f}\n", paths[i].name, best[i].bytesPerSecond / 1e9,
               best[i].roundTripMicros, best[i].bytesPerSecond / best[0].bytesPerSecond,
               best[i].bytesPerSecond / best[1].bytesPerSecond, best[i].roundTripMicros / best[0].roundTripMicros);
  }
  return 0;
}

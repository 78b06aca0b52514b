// Compares the API's HTTP layer with a minimal reference server: the
// program's own Server answering /healthz, GET /api/v1/config and GET
// /api/v1/vm/status (a front end's poll, whose answer reads and updates the
// workspace's stored state), and a small
// Beast server of ours (one thread per connection, synchronous reads and
// writes, nothing else) answering the very bytes the Server answered. wrk
// drives both, one after the other, at 1 and 64 connections; the program
// prints requests per second and p99 latency of each with their ratios, and
// the status route's rate against the configuration's on our server.
//
// Then /healthz against Go's net/http (bench/http_peer.go, built here with
// Debian's Go), kept alive and with a new connection per request, two
// rounds, the peer and ours alternately; on a machine of 8 cores or more
// both servers run on cores 0-3 and wrk on 4-7. Last, the time a new client
// waits for its answer right after 1,000 connects in 0.1 s (silent ones,
// then ones that each send a request), on each server.
//
// Usage: http_bench [seconds per run]   (default 8; run from a folder on a real disk)
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/api/server.h"
#include "internal/api/testdata/server_peer.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/web/http.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The reference: answers each request for a known target with stored bytes.
// Connection threads share its state, so they may outlive the object.
class ReferenceServer {
 public:
  explicit ReferenceServer(std::map<std::string, std::string> answers) : state_(std::make_shared<State>()) {
    state_->answers = std::move(answers);
    thread_ = std::thread([s = state_] { acceptLoop(s); });
  }
  ~ReferenceServer() {
    state_->stopping = true;
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return state_->acceptor.local_endpoint().port(); }

 private:
  struct State {
    std::map<std::string, std::string> answers;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::atomic<bool> stopping{false};
  };

  static void acceptLoop(const std::shared_ptr<State>& s) {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(s->ioc);
      boost::system::error_code ec;
      s->acceptor.accept(*sock, ec);
      if (ec || s->stopping) return;
      sock->set_option(tcp::no_delay(true), ec);
      std::thread([s, sock] { serve(*s, *sock); }).detach();
    }
  }

  static void serve(const State& s, tcp::socket& sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      auto it = s.answers.find(std::string(req.target()));
      if (it == s.answers.end()) return;
      asio::write(sock, asio::buffer(it->second), ec);
      if (ec) return;
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The exact bytes of one keep-alive answer from port.
std::optional<std::string> fetchRaw(int port, const std::string& target) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return std::nullopt;
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
  asio::write(sock, asio::buffer(req), ec);
  if (ec) return std::nullopt;
  std::string raw;
  char chunk[4096];
  for (;;) {
    size_t n = sock.read_some(asio::buffer(chunk), ec);
    if (ec) return std::nullopt;
    raw.append(chunk, n);
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::string length;
    if (!RE2::PartialMatch(raw.substr(0, end), "(?i)\r\ncontent-length: *([0-9]+)", &length)) return std::nullopt;
    if (raw.size() >= end + 4 + std::stoul(length)) return raw;
  }
}

struct Measure {
  double rps = 0;
  double p99ms = 0;
  std::string error;
};

double toMillis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// How wrk runs: on which cores ("" for any), and whether each request has
// a connection of its own.
struct WrkMode {
  std::string cores;
  bool newConnection = false;
};

Measure runWrk(int port, const std::string& target, int conns, int seconds, const WrkMode& mode = {}) {
  base::SpawnOptions o;
  o.program = "wrk";
  o.args = {"-t" + std::to_string(conns == 1 ? 1 : 4), "-c" + std::to_string(conns), "-d" + std::to_string(seconds) + "s",
            "--latency"};
  if (mode.newConnection) o.args.insert(o.args.end(), {"-H", "Connection: close"});
  o.args.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
  if (!mode.cores.empty()) {
    o.args.insert(o.args.begin(), {"-c", mode.cores, "wrk"});
    o.program = "taskset";
  }
  o.output = base::OutputMode::Capture;
  auto r = base::run(base::Context::background(), o);
  if (!r) return Measure{0, 0, r.error().text()};
  if (!r->status.success()) return Measure{0, 0, "wrk: " + r->status.text() + ": " + r->output};
  Measure m;
  std::string rps, p99, unit;
  if (!RE2::PartialMatch(r->output, "Requests/sec:\\s+([0-9.]+)", &rps) ||
      !RE2::PartialMatch(r->output, "\\n\\s*99%\\s+([0-9.]+)(us|ms|s)", &p99, &unit)) {
    return Measure{0, 0, "cannot read wrk's output: " + r->output};
  }
  if (RE2::PartialMatch(r->output, "Non-2xx or 3xx responses")) return Measure{0, 0, "error answers: " + r->output};
  m.rps = std::stod(rps);
  m.p99ms = toMillis(p99, unit);
  return m;
}

// Pins every thread of this process (and so the threads they start) to cpus.
bool pinProcess(const cpu_set_t& cpus) {
  auto tasks = base::listDir("/proc/self/task");
  if (!tasks) return false;
  bool ok = true;
  for (const auto& t : *tasks) {
    // A connection thread that ended since the listing needs no pinning;
    // those started later inherit it from the thread that starts them.
    ok = (sched_setaffinity(std::stoi(t.name), sizeof cpus, &cpus) == 0 || errno == ESRCH) && ok;
  }
  return ok;
}

base::UniqueFd dial(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// Seconds a new client waits for the first bytes of its answer to GET
// /healthz right after n connects spread over 0.1 s, each sending a request
// of its own when withRequests; negative when it got none within 30 s.
double freshWaitAfterBurst(int port, bool withRequests, int n = 1000) {
  const std::string req = fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  std::vector<base::UniqueFd> burst;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(100'000) * i / n);
    auto fd = dial(port);
    if (!fd) return -1;
    if (withRequests && ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return -1;
    }
    burst.push_back(std::move(fd));
  }
  auto asked = std::chrono::steady_clock::now();
  if (asked - start > std::chrono::milliseconds(150)) {
    fmt::print(stderr, "http_bench: the burst took {:.3f}s\n", std::chrono::duration<double>(asked - start).count());
  }
  auto fd = dial(port);
  if (!fd) return -1;
  timeval tv{30, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  char c;
  if (recv(fd.get(), &c, 1, 0) != 1) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
}

// The part of a raw answer after its head, and the value of one of its fields.
std::string answerBody(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }
std::string answerField(const std::string& raw, const std::string& name) {
  std::string v;
  (void)RE2::PartialMatch(raw.substr(0, raw.find("\r\n\r\n")), "(?i)\r\n" + name + ": *([^\r]*)", &v);
  return v;
}

// Runs Go's net/http peer and the comparisons with it; false on a failure.
bool comparePeer(web::HTTPServer& ours, const std::string& healthz, const std::string& dir, int seconds) {
  std::string src = WINVM_SOURCE_DIR;
  if (!base::lookPath("go")) {
    fmt::print(stderr, "http_bench: go is not installed (scripts/setup installs golang-go)\n");
    return false;
  }
  base::SpawnOptions build;
  build.program = "go";
  build.args = {"build", "-o", dir + "/http_peer", src + "/bench/http_peer.go"};
  build.env = {"GOCACHE=" + dir + "/go-cache", "GOPATH=" + dir + "/go", "HOME=" + dir, "GOPROXY=off",
               "GOFLAGS=", "CGO_ENABLED=0"};
  build.output = base::OutputMode::Capture;
  auto built = base::run(base::Context::background(), build);
  if (!built || !built->status.success()) {
    fmt::print(stderr, "http_bench: go build: {}\n", built ? built->output : built.error().text());
    return false;
  }
  int peerPort = 0;
  {
    // A free port for the peer, which is given its address.
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peerPort = probe.local_endpoint().port();
  }
  bool pinned = std::thread::hardware_concurrency() >= 8;
  WrkMode keep, fresh{.cores = "", .newConnection = true};
  base::SpawnOptions po;
  po.program = dir + "/http_peer";
  po.args = {fmt::format("127.0.0.1:{}", peerPort), answerBody(healthz), answerField(healthz, "Content-Type")};
  po.output = base::OutputMode::Discard;
  if (pinned) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int i = 0; i < 4; i++) CPU_SET(i, &cpus);
    if (!pinProcess(cpus)) {
      fmt::print(stderr, "http_bench: cannot pin the server to cores 0-3\n");
      return false;
    }
    keep.cores = fresh.cores = "4-7";
    po.args.insert(po.args.begin(), {"-c", "0-3", po.program});
    po.program = "taskset";
  }
  auto peer = base::Process::spawn(po);
  if (!peer) {
    fmt::print(stderr, "http_bench: {}\n", peer.error().text());
    return false;
  }
  bool ready = false;
  for (int i = 0; i < 200 && !ready; i++) {
    ready = fetchRaw(peerPort, "/healthz").has_value();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool ok = ready;
  if (!ready) fmt::print(stderr, "http_bench: Go's net/http peer did not answer\n");
  if (ok) {
    fmt::print("\n/healthz against Go's net/http, 64 connections, wrk -t4; {}; ratio = ours / Go's\n\n",
               pinned ? "servers on cores 0-3, wrk on 4-7" : "not pinned (fewer than 8 cores)");
    fmt::print("{:<5} {:<16} {:>12} {:>12} {:>6}  {:>9} {:>9}\n", "round", "connection", "ours req/s", "Go req/s",
               "ratio", "ours p99", "Go p99");
  }
  for (int round = 1; ok && round <= 2; round++) {
    for (const WrkMode* mode : {&keep, &fresh}) {
      Measure g = runWrk(peerPort, "/healthz", 64, seconds, *mode);
      Measure o = runWrk(ours.port(), "/healthz", 64, seconds, *mode);
      if (!g.error.empty() || !o.error.empty()) {
        fmt::print(stderr, "http_bench: against Go: {}{}\n", g.error, o.error);
        ok = false;
        break;
      }
      fmt::print("{:<5} {:<16} {:>12.0f} {:>12.0f} {:>6.2f}  {:>7.2f}ms {:>7.2f}ms\n", round,
                 mode->newConnection ? "new per request" : "kept alive", o.rps, g.rps, o.rps / g.rps, o.p99ms,
                 g.p99ms);
      std::fflush(stdout);
    }
  }
  if (ok) {
    fmt::print("\nA new client's wait for its answer after 1,000 connects in 0.1 s\n\n");
    fmt::print("{:<22} {:>9} {:>9}\n", "the 1,000", "ours", "Go");
  }
  for (bool withRequests : {false, true}) {
    if (!ok) break;
    double o = freshWaitAfterBurst(ours.port(), withRequests);
    // The burst's connections close with it; the next burst finds them gone.
    for (int i = 0; i < 300 && ours.openConnections() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double g = freshWaitAfterBurst(peerPort, withRequests);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fmt::print("{:<22} {:>8.3f}s {:>8.3f}s\n", withRequests ? "each with a request" : "silent", o, g);
    std::fflush(stdout);
  }
  (void)peer.value()->signal(SIGTERM);
  (void)peer.value()->wait(base::Context::background());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  if (seconds <= 0) seconds = 8;
  if (!base::lookPath("wrk")) {
    fmt::print(stderr, "http_bench: wrk is not installed (scripts/setup installs it)\n");
    return 1;
  }
  char tmpl[] = "http_bench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    fmt::print(stderr, "http_bench: mkdtemp: {}\n", strerror(errno));
    return 1;
  }
  std::string dir = std::filesystem::absolute(tmpl).string();
  std::string src = WINVM_SOURCE_DIR;
  int status = 0;
  // A burst of 1,000 connections needs twice as many descriptors here.
  (void)web::raiseFileLimit();
  {
    api::ServerPaths paths{.addr = "127.0.0.1:0",
                           .cfgPath = dir + "/config/config.yaml",
                           .cfgBaseDir = dir + "/config",
                           .definePath = src + "/internal/dockur/define.sh",
                           .assetsDir = src + "/internal/dockur/assets",
                           .statePath = dir + "/config/runtime.json"};
    auto srv = api::Server::New(paths, {api::WithVMImageDir(dir + "/images"), api::WithISOCacheDir(dir + "/cache/iso"),
                                 api::WithDriversArchivePath(dir + "/drivers.txz")});
    if (!srv) {
      fmt::print(stderr, "http_bench: {}\n", srv.error().text());
      return 1;
    }
    web::HTTPServer& ours = api::ServerTestPeer(*srv).httpServer();
    if (auto e = ours.listen()) {
      fmt::print(stderr, "http_bench: {}\n", e.text());
      return 1;
    }
    std::thread serving([&ours] { (void)ours.serve(); });

    const std::string kConfig = "/api/v1/config", kStatus = "/api/v1/vm/status";
    const std::vector<std::string> targets = {"/healthz", kConfig, kStatus};
    std::map<std::string, std::string> answers;
    for (const auto& t : targets) {
      auto raw = fetchRaw(ours.port(), t);
      if (!raw) {
        fmt::print(stderr, "http_bench: no answer for {}\n", t);
        status = 1;
        break;
      }
      answers[t] = *raw;
    }
    if (status == 0) {
      ReferenceServer ref(answers);
      fmt::print("{} s per run; wrk -t1 at 1 connection, -t4 at 64; ratio = ours / reference\n\n", seconds);
      fmt::print("{:<18} {:>5} {:>12} {:>12} {:>6}  {:>9} {:>9} {:>6}\n", "target", "conns", "ours req/s",
                 "ref req/s", "ratio", "ours p99", "ref p99", "ratio");
      std::map<std::pair<std::string, int>, double> oursRPS;
      for (const auto& t : targets) {
        for (int conns : {1, 64}) {
          Measure r = runWrk(ref.port(), t, conns, seconds);
          Measure o = runWrk(ours.port(), t, conns, seconds);
          if (!r.error.empty() || !o.error.empty()) {
            fmt::print(stderr, "http_bench: {} at {}: {}{}\n", t, conns, r.error, o.error);
            status = 1;
            continue;
          }
          fmt::print("{:<18} {:>5} {:>12.0f} {:>12.0f} {:>6.2f}  {:>7.2f}ms {:>7.2f}ms {:>6.2f}\n", t, conns, o.rps,
                     r.rps, o.rps / r.rps, o.p99ms, r.p99ms, o.p99ms / r.p99ms);
          std::fflush(stdout);
          oursRPS[{t, conns}] = o.rps;
        }
      }
      fmt::print("\n");
      for (int conns : {1, 64}) {
        double configRPS = oursRPS[{kConfig, conns}], statusRPS = oursRPS[{kStatus, conns}];
        if (configRPS > 0 && statusRPS > 0) {
          fmt::print("{} / {} at {}: {:.2f}\n", kStatus, kConfig, conns, statusRPS / configRPS);
        }
      }
      if (status == 0 && !comparePeer(ours, answers["/healthz"], dir, seconds)) status = 1;
    }
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10));
    (void)(*srv)->ShutdownHTTP(ctx);
    cancel();
    serving.join();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

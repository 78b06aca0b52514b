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
// Usage: http_bench [seconds per run]   (default 8; run from a folder on a real disk)
#include <stdlib.h>
#include <sys/socket.h>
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
#include "internal/base/process.h"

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

Measure runWrk(int port, const std::string& target, int conns, int seconds) {
  base::SpawnOptions o;
  o.program = "wrk";
  o.args = {"-t" + std::to_string(conns == 1 ? 1 : 4), "-c" + std::to_string(conns), "-d" + std::to_string(seconds) + "s",
            "--latency", fmt::format("http://127.0.0.1:{}{}", port, target)};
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

// Test helpers for HTTP: requests built in memory and answered without a
// socket, and a blocking loopback client that keeps its connection open
// between requests. Header-only; tests include it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/web/http.h"

namespace httptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the server would hand it to a handler.
inline web::Request newRequest(const std::string& method, const std::string& target, const std::string& body = "",
                               const Headers& headers = {}) {
  web::Request r;
  r.msg.method_string(method);
  r.msg.target(target);
  r.msg.version(11);
  for (const auto& [k, v] : headers) r.msg.set(k, v);
  r.msg.body() = body;
  r.method = method;
  auto t = web::parseTarget(target);
  if (t) r.url = *t;
  r.remoteAddr = "127.0.0.1:1";
  return r;
}

// The body an answer would send (file parts read from their files).
inline std::string bodyOf(const web::ResponseWriter& w) {
  std::string out;
  for (const auto& p : w.parts()) {
    if (!p.file) {
      out += p.data;
      continue;
    }
    std::string buf(p.len, '\0');
    ssize_t n = pread(p.file->fd.get(), buf.data(), p.len, static_cast<off_t>(p.offset));
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    out += buf;
  }
  return out;
}

inline std::string headerOf(web::ResponseWriter& w, const std::string& name) {
  auto it = w.header().find(name);
  return it == w.header().end() ? "" : std::string(it->value());
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool keepAlive = false;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// One loopback connection; requests go out one after another on it.
class Client {
 public:
  // from, when given, is the loopback address it connects from; to, the
  // one it connects to.
  explicit Client(int port, const std::string& from = "", const std::string& to = "127.0.0.1") : socket_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(to), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    if (!from.empty()) {
      socket_.open(boost::asio::ip::tcp::v4(), ec);
      if (!ec) socket_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(from), 0), ec);
    }
    if (!ec) socket_.connect(ep, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  // Sends one request and reads its answer; nullopt when the connection
  // failed or closed first.
  std::optional<Response> roundTrip(const std::string& method, const std::string& target,
                                    const std::string& body = "", const Headers& headers = {}) {
    if (!send(method, target, body, headers)) return std::nullopt;
    return read(method == "HEAD");
  }

  bool send(const std::string& method, const std::string& target, const std::string& body = "",
            const Headers& headers = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    if (!body.empty() || method == "PUT" || method == "POST") req.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, req, ec);
    return !ec;
  }

  std::optional<Response> read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(1ull << 30);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    auto msg = parser.release();
    Response r;
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      std::string name(f.name_string().data(), f.name_string().size());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value().data(), f.value().size());
    }
    r.body = msg.body();
    r.keepAlive = msg.keep_alive();
    return r;
  }

  // Raw bytes out, for requests the client would not build.
  bool writeRaw(const std::string& data) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(data), ec);
    return !ec;
  }

  // True when the server closed the connection (reads end of stream, or a
  // reset when the server closed with bytes of ours unread).
  bool closedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    int fd = socket_.native_handle();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

// One request on a fresh connection.
inline std::optional<Response> get(int port, const std::string& target, const std::string& method = "GET",
                                   const std::string& body = "", const Headers& headers = {}) {
  Client c(port);
  if (!c.connected()) return std::nullopt;
  return c.roundTrip(method, target, body, headers);
}

}  // namespace httptest

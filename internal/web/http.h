// The HTTP/1.1 server under the API: a thread for each connection (handlers
// may block for a long time under locks), taken from the threads that
// finished a connection before (conn_threads.h); a thread done with a
// connection accepts the next waiting client itself while there is room,
// so that under load no thread has to wake another. Keep-alive, and a
// registry of connections so that a graceful shutdown closes the idle ones,
// waits for the active ones and ends the upgraded ones (see below). A
// connection is active from the end of its request head until its answer
// is out.
//
// Every connection has time limits (HTTPLimits): the wait for a request's
// first byte, the rest of its head, its whole body (a time plus its size at
// a floor rate) and how long an answer may go without the client
// acknowledging a byte of it, also once all of it is in the kernel's hands. A request head or body over its size limit
// answers 431 or 413, a transfer coding other than "chunked" 501, any other
// malformed request (an HTTP/1.1 one without exactly one valid Host among
// them) 400, and the connection closes. Such a refusal, the 503 of a
// connection closed to make room and a "100 Continue" never wait for the
// client: what the socket takes at once goes, and a client that left no
// room for it is reset.
//
// At most maxConns connections are open at once, and a new client is never
// locked out by clients that wait or stall: at the cap it closes one of
// the peer address holding most connections; of those, first a connection
// waiting for a new request with nothing of it sent (the one waiting
// longest, an answer counted as sent once it goes out); then one whose
// client is slow to send its request (it is answered 503 with
// "Connection: close") or to take its answer, the part the kernel holds
// included (it is reset); last, a connection accepted under a second ago
// that has not yet spoken (it is answered 503: its request may be on its
// way). A connection whose handler runs is never closed:
// while every connection runs one, new clients wait in the accept backlog.
//
// A handler gets the Request and a ResponseWriter. The answer is buffered and
// sent when the handler returns; file ranges are streamed from the file.
// Request::ctx ends when the client goes away while the handler runs (one
// poller thread watches every connection), and when the handler returns.
//
// Upgrades (WebSocket): a handler calls ResponseWriter::hijack(), which stops
// the disconnect watch, marks the connection upgraded and hands over the
// socket; the server no longer answers on it, and its owner closes it. The
// server still holds it to two rules, by shutting the socket down (which
// fails the owner's pending operations, as a client's disconnect does): a
// client that has taken nothing of what was sent to it for writeTimeout is
// closed, and at most maxUpgrades are open at once: at that cap a new
// upgrade closes one of the peer address holding most of them, the one
// whose client has taken nothing for longest, else the one whose client
// has sent nothing for longest (with a close frame, once its own upgrade
// was answered). hijack fails with ErrTooManyUpgrades only while those
// closed to make room are still held by their owners, or not yet answered,
// and with ErrServerClosed once shutdown began. A shutdown asks every
// upgraded stream to end the same way (its close frame saying the server
// goes away) and shuts down the sockets of those still open a moment
// later, so that no stream, nor the handler serving it, holds the stop up.
// The socket belongs to HTTPServer::executor(), which runs on a thread of
// its own, so asynchronous operations on it work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/web/url.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/fd.h"
#include "internal/base/url.h"

namespace web {

namespace beasthttp = boost::beast::http;

// Returned by HTTPServer::serve after shutdown began.
extern const base::Error ErrServerClosed;
// Returned by ResponseWriter::hijack when no upgraded connection could make room.
extern const base::Error ErrTooManyUpgrades;

// Case-insensitive header fields.
using Header = beasthttp::fields;

struct Request {
  beasthttp::request<beasthttp::string_body> msg;  // the message as read, body included
  std::string method;                              // as sent ("GET", "HEAD", ...)
  Target url;                                      // decoded path, raw path and raw query
  std::string remoteAddr;                          // "ip:port" of the client
  base::Context ctx = base::Context::background();  // ends on disconnect or when the handler returns

  // The first value of a header field, "" when absent.
  std::string header(std::string_view name) const;
  const std::string& body() const { return msg.body(); }
  base::QueryValues query() const { return base::parseQuery(url.rawQuery); }
  // The first value of a query parameter, "" when absent.
  std::string queryValue(std::string_view key) const { return base::queryGet(query(), key); }
};

// An open file shared by the body parts that read from it.
struct OpenFile {
  base::UniqueFd fd;
  explicit OpenFile(int f) : fd(f) {}
};

// Why the server asks an upgraded stream to end.
enum class StreamEnd { MakeRoom, Shutdown };

// A connection taken over by a handler.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes already read past the request
  std::shared_ptr<void> owner;       // keeps the socket's executor alive and holds the upgrade's place
  // The new owner calls this once its answer to the upgrade is out: only
  // then may the connection be closed to make room or for shutdown, by
  // closeGently when it is set (ending the stream with its own goodbye for
  // that reason; it must not block).
  std::function<void(std::function<void(StreamEnd)> closeGently)> answered;
};

class ResponseWriter {
 public:
  // The answer's header fields; changes after the status is written are
  // still sent (the answer is buffered), but should be made before.
  Header& header() { return header_; }
  // Sets the status; only the first call counts.
  void writeHeader(int status);
  // Appends to the body, setting status 200 first when none was set.
  void write(std::string_view data);
  // Appends len bytes of file from offset to the body (read when sent).
  void writeFile(std::shared_ptr<OpenFile> file, uint64_t offset, uint64_t len);

  int status() const { return status_; }
  bool wroteHeader() const { return status_ != 0; }

  // Takes the connection out of the HTTP server (for upgrades). Fails when
  // the answer has already begun or the connection was taken before.
  base::Result<std::shared_ptr<Hijacked>> hijack();
  bool hijacked() const { return hijacked_; }

  struct Part {
    std::string data;
    std::shared_ptr<OpenFile> file;
    uint64_t offset = 0, len = 0;
  };
  const std::vector<Part>& parts() const { return parts_; }
  uint64_t bodySize() const { return bodySize_; }

  // Set by the server for each request.
  std::function<base::Result<std::shared_ptr<Hijacked>>()> hijackFn;

 private:
  Header header_;
  int status_ = 0;
  std::vector<Part> parts_;
  uint64_t bodySize_ = 0;
  bool hijacked_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The limits of every connection. HTTPServer lowers the caps to what the
// process's descriptor limit holds.
struct HTTPLimits {
  // The wait for the first byte of a request after an answer; a new
  // connection waits no longer than headerTimeout for its first byte.
  base::Duration idleTimeout = std::chrono::minutes(2);
  base::Duration headerTimeout = std::chrono::seconds(10);  // the whole head, from its first byte
  // The whole body may take bodyTimeout plus its size at bodyRate bytes a
  // second (its declared length, or what has come of a chunked one).
  base::Duration bodyTimeout = std::chrono::seconds(30);
  uint64_t bodyRate = 16u << 10;
  // How long an answer may go without the client acknowledging a byte.
  base::Duration writeTimeout = std::chrono::seconds(60);
  size_t maxConns = 1024;                                   // connections open at once, upgraded ones aside
  size_t maxUpgrades = 256;                                 // upgraded connections open at once; more make room
  uint32_t headerLimit = 1u << 20;                          // bytes of a head; more answers 431
  uint64_t bodyLimit = 1ull << 20;                          // bytes of a body; more answers 413
};

// Raises the process's soft limit on open descriptors to its hard limit (at
// start, before the caps are sized from it); returns the limit now in force.
uint64_t raiseFileLimit();

class HTTPServer {
 public:
  // addr is "host:port", ":port" (every interface), or "[v6]:port".
  HTTPServer(std::string addr, Handler handler, HTTPLimits limits = {});
  // Closes the connections a shutdown left open, upgraded ones included,
  // and joins their threads (a handler that ignores its request's end is
  // waited for). serve must have returned.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and listens; errors read "listen tcp <addr>: bind: address already in use".
  base::Error listen();
  // Serves until shutdown; returns ErrServerClosed then, or an accept failure.
  base::Error serve();
  // listen, then serve.
  base::Error listenAndServe();
  // The bound port once listening (useful with port 0).
  int port() const;
  // Connections being served, each on a thread of its own; one leaves the
  // count when its thread is done with it. Upgraded ones are not counted.
  size_t openConnections() const;
  // The limits in force, the caps lowered to the descriptor limit.
  const HTTPLimits& limits() const;

  // Stops accepting, closes idle connections (and active ones once their
  // answer is out), asks every upgraded stream to end, waits until no
  // connection is active, shuts down the upgraded sockets still open a
  // second after it began, and waits until every connection thread (a
  // stream's handler too) has ended. Returns ctx.err() when ctx ends first.
  base::Error shutdown(const base::Context& ctx);

  // The executor of sockets handed out by hijack().
  boost::asio::io_context& executor();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The content type of data from its first bytes: HTML, plain text or
// "application/octet-stream".
std::string detectContentType(std::string_view data);
// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(int64_t unixSeconds);

// Text for HTML: & < > " ' as entities.
std::string htmlEscape(std::string_view s);

// Status text of a code ("Not Found").
std::string statusText(int status);
// A plain-text error answer, as the router's 404: "404 page not found\n".
void httpError(ResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void notFound(ResponseWriter& w, Request& r);
// A redirect to url (an absolute path is kept; a relative one is resolved
// against the request's directory), with a small HTML body for GET.
void redirect(ResponseWriter& w, Request& r, std::string url, int status);

}  // namespace web

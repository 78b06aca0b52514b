// The one HTTP client of every download: ISO streams, byte ranges and
// attached media. Built on libcurl with fixed rules: http and https only
// (redirects too, at most 10, request headers kept), a 30 s connect limit,
// TCP keep-alive, no overall or low-speed limit unless the caller asks for
// one, certificates always verified (the system store, or SSL_CERT_FILE and
// SSL_CERT_DIR when set), proxies from the environment but never for
// loopback hosts. The caller's Context ends a request at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace downloader {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;              // http or https
  std::vector<Header> headers;  // sent on the request and on every redirect
  // Limit for the whole exchange, body included; none when unset.
  std::optional<base::Duration> timeout;
};

// The final answer after redirects.
struct ResponseHead {
  long status = 0;
  std::string url;              // where the answer came from
  std::vector<Header> headers;  // in the order received

  // The first value of the header (name compared without case), trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when it is a plain decimal number, else -1.
  int64_t contentLength() const;
};

// What the caller does with an answer. Either may be empty. An error from
// either stops the transfer and is returned by Get as it is.
struct Handlers {
  // Once, before the first body piece (or after the exchange when the body
  // is empty). Refusing here means the body is never read.
  std::function<base::Error(const ResponseHead&)> onHead;
  // Each piece of the body in order, at most 256 KiB at a time.
  std::function<base::Error(std::string_view piece)> onBody;
};

struct ClientOptions {
  base::Duration connectTimeout = std::chrono::seconds(30);
  // Default limit for requests that set none; none when unset.
  std::optional<base::Duration> timeout;
  // A CA bundle trusted instead of SSL_CERT_FILE and the built-in store.
  std::string caFile;
};

class HTTPClient {
 public:
  // Reads SSL_CERT_FILE, SSL_CERT_DIR and no_proxy/NO_PROXY once, here.
  explicit HTTPClient(ClientOptions opts = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // GETs req.url. Safe from many threads at once; idle connections are kept
  // for later requests. Returns the final head. Errors: a handler's error as
  // it is; `get "URL": reason` for transport failures; the end of ctx as
  // `get "URL": ` + ctx.err() (still found by base::is).
  base::Result<ResponseHead> Get(const base::Context& ctx, const Request& req, const Handlers& h) const;

  struct Pool;

 private:
  ClientOptions opts_;
  std::string caFile_;   // the caFile option, SSL_CERT_FILE, or empty for the built-in store
  std::string caPath_;   // SSL_CERT_DIR, or empty for the built-in store
  std::string noProxy_;  // the environment's list plus the loopback hosts
  std::unique_ptr<Pool> pool_;
};

}  // namespace downloader

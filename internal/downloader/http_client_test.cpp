/*
 * Tests HTTPClient end to end against a local test server. The cases cover streaming with custom
 * and range headers, connection reuse, the redirect limit, refused schemes, transport errors,
 * handler refusal, cancellation and timeouts, proxy bypass for loopback, and TLS trust from
 * SSL_CERT_FILE. A curl_multi_add_handle defined here wraps libcurl's through dlsym(RTLD_NEXT), so
 * one test can make adding a transfer fail on its own thread. fetch collects the body and the
 * largest piece per request. ScopedEnv sets variables that HTTPClient reads only when it is built,
 * so the client has to be built inside its scope.
 */
#include "internal/downloader/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "internal/downloader/testserver/server.h"
#include "tests/support/support.h"

// A transfer handle that refuses transfers, made to order: while set,
// adding a transfer on this thread fails as when memory runs out.
thread_local bool refuseTransfers = false;
// Defined in the test binary, this symbol is found ahead of libcurl's, so HTTPClient's calls pass
// through it. The real function is looked up once, and the flag is thread_local so other threads'
// transfers are unaffected.
extern "C" CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  using Add = CURLMcode (*)(CURLM*, CURL*);
  static const Add real = reinterpret_cast<Add>(::dlsym(RTLD_NEXT, "curl_multi_add_handle"));
  if (refuseTransfers) return CURLM_OUT_OF_MEMORY;
  return real(multi, easy);
}

namespace downloader {
namespace {

using testserver::Resource;
using testserver::Server;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is kept so the destructor can put it back, or unset the variable when there was
  // none.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Fetched {
  base::Result<ResponseHead> head;
  std::string body;
  size_t largestPiece = 0;
};

Fetched fetch(const HTTPClient& c, const std::string& url, std::vector<Header> headers = {},
              const base::Context& ctx = base::Context::background(), std::optional<base::Duration> timeout = {}) {
  // head starts as a failure, so a Get that never stored a result cannot pass for success.
  Fetched f{base::fail(base::newError("unset")), "", 0};
  Handlers h;
  // The largest piece is kept to check the 256 KiB bound on body pieces.
  h.onBody = [&](std::string_view p) {
    f.body.append(p);
    f.largestPiece = std::max(f.largestPiece, p.size());
    return base::Error();
  };
  Request req{url, std::move(headers), timeout};
  f.head = c.Get(ctx, req, h);
  return f;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  // Each test gets a new client and server, so connection and request counts start from zero.
  HTTPClient client;
  Server server;
};

TEST_F(HTTPClientTest, StreamsBodyWithStatusHeadersAndCustomHeaders) {
  // Range "bytes=10-" on 3000000 bytes expects 206, a Content-Length of 3000000 - 10 = 2999990,
  // and bytes 10 through 2999999 of seed 7's pattern.
  server.add("/f", Resource{.size = 3000000, .seed = 7});
  auto f = fetch(client, server.url("/f"), {{"User-Agent", "agent/1"}, {"Range", "bytes=10-"}});
  ASSERT_TRUE(f.head) << f.head.error().text();
  EXPECT_EQ(f.head->status, 206);
  EXPECT_EQ(f.head->header("content-range").value_or(""), "bytes 10-2999999/3000000");
  EXPECT_EQ(f.head->contentLength(), 2999990);
  EXPECT_EQ(f.body, testserver::patternBytes(7, 10, 2999990));
  EXPECT_LE(f.largestPiece, 256u * 1024);
  auto seen = server.requests("/f");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "agent/1");
  EXPECT_EQ(seen[0].header("Range"), "bytes=10-");
}

// Three fetches in a row share one server connection, because the multi handle returns to the pool
// with its connection cache.
TEST_F(HTTPClientTest, ReusesConnections) {
  server.add("/f", Resource{.size = 1000});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(fetch(client, server.url("/f")).head);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HTTPClientTest, FollowsTenRedirectsKeepingHeaders) {
  server.add("/f", Resource{.size = 5000, .seed = 3});
  // Builds /r0 through /r10, each pointing to the next, except /r9, which goes straight to /f.
  // /r10 is not reached in the first fetch.
  for (int i = 0; i < 11; i++) {
    std::string next = i == 9 ? "/f" : fmt::format("/r{}", i + 1);
    server.add(fmt::format("/r{}", i), Resource{.redirectTo = next});
  }
  // /r0 .. /r9 are ten redirects.
  auto f = fetch(client, server.url("/r0"), {{"User-Agent", "agent/2"}, {"Range", "bytes=100-"}});
  ASSERT_TRUE(f.head) << f.head.error().text();
  EXPECT_EQ(f.head->status, 206);
  EXPECT_EQ(f.head->url, server.url("/f"));
  EXPECT_EQ(f.body, testserver::patternBytes(3, 100, 4900));
  auto seen = server.requests("/f");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "agent/2");
  EXPECT_EQ(seen[0].header("Range"), "bytes=100-");

  // An eleventh is refused.
  server.add("/r9", Resource{.redirectTo = "/r10"});
  server.add("/r10", Resource{.redirectTo = "/f"});
  // With /r9 now going through /r10 before /f, the chain has eleven redirects, one over the limit.
  auto g = fetch(client, server.url("/r0"));
  ASSERT_FALSE(g.head);
  EXPECT_NE(g.head.error().text().find("maximum (10) redirects followed"), std::string::npos) << g.head.error().text();
}

TEST_F(HTTPClientTest, RefusesOtherProtocolsAndReportsTransportErrors) {
  // A free loopback port with nothing listening gives a refused connection.
  int closedPort = testsupport::freeLoopbackPort();
  server.add("/to-ftp", Resource{.redirectTo = "ftp://127.0.0.1/x.iso"});
  server.add("/to-file", Resource{.redirectTo = "file:///etc/passwd"});
  // Closing after 4000 of 100000 bytes leaves curl reporting 96000 bytes remaining.
  server.add("/cut", Resource{.size = 100000, .closeAfter = 4000});
  struct Case {
    std::string url;
    std::string want;  // part of the error text
  } cases[] = {
      {"ftp://127.0.0.1/x.iso", "get \"ftp://127.0.0.1/x.iso\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {server.url("/to-ftp"), "get \"" + server.url("/to-ftp") + "\": "},
      {server.url("/to-file"), "get \"" + server.url("/to-file") + "\": "},
      {fmt::format("http://127.0.0.1:{}/x", closedPort), fmt::format("failed to connect to 127.0.0.1 port {}", closedPort)},
      {server.url("/cut"), "transfer closed with 96000 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    auto f = fetch(client, c.url);
    ASSERT_FALSE(f.head) << c.url;
    EXPECT_NE(f.head.error().text().find(c.want), std::string::npos) << f.head.error().text();
  }
  // A redirect to another protocol is never followed: nothing was fetched.
  EXPECT_TRUE(server.requests("/x.iso").empty());
}

// onHead refuses the 404, so the wrapped sentinel comes back unchanged and onBody never runs.
TEST_F(HTTPClientTest, HandlerErrorStopsBeforeTheBody) {
  server.add("/missing", Resource{.status = 404});
  const base::Error refused = base::sentinel("refused");
  bool bodySeen = false;
  Handlers h;
  h.onHead = [&](const ResponseHead& r) { return r.status >= 400 ? base::wrap(refused, "head") : base::Error(); };
  h.onBody = [&](std::string_view) {
    bodySeen = true;
    return base::Error();
  };
  auto r = client.Get(base::Context::background(), Request{server.url("/missing")}, h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), refused));
  EXPECT_EQ(r.error().text(), "head: refused");
  EXPECT_FALSE(bodySeen);
}

// The server sends 1000 bytes and then nothing. The 1.5 s wait shows no built-in limit ends the
// stall, so only the cancel does; the second fetch ends through its 300 ms request timeout.
TEST_F(HTTPClientTest, StallEndsOnlyWithTheScopeOrTheTimeLimit) {
  server.add("/stall", Resource{.size = 10000000, .stallAfter = 1000});
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return fetch(client, server.url("/stall"), {}, ctx); });
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  cancel();
  auto f = fut.get();
  ASSERT_FALSE(f.head);
  EXPECT_TRUE(base::is(f.head.error(), base::ErrCanceled));
  EXPECT_EQ(f.head.error().text(), "get \"" + server.url("/stall") + "\": context canceled");
  EXPECT_EQ(f.body.size(), 1000u);

  auto t = fetch(client, server.url("/stall"), {}, base::Context::background(), std::chrono::milliseconds(300));
  ASSERT_FALSE(t.head);
  EXPECT_NE(t.head.error().text().find("timed out"), std::string::npos) << t.head.error().text();
}

TEST_F(HTTPClientTest, ARefusedTransferFailsAtOnce) {
  server.add("/f", Resource{.size = 10});
  // Only the scope's deadline would end a transfer that waits for nothing.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(60));
  // fetch runs on this thread, so only this request's add is refused.
  refuseTransfers = true;
  auto f = fetch(client, server.url("/f"), {}, ctx);
  refuseTransfers = false;
  cancel();
  ASSERT_FALSE(f.head);
  EXPECT_EQ(f.head.error().text(), "get \"" + server.url("/f") + "\": out of memory");
  // Nothing reached the server, since the transfer was refused before any connection.
  EXPECT_TRUE(server.requests("/f").empty());
  // The client still works afterwards.
  EXPECT_TRUE(fetch(client, server.url("/f")).head);
}

// A context cancelled beforehand fails before any request is sent.
TEST_F(HTTPClientTest, EndedScopeFailsAtOnce) {
  server.add("/f", Resource{.size = 10});
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  cancel();
  auto f = fetch(client, server.url("/f"), {}, ctx);
  ASSERT_FALSE(f.head);
  EXPECT_TRUE(base::is(f.head.error(), base::ErrCanceled));
  EXPECT_TRUE(server.requests("/f").empty());
}

TEST_F(HTTPClientTest, LoopbackNeverGoesThroughAProxy) {
  server.add("/f", Resource{.size = 100});
  std::string deadProxy = fmt::format("http://127.0.0.1:{}", testsupport::freeLoopbackPort());
  ScopedEnv p1("http_proxy", deadProxy), p2("https_proxy", deadProxy), p3("all_proxy", deadProxy),
      np("no_proxy", "example.invalid");
  // Built after the variables are set, because the client reads them only in its constructor.
  HTTPClient proxied;
  auto f = fetch(proxied, server.url("/f"));
  ASSERT_TRUE(f.head) << f.head.error().text();
  EXPECT_EQ(f.body.size(), 100u);
  auto g = fetch(proxied, fmt::format("http://localhost:{}/f", server.port()));
  ASSERT_TRUE(g.head) << g.head.error().text();
}

// A self-signed certificate is accepted only while SSL_CERT_FILE names it.
TEST(HTTPClientTLS, VerifiesAgainstSSLCertFile) {
  testsupport::TempDir dir;
  auto tls = testserver::makeSelfSigned(dir.path());
  ASSERT_TRUE(tls) << tls.error().text();
  Server server(*tls);
  server.add("/f", Resource{.size = 2000000, .seed = 9});

  {
    ScopedEnv ca("SSL_CERT_FILE", tls->certFile);
    HTTPClient trusting;
    auto f = fetch(trusting, server.url("/f"));
    ASSERT_TRUE(f.head) << f.head.error().text();
    EXPECT_EQ(f.body, testserver::patternBytes(9, 0, 2000000));
  }
  // Without the certificate in the store the server is refused.
  ScopedEnv ca("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  // With the system bundle path in place of the test certificate, verification has to fail with a
  // certificate error.
  HTTPClient plain;
  auto f = fetch(plain, server.url("/f"));
  ASSERT_FALSE(f.head);
  EXPECT_NE(f.head.error().text().find("certificate"), std::string::npos) << f.head.error().text();
}

}  // namespace
}  // namespace downloader

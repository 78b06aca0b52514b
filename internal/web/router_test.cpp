/*
 * Tests the router through serve, using handlers that write back their own pattern so the body
 * names the registration that matched. Status, body and Location are collected per request. It
 * also tests the URL helpers for escaping and for splitting a request target into path, raw path
 * and raw query.
 */
#include "internal/web/router.h"

#include <gtest/gtest.h>

#include "internal/web/httptest.h"
#include "internal/web/url.h"

namespace web {
namespace {

// A router whose handlers answer with their own pattern.
struct Routed {
  int status;
  std::string body;
  std::string location;
};

Routed route(const Router& mux, const std::string& method, const std::string& target) {
  Request r = httptest::newRequest(method, target);
  ResponseWriter w;
  mux.serve(w, r);
  return {w.status(), httptest::bodyOf(w), httptest::headerOf(w, "Location")};
}

Router sampleRouter() {
  Router mux;
  // Both "/novnc" and "/novnc/" are registered so the exact pattern can be seen to win over
  // redirecting to its subtree. "/api/v1/prepare/status" is exact only, so nothing below it
  // matches.
  for (std::string p : {"/api/v1/config", "/api/v1/vm/logs/", "/novnc", "/novnc/", "/api/v1/prepare/jobs/",
                        "/api/v1/prepare/status"}) {
    mux.handle(p, [p](ResponseWriter& w, Request&) { w.write(p); });
  }
  return mux;
}

TEST(RouterTest, MatchesExactAndLongestSubtree) {
  Router mux = sampleRouter();
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/v1/config", "/api/v1/config"},
      {"/api/v1/config?workspace=lab", "/api/v1/config"},
      {"/api/v1/vm/logs/", "/api/v1/vm/logs/"},
      {"/api/v1/vm/logs/qemu.log", "/api/v1/vm/logs/"},
      {"/api/v1/vm/logs/a/b", "/api/v1/vm/logs/"},
      {"/novnc", "/novnc"},
      {"/novnc/vnc.html", "/novnc/"},
      {"/api/v1/prepare/jobs/x", "/api/v1/prepare/jobs/"},
  };
  for (const auto& c : cases) {
    Routed got = route(mux, "GET", c.target);
    EXPECT_EQ(got.status, 200) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
  }
}

TEST(RouterTest, UnknownPathIsPlainTextNotFound) {
  Router mux = sampleRouter();
  // "/" has no root subtree registered. "/api/v1/config/" is not matched by the exact
  // "/api/v1/config". "/api/v1/configx" shows exact patterns are not prefixes.
  // "/api/v1/prepare/status/x" lies below an exact-only pattern.
  for (std::string target : {"/", "/api/v1/config/", "/api/v1/configx", "/api/v1/prepare/status/x"}) {
    Request r = httptest::newRequest("GET", target);
    ResponseWriter w;
    mux.serve(w, r);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(httptest::bodyOf(w), "404 page not found\n") << target;
    EXPECT_EQ(httptest::headerOf(w, "Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(RouterTest, RedirectsSubtreeWithoutSlashAndUncleanPathsKeepingQuery) {
  Router mux = sampleRouter();
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/api/v1/vm/logs", "/api/v1/vm/logs/"},
      {"GET", "/api/v1/vm/logs?workspace=lab", "/api/v1/vm/logs/?workspace=lab"},
      {"POST", "/api/v1/prepare/jobs?workspace=a&b=c", "/api/v1/prepare/jobs/?workspace=a&b=c"},
      {"GET", "//api/v1/config?workspace=lab", "/api/v1/config?workspace=lab"},
      {"PUT", "/api/v1/./config", "/api/v1/config"},
      {"GET", "/api/v1/vm/../config", "/api/v1/config"},
      {"GET", "/api/v1/vm//logs/qemu.log", "/api/v1/vm/logs/qemu.log"},
      {"HEAD", "/api/v1/vm/logs/x/../", "/api/v1/vm/logs/"},
  };
  // The unclean cases are redirected before any routing. So "/api/v1/vm//logs/qemu.log" gets 301
  // even though its cleaned form would match the logs subtree, and HEAD, POST and PUT are
  // redirected the same way as GET.
  for (const auto& c : cases) {
    Routed got = route(mux, c.method, c.target);
    EXPECT_EQ(got.status, 301) << c.target;
    EXPECT_EQ(got.location, c.location) << c.target;
  }
  // The exact pattern "/novnc" exists, so it is served, not redirected.
  EXPECT_EQ(route(mux, "GET", "/novnc").status, 200);
  // Only GET carries the small HTML body.
  EXPECT_NE(route(mux, "GET", "/api/v1/vm/logs").body.find("Moved Permanently"), std::string::npos);
  // A redirect for a method other than GET carries no body.
  EXPECT_EQ(route(mux, "POST", "/api/v1/vm/logs").body, "");
}

TEST(RouterTest, RegisteringTwiceThrows) {
  Router mux;
  mux.handle("/x", [](ResponseWriter&, Request&) {});
  EXPECT_THROW(mux.handle("/x", [](ResponseWriter&, Request&) {}), std::logic_error);
}

TEST(URLTest, Escapes) {
  EXPECT_EQ(queryEscape("ws/vnc?workspace=lab"), "ws%2Fvnc%3Fworkspace%3Dlab");
  EXPECT_EQ(queryEscape("a b&c~"), "a+b%26c~");
  EXPECT_EQ(pathEscape("/a b/c?d;e"), "/a%20b/c%3Fd;e");
}

TEST(URLTest, ParseTarget) {
  // path holds the decoded form, with %2F turned into a real slash. rawPath keeps the escaped text
  // and rawQuery is left undecoded.
  auto t = parseTarget("/novnc/a%2Fb%20c.html?x=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/novnc/a/b c.html");
  EXPECT_EQ(t->rawPath, "/novnc/a%2Fb%20c.html");
  EXPECT_EQ(t->rawQuery, "x=%41");
  // rawPath stays empty when the path has no escapes, so it is only filled when decoding changed
  // something.
  auto plain = parseTarget("/healthz");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rawPath, "");
  // For an absolute target, the scheme and host are dropped and only path and query remain.
  auto abs = parseTarget("http://host:8080/api/v1/config?workspace=x");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->path, "/api/v1/config");
  EXPECT_EQ(abs->rawQuery, "workspace=x");
  // An invalid escape is reported with the offending sequence quoted, and a target that is neither
  // rooted nor absolute is refused.
  auto bad = parseTarget("/a%zzb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(parseTarget("relative"));
}

}  // namespace
}  // namespace web

/*
 * Table-driven checks of the four origin rules, each passing the allow list explicitly so that the
 * environment plays no part. Every case builds an in-memory request with httptest::newRequest and
 * compares the rule's result, printing the case's headers on a mismatch. The tables cover parsing
 * edge cases, default ports, the forwarded-host list and how Sec-Fetch-Site interacts with a
 * missing Origin.
 */
#include "internal/web/origin.h"

#include <gtest/gtest.h>

#include "internal/web/httptest.h"

namespace web {
namespace {

TEST(OriginTest, Rule) {
  struct Case {
    std::string origin;       // "" leaves the header out
    std::string host, forwarded, allowed;
    bool ok;
  } cases[] = {
      {"", "box:8080", "", "", true},
      {"http://box:8080", "box:8080", "", "", true},
      {"http://BOX:8080", "box:8080", "", "", true},
      {"http://box:8080", "Box:8080", "", "", true},
      {"http://box", "box:80", "", "", true},
      {"http://box:80", "box", "", "", true},
      {"https://box", "box:443", "", "", true},
      {"https://box:443", "box", "", "", true},
      {"http://[::1]:8080", "[::1]:8080", "", "", true},
      {"https://box.example", "127.0.0.1:8080", "box.example", "", true},
      {"https://box.example", "127.0.0.1:8080", "box.example, 127.0.0.1", "", true},
      {"https://box.example/", "box.example", "", "", true},
      // Another port, another host, a scheme whose default port differs.
      {"http://box:8081", "box:8080", "", "", false},
      {"http://evil.example", "box:8080", "", "", false},
      {"https://box", "box:80", "", "", false},
      {"http://box", "box:443", "", "", false},
      {"http://box.evil.example", "box", "", "", false},
      {"http://box:8080", "box:8080.evil", "", "", false},
      {"null", "box:8080", "", "", false},
      {"box:8080", "box:8080", "", "", false},
      {"http://box:8080/path", "box:8080", "", "", false},
      {"http://user@box:8080", "box:8080", "", "", false},
      {"http://box:8080", "", "", "", false},
      {"http://evil.example", "box", "evil.example.other", "", false},
      // The list.
      {"http://evil.example", "box", "", "*", true},
      {"null", "box", "", " * ", true},
      {"http://tool.example:3000", "box", "", "http://a.example, http://tool.example:3000", true},
      {"http://TOOL.example", "box", "", "http://tool.example:80", true},
      {"http://tool.example:3001", "box", "", "http://tool.example:3000", false},
      {"https://tool.example:3000", "box", "", "http://tool.example:3000", false},
      {"http://tool.example", "box", "", ",,", false},
  };
  for (const auto& c : cases) {
    httptest::Headers h;
    // Empty fields leave their header out, so a case can model a request lacking Origin, Host or
    // X-Forwarded-Host.
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    if (!c.host.empty()) h.push_back({"Host", c.host});
    if (!c.forwarded.empty()) h.push_back({"X-Forwarded-Host", c.forwarded});
    // Method and target are fixed, since originAllowed reads neither.
    Request r = httptest::newRequest("GET", "/ws/vnc", "", h);
    EXPECT_EQ(originAllowed(r, c.allowed), c.ok)
        << "origin=" << c.origin << " host=" << c.host << " fwd=" << c.forwarded << " allowed=" << c.allowed;
  }
}

TEST(OriginTest, ChangesAlsoRefuseCrossSiteWithoutAnOrigin) {
  struct Case {
    std::string method;
    httptest::Headers headers;
    std::string allowed;
    bool ok;
  } cases[] = {
      {"PUT", {}, "", true},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, "", true},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, "", true},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, "", false},
      {"DELETE", {{"Sec-Fetch-Site", "Cross-Site"}}, "*", false},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://tool.example"}}, "http://tool.example", true},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, "", false},
      {"PUT", {{"Origin", "http://evil.example"}}, "", false},
      {"DELETE", {{"Origin", "http://box"}}, "", true},
      // Reading is never refused by the rule.
      {"GET", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, "", true},
      {"HEAD", {{"Origin", "http://evil.example"}}, "", true},
      {"OPTIONS", {{"Origin", "http://evil.example"}}, "", true},
  };
  for (const auto& c : cases) {
    httptest::Headers h = c.headers;
    h.push_back({"Host", "box"});
    Request r = httptest::newRequest(c.method, "/api/v1/config", "", h);
    // Host is appended last, so when the case gave headers, h[0] is the first of them and its
    // value tells cases apart.
    EXPECT_EQ(changeOriginAllowed(r, c.allowed), c.ok) << c.method << " " << (h.size() > 1 ? h[0].second : "");
  }
}

// What a request may build follows its own rule, whatever the method: one
// without an Origin must say it comes from this page, or say nothing.
TEST(OriginTest, MayCreateOnlyFromThisPageOrAnAllowedOrigin) {
  struct Case {
    httptest::Headers headers;
    std::string allowed;
    bool ok;
  } cases[] = {
      {{}, "", true},
      {{{"Sec-Fetch-Site", "same-origin"}}, "", true},
      {{{"Sec-Fetch-Site", " Same-Origin "}}, "", true},
      {{{"Sec-Fetch-Site", "none"}}, "", true},
      // Another port of this host, or a sibling name: another app's page.
      {{{"Sec-Fetch-Site", "same-site"}}, "", false},
      {{{"Sec-Fetch-Site", "same-site"}}, "*", false},
      {{{"Sec-Fetch-Site", "cross-site"}}, "", false},
      {{{"Sec-Fetch-Site", "cross-site"}}, "*", false},
      {{{"Sec-Fetch-Site", "sideways"}}, "", false},
      {{{"Origin", "http://evil.example"}}, "", false},
      {{{"Origin", "http://box:8081"}, {"Sec-Fetch-Site", "same-site"}}, "", false},
      {{{"Origin", "http://box"}, {"Sec-Fetch-Site", "same-origin"}}, "", true},
      {{{"Origin", "http://tool.box"}, {"Sec-Fetch-Site", "same-site"}}, "http://tool.box", true},
      {{{"Origin", "http://tool.example"}, {"Sec-Fetch-Site", "cross-site"}}, "http://tool.example", true},
  };
  for (const auto& c : cases) {
    httptest::Headers h = c.headers;
    h.push_back({"Host", "box"});
    // Each case runs under GET, HEAD and POST to show that the result does not depend on the
    // method.
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      Request r = httptest::newRequest(method, "/api/v1/vm/status", "", h);
      // h always holds at least the appended Host, so h[0] exists even for the case with no
      // headers, and it then shows that Host.
      EXPECT_EQ(originMayCreate(r, c.allowed), c.ok)
          << method << " " << h[0].first << ": " << h[0].second << " allowed=" << c.allowed;
    }
  }
}

TEST(OriginTest, ReadHeadersNameOnlyAnOriginTheRuleAllows) {
  struct Case {
    std::string origin;  // "" leaves the header out
    std::string allowed;
    std::string header;  // Access-Control-Allow-Origin, "" for none
  } cases[] = {
      {"", "", ""},
      {"", "*", "*"},
      {"http://box:8080", "", "http://box:8080"},
      {"http://evil.example", "", ""},
      {"null", "", ""},
      {"http://evil.example", "http://tool.example", ""},
      {"http://tool.example", "http://tool.example", "http://tool.example"},
      {"http://tool.example", "http://a.example, *", "http://tool.example"},
      {"http://evil.example", " * ", "*"},
  };
  for (const auto& c : cases) {
    httptest::Headers h = {{"Host", "box:8080"}};
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    Request r = httptest::newRequest("GET", "/api/v1/config", "", h);
    EXPECT_EQ(allowOriginHeader(r, c.allowed), c.header) << "origin=" << c.origin << " allowed=" << c.allowed;
  }
}

}  // namespace
}  // namespace web

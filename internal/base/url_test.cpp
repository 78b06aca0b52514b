/*
 * Drives parseURL, the query helpers and the two unescapers through gtest cases. The cases cover a
 * full hierarchical URL split into its parts, magnet and mailto links kept opaque, and a table of
 * malformed inputs matched against their exact error text. A malformed query shows which pairs are
 * dropped. The queryDropsKey table pins which drops count as hiding a given key.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseURLTest, Parts) {
  // The upper-case scheme is lowered but the host keeps its case. %20 in the path and fragment
  // decodes to a blank, while "+" in the query becomes a blank only through query().
  auto u = parseURL("HTTPS://user:pw@Example.test:8443/dl/Win%2011.iso?a=1&b=x+y#top%20part");
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.test:8443");
  EXPECT_EQ(u->hostname(), "Example.test");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/dl/Win 11.iso");
  EXPECT_EQ(u->rawPath, "/dl/Win%2011.iso");
  EXPECT_EQ(u->rawQuery, "a=1&b=x+y");
  EXPECT_EQ(u->fragment, "top part");
  EXPECT_EQ(queryGet(u->query(), "b"), "x y");

  // For an IPv6 literal, host keeps the brackets, hostname() strips them, and the port after "]"
  // is split off. With no port, port() is empty.
  auto v6 = parseURL("http://[::1]:8080/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "8080");
  auto v6bare = parseURL("http://[fe80::1]/");
  ASSERT_TRUE(v6bare.has_value());
  EXPECT_EQ(v6bare->hostname(), "fe80::1");
  EXPECT_EQ(v6bare->port(), "");
}

TEST(ParseURLTest, MagnetLinksAreOpaque) {
  // After "magnet:" the text starts with "?", so all of it lands in rawQuery and opaque stays
  // empty. dn repeats and queryGet returns the first one, with "+" as a blank and %21 as "!".
  auto m = parseURL("magnet:?xt=urn:btih:ABC&dn=My+File%21.iso&dn=second&xl=10&tr=udp%3A%2F%2Ft%3A80");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->scheme, "magnet");
  EXPECT_EQ(m->opaque, "");
  EXPECT_EQ(m->host, "");
  EXPECT_EQ(m->path, "");
  auto q = m->query();
  EXPECT_EQ(queryGet(q, "dn"), "My File!.iso");
  EXPECT_EQ(queryGet(q, "tr"), "udp://t:80");
  EXPECT_EQ(queryGet(q, "xt"), "urn:btih:ABC");
  EXPECT_EQ(queryGet(q, "missing"), "");
  EXPECT_FALSE(hasQueryKey(q, "missing"));

  // With no "/" after the scheme, the whole rest is opaque, and there is no userinfo or host split
  // at "@".
  auto mailto = parseURL("mailto:someone@example.test");
  ASSERT_TRUE(mailto.has_value());
  EXPECT_EQ(mailto->opaque, "someone@example.test");
}

// Each case holds the raw input and the exact error text, or "" when it must parse. "a:b/c" parses
// as scheme "a", while "1a:b/c" cannot be a scheme, because it starts with a digit, so its colon
// falls in the first path segment.
TEST(ParseURLTest, Errors) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"https://example.test/%zz", R"(parse "https://example.test/%zz": invalid URL escape "%zz")"},
      {"https://example.test/a%2", R"(parse "https://example.test/a%2": invalid URL escape "%2")"},
      {"https://example.test/#%g0", R"(parse "https://example.test/#%g0": invalid URL escape "%g0")"},
      {"https://exa mple.test/", R"(parse "https://exa mple.test/": invalid character " " in host name)"},
      {"https://example.test:80a/", R"(parse "https://example.test:80a/": invalid port ":80a" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://exa%41mple.test/", R"(parse "https://exa%41mple.test/": invalid URL escape "%41")"},
      {"https://u\"ser@example.test/", R"(parse "https://u\"ser@example.test/": invalid userinfo)"},
      {"https://example.test/a\nb", R"(parse "https://example.test/a\nb": invalid control character in URL)"},
      {std::string("magnet:?dn=a\0b", 14), R"(parse "magnet:?dn=a\x00b": invalid control character in URL)"},
      {"://example.test", R"(parse "://example.test": missing protocol scheme)"},
      {"a:b/c", ""},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"relative/path%20x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = parseURL(c.raw);
    // A success compares as "", so one equality covers both outcomes.
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.raw;
  }
  // A relative reference has no scheme, yet its path is still unescaped.
  EXPECT_EQ(parseURL("relative/path%20x")->path, "relative/path x");
}

TEST(ParseQueryTest, PairsAndMalformedOnes) {
  // Three pairs are dropped: b=%zz fails to unescape, and ";d=1" and "e;=2" hold ";". The empty
  // piece between "&&" yields no pair, "f" alone gives an empty value, "=h" gives an empty key,
  // and %41 decodes to "A".
  auto q = parseQuery("a=1&a=2&b=%zz&c=x%20y+z&;d=1&e;=2&&f&g=&=h&i=%41");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"a", "2"}, {"c", "x y z"}, {"f", ""}, {"g", ""}, {"", "h"}, {"i", "A"}};
  EXPECT_EQ(q, want);
  EXPECT_EQ(queryGet(q, "a"), "1");
  EXPECT_TRUE(hasQueryKey(q, "f"));

  // "work%73pace=a%z" names the key once unescaped while its value fails, so it counts.
  // "workspace%zz=x;y" never names workspace, because its key does not unescape. "b=%zz&c=1;d"
  // drops pairs, but none of them is workspace.
  struct Dropped {
    const char* query;
    bool workspaceDropped;
  } dropped[] = {
      {"workspace=x;y", true},       {"workspace=%zz", true},     {"a=1;workspace=x", true},
      {"work%73pace=a%z", true},     {"workspace=ok", false},     {"b=%zz&c=1;d", false},
      {"workspace%zz=x;y", false},   {"workspaces=x;y", false},   {"", false},
  };
  for (const auto& d : dropped) EXPECT_EQ(queryDropsKey(d.query, "workspace"), d.workspaceDropped) << d.query;

  // pathUnescape keeps "+" and queryUnescape turns it into a blank; both decode %2F to "/". A bare
  // unescape error has no "parse" prefix, since no URL wraps it.
  EXPECT_EQ(pathUnescape("a+b%2Fc").value(), "a+b/c");
  EXPECT_EQ(queryUnescape("a+b%2Fc").value(), "a b/c");
  EXPECT_EQ(pathUnescape("%").error().text(), R"(invalid URL escape "%")");
}

}  // namespace
}  // namespace base

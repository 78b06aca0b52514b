#include "internal/web/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "internal/web/httptest.h"
#include "tests/support/support.h"

namespace web {
namespace {

constexpr int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// A folder with a few files whose modification time is fixed, and helpers
// that serve one of them as content or through the folder server.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("data.bin", "0123456789");
    write("app.js", "console.log(1)");
    write("style.css", "body{}");
    write("notes", "plain words");
    write("blob", std::string("\x00\x01\x02", 3));
    write("sub/index.html", "<html>index</html>");
    write("list/b.txt", "b");
    write("list/a.txt", "a");
  }

  void write(const std::string& name, const std::string& content) {
    std::string p = dir_.write(name, content);
    struct utimbuf t{kModTime, kModTime};
    utime(p.c_str(), &t);
  }

  struct Answer {
    int status;
    std::string body;
    ResponseWriter w;
    std::string header(const std::string& n) { return httptest::headerOf(w, n); }
  };

  Answer content(const std::string& name, const httptest::Headers& headers = {}, const std::string& method = "GET") {
    Request r = httptest::newRequest(method, "/x", "", headers);
    Answer a;
    int fd = open(dir_.file(name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    fstat(fd, &st);
    serveContent(a.w, r, name, kModTime, std::make_shared<OpenFile>(fd), static_cast<uint64_t>(st.st_size));
    a.status = a.w.status();
    a.body = httptest::bodyOf(a.w);
    return a;
  }

  Answer fromDir(const std::string& path, const std::string& query = "") {
    Request r = httptest::newRequest("GET", "/novnc/" + path + (query.empty() ? "" : "?" + query));
    Answer a;
    serveDir(a.w, r, dir_.path(), path);
    a.status = a.w.status();
    a.body = httptest::bodyOf(a.w);
    return a;
  }

  testsupport::TempDir dir_;
};

TEST_F(StaticTest, WholeFileWithTypeLengthAndLastModified) {
  Answer a = content("data.bin");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.w.bodySize(), 10u);
}

TEST_F(StaticTest, ContentTypes) {
  EXPECT_EQ(content("app.js").header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content("style.css").header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(content("notes").header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(content("blob").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(contentTypeByExtension("VNC.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("noext"), "");
}

TEST_F(StaticTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"lines=1-2", 416, "invalid range\n", ""},
      // Ranges adding up to more than the file: sent whole.
      {"bytes=0-9,0-9", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Answer a = content("data.bin", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.header("Content-Range"), c.contentRange) << c.range;
  }
}

TEST_F(StaticTest, SeveralRangesAsMultipart) {
  Answer a = content("data.bin", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(a.status, 206);
  std::string ctype = a.header("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary="));
  std::string b = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(a.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" + b +
                        "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56\r\n--" + b +
                        "--\r\n");
}

TEST_F(StaticTest, Conditionals) {
  const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    httptest::Headers headers;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", same}}, 304},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {{{"If-Modified-Since", earlier}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"If-Unmodified-Since", earlier}}, 412},
      {{{"If-Unmodified-Since", same}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      // A matching If-Range keeps the range; a stale one sends the whole file.
      {{{"Range", "bytes=0-0"}, {"If-Range", same}}, 206},
      {{{"Range", "bytes=0-0"}, {"If-Range", earlier}}, 200},
      {{{"Range", "bytes=0-0"}, {"If-Range", "\"etag\""}}, 200},
  };
  for (const auto& c : cases) {
    Answer a = content("data.bin", c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers.front().first << ": " << c.headers.back().second;
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.header("Content-Type"), "");
    }
  }
}

TEST_F(StaticTest, NotModifiedDropsCallersContentType) {
  Request r = httptest::newRequest("GET", "/x", "", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  ResponseWriter w;
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  int fd = open(dir_.file("data.bin").c_str(), O_RDONLY);
  serveContent(w, r, "qemu.log", kModTime, std::make_shared<OpenFile>(fd), 10);
  EXPECT_EQ(w.status(), 304);
  EXPECT_EQ(httptest::headerOf(w, "Content-Type"), "");
}

TEST_F(StaticTest, FolderServerAnswersFilesOnly) {
  Answer js = fromDir("app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(fromDir("sub/index.html").body, "<html>index</html>");
  for (const std::string path : {"", "sub", "sub/", "list/", "app.js/", "nope.js", "sub/nope"}) {
    Answer a = fromDir(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

TEST_F(StaticTest, FolderServerStaysUnderRoot) {
  testsupport::TempDir outside;
  std::string secret = outside.write("secret.txt", "secret");
  ASSERT_EQ(symlink(secret.c_str(), dir_.file("leak.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), dir_.file("leakdir").c_str()), 0);
  ASSERT_EQ(symlink("app.js", dir_.file("alias.js").c_str()), 0);
  std::vector<std::string> refused = {"../../../../../../../../.." + secret, "sub/../app.js", "leak.txt",
                                      "leakdir/secret.txt", std::string("app.js\0.png", 11)};
  for (const std::string& path : refused) {
    Answer a = fromDir(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_NE(a.body, "secret") << path;
  }
  // A link that stays inside the folder is served.
  EXPECT_EQ(fromDir("alias.js").body, "console.log(1)");
}

TEST(StaticParseTest, HTTPDates) {
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 PST"), std::nullopt);
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace web

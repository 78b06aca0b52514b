/*
 * Tests serveContent and serveDir on a temporary folder of small files whose modification time is
 * set to kModTime, so Last-Modified and date conditions are predictable. content serves one file
 * directly with chosen headers and method. fromDir calls serveDir in-process. serve starts a
 * loopback HTTPServer for the large Range headers, and TearDown stops it with a bounded shutdown
 * before joining its thread. multipartBody rebuilds the exact layout serveContent writes, so a
 * multipart answer can be compared whole.
 */
#include "internal/web/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <memory>
#include <thread>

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
    // Ten digits make each byte show its own offset, so a range's body reveals the positions it
    // covers.
    write("data.bin", "0123456789");
    write("app.js", "console.log(1)");
    write("style.css", "body{}");
    // "notes" and "blob" have no extension, so their types come from sniffing text and control
    // bytes.
    write("notes", "plain words");
    write("blob", std::string("\x00\x01\x02", 3));
    write("sub/index.html", "<html>index</html>");
    // list/ is a folder with no index, used among the paths that must answer 404.
    write("list/b.txt", "b");
    write("list/a.txt", "a");
  }

  void write(const std::string& name, const std::string& content) {
    std::string p = dir_.write(name, content);
    // Access and modification times are set after writing, since the write itself would change
    // them.
    struct utimbuf t{kModTime, kModTime};
    utime(p.c_str(), &t);
  }

  struct Answer {
    int status;
    std::string body;
    // The writer is kept so headers can still be read after serving.
    ResponseWriter w;
    std::string header(const std::string& n) { return httptest::headerOf(w, n); }
  };

  Answer content(const std::string& name, const httptest::Headers& headers = {}, const std::string& method = "GET") {
    // The target "/x" plays no part; serveContent reads only headers and method.
    Request r = httptest::newRequest(method, "/x", "", headers);
    Answer a;
    int fd = open(dir_.file(name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    fstat(fd, &st);
    // name doubles as the content name, so its extension picks the type.
    serveContent(a.w, r, name, kModTime, std::make_shared<OpenFile>(fd), static_cast<uint64_t>(st.st_size));
    a.status = a.w.status();
    a.body = httptest::bodyOf(a.w);
    return a;
  }

  Answer fromDir(const std::string& path, const std::string& query = "") {
    // serveDir gets the path already stripped of a route prefix; the request target only supplies
    // the query.
    Request r = httptest::newRequest("GET", "/novnc/" + path + (query.empty() ? "" : "?" + query));
    Answer a;
    serveDir(a.w, r, dir_.path(), path);
    a.status = a.w.status();
    a.body = httptest::bodyOf(a.w);
    return a;
  }

  // Serves the folder on a loopback port, as the viewer's route does.
  int serve() {
    // Port 0 lets the system choose a port, which port() reports after listen. The handler passes
    // the whole URL path, so requests name files relative to root.
    server_ = std::make_unique<HTTPServer>(
        "127.0.0.1:0", [root = dir_.path()](ResponseWriter& w, Request& r) { serveDir(w, r, root, r.url.path); });
    // listen reports failure through its return value, so false here means it is listening.
    EXPECT_FALSE(server_->listen());
    serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
    return server_->port();
  }

  void TearDown() override {
    if (!server_) return;
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10));
    (void)server_->shutdown(ctx);
    cancel();
    serving_.join();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
};

struct Part {
  std::string contentRange, data;
};

// A multipart/byteranges body as the server writes it.
std::string multipartBody(const std::string& boundary, const std::string& ctype, const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    // Each part after the first is preceded by a CRLF, matching serveContent.
    if (!out.empty()) out += "\r\n";
    out += "--" + boundary + "\r\nContent-Range: bytes " + p.contentRange + "\r\nContent-Type: " + ctype + "\r\n\r\n" +
           p.data;
  }
  return out + "\r\n--" + boundary + "--\r\n";
}

// Returns empty when the type is not multipart/byteranges, which the callers assert against.
std::string boundaryOf(const std::string& ctype) {
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  return ctype.starts_with(kPrefix) ? ctype.substr(kPrefix.size()) : "";
}

TEST_F(StaticTest, WholeFileWithTypeLengthAndLastModified) {
  Answer a = content("data.bin");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789");
  // kModTime formatted as an IMF-fixdate.
  EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.w.bodySize(), 10u);
}

TEST_F(StaticTest, ContentTypes) {
  EXPECT_EQ(content("app.js").header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content("style.css").header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(content("notes").header("Content-Type"), "text/plain; charset=utf-8");
  // Control bytes sniff as application/octet-stream.
  EXPECT_EQ(content("blob").header("Content-Type"), "application/octet-stream");
  // An upper-case extension is found through the lower-cased lookup.
  EXPECT_EQ(contentTypeByExtension("VNC.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("noext"), "");
}

TEST_F(StaticTest, Ranges) {
  // All offsets refer to "0123456789". "bytes=0-9,0-9" adds up to 20, which is more than 10, so it
  // goes whole. "-3,7-8" is 7-9 and 7-8, which merge into one part.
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
      // Ranges that overlap or touch, in any order, are one part.
      {"bytes=0-0,0-0,0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=0-2,1-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=0-1,2-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=6-7,2-3,0-1,4-5", 206, "01234567", "bytes 0-7/10"},
      {"bytes=-3,7-8", 206, "789", "bytes 7-9/10"},
  };
  for (const auto& c : cases) {
    Answer a = content("data.bin", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.header("Content-Range"), c.contentRange) << c.range;
  }
}

// data.bin's ".bin" is not in the table, so its digits sniff as text/plain, the type each part
// header carries.
TEST_F(StaticTest, SeveralRangesAsMultipart) {
  struct Case {
    std::string range;
    std::vector<Part> parts;
  } cases[] = {
      {"bytes=0-1,5-6", {{"0-1/10", "01"}, {"5-6/10", "56"}}},
      // Parts keep the order asked; a merged one takes its earliest member's place.
      {"bytes=6-7,0-1", {{"6-7/10", "67"}, {"0-1/10", "01"}}},
      {"bytes=8-9,0-0,5-5,1-1", {{"8-9/10", "89"}, {"0-1/10", "01"}, {"5-5/10", "5"}}},
      {"bytes=6-7,3-3,1-2", {{"6-7/10", "67"}, {"1-3/10", "123"}}},
  };
  // In "8-9,0-0,5-5,1-1", the ranges 0-0 and 1-1 touch and merge at index 1, so the order is 8-9,
  // 0-1, 5-5.
  for (const auto& c : cases) {
    Answer a = content("data.bin", {{"Range", c.range}});
    EXPECT_EQ(a.status, 206) << c.range;
    std::string b = boundaryOf(a.header("Content-Type"));
    ASSERT_FALSE(b.empty()) << c.range << ": " << a.header("Content-Type");
    EXPECT_EQ(a.body, multipartBody(b, "text/plain; charset=utf-8", c.parts)) << c.range;
  }
}

// A Range header of a few kilobytes must not make an answer many times the
// file: ranges merge, and past 100 parts the file goes whole.
TEST_F(StaticTest, ManyRangesAnswerTheWholeFileOrMergedParts) {
  std::string data;
  // 65536 bytes cycling through a-z, large enough that a thousand-range header is small beside it.
  for (int i = 0; i < 65536; i++) data += static_cast<char>('a' + i % 26);
  write("big.txt", data);
  int port = serve();
  // Builds "bytes=" followed by n comma-separated specs from spec(i).
  auto list = [](int n, auto spec) {
    std::string s = "bytes=";
    for (int i = 0; i < n; i++) s += (i ? "," : "") + spec(i);
    return s;
  };
  auto oneByte = [](int i) { return fmt::format("{}-{}", i, i); };
  // Bytes 2i are one apart and never touch, so none of them merge.
  auto everyOther = [](int i) { return fmt::format("{}-{}", 2 * i, 2 * i); };
  // earlier is one second before the modification time, so an If-Range with it fails the exact
  // date match.
  const std::string modified = httpDate(kModTime), earlier = httpDate(kModTime - 1);
  struct Case {
    std::string name, range;
    httptest::Headers extra;
    std::vector<ByteRange> parts;  // none: the whole file with 200
  } cases[] = {
      {"1,000 copies of one byte", list(1000, [](int) { return std::string("0-0"); }), {}, {{0, 1}}},
      {"1,000 overlapping", list(1000, [](int i) { return fmt::format("{}-{}", i, i + 9); }), {}, {{0, 1009}}},
      {"1,000 adjacent", list(1000, oneByte), {}, {{0, 1000}}},
      {"1,000 adjacent out of order", list(1000, [](int i) { return fmt::format("{}-{}", 999 - i, 999 - i); }), {},
       {{0, 1000}}},
      {"1,000 overlapping adding up to more than the file", list(1000, [](int) { return std::string("0-99"); }), {},
       {}},
      {"1,000 disjoint", list(1000, everyOther), {}, {}},
      {"101 disjoint", list(101, everyOther), {}, {}},
      {"100 disjoint", list(100, everyOther), {}, [] {
         std::vector<ByteRange> v;
         for (uint64_t i = 0; i < 100; i++) v.push_back({2 * i, 1});
         return v;
       }()},
      {"1,000 copies under a matching If-Range", list(1000, [](int) { return std::string("0-0"); }),
       {{"If-Range", modified}}, {{0, 1}}},
      {"1,000 copies under a stale If-Range", list(1000, [](int) { return std::string("0-0"); }),
       {{"If-Range", earlier}}, {}},
  };
  // What one part's headers may add: boundary, Content-Range, Content-Type.
  constexpr size_t kPartHeaders = 160;
  // Case arithmetic: 1000 overlapping i..i+9 merge into 0..1008, length 1009. 1000 copies of
  // "0-99" add up to 100000 bytes, more than 65536, so the file goes whole. 1000 disjoint bytes
  // exceed 100 parts, so they go whole too.
  for (const auto& c : cases) {
    httptest::Headers h = c.extra;
    h.push_back({"Range", c.range});
    // These go through the real server, so the header is parsed and the answer sent over a socket.
    auto a = httptest::get(port, "/big.txt", "GET", "", h);
    ASSERT_TRUE(a) << c.name;
    // The size bound applies to whole-file and single-part answers, the ones a large header must
    // not inflate.
    if (c.parts.size() <= 1) {
      EXPECT_LE(a->body.size(), data.size() + kPartHeaders) << c.name;
    }
    if (c.parts.empty()) {
      EXPECT_EQ(a->status, 200) << c.name;
      EXPECT_EQ(a->body, data) << c.name;
    } else if (c.parts.size() == 1) {
      EXPECT_EQ(a->status, 206) << c.name;
      const ByteRange& p = c.parts.front();
      EXPECT_EQ(a->header("content-range"), fmt::format("bytes {}-{}/65536", p.start, p.start + p.length - 1))
          << c.name;
      EXPECT_EQ(a->body, data.substr(p.start, p.length)) << c.name;
    } else {
      EXPECT_EQ(a->status, 206) << c.name;
      std::vector<Part> parts;
      for (const ByteRange& p : c.parts) {
        parts.push_back({fmt::format("{}-{}/65536", p.start, p.start + p.length - 1), data.substr(p.start, p.length)});
      }
      std::string b = boundaryOf(a->header("content-type"));
      ASSERT_FALSE(b.empty()) << c.name;
      EXPECT_EQ(a->body, multipartBody(b, "text/plain; charset=utf-8", parts)) << c.name;
    }
  }
}

TEST_F(StaticTest, Conditionals) {
  // same equals kModTime in IMF-fixdate, and earlier is one second before it.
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
  // No ETag is set, so If-Match "\"abc\"" fails with 412 while "*" passes, If-None-Match "*" gives
  // 304, and an entity-tag If-Range falls back to the whole file.
  for (const auto& c : cases) {
    Answer a = content("data.bin", c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers.front().first << ": " << c.headers.back().second;
    // A 304 must carry no body and no Content-Type.
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.header("Content-Type"), "");
    }
  }
}

TEST_F(StaticTest, NotModifiedDropsCallersContentType) {
  Request r = httptest::newRequest("GET", "/x", "", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  ResponseWriter w;
  // The caller's Content-Type is set before serving, so this checks that writeNotModified removes
  // it.
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  int fd = open(dir_.file("data.bin").c_str(), O_RDONLY);
  // The name "qemu.log" and size 10 are given directly; the descriptor reads from data.bin.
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
  // The root itself, folders with or without a slash, a file with a trailing slash, and missing
  // files all answer 404.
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
  // Paths with ".." are refused before any resolving, even "sub/../app.js", which would stay
  // inside. The two links lead outside the root, and the NUL cuts the name short.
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
  // The same instant is written in all three accepted forms. A zone other than GMT or trailing
  // text is rejected, and httpDate writes the IMF-fixdate form back.
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 PST"), std::nullopt);
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace web

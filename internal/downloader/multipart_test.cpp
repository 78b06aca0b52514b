#include "internal/downloader/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <set>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/downloader/testdata/fixture.h"
#include "internal/downloader/testserver/server.h"
#include "tests/support/support.h"

namespace downloader {
namespace {

using testserver::RangeMode;
using testserver::Resource;
using testserver::Server;
using testing::dataOf;
using testing::sizeOf;

constexpr int64_t kISO = 100000000;

// A loopback server, a hub and the parallel downloader over one client.
class MultipartTest : public ::testing::Test {
 protected:
  Source source(const std::string& path, int64_t size, int64_t catalogSize) {
    return Source{server.url(path), testserver::patternDigest(1, size, base::DigestKind::SHA256), catalogSize,
                  "microsoft", "win.iso"};
  }

  std::vector<events::Event> eventsOf(const std::string& type) const { return testing::eventsOf(*hub, type); }

  // Range header value -> arrival times of its requests.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> byRange(const std::string& path) {
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> out;
    for (auto& r : server.requests(path)) out[r.header("Range")].push_back(r.at);
    return out;
  }

  base::Error fetch(const Source& src, int64_t total, const base::Context& ctx = base::Context::background(),
                    const std::string& validator = "") {
    return fetchWith(*multipart, src, RangeDownloader::ProbeResult{total, true, validator}, ctx);
  }
  base::Error fetchWith(RangeDownloader& way, const Source& src, const RangeDownloader::ProbeResult& probed,
                        const base::Context& ctx = base::Context::background()) {
    return way.download(ctx, src, dest, true, probed, [this](const Progress& p) { reports.push_back(p); });
  }

  // Retries at once: the waits are shown elsewhere.
  std::shared_ptr<RangeDownloader> withoutWaits() {
    return newMultipartDownloader(client, hub, MultipartOptions{.retryWait = [](const base::Context&, base::Duration) {
                                    return base::Error{};
                                  }});
  }

  testsupport::TempDir dir;
  Server server;
  std::shared_ptr<events::Hub> hub = events::NewHub();
  std::shared_ptr<HTTPClient> client = std::make_shared<HTTPClient>();
  std::shared_ptr<RangeDownloader> multipart = newMultipartDownloader(client, hub);
  std::string dest = dir.file("win.iso");
  std::vector<Progress> reports;
};

TEST(MultipartRanges, BuildByteRanges) {
  struct Case {
    int64_t total, chunk;
    size_t count;
    byteRange last;
  } cases[] = {
      {8388608, kMultipartChunkSize, 1, {0, 8388607}},
      {8388609, kMultipartChunkSize, 2, {8388608, 8388608}},
      {1073741824, kMultipartChunkSize, 128, {1065353216, 1073741823}},
      {200000000, kMultipartChunkSize, 24, {192937984, 199999999}},
      {10, 0, 1, {0, 9}},  // no chunk size: one range
      {10, 3, 4, {9, 9}},
  };
  for (const auto& c : cases) {
    auto r = buildByteRanges(c.total, c.chunk);
    ASSERT_EQ(r.size(), c.count) << c.total;
    EXPECT_EQ(r.back(), c.last) << c.total;
    for (size_t i = 1; i < r.size(); i++) EXPECT_EQ(r[i].start, r[i - 1].end + 1) << c.total;
  }
  EXPECT_TRUE(buildByteRanges(0, kMultipartChunkSize).empty());
  EXPECT_TRUE(buildByteRanges(-1, kMultipartChunkSize).empty());
}

TEST(MultipartRanges, ParseContentRange) {
  struct Case {
    const char* value;
    int64_t total;                      // parseContentRangeTotal
    std::optional<contentRange> range;  // parseContentRange
  } cases[] = {
      {"bytes 0-0/1234", 1234, contentRange{0, 0, 1234}},
      {"  bytes 5-9/ 10 ", 10, contentRange{5, 9, 10}},
      {"bytes 0-0/*", 0, contentRange{0, 0, -1}},
      {"bytes */1234", 1234, std::nullopt},
      {"bytes 0-0", 0, std::nullopt},
      {"bytes 0-0/10/20", 0, std::nullopt},
      {"bytes 0-0/12x", 0, std::nullopt},
      {"bytes 0-0/-5", 0, std::nullopt},
      {"bytes 9-5/10", 10, std::nullopt},   // end before start
      {"bytes 0-10/10", 10, std::nullopt},  // past the length
      {"bytes 0-/10", 10, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseContentRangeTotal(c.value), c.total) << c.value;
    auto got = parseContentRange(c.value);
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->start, c.range->start) << c.value;
      EXPECT_EQ(got->end, c.range->end) << c.value;
      EXPECT_EQ(got->total, c.range->total) << c.value;
    }
  }
}

TEST_F(MultipartTest, Probe) {
  struct Case {
    const char* name;
    Resource res;
    int64_t catalogSize;
    int64_t total;
    bool ranged;
    const char* err;
    std::string validator = "";
  } cases[] = {
      {"ranged, total from Content-Range", {.size = 5000}, 0, 5000, true, ""},
      // The service compares the two; the ranges are checked against the server's.
      {"ranged, the server's total against the catalog's", {.size = 5000}, 7000, 5000, true, ""},
      {"unknown length is not ranged", {.size = 5000, .rangeMode = RangeMode::StarTotal}, 0, 0, false, ""},
      {"200 is never ranged", {.size = 5000, .rangeMode = RangeMode::Ignore}, 0, 5000, false, ""},
      {"other status", {.size = 5000, .status = 403}, 0, 0, false, "range probe returned http 403"},
      {"ETag", {.size = 5000, .etag = "\"v1\"", .lastModified = "Mon, 01 Dec 2025 10:00:00 GMT"}, 0, 5000, true, "",
       "\"v1\""},
      // A weak entity tag cannot be sent in If-Range.
      {"weak ETag", {.size = 5000, .etag = "W/\"v1\"", .lastModified = "Mon, 01 Dec 2025 10:00:00 GMT"}, 0, 5000, true,
       "", "Mon, 01 Dec 2025 10:00:00 GMT"},
  };
  for (const auto& c : cases) {
    std::string path = std::string("/") + std::to_string(&c - cases) + ".iso";
    server.add(path, c.res);
    auto got = multipart->probe(base::Context::background(), source(path, 5000, c.catalogSize));
    auto seen = server.requests(path);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].header("Range"), "bytes=0-0") << c.name;
    EXPECT_EQ(seen[0].header("User-Agent"), firefoxAgent()) << c.name;
    if (*c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->total, c.total) << c.name;
    EXPECT_EQ(got->ranged, c.ranged) << c.name;
    EXPECT_EQ(got->validator, c.validator) << c.name;
  }
}

// Through the service as the workspace builds it: probe, then ranges.
TEST_F(MultipartTest, ServiceFetchesRangesOverSixteenConnections) {
  struct Case {
    int64_t size;
    size_t ranges;
    int workers;
  } cases[] = {{200000000, 24, 16}, {kISO, 12, 12}};
  for (const auto& c : cases) {
    std::string path = "/" + std::to_string(c.size) + ".iso";
    server.add(path, Resource{.size = c.size});
    auto svc = NewService(hub);
    int connectionsBefore = server.connections();
    ASSERT_FALSE(svc->Download(base::Context::background(), source(path, c.size, 0), dest, true)) << c.size;
    EXPECT_EQ(sizeOf(dest), c.size);

    auto seen = byRange(path);
    ASSERT_EQ(seen.size(), c.ranges + 1) << c.size;  // and the probe
    EXPECT_EQ(seen["bytes=0-0"].size(), 1u);
    for (const byteRange& r : buildByteRanges(c.size, kMultipartChunkSize)) {
      EXPECT_EQ(seen[fmt::format("bytes={}-{}", r.start, r.end)].size(), 1u) << r.start;
    }
    EXPECT_LE(server.maxInFlight(path), 16);
    // Workers do not share one connection. How many connections there are
    // depends on scheduling: on a loaded machine a worker can finish a range
    // and take the next one before another worker has asked for any.
    EXPECT_GT(server.connections() - connectionsBefore, 1) << c.size;
    EXPECT_LE(server.connections() - connectionsBefore, c.workers + 1) << c.size;

    auto announced = eventsOf("download");
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back().message, "using multipart ISO download");
    EXPECT_EQ(dataOf(announced.back()), fmt::format(R"({{"chunkBytes":8388608,"total":{},"workers":16}})", c.size));
    auto done = eventsOf("download.done");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(dataOf(done.back()),
              fmt::format(R"({{"bytes":{},"mode":"multipart","path":"{}","source":"microsoft","workers":{}}})", c.size,
                          dest, c.workers));
    auto progress = eventsOf("download.progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(dataOf(progress.back()), fmt::format(R"({{"bytes":{0},"percent":100,"total":{0}}})", c.size));
    // The sidecar vouches for the file: validating needs no hash.
    EXPECT_TRUE(base::isRegularFile(CacheMetadataPath(dest)));
  }
}

// Every range's first answer is bad in some way; the retry a second later
// gets it right and the file comes out whole.
TEST_F(MultipartTest, RetriesEachFailedRangeAfterASecond) {
  struct Case {
    const char* name;
    Resource res;
  } cases[] = {
      {"connection closed half-way", {.closeAfter = kMultipartChunkSize / 2}},
      {"200 with the right body length", {.rangeMode = RangeMode::Ignore}},
      {"Content-Range for other bytes", {.rangeMode = RangeMode::Shifted}},
      {"Content-Range for a file of another length", {.rangeMode = RangeMode::WrongTotal}},
      {"206 without Content-Range", {.rangeMode = RangeMode::NoContentRange}},
      {"bytes past the range's end", {.rangeMode = RangeMode::Overlong}},
  };
  for (const auto& c : cases) {
    std::string path = std::string("/") + std::to_string(&c - cases) + ".iso";
    Resource res = c.res;
    res.size = kISO;
    res.faultOncePerRange = true;
    server.add(path, res);
    reports.clear();
    ASSERT_FALSE(fetch(source(path, kISO, kISO), kISO)) << c.name;
    // A byte past the last range's end would have grown the file.
    EXPECT_EQ(sizeOf(dest), kISO) << c.name;
    auto seen = byRange(path);
    ASSERT_EQ(seen.size(), 12u) << c.name;
    for (auto& [range, times] : seen) {
      ASSERT_EQ(times.size(), 2u) << c.name << " " << range;
      EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(900)) << c.name << " " << range;
    }
    // Taken-back bytes never show: the count only reaches the total at the end.
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i + 1 < reports.size(); i++) EXPECT_LE(reports[i].Bytes, kISO) << c.name;
    EXPECT_EQ(reports.back().Bytes, kISO) << c.name;
    EXPECT_EQ(reports.back().Percent, 100) << c.name;
  }
}

TEST_F(MultipartTest, ARangeThatAlwaysFailsFailsTheDownload) {
  // More ranges than workers, each answered 200 on every attempt: a worker
  // ends with the first range it cannot fetch, so the first failure stops
  // the hand-out and the ranges no worker took are never asked for.
  constexpr int64_t kLarge = 2 * kISO;
  server.add("/bad.iso", Resource{.size = kLarge, .rangeMode = RangeMode::Ignore});
  auto way = withoutWaits();
  base::Error err = fetchWith(*way, source("/bad.iso", kLarge, kLarge), RangeDownloader::ProbeResult{kLarge, true});
  ASSERT_TRUE(err);
  // Whichever range failed first, with its last attempt's cause.
  EXPECT_TRUE(base::startsWith(err.text(), "range ")) << err.text();
  EXPECT_TRUE(base::endsWith(err.text(), " failed: range request returned http 200")) << err.text();
  std::vector<byteRange> ranges = buildByteRanges(kLarge, kMultipartChunkSize);
  ASSERT_EQ(ranges.size(), 24u);
  std::map<std::string, size_t> asked;
  for (const auto& r : server.requests("/bad.iso")) asked[r.header("Range")]++;
  for (size_t i = 0; i < ranges.size(); i++) {
    std::string range = fmt::format("bytes={}-{}", ranges[i].start, ranges[i].end);
    EXPECT_LE(asked[range], i < kMultipartWorkers ? 3u : 0u) << range;
  }
  EXPECT_TRUE(eventsOf("download.done").empty());
  EXPECT_EQ(sizeOf(rangedPartPath(dest)), -1);

  // The last range's answer runs past the file's end: the attempt stops at
  // the range's end and nothing lands outside it.
  server.add("/long.iso", Resource{.size = 8388608 + 10, .rangeMode = RangeMode::Overlong});
  err = fetch(source("/long.iso", 8388608 + 10, 0), 8388608 + 10);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::endsWith(err.text(), "want 10 bytes") || base::endsWith(err.text(), "want 8388608 bytes"))
      << err.text();
  EXPECT_TRUE(err.text().find("failed: short range read: got ") != std::string::npos) << err.text();
  // A failed run leaves nothing: which of its ranges landed is not known.
  EXPECT_EQ(sizeOf(dest), -1);
  EXPECT_EQ(sizeOf(rangedPartPath(dest)), -1);
}

// Each range has three attempts, the second one second after the first and
// the third two seconds after the second. The waits are recorded, not slept.
TEST_F(MultipartTest, ThreeAttemptsPerRangeAfterWaitsOfOneThenTwoSeconds) {
  using std::chrono::seconds;
  constexpr int64_t kSmall = 1000;  // one range; too small for an ISO, so a fetched range ends at the size floor
  struct Case {
    int failures;  // answers with 200 before the range is answered right
    std::vector<base::Duration> waits;
    const char* err;
  } cases[] = {
      {0, {}, "downloaded file too small (1000 bytes)"},
      {1, {seconds(1)}, "downloaded file too small (1000 bytes)"},
      {2, {seconds(1), seconds(2)}, "downloaded file too small (1000 bytes)"},
      {3, {seconds(1), seconds(2)}, "range 0-999 failed: range request returned http 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    std::string path = fmt::format("/{}.iso", c.failures);
    server.add(path, Resource{.size = kSmall, .rangeMode = RangeMode::Ignore, .faultRequests = c.failures});
    std::vector<base::Duration> waits;
    auto recorded = newMultipartDownloader(client, hub, MultipartOptions{.retryWait = [&](const base::Context&,
                                                                                           base::Duration d) {
                                             waits.push_back(d);
                                             return base::Error{};
                                           }});
    base::Error err = recorded->download(base::Context::background(), source(path, kSmall, kSmall), dest, true,
                                         RangeDownloader::ProbeResult{kSmall, true}, nullptr);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(waits, c.waits);
    auto seen = server.requests(path);
    EXPECT_EQ(seen.size(), std::min<size_t>(static_cast<size_t>(c.failures) + 1, 3));
    for (const auto& r : seen) EXPECT_EQ(r.header("Range"), "bytes=0-999");
  }
}

TEST_F(MultipartTest, CancelStopsEveryWorker) {
  server.add("/stall.iso", Resource{.size = kISO, .stallAfter = 1 << 20});
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return fetch(source("/stall.iso", kISO, kISO), kISO, ctx); });
  ASSERT_TRUE(testsupport::eventually([&] { return server.requests("/stall.iso").size() >= 12; },
                                      std::chrono::seconds(60)));
  cancel();
  base::Error err = result.get();  // returns only once every worker has ended
  EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.text();
  EXPECT_EQ(err.text(), "context canceled");
  EXPECT_EQ(server.requests("/stall.iso").size(), 12u);  // nothing was retried
  EXPECT_EQ(sizeOf(rangedPartPath(dest)), -1);            // nor kept: it is never resumed
}

// The file behind the link replaced after the probe: every range asks for
// the probed file, and an answer for another one ends the download at once,
// without retries and without a file.
TEST_F(MultipartTest, AFileReplacedAfterTheProbeIsNeverSpliced) {
  const std::string kChanged = "the source changed during the download: probed ";
  struct Case {
    const char* name;
    Resource res;          // the file now behind the link
    std::string probed;    // the probe's validator
    int64_t probedTotal;   // and its length
    std::string errEnd;    // how the error ends
    size_t attempts;       // at most, per range
  } cases[] = {
      {"ETag", {.etag = "\"b\""}, "\"a\"", kISO, kChanged + "\"a\", range answered http 200 with \"b\"", 1},
      {"Last-Modified",
       {.lastModified = "Tue, 16 Dec 2025 10:00:00 GMT"},
       "Mon, 01 Dec 2025 10:00:00 GMT",
       kISO,
       kChanged + "Mon, 01 Dec 2025 10:00:00 GMT, range answered http 200 with Tue, 16 Dec 2025 10:00:00 GMT",
       1},
      // A server that ignores If-Range still names its file.
      {"ETag, If-Range ignored",
       {.etag = "\"b\"", .ignoreIfRange = true},
       "\"a\"",
       kISO,
       kChanged + "\"a\", range answered http 206 with \"b\"",
       1},
      {"the probe's ETag, a whole file of another length",
       {.rangeMode = RangeMode::Ignore, .etag = "\"a\""},
       "\"a\"",
       kISO - 1000,
       kChanged + "99999000 bytes, range answered http 200 with 100000000 bytes",
       1},
      {"a whole file without the probe's ETag",
       {},
       "\"a\"",
       kISO,
       kChanged + "\"a\", range answered http 200 with no validator",
       1},
      // Without a validator the length still tells a file of another size.
      {"no validator, another length", {}, "", kISO - 1000, "/100000000\"", 3},
      {"no validator, a whole file of another length",
       {.rangeMode = RangeMode::Ignore},
       "",
       kISO - 1000,
       kChanged + "99999000 bytes, range answered http 200 with 100000000 bytes",
       1},
  };
  auto way = withoutWaits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/{}.iso", &c - cases);
    Resource res = c.res;
    res.size = kISO;
    res.seed = 2;
    server.add(path, res);
    base::Error err = fetchWith(*way, source(path, kISO, 0), RangeDownloader::ProbeResult{c.probedTotal, true, c.probed});
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::startsWith(err.text(), "range ")) << err.text();
    EXPECT_TRUE(base::endsWith(err.text(), c.errEnd)) << err.text();
    std::map<std::string, size_t> asked;
    for (const auto& r : server.requests(path)) {
      asked[r.header("Range")]++;
      EXPECT_EQ(r.header("If-Range"), c.probed);
    }
    for (const auto& [range, n] : asked) EXPECT_LE(n, c.attempts) << range;
    EXPECT_EQ(sizeOf(dest), -1);
    EXPECT_EQ(sizeOf(rangedPartPath(dest)), -1);
  }
}

// Servers answer a range with the whole file now and then. With the probe's
// validator that is the probed file: the answer's body is not taken, the
// range is asked for again like any failed one, and the file comes out
// whole.
TEST_F(MultipartTest, AWholeFileAnswerWithTheProbesValidatorIsRetried) {
  struct Case {
    const char* name;
    Resource res;
    std::string probed;
    size_t wholeAnswers;
  } cases[] = {
      // Fewer whole answers than a range has attempts: one range may meet
      // them all (its retries can come before the other ranges' first
      // requests) and still gets its bytes.
      {"a few ranges, ETag", {.rangeMode = RangeMode::Ignore, .faultRequests = 2, .etag = "\"a\""}, "\"a\"", 2},
      {"every range once, Last-Modified",
       {.rangeMode = RangeMode::Ignore, .faultOncePerRange = true, .lastModified = "Mon, 01 Dec 2025 10:00:00 GMT"},
       "Mon, 01 Dec 2025 10:00:00 GMT",
       12},
  };
  auto way = withoutWaits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/{}.iso", &c - cases);
    Resource res = c.res;
    res.size = kISO;
    server.add(path, res);
    base::Error err = fetchWith(*way, source(path, kISO, kISO), RangeDownloader::ProbeResult{kISO, true, c.probed});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(base::fileDigestHex(dest, base::DigestKind::SHA256).value_or(""),
              testserver::patternDigest(1, kISO, base::DigestKind::SHA256));
    auto seen = server.requests(path);
    EXPECT_EQ(seen.size(), 12 + c.wholeAnswers);
    for (const auto& r : seen) EXPECT_EQ(r.header("If-Range"), c.probed);
    EXPECT_EQ(sizeOf(rangedPartPath(dest)), -1);
    ASSERT_EQ(::unlink(dest.c_str()), 0);
  }
}

// A ranged run that failed leaves nothing, so a file replaced before the
// next run comes out whole, with or without a validator.
TEST_F(MultipartTest, AFileReplacedBetweenTwoRunsComesOutWhole) {
  for (std::string etag : {"\"a\"", ""}) {
    SCOPED_TRACE(etag);
    std::string path = "/" + std::to_string(etag.size()) + ".iso";
    server.add(path, Resource{.size = kISO, .closeAfter = kMultipartChunkSize / 2, .etag = etag});
    auto svc = std::make_shared<Service>(hub, ServiceOptions{.multipart = withoutWaits(), .client = client});
    Source src{server.url(path), "", kISO, "microsoft", ""};
    ASSERT_TRUE(svc->Download(base::Context::background(), src, dest, false));
    EXPECT_EQ(sizeOf(rangedPartPath(dest)), -1);

    server.add(path, Resource{.size = kISO, .seed = 2, .etag = etag.empty() ? "" : "\"b\""});
    ASSERT_FALSE(svc->Download(base::Context::background(), src, dest, false));
    EXPECT_EQ(base::fileDigestHex(dest, base::DigestKind::SHA256).value_or(""),
              testserver::patternDigest(2, kISO, base::DigestKind::SHA256));
    ASSERT_EQ(::unlink(dest.c_str()), 0);
  }
}

}  // namespace
}  // namespace downloader

#include "internal/downloader/downloader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <set>

#include <fmt/ranges.h>

#include "internal/base/digest.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/downloader/file.h"
#include "internal/downloader/multipart.h"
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
constexpr uint32_t kSeed = 1;  // the server's default pattern

// ---- helpers ----

struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

void setModTime(const std::string& p, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Overwrites one byte in place and puts the modification time back.
void corruptByteKeepingTime(const std::string& p, off_t at) {
  struct timespec mtime = statOf(p).st_mtim;
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY));
  ASSERT_TRUE(fd);
  char b = 0x5a;
  ASSERT_EQ(::pwrite(fd.get(), &b, 1, at), 1);
  setModTime(p, mtime);
}

void writePrefix(const std::string& p, uint32_t seed, int64_t n) {
  ASSERT_FALSE(base::writeFileAtomic(p, testserver::patternBytes(seed, 0, static_cast<size_t>(n))));
}

std::string sparseFile(const testsupport::TempDir& dir, const std::string& name, int64_t size) {
  std::string p = dir.file(name);
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), size), 0);
  return p;
}

class FakeTorrent : public TorrentDownloader {
 public:
  base::Error result = base::sentinel("torrent result");
  std::vector<std::string> dests;
  std::shared_ptr<events::Hub> hub;
  base::Error Download(const base::Context&, const Source&, const std::string& dest, bool,
                       std::shared_ptr<events::Hub> h, ProgressFunc) override {
    dests.push_back(dest);
    hub = h;
    return result;
  }
};

class FakeMultipart : public RangeDownloader {
 public:
  base::Result<ProbeResult> probed = ProbeResult{};
  base::Error result;
  int downloads = 0;
  int64_t gotTotal = 0;
  base::Result<ProbeResult> probe(const base::Context&, const Source&) override { return probed; }
  base::Error download(const base::Context&, const Source&, const std::string&, bool, const ProbeResult& probed,
                       ProgressFunc) override {
    downloads++;
    gotTotal = probed.total;
    return result;
  }
  int workers() const override { return 16; }
  int64_t chunkSize() const override { return 8388608; }
};

// An HTTPS server with a self-signed certificate trusted through
// SSL_CERT_FILE, a hub, and a single-stream service.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new testsupport::TempDir();
    auto tls = testserver::makeSelfSigned(certDir_->path());
    ASSERT_TRUE(tls) << tls.error().text();
    tls_ = new testserver::TLSFiles(*tls);
    setenv("SSL_CERT_FILE", tls_->certFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete certDir_;
  }

  void SetUp() override {
    server = std::make_unique<Server>(*tls_);
    svc = std::make_shared<Service>(hub, ServiceOptions{});
  }

  Source isoSource(const std::string& path, int64_t size, uint32_t seed = kSeed) {
    return Source{server->url(path), testserver::patternDigest(seed, size, base::DigestKind::SHA256), size, "microsoft",
                  "win.iso"};
  }

  base::Error download(const Source& src, const std::string& dest, bool verify = true,
                       const base::Context& ctx = base::Context::background()) {
    reports.clear();
    reportTimes.clear();
    progressBase = eventsOf("download.progress").size();
    return svc->DownloadWithProgress(ctx, src, dest, verify, [this](const Progress& p) {
      // The callback comes before the event of the same report.
      EXPECT_EQ(eventsOf("download.progress").size(), reports.size() + progressBase);
      reports.push_back(p);
      reportTimes.push_back(base::Clock::now());
    });
  }

  std::vector<events::Event> eventsOf(const std::string& type) const { return testing::eventsOf(*hub, type); }

  std::string fileDigest(const std::string& p) {
    auto d = base::fileDigestHex(p, base::DigestKind::SHA256);
    return d ? *d : d.error().text();
  }

  static testsupport::TempDir* certDir_;
  static testserver::TLSFiles* tls_;

  testsupport::TempDir dir;
  std::shared_ptr<events::Hub> hub = events::NewHub();
  std::unique_ptr<Server> server;
  std::shared_ptr<Service> svc;
  std::vector<Progress> reports;
  std::vector<base::Clock::time_point> reportTimes;
  size_t progressBase = 0;  // progress events published before the current download
};

testsupport::TempDir* ServiceTest::certDir_ = nullptr;
testserver::TLSFiles* ServiceTest::tls_ = nullptr;

// ---- downloads ----

TEST_F(ServiceTest, DownloadsWithProgressEventsAndSidecarThenValidatesFromIt) {
  server->add("/win.iso", Resource{.size = kISO});
  Source src = isoSource("/win.iso", kISO);
  std::string dest = dir.file("cache/sub/win.iso");  // folders are created

  ASSERT_FALSE(download(src, dest));
  EXPECT_EQ(fileDigest(dest), src.Checksum);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().Bytes, 0);
  EXPECT_EQ(reports.front().Total, kISO);
  EXPECT_EQ(reports.front().Percent, 0);
  EXPECT_EQ(reports.back().Bytes, kISO);
  EXPECT_EQ(reports.back().Percent, 100);
  for (size_t i = 0; i + 1 < reports.size(); i++) EXPECT_LE(reports[i].Percent, 99.9);
  auto progress = eventsOf("download.progress");
  ASSERT_EQ(progress.size(), reports.size());
  EXPECT_EQ(progress.back().message, "downloading windows media");
  EXPECT_EQ(dataOf(progress.back()), R"({"bytes":100000000,"percent":100,"total":100000000})");
  auto done = eventsOf("download.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, "download finished");
  EXPECT_EQ(dataOf(done[0]), R"({"bytes":100000000,"path":")" + dest + R"(","source":"microsoft"})");
  EXPECT_EQ(hub->Recent(0).back().type, "download.done");

  auto seen = server->requests("/win.iso");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), firefoxAgent());
  EXPECT_EQ(seen[0].header("Range"), "");

  std::string sidecar = CacheMetadataPath(dest);
  EXPECT_EQ(sidecar, dest + ".glassdeck-cache.json");
  struct stat st = statOf(dest);
  int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string want = fmt::format(
      R"({{"sourceURL":"{}","sourceChecksum":"{}","sourceSize":100000000,"fileSize":100000000,"fileModUnixNano":{}}})",
      src.URL, src.Checksum, mod);
  EXPECT_EQ(base::readFile(sidecar).value_or(""), want);
  EXPECT_EQ((statOf(sidecar).st_mode & 0777), 0644u);
  EXPECT_EQ((st.st_mode & 0777), 0644u);

  // A matching sidecar lets the file through without hashing or rewriting:
  // a byte changed behind its back goes unnoticed while size and time match.
  ino_t sidecarInode = statOf(sidecar).st_ino;
  corruptByteKeepingTime(dest, 12345);
  auto v = svc->ValidateCachedISO(dest, src, true);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, kISO);
  EXPECT_EQ(statOf(sidecar).st_ino, sidecarInode);
  EXPECT_EQ(base::readFile(sidecar).value_or(""), want);

  // Once the time moves the file is hashed again.
  struct timespec later = st.st_mtim;
  later.tv_sec += 5;
  setModTime(dest, later);
  auto bad = svc->ValidateCachedISO(dest, src, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), fmt::format("sha256 checksum mismatch: got={} want={}", fileDigest(dest), src.Checksum));

  // Repaired, it passes the hash and the sidecar records the new time.
  {
    base::UniqueFd fd(::open(dest.c_str(), O_WRONLY));
    ASSERT_EQ(::pwrite(fd.get(), testserver::patternBytes(kSeed, 12345, 1).data(), 1, 12345), 1);
  }
  setModTime(dest, later);
  ASSERT_TRUE(svc->ValidateCachedISO(dest, src, true));
  int64_t laterNano = static_cast<int64_t>(later.tv_sec) * 1000000000 + later.tv_nsec;
  EXPECT_NE(base::readFile(sidecar).value_or("").find(fmt::format(R"("fileModUnixNano":{}}})", laterNano)),
            std::string::npos);
}

TEST_F(ServiceTest, TooSmallFileFailsAfterDownloadAndInValidation) {
  server->add("/small.iso", Resource{.size = kISO - 1});
  Source src = isoSource("/small.iso", kISO - 1);
  std::string dest = dir.file("small.iso");
  base::Error err = download(src, dest);
  EXPECT_EQ(err.text(), "downloaded file too small (99999999 bytes)");
  // Never renamed into the cache, and no later run could make it whole.
  EXPECT_EQ(sizeOf(dest), -1);
  EXPECT_EQ(sizeOf(singlePartPath(dest)), -1);
  EXPECT_TRUE(eventsOf("download.done").empty());
  EXPECT_FALSE(base::isRegularFile(CacheMetadataPath(dest)));
  sparseFile(dir, "small.iso", kISO - 1);
  auto v = svc->ValidateCachedISO(dest, Source{src.URL}, false);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "cached ISO too small (99999999 bytes)");
}

TEST_F(ServiceTest, WrongDigestFailsOnlyWhenVerifying) {
  server->add("/win.iso", Resource{.size = kISO});
  Source src = isoSource("/win.iso", kISO);
  std::string real = src.Checksum;
  src.Checksum = testserver::patternDigest(kSeed + 1, 1000, base::DigestKind::SHA256);
  std::string dest = dir.file("win.iso");
  EXPECT_EQ(download(src, dest).text(), fmt::format("sha256 checksum mismatch: got={} want={}", real, src.Checksum));
  EXPECT_TRUE(eventsOf("download.done").empty());

  EXPECT_EQ(sizeOf(dest), -1);
  EXPECT_EQ(sizeOf(singlePartPath(dest)), -1);

  // Without verification the same bytes pass; the whole file is fetched again.
  EXPECT_FALSE(download(src, dest, false));
  EXPECT_EQ(server->requests("/win.iso").back().header("Range"), "");
  EXPECT_EQ(fileDigest(dest), real);
}

TEST_F(ServiceTest, ResumesAfterEarlyClose) {
  server->add("/win.iso", Resource{.size = kISO, .closeAfter = 30000000, .faultRequests = 1});
  Source src = isoSource("/win.iso", kISO);
  std::string dest = dir.file("win.iso");
  base::Error err = download(src, dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("get \"" + src.URL + "\": transfer closed with 70000000 bytes remaining"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(sizeOf(singlePartPath(dest)), 30000000);  // the partial file stays
  EXPECT_EQ(sizeOf(dest), -1);                        // and is no cached file

  ASSERT_FALSE(download(src, dest));
  EXPECT_EQ(sizeOf(singlePartPath(dest)), -1);
  auto seen = server->requests("/win.iso");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=30000000-");
  EXPECT_EQ(reports.front().Bytes, 30000000);
  EXPECT_EQ(reports.front().Percent, 30);
  EXPECT_EQ(fileDigest(dest), src.Checksum);
  EXPECT_EQ(dataOf(eventsOf("download.done").back()),
            R"({"bytes":100000000,"path":")" + dest + R"(","source":"microsoft"})");
}

TEST_F(ServiceTest, ResumeAnswers) {
  constexpr int64_t kPartial = 5000000;
  struct Case {
    const char* name;
    RangeMode mode;
    int64_t partial;
    int64_t catalogSize;
    std::string wantRange;  // of the request; "-" when none is made
    std::string wantErr;    // empty: the download succeeds
    int64_t firstReport;    // bytes of the first report on success
  } cases[] = {
      {"206 appends", RangeMode::Honor, kPartial, kISO, "bytes=5000000-", "", kPartial},
      {"200 rewrites from 0", RangeMode::Ignore, kPartial, kISO, "bytes=5000000-", "", 0},
      {"206 from 0 rewrites from 0", RangeMode::FromZero, kPartial, kISO, "bytes=5000000-", "", 0},
      {"206 elsewhere is refused", RangeMode::Shifted, kPartial, kISO, "bytes=5000000-",
       "resumed download answered from byte 4999999 instead of 5000000; partial file discarded", 0},
      {"206 without Content-Range is refused", RangeMode::NoContentRange, kPartial, kISO, "bytes=5000000-",
       "resumed download answered 206 without a valid Content-Range; partial file discarded", 0},
      // A crash after the last byte, before the check and the rename.
      {"a complete file is only checked", RangeMode::Honor, kISO, kISO, "-", "", kISO},
      {"a complete file of unknown size gets 416", RangeMode::Honor, kISO, 0, "bytes=100000000-",
       "download failed with http status 416", 0},
      {"a file longer than the source starts again", RangeMode::Honor, kISO + 5, kISO, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/r{}.iso", &c - cases);
    server->add(path, Resource{.size = kISO, .rangeMode = c.mode});
    Source src = isoSource(path, kISO);
    src.Size = c.catalogSize;
    std::string dest = dir.file(fmt::format("resume-{}.iso", &c - cases));
    writePrefix(singlePartPath(dest), kSeed, c.partial);
    base::Error err = download(src, dest);
    auto seen = server->requests(path);
    ASSERT_EQ(seen.size(), c.wantRange == "-" ? 0u : 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].header("Range"), c.wantRange);
    }
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(fileDigest(dest), src.Checksum);
      EXPECT_EQ(reports.front().Bytes, c.firstReport);
      EXPECT_EQ(reports.back().Percent, 100);
    } else {
      EXPECT_EQ(err.text(), c.wantErr);
      EXPECT_EQ(sizeOf(dest), -1);
    }
    // Success renames the file; a refused answer leaves nothing to resume.
    EXPECT_EQ(sizeOf(singlePartPath(dest)), -1);
  }
}

TEST_F(ServiceTest, ResumeWithoutSourceSizeCountsPresentBytesInTheTotal) {
  server->add("/win.iso", Resource{.size = kISO});
  Source src = isoSource("/win.iso", kISO);
  src.Size = 0;
  std::string dest = dir.file("win.iso");
  writePrefix(singlePartPath(dest), kSeed, 25000000);
  ASSERT_FALSE(download(src, dest));
  // The answer's length is only what is left; the total adds what was there.
  EXPECT_EQ(reports.front().Bytes, 25000000);
  EXPECT_EQ(reports.front().Total, kISO);
  EXPECT_EQ(reports.front().Percent, 25);
  EXPECT_EQ(reports.back().Total, kISO);
  EXPECT_EQ(reports.back().Percent, 100);
}

TEST_F(ServiceTest, ReportsAtMostEveryTwoSeconds) {
  server->add("/slow.iso", Resource{.size = kISO, .pauseAfter = 50000000, .pauseFor = std::chrono::milliseconds(2300)});
  Source src = isoSource("/slow.iso", kISO);
  ASSERT_FALSE(download(src, dir.file("slow.iso")));
  ASSERT_GE(reports.size(), 3u);
  // One report came after the pause, from the next write.
  bool afterPause = false;
  for (size_t i = 1; i + 1 < reports.size(); i++) {
    EXPECT_GT(reportTimes[i] - reportTimes[i - 1], kProgressInterval);
    EXPECT_LT(reports[i].Percent, 100);
    if (reports[i].Bytes > 50000000) afterPause = true;
  }
  EXPECT_TRUE(afterPause);
}

TEST_F(ServiceTest, WithoutAnyTotalEveryReportIsZero) {
  server->add("/nolen.iso", Resource{.size = kISO, .noContentLength = true});
  Source src{server->url("/nolen.iso"), "", 0, "microsoft", ""};
  ASSERT_FALSE(download(src, dir.file("nolen.iso")));
  ASSERT_GE(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.Total, 0);
    EXPECT_EQ(r.Percent, 0);
  }
  EXPECT_EQ(reports.back().Bytes, kISO);
}

TEST_F(ServiceTest, ShortBodyFails) {
  // A body that ends at the connection's close, well short of an ISO.
  server->add("/short.iso", Resource{.size = kISO, .noContentLength = true, .closeAfter = 60000000});
  Source src{server->url("/short.iso"), "", kISO, "microsoft", ""};
  EXPECT_EQ(download(src, dir.file("short.iso")).text(), "downloaded file too small (60000000 bytes)");
}

TEST_F(ServiceTest, StalledDownloadEndsOnlyWithItsScope) {
  server->add("/stall.iso", Resource{.size = kISO, .stallAfter = 1000000});
  Source src = isoSource("/stall.iso", kISO);
  std::string dest = dir.file("stall.iso");
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return svc->Download(ctx, src, dest, true); });
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  cancel();
  base::Error err = fut.get();
  EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.text();
  EXPECT_EQ(sizeOf(singlePartPath(dest)), 1000000);
  EXPECT_EQ(sizeOf(dest), -1);
}

TEST_F(ServiceTest, RedirectKeepsAgentAndRange) {
  server->add("/win.iso", Resource{.size = kISO});
  server->add("/latest", Resource{.redirectTo = "/win.iso"});
  Source src = isoSource("/win.iso", kISO);
  src.URL = server->url("/latest");
  std::string dest = dir.file("win.iso");
  writePrefix(singlePartPath(dest), kSeed, 777);
  ASSERT_FALSE(download(src, dest));
  auto seen = server->requests("/win.iso");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=777-");
  EXPECT_EQ(seen[0].header("User-Agent"), firefoxAgent());
  EXPECT_EQ(fileDigest(dest), src.Checksum);
}

TEST_F(ServiceTest, HTTPErrorStatusFails) {
  server->add("/gone.iso", Resource{.status = 404});
  EXPECT_EQ(download(isoSource("/gone.iso", kISO), dir.file("gone.iso")).text(), "download failed with http status 404");
}

// ---- a file replaced behind its link ----

// Lists a folder as "name name ...".
std::string namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : base::listDir(folder).value_or(std::vector<base::DirEntry>{})) names.push_back(e.name);
  return fmt::format("{}", fmt::join(names, " "));
}

// The file behind a link replaced between two runs of one stream, cut off
// the first time: the second run ends with the new file whole, never with
// the old one's first bytes and the new one's rest. The source has no
// checksum, as some catalog entries have none, so nothing at the end could
// catch a mix.
TEST_F(ServiceTest, AFileReplacedBetweenTwoRunsIsNeverSpliced) {
  constexpr int64_t kCut = 40000000;
  const std::string kMonday = "Mon, 01 Dec 2025 10:00:00 GMT", kTuesday = "Tue, 16 Dec 2025 10:00:00 GMT";
  struct Case {
    const char* name;
    Resource first, second;  // validators; sizes, seeds and the cut are filled in below
    bool sameFile;           // the second is the first one again
    std::string ifRange;     // of the second run's request; "" when it asks for the whole file
    bool again;              // the second run asks twice, the second time for the whole file
  } cases[] = {
      {"ETag", {.etag = "\"a\""}, {.etag = "\"b\""}, false, "\"a\"", false},
      {"Last-Modified", {.lastModified = kMonday}, {.lastModified = kTuesday}, false, kMonday, false},
      // A server that ignores If-Range still names its file.
      {"ETag, If-Range ignored", {.etag = "\"a\""}, {.etag = "\"b\"", .ignoreIfRange = true}, false, "\"a\"", true},
      // Nothing tells the two files apart: the prefix is not kept.
      {"no validator", {}, {}, false, "", false},
      {"ETag, the same file", {.etag = "\"a\""}, {.etag = "\"a\""}, true, "\"a\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/{}.iso", &c - cases);
    std::string folder = dir.file(fmt::format("cache-{}", &c - cases));
    std::string dest = base::joinPath(folder, "win.iso");
    Source src{server->url(path), "", kISO, "microsoft", ""};
    Resource first = c.first;
    first.size = kISO;
    first.closeAfter = kCut;
    server->add(path, first);
    ASSERT_TRUE(download(src, dest));
    bool kept = !c.ifRange.empty();
    EXPECT_EQ(sizeOf(singlePartPath(dest)), kept ? kCut : -1);

    Resource second = c.second;
    second.size = kISO;
    second.seed = c.sameFile ? kSeed : kSeed + 1;
    server->add(path, second);
    ASSERT_FALSE(download(src, dest));
    EXPECT_EQ(fileDigest(dest), testserver::patternDigest(second.seed, kISO, base::DigestKind::SHA256));
    auto seen = server->requests(path);
    ASSERT_EQ(seen.size(), c.again ? 3u : 2u);
    EXPECT_EQ(seen[1].header("Range"), kept ? "bytes=40000000-" : "");
    EXPECT_EQ(seen[1].header("If-Range"), c.ifRange);
    if (c.again) {
      EXPECT_EQ(seen[2].header("Range"), "");
      EXPECT_EQ(eventsOf("warn").back().message,
                "the source changed since the partial download; downloading again from byte 0");
    }
    EXPECT_EQ(reports.back().Bytes, kISO);
    EXPECT_EQ(namesIn(folder), "win.iso win.iso.glassdeck-cache.json");
  }
}

// Kept for its checksum alone, a prefix is resumed without a validator; an
// answer for a file of another length starts the stream again, and the
// checksum then names the mismatch.
TEST_F(ServiceTest, AResumedAnswerOfAnotherLengthStartsAgain) {
  server->add("/win.iso", Resource{.size = kISO, .closeAfter = 40000000});
  Source src = isoSource("/win.iso", kISO);
  src.Size = 0;
  std::string dest = dir.file("cache/win.iso");
  ASSERT_TRUE(download(src, dest));
  EXPECT_EQ(sizeOf(singlePartPath(dest)), 40000000);
  server->add("/win.iso", Resource{.size = kISO + 1000, .seed = kSeed + 1});
  EXPECT_EQ(download(src, dest).text(),
            fmt::format("sha256 checksum mismatch: got={} want={}",
                        testserver::patternDigest(kSeed + 1, kISO + 1000, base::DigestKind::SHA256), src.Checksum));
  auto seen = server->requests("/win.iso");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=40000000-");
  EXPECT_EQ(seen[1].header("If-Range"), "");
  EXPECT_EQ(seen[2].header("Range"), "");
  EXPECT_EQ(namesIn(dir.file("cache")), "");
}

// An answer of another size than the source's is never renamed into the
// cache, by either way, with or without a length in its head.
TEST_F(ServiceTest, AnAnswerOfAnotherSizeIsNeverCached) {
  struct Case {
    const char* name;
    Resource res;
    int64_t sourceSize;
    bool ranged;
    std::string err;  // an error that ends in "..." only starts so
  } cases[] = {
      {"longer", {.size = 120000000}, kISO, false, "download size mismatch: got=120000000 want=100000000"},
      {"longer, without a length", {.size = 120000000, .noContentLength = true}, kISO, false,
       "download size mismatch: got=..."},
      {"shorter, without a length", {.size = 105000000, .noContentLength = true}, 110000000, false,
       "download size mismatch: got=105000000 want=110000000"},
      {"longer, in ranges", {.size = 120000000}, kISO, true, "download size mismatch: got=120000000 want=100000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/{}.iso", &c - cases);
    std::string folder = dir.file(fmt::format("cache-{}", &c - cases));
    server->add(path, c.res);
    Source src{server->url(path), "", c.sourceSize, "microsoft", ""};
    auto way = c.ranged ? NewService(hub) : svc;
    base::Error err = way->Download(base::Context::background(), src, base::joinPath(folder, "win.iso"), true);
    ASSERT_TRUE(err);
    if (base::endsWith(c.err, "...")) {
      EXPECT_TRUE(base::startsWith(err.text(), c.err.substr(0, c.err.size() - 3))) << err.text();
      EXPECT_TRUE(base::endsWith(err.text(), fmt::format(" want={}", c.sourceSize))) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.err);
    }
    EXPECT_EQ(namesIn(folder), "");
    if (c.ranged) {
      EXPECT_EQ(server->requests(path).size(), 1u) << "the probe only";
    }
  }
  EXPECT_TRUE(eventsOf("download.done").empty());
}

// ---- the volume ----

// A file larger than the whole volume never fits, however busy the disk.
TEST_F(ServiceTest, ADownloadLargerThanTheFreeSpaceFailsBeforeItWrites) {
  std::string folder = dir.file("cache");
  ASSERT_FALSE(base::mkdirAll(folder));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(folder.c_str(), &vfs), 0);
  const int64_t huge = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize) + 1;
  server->add("/huge.iso", Resource{.size = huge});
  struct Case {
    const char* name;
    bool ranged;
    int64_t sourceSize;  // 0: the answer tells
  } cases[] = {{"one stream", false, huge}, {"one stream, size from the answer", false, 0},
               {"ranges", true, huge},      {"ranges, size from the probe", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto way = c.ranged ? NewService(hub) : svc;
    Source src{server->url("/huge.iso"), "", c.sourceSize, "microsoft", ""};
    size_t before = server->requests("/huge.iso").size();
    base::Error err = way->Download(base::Context::background(), src, base::joinPath(folder, "win.iso"), true);
    std::string want = fmt::format("not enough free space in {}: need {} bytes, have ", folder, huge);
    EXPECT_TRUE(base::startsWith(err.text(), want)) << err.text();
    EXPECT_EQ(namesIn(folder), "");
    // One request: the download itself, or the probe.
    EXPECT_EQ(server->requests("/huge.iso").size(), before + 1);
  }
}

// A partial file that a download holds stays, whoever holds it; once its
// holder lets go it is a leftover like any other.
TEST(RemoveRangedPartFiles, RemovesOnlyRangedPartialsThatNoDownloadHolds) {
  testsupport::TempDir dir;
  for (const char* name : {"a.iso", "a.iso.ranges.part", "b.iso.part", "b.iso.part.json", "c.iso.ranges.part",
                           "optical/d.iso.ranges.part"}) {
    dir.write(std::string("cache/") + name, "x");
  }
  std::string running = dir.file("cache/e.iso.ranges.part");
  auto held = openLockedPartial(running);
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_FALSE(RemoveRangedPartFiles(dir.file("cache")));
  EXPECT_EQ(namesIn(dir.file("cache")), "a.iso b.iso.part b.iso.part.json e.iso.ranges.part optical");
  // A second download of the same file is refused rather than mixed in.
  auto second = openLockedPartial(running);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another download is writing " + running);

  held->reset();
  ASSERT_FALSE(RemoveRangedPartFiles(dir.file("cache")));
  EXPECT_EQ(namesIn(dir.file("cache")), "a.iso b.iso.part b.iso.part.json optical");
  EXPECT_TRUE(base::isNotExist(RemoveRangedPartFiles(dir.file("missing"))));
}

// Another server sharing the cache folder fetches the same file while a
// download of it runs: the running one's partial file is neither removed
// nor written by the other, whichever way each goes.
TEST_F(ServiceTest, ARunningDownloadsPartialFileIsLeftByEveryOther) {
  struct Case {
    const char* name;
    bool runningRanged;  // the running download's way; the other goes the other way
  } cases[] = {{"a stream runs, ranges beside it", false}, {"ranges run, a stream beside them", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = dir.file(fmt::format("cache-{}/win.iso", &c - cases));
    std::string stalled = fmt::format("/stalled-{}.iso", &c - cases), whole = fmt::format("/whole-{}.iso", &c - cases);
    server->add(stalled, Resource{.size = kISO, .stallAfter = 1 << 20, .etag = "\"a\""});
    server->add(whole, Resource{.size = kISO});
    auto running = c.runningRanged ? NewService(hub) : svc;
    auto other = c.runningRanged ? svc : NewService(hub);
    std::string part = c.runningRanged ? rangedPartPath(dest) : singlePartPath(dest);

    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    auto result = std::async(std::launch::async, [&, ctx = ctx] {
      return running->Download(ctx, Source{server->url(stalled), "", kISO, "microsoft", ""}, dest, true);
    });
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          struct stat st {};
          return ::stat(part.c_str(), &st) == 0 && st.st_blocks * 512 >= (1 << 20);
        },
        std::chrono::seconds(60)));
    struct stat before = statOf(part);

    Source src{server->url(whole), "", kISO, "microsoft", ""};
    EXPECT_EQ(running->Download(base::Context::background(), src, dest, true).text(),
              "another download is writing " + part);
    ASSERT_FALSE(other->Download(base::Context::background(), src, dest, true));
    EXPECT_EQ(fileDigest(dest), testserver::patternDigest(kSeed, kISO, base::DigestKind::SHA256));
    EXPECT_EQ(statOf(part).st_ino, before.st_ino);
    if (!c.runningRanged) {
      EXPECT_TRUE(base::isRegularFile(singlePartStatePath(dest)));
    }
    cancel();
    base::Error err = result.get();
    EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.text();
  }
}

// ---- a download killed part-way ----

// The crash fetcher runs the download in a child process that the test
// kills with SIGKILL once the server has stalled every answer part-way; the
// source has no checksum, so only the size could vouch for a file. The next
// run, in this process, must not take anything left for a cached ISO and
// must end with the source's bytes.
TEST(DownloadCrash, AKilledDownloadIsNeverTakenForACachedFileAndTheNextRunCompletesIt) {
  constexpr int64_t kStalledRange = kMultipartChunkSize / 2;  // bytes each range gets before its answer stalls
  constexpr int64_t kStalledStream = 40000000;
  struct Case {
    const char* name;
    const char* killedWay;
    int64_t stallAfter;
    const char* nextWay;
    std::string resumedRange;  // of the next run's download request
    bool startUp = false;      // a server starts between the runs (RemoveRangedPartFiles)
  } cases[] = {
      {"ranged, then ranged again", "ranged", kStalledRange, "ranged", "bytes=0-8388607"},
      // The full-length ranged file must not pass for a complete stream.
      {"ranged, then one stream", "ranged", kStalledRange, "single", ""},
      // A stream's prefix is what it wrote: the next stream asks for the rest.
      {"one stream, then one stream", "single", kStalledStream, "single", "bytes=40000000-"},
      // The killed run's lock ended with it: its file is a leftover.
      {"ranged, a start-up, then one stream", "ranged", kStalledRange, "single", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Server server;
    // The validator ties the stream's prefix to its file: without one (and
    // without a checksum) nothing would be resumed.
    server.add("/win.iso", Resource{.size = kISO, .stallAfter = c.stallAfter, .etag = "\"v1\""});
    Source src{server.url("/win.iso"), "", kISO, "microsoft", ""};
    std::string dest = dir.file("cache/win.iso");
    bool ranged = std::string(c.killedWay) == "ranged";
    std::string part = ranged ? rangedPartPath(dest) : singlePartPath(dest);

    base::SpawnOptions opts;
    opts.program = DOWNLOADER_CRASH_FETCHER;
    opts.args = {c.killedWay, src.URL, std::to_string(kISO), dest};
    opts.output = base::OutputMode::Inherit;
    auto child = base::Process::spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    // Every byte the server sent before stalling is in the file.
    auto written = [&] {
      struct stat st {};
      if (::stat(part.c_str(), &st) != 0) return int64_t{0};
      return ranged ? static_cast<int64_t>(st.st_blocks) * 512 : static_cast<int64_t>(st.st_size);
    };
    int64_t stalledBytes = ranged ? 12 * kStalledRange : kStalledStream;
    bool stalled = testsupport::eventually([&] { return written() >= stalledBytes; }, std::chrono::seconds(120));
    ASSERT_FALSE((*child)->signal(SIGKILL));
    auto status = (*child)->wait(base::Context::background());
    ASSERT_TRUE(stalled) << written() << " of " << stalledBytes << " bytes written";
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL) << status->text();

    // The ranged file has the full length with holes: the shape that once
    // passed validation by its size.
    if (ranged) {
      EXPECT_EQ(sizeOf(part), kISO);
    }
    if (c.startUp) {
      ASSERT_FALSE(RemoveRangedPartFiles(dir.file("cache")));
      EXPECT_EQ(sizeOf(part), -1);
    }
    EXPECT_EQ(sizeOf(dest), -1);
    auto svc = NewService(nullptr);
    auto v = svc->ValidateCachedISO(dest, src, true);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "stat " + dest + ": no such file or directory");

    server.add("/win.iso", Resource{.size = kISO, .etag = "\"v1\""});
    size_t before = server.requests("/win.iso").size();
    auto next = std::string(c.nextWay) == "ranged" ? svc : std::make_shared<Service>(nullptr, ServiceOptions{});
    ASSERT_FALSE(next->Download(base::Context::background(), src, dest, true));
    auto seen = server.requests("/win.iso");
    ASSERT_GT(seen.size(), before);
    std::set<std::string> ranges;
    for (size_t i = before; i < seen.size(); i++) ranges.insert(seen[i].header("Range"));
    EXPECT_TRUE(ranges.count(c.resumedRange)) << fmt::format("{}", fmt::join(ranges, " "));
    EXPECT_EQ(base::fileDigestHex(dest, base::DigestKind::SHA256).value_or(""),
              testserver::patternDigest(kSeed, kISO, base::DigestKind::SHA256));
    EXPECT_TRUE(svc->ValidateCachedISO(dest, src, true));
    // No leftover of either run stays beside the cached file.
    EXPECT_EQ(testsupport::runWithTimeout("ls", {"-A", dir.file("cache")}, std::chrono::seconds(10)).output,
              "win.iso\nwin.iso.glassdeck-cache.json\n");
  }
}

// A stream that starts again from byte 0 for a changed source has emptied
// its partial file on disk before its state file names the new source, so
// that after a power loss the old bytes are never resumed under the new
// validator. The order is read from the calls the downloading process made.
TEST(DownloadDurability, AStreamStartedAgainIsEmptiedOnDiskBeforeItsNewStateFile) {
  testsupport::TempDir dir;
  Server server;
  server.add("/win.iso", Resource{.size = kISO, .closeAfter = 40000000, .etag = "\"a\""});
  ASSERT_FALSE(base::mkdirAll(dir.file("cache")));
  char folder[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.file("cache").c_str(), folder));  // as the process names its descriptors
  std::string dest = base::joinPath(folder, "win.iso");
  Source src{server.url("/win.iso"), "", kISO, "microsoft", ""};
  ASSERT_TRUE(std::make_shared<Service>(nullptr, ServiceOptions{})->Download(base::Context::background(), src, dest, true));
  ASSERT_EQ(sizeOf(singlePartPath(dest)), 40000000);

  server.add("/win.iso", Resource{.size = kISO, .seed = kSeed + 1, .etag = "\"b\""});
  std::string log = dir.file("trace.log");
  base::SpawnOptions opts;
  opts.program = DOWNLOADER_CRASH_FETCHER;
  opts.args = {"single", src.URL, std::to_string(kISO), dest};
  opts.env = {std::string("LD_PRELOAD=") + DOWNLOADER_SYNC_TRACE, "SYNC_TRACE_LOG=" + log};
  opts.output = base::OutputMode::Inherit;
  auto child = base::Process::spawn(opts);
  ASSERT_TRUE(child) << child.error().text();
  auto status = (*child)->wait(base::Context::background());
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->success()) << status->text();
  EXPECT_EQ(base::fileDigestHex(dest, base::DigestKind::SHA256).value_or(""),
            testserver::patternDigest(kSeed + 1, kISO, base::DigestKind::SHA256));

  std::vector<std::string> calls = base::split(base::readFile(log).value_or(""), '\n');
  auto find = [&](size_t from, auto pred) {
    for (size_t i = from; i < calls.size(); i++) {
      if (pred(calls[i])) return i;
    }
    return calls.size();
  };
  std::string part = singlePartPath(dest);
  size_t truncated = find(0, [&](const std::string& l) { return l == "ftruncate " + part + " 0"; });
  ASSERT_LT(truncated, calls.size()) << fmt::format("{}", fmt::join(calls, "\n"));
  size_t synced = find(truncated, [&](const std::string& l) { return l == "fsync " + part; });
  size_t stateWritten = find(truncated, [&](const std::string& l) {
    return base::startsWith(l, "rename ") && base::endsWith(l, " " + singlePartStatePath(dest));
  });
  ASSERT_LT(stateWritten, calls.size()) << fmt::format("{}", fmt::join(calls, "\n"));
  EXPECT_LT(synced, stateWritten) << fmt::format("{}", fmt::join(calls, "\n"));
}

// Both HTTP ways flush the file before its cache name is made, and that
// name before the sidecar vouches for the file: after a power cut the
// sidecar never names bytes that were not on disk.
TEST(DownloadDurability, EachWayFlushesTheFileBeforeItsNameAndItsSidecar) {
  for (std::string way : {"single", "ranged"}) {
    SCOPED_TRACE(way);
    testsupport::TempDir dir;
    Server server;
    server.add("/win.iso", Resource{.size = kISO});
    char folder[PATH_MAX];
    ASSERT_TRUE(::realpath(dir.path().c_str(), folder));  // as the trace names descriptors
    std::string dest = base::joinPath(folder, "win.iso");
    std::string log = dir.file("trace.log");
    auto run = testsupport::runWithTimeout(DOWNLOADER_CRASH_FETCHER, {way, server.url("/win.iso"), std::to_string(kISO), dest},
                                           std::chrono::minutes(5),
                                           {std::string("LD_PRELOAD=") + DOWNLOADER_SYNC_TRACE, "SYNC_TRACE_LOG=" + log});
    ASSERT_TRUE(run.status.success()) << run.status.text() << "\n" << run.output;
    std::string part = way == "ranged" ? rangedPartPath(dest) : singlePartPath(dest);
    EXPECT_EQ(testsupport::missingInOrder(base::split(base::readFile(log).value_or(""), '\n'),
                                          {"fsync " + part, "rename " + part + " " + dest, std::string("fsync ") + folder,
                                           "rename * " + CacheMetadataPath(dest)}),
              "");
  }
}

// ---- choosing the way ----

TEST_F(ServiceTest, TorrentSourcesGoToTheTorrentDownloader) {
  auto torrent = std::make_shared<FakeTorrent>();
  auto withTorrent = std::make_shared<Service>(hub, ServiceOptions{.torrent = torrent});
  Source byVia{"https://example.invalid/win.iso", "", 0, "  TorrenT ", "win.iso"};
  Source byURL{"  MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "", 0, "microsoft", "win.iso"};
  for (const auto& s : {byVia, byURL}) {
    base::Error err = withTorrent->Download(base::Context::background(), s, dir.file("t/win.iso"), true);
    EXPECT_TRUE(base::is(err, torrent->result)) << err.text();
    err = svc->Download(base::Context::background(), s, dir.file("t/win.iso"), true);
    EXPECT_TRUE(base::is(err, ErrTorrentNotConfigured));
    EXPECT_EQ(err.text(), "torrent downloader is not configured");
  }
  EXPECT_EQ(torrent->dests.size(), 2u);
  EXPECT_EQ(torrent->hub, hub);
  EXPECT_NE(::access(dir.file("t").c_str(), F_OK), 0);  // nothing made for a torrent
}

TEST_F(ServiceTest, ProbeDecidesBetweenRangesAndOneStream) {
  server->add("/win.iso", Resource{.size = kISO});
  Source src = isoSource("/win.iso", kISO);
  auto multipart = std::make_shared<FakeMultipart>();
  auto withRanges = std::make_shared<Service>(hub, ServiceOptions{.multipart = multipart});

  multipart->probed = RangeDownloader::ProbeResult{kISO, true};
  multipart->result = base::newError("ranged result");
  EXPECT_EQ(withRanges->Download(base::Context::background(), src, dir.file("a/win.iso"), true).text(),
            "ranged result");
  EXPECT_EQ(multipart->gotTotal, kISO);
  auto started = eventsOf("download");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].message, "using multipart ISO download");
  EXPECT_EQ(dataOf(started[0]), R"({"chunkBytes":8388608,"total":100000000,"workers":16})");
  EXPECT_TRUE(server->requests("/win.iso").empty());

  // A failed probe is only a warning; one stream fetches the file.
  multipart->probed = base::fail(base::newError("range probe returned http 500"));
  ASSERT_FALSE(withRanges->Download(base::Context::background(), src, dir.file("b/win.iso"), true));
  auto warns = eventsOf("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "multipart probe failed (range probe returned http 500); using single-stream download");
  EXPECT_FALSE(warns[0].data);

  // Ranges not honoured, or no total: one stream as well.
  for (auto probed : {RangeDownloader::ProbeResult{kISO, false}, RangeDownloader::ProbeResult{0, true}}) {
    multipart->probed = probed;
    ::unlink(dir.file("b/win.iso").c_str());
    ASSERT_FALSE(withRanges->Download(base::Context::background(), src, dir.file("b/win.iso"), true));
  }
  EXPECT_EQ(multipart->downloads, 1);
  EXPECT_EQ(server->requests("/win.iso").size(), 3u);
}

// ---- the cache without a server ----

TEST(ValidateCachedISO, Checks) {
  testsupport::TempDir dir;
  auto svc = NewService(nullptr);
  std::string iso = sparseFile(dir, "win.iso", kISO);
  std::string small = sparseFile(dir, "small.iso", kISO - 1);
  ASSERT_EQ(::mkdir(dir.file("dir.iso").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(iso.c_str(), dir.file("link.iso").c_str()), 0);
  std::string wrong(64, 'a');
  struct Case {
    std::string path;
    Source src;
    bool verify;
    std::string wantErr;
  } cases[] = {
      {dir.file("none.iso"), Source{"u"}, false, "stat " + dir.file("none.iso") + ": no such file or directory"},
      {dir.file("dir.iso"), Source{"u"}, false, "cached ISO is not a regular file: " + dir.file("dir.iso")},
      {small, Source{"u"}, false, "cached ISO too small (99999999 bytes)"},
      {iso, Source{"u", "", kISO + 1}, false, "cached ISO size mismatch: got=100000000 want=100000001"},
      {iso, Source{"u", wrong, kISO}, true, "sha256 checksum mismatch"},
      // Without verification, or without a checksum, nothing is hashed.
      {iso, Source{"u", wrong, kISO}, false, ""},
      {iso, Source{"u", "", 0}, true, ""},
      {dir.file("link.iso"), Source{"u"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::unlink(CacheMetadataPath(c.path).c_str());
    auto v = svc->ValidateCachedISO(c.path, c.src, c.verify);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, kISO);
      EXPECT_TRUE(base::isRegularFile(CacheMetadataPath(c.path)));  // written either way
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text().substr(0, c.wantErr.size()), c.wantErr);
    }
  }
}

TEST(ValidateCachedISO, SidecarMustMatchInAllFive) {
  testsupport::TempDir dir;
  auto svc = NewService(nullptr);
  std::string iso = sparseFile(dir, "win.iso", kISO);
  // The checksum is wrong for the zeros in the file, so an accepted file
  // shows that no hash ran and a rejected one that it did.
  Source src{" https://h/win.iso ", " ABCDEF" + std::string(58, '0') + " ", kISO, "microsoft", "win.iso"};
  struct stat st = statOf(iso);
  struct Case {
    const char* name;
    std::function<void(base::json&)> change;
    bool accepted;
  } cases[] = {
      {"as written", [](base::json&) {}, true},
      {"URL differs", [](base::json& j) { j["sourceURL"] = "https://h/other.iso"; }, false},
      {"checksum differs only in case", [](base::json& j) { j["sourceChecksum"] = "ABCDEF" + std::string(58, '0'); },
       true},
      {"checksum differs", [](base::json& j) { j["sourceChecksum"] = std::string(64, '1'); }, false},
      {"source size differs", [](base::json& j) { j["sourceSize"] = kISO + 1; }, false},
      {"file size differs", [](base::json& j) { j["fileSize"] = kISO + 1; }, false},
      {"time differs", [](base::json& j) { j["fileModUnixNano"] = j["fileModUnixNano"].get<int64_t>() + 1; }, false},
      {"wrong type", [](base::json& j) { j["fileSize"] = "100000000"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeCachedISOMetadata(iso, st, src));
    auto j = base::parseJSON(base::readFile(CacheMetadataPath(iso)).value());
    ASSERT_TRUE(j);
    c.change(*j);
    ASSERT_FALSE(base::writeFileAtomic(CacheMetadataPath(iso), base::marshalCompact(*j)));
    auto v = svc->ValidateCachedISO(iso, src, true);
    EXPECT_EQ(v.has_value(), c.accepted) << (v ? "" : v.error().text());
  }
  ASSERT_FALSE(base::writeFileAtomic(CacheMetadataPath(iso), "{not json"));
  EXPECT_FALSE(svc->ValidateCachedISO(iso, src, true));
  // The sidecar keeps trimmed, lower-cased values; the size is left out when 0.
  ASSERT_FALSE(writeCachedISOMetadata(iso, st, Source{" u ", " AB ", 0}));
  EXPECT_TRUE(base::startsWith(base::readFile(CacheMetadataPath(iso)).value_or(""),
                              R"({"sourceURL":"u","sourceChecksum":"ab","fileSize":)"));
}

TEST(VerifyChecksum, AlgorithmByLength) {
  testsupport::TempDir dir;
  std::string p = dir.write("abc", "abc");
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_FALSE(verifyChecksum(p, sha1));
  EXPECT_FALSE(verifyChecksum(p, sha256));
  EXPECT_EQ(verifyChecksum(p, std::string(40, '0')).text(),
            "sha1 checksum mismatch: got=" + sha1 + " want=" + std::string(40, '0'));
  EXPECT_EQ(verifyChecksum(p, "0123456789").text(), "sha256 checksum mismatch: got=" + sha256 + " want=0123456789");
  EXPECT_EQ(verifyChecksum(dir.file("none"), sha1).text(), "open " + dir.file("none") + ": no such file or directory");
}

// ---- shared rules ----

TEST(FirefoxAgent, VersionGrowsEvery28Days) {
  struct Case {
    const char* at;
    int version;
  } cases[] = {
      {"2020-01-01T00:00:00Z", 124}, {"2024-03-20T00:00:00Z", 124}, {"2024-04-16T23:59:59Z", 124},
      {"2024-04-17T00:00:00Z", 125}, {"2025-06-01T00:00:00Z", 139}, {"2026-12-16T00:00:00Z", 159},
  };
  for (const auto& c : cases) {
    auto t = base::parseRFC3339(c.at);
    ASSERT_TRUE(t);
    EXPECT_EQ(firefoxAgentAt(*t),
              fmt::format("Mozilla/5.0 (X11; Linux x86_64; rv:{0}.0) Gecko/20100101 Firefox/{0}.0", c.version))
        << c.at;
  }
}

TEST(CalculatePercent, Rule) {
  struct Case {
    int64_t bytes, total;
    bool final;
    double want;
  } cases[] = {
      {50, 0, false, 0},   {50, -1, true, 0},     {-5, 100, false, 0},  {25, 100, false, 25},
      {100, 100, false, 99.9}, {150, 100, false, 99.9}, {100, 100, true, 100}, {150, 100, true, 100},
      {1, 3, true, 100.0 / 3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(calculatePercent(c.bytes, c.total, c.final), c.want) << c.bytes << "/" << c.total;
  }
}

TEST(CacheFileName, Names) {
  struct Case {
    Source src;
    std::string version, language, want;
  } cases[] = {
      {Source{"https://h/x", "", 0, "", " Win11.ISO "}, "win11x64", "en", "Win11.ISO"},
      {Source{"https://h/dl/Win11_24H2.iso?t=1&e=2/x.iso"}, "win11x64", "en", "Win11_24H2.iso"},
      {Source{"https://h/x", "", 0, "", "w.Esd"}, "win11x64", "en", "w.Esd"},
      {Source{"https://h/x", "", 0, "", "w.img"}, "win11x64", "EN", "win11x64_en.iso"},
      {Source{"https://h/dl/"}, "win10x64", "de", "win10x64_de.iso"},
      {Source{"magnet:?xt=urn:btih:00&dn=../x.iso"}, "win11x64", "en", "win11x64_en.iso"},
      // A name that would leave the cache folder is never used.
      {Source{"https://h/x", "", 0, "", "../../etc/x.iso"}, "win11x64", "en", "win11x64_en.iso"},
      {Source{"https://h/x", "", 0, "", "a/b.iso"}, "win11x64", "en", "win11x64_en.iso"},
      {Source{"https://h/x", "", 0, "", std::string("a\0.iso", 6)}, "win11x64", "en", "win11x64_en.iso"},
  };
  for (const auto& c : cases) {
    auto n = CacheFileName(c.src, c.version, c.language);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, c.want);
  }
  auto bad = CacheFileName(Source{"https://h/x"}, "../up", "en");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "cache file name \"../up_en.iso\" must be a base name");
}

TEST(SourceJSON, LeavesOutEmptyFields) {
  EXPECT_EQ(base::marshalCompact(toJSON(Source{"u", "", 0, "microsoft", ""})), R"({"url":"u","via":"microsoft"})");
  EXPECT_EQ(base::marshalCompact(toJSON(Source{"u", "ab", 5, "torrent", "w.iso"})),
            R"({"url":"u","checksum":"ab","size":5,"via":"torrent","filename":"w.iso"})");
  EXPECT_EQ(base::marshalCompact(toJSON(Progress{1, 2, 50})), R"({"bytes":1,"total":2,"percent":50})");
}

}  // namespace
}  // namespace downloader

// Prepare jobs over loopback HTTP against a built Server: requests and their
// refusals, job records and persistence, catalog downloads from a loopback
// HTTPS server, restart recovery, and the prepared-ISO fingerprint.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "internal/web/httptest.h"
#include "internal/api/prepare.h"
#include "internal/api/server.h"
#include "internal/api/testdata/runtime_peer.h"
#include "internal/api/testdata/server_peer.h"
#include "internal/api/wstest.h"
#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/downloader/testserver/server.h"
#include "internal/iso/testdata/fixtures.h"
#include "tests/support/support.h"
#include "tests/support/volume.h"

namespace api {
namespace {

using namespace std::chrono_literals;
namespace ts = downloader::testserver;

// The downloader's minimum ISO size; served resources and the fake ISO use this size so they pass
// the size checks.
constexpr int64_t kISOSize = downloader::kMinISOSize;
// A JSON member spliced into request bodies; every prepare needs a valid box domain.
const std::string kBox = R"("quoravelBoxDomain":"box.example.com")";

// The folder in the source tree that holds define.sh and the assets.
std::string dockurDir() { return base::joinPath(testsupport::sourceDir(), "internal/dockur"); }

// A catalog document with one microsoft entry at url.
std::string catalogWith(const std::string& url, int64_t size, const std::string& sha256) {
  // A catalog with the single entry win11-test from source microsoft; sha256 may be empty.
  return fmt::format(R"(schemaVersion: 1
images:
  - id: win11-test
    source: microsoft
    label: Windows 11 test
    version: win11x64
    language: en
    edition: PRO
    release: ""
    architecture: x64
    url: "{}"
    filename: ""
    size: {}
    sha256: "{}"
)",
                     url, size, sha256);
}

// Modification time in nanoseconds, in the same form as the fingerprint's ModUnixNano fields; a
// failed stat is reported as a test failure.
int64_t modNanos(const std::string& path) {
  struct stat s{};
  EXPECT_EQ(stat(path.c_str(), &s), 0) << path;
  return int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
}
// -1 for a path that cannot be stat'ed.
int64_t sizeOf(const std::string& path) {
  auto st = base::statPath(path);
  return st ? st->st_size : -1;
}

// The fingerprint written out by hand: the payload's keys in order, the
// empty optional ones left out.
struct goldenInputs {
  // The fingerprint's string inputs; sourceFile is the file that is stat'ed, while sourcePath is
  // the text recorded in the payload.
  std::string version, language, sourcePath, sourceFile, via, templatePath, drivers;
  std::string region, keyboard, username, password, edition, key;
  int64_t width = 0, height = 0;
};
// Builds the payload text by hand in key order and hashes it with SHA-256. sourceVia appears only
// when via is non-empty. An unreadable drivers archive yields an empty checksum string.
std::string goldenFingerprint(const goldenInputs& g) {
  // Each string goes through the library's compact JSON writer, so its escapes match those in the
  // digested payload.
  auto str = [](const std::string& v) { return base::marshalCompact(base::json(v)); };
  std::string text = fmt::format(
      R"({{"normalizedVersion":{},"language":{},"sourcePath":{},"sourceSize":{},"sourceModUnixNano":{},)",
      str(g.version), str(g.language), str(g.sourcePath), sizeOf(g.sourceFile), modNanos(g.sourceFile));
  if (!g.via.empty()) text += fmt::format(R"("sourceVia":{},)", str(g.via));
  auto sum = base::fileDigestHex(g.drivers, base::DigestKind::SHA256);
  text += fmt::format(
      R"("templatePath":{},"templateSize":{},"templateModUnixNano":{},"driversArchivePath":{},)"
      R"("driversArchiveSize":{},"driversArchiveModUnixNano":{},"driversArchiveChecksum":{},)",
      str(g.templatePath), sizeOf(g.templatePath), modNanos(g.templatePath), str(g.drivers), sizeOf(g.drivers),
      modNanos(g.drivers), str(sum.value_or("")));
  text += fmt::format(
      R"("region":{},"keyboard":{},"username":{},"password":{},"edition":{},"key":{},"width":{},"height":{}}})",
      str(g.region), str(g.keyboard), str(g.username), str(g.password), str(g.edition), str(g.key), g.width,
      g.height);
  return base::sha256Hex(text);
}

// Runs a real Server on a loopback port with its folders inside a fresh temporary directory.
class PrepareTest : public ::testing::Test {
 protected:
  void TearDown() override { stopServer(); }

  // The images, cache and drivers options come first, and any extra options follow them.
  void startServer(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithVMImageDir(dir_.file("images")), WithISOCacheDir(dir_.file("cache")),
                             WithDriversArchivePath(drivers_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto s = Server::New(serverPaths("config"), opts);
    ASSERT_TRUE(s) << s.error().text();
    srv_ = *s;
    // Listening here, before the serving thread starts, makes the port known.
    ASSERT_FALSE(peer().httpServer().listen());
    port_ = peer().httpServer().port();
    // The thread holds its own shared pointer, so the server outlives any reset of srv_ until
    // serve returns.
    serving_ = std::thread([s = srv_] { (void)ServerTestPeer(s).httpServer().serve(); });
  }

  // A server's paths with its configuration and state in folder.
  ServerPaths serverPaths(const std::string& folder) {
    // Port 0 lets the listener pick a free port, which startServer then reads back.
    return ServerPaths{.addr = "127.0.0.1:0",
                       .cfgPath = dir_.file(folder + "/config.yaml"),
                       .cfgBaseDir = dir_.file(folder),
                       .definePath = base::joinPath(dockurDir(), "define.sh"),
                       .assetsDir = base::joinPath(dockurDir(), "assets"),
                       .statePath = dir_.file(folder + "/runtime.json")};
  }

  // HTTP is shut down before the join, because join blocks until serve returns; the 60 s context
  // bounds both the VM stop and the shutdown.
  void stopServer() {
    if (!srv_) return;
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 60s);
    EXPECT_FALSE(srv_->StopVMs(ctx, VMShutdownOptions{}));
    (void)srv_->ShutdownHTTP(ctx);
    cancel();
    serving_.join();
    srv_.reset();
  }

  ServerTestPeer peer() { return ServerTestPeer(srv_); }

  // An empty workspace means the default one and adds no query.
  static std::string query(const std::string& ws) { return ws.empty() ? "" : "?workspace=" + ws; }

  // A transport failure is reported and turned into an empty Response, so the checks that follow
  // fail instead of crashing.
  httptest::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = httptest::get(port_, target, method, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(httptest::Response{});
  }
  httptest::Response prepare(const std::string& body, const std::string& ws = "") {
    return call("POST", "/api/v1/prepare" + query(ws), body);
  }
  static base::json json(const httptest::Response& r) { return base::parseJSON(r.body).value_or(base::json()); }
  // The response's "error" member, or an empty string.
  static std::string error(const httptest::Response& r) { return json(r).value("error", std::string()); }

  // The stored job once its status is final.
  base::json waitForJobEnd(const std::string& ws = "") {
    base::json job;
    bool ended = testsupport::eventually(
        [&] {
          auto r = httptest::get(port_, "/api/v1/prepare/status" + query(ws));
          if (!r || r->status != 200) return false;
          job = json(*r)["job"];
          return job["status"] == "done" || job["status"] == "failed";
        },
        120s);
    EXPECT_TRUE(ended) << job.dump();
    // The job's last events follow its final record.
    peer().waitForPrepareTasks(30s);
    // Reserving the slot for a probe workspace returns no error only when no job still holds it;
    // the probe slot is released at once.
    EXPECT_TRUE(peer().reservePrepareWorkspace("probe").empty());
    peer().releasePrepareWorkspace("probe");
    return job;
  }

  // nullptr when the workspace cannot be created.
  std::shared_ptr<workspaceRuntime> runtime(const std::string& ws = "default") {
    auto r = peer().getOrCreateWorkspace(ws);
    EXPECT_TRUE(r);
    return r.value_or(nullptr);
  }
  // The hub's recent events of one type, in the order the hub returns them.
  std::vector<events::Event> eventsOf(const std::string& type, const std::string& ws = "default") {
    std::vector<events::Event> out;
    for (auto& e : runtime(ws)->hub->Recent(0)) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // The distinct stages of the workspace's prepare.job events, in order.
  std::vector<std::string> stagesSeen(const std::string& ws = "default") {
    std::vector<std::string> out;
    for (auto& e : eventsOf("prepare.job", ws)) {
      std::string stage = (*e.data)["stage"];
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }

  // Declared before drivers_, whose initializer writes into it; members are initialized in
  // declaration order.
  testsupport::TempDir dir_;
  // A placeholder with the archive's name; builds that need real drivers replace it.
  std::string drivers_ = dir_.write("drivers.txz", "not really an archive");
  std::shared_ptr<Server> srv_;
  std::thread serving_;
  int port_ = 0;
};

// Every case must fail with 400 and its exact message before any job exists.
TEST_F(PrepareTest, RefusedRequestsAnswer400BeforeAnyJob) {
  startServer();
  std::string iso = dir_.write("win.iso", "x");
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"sourcePath":")" + iso + R"("})", "valid quoravelBoxDomain is required"},
      {R"({"sourcePath":")" + iso + R"(","quoravelBoxDomain":"localhost"})", "valid quoravelBoxDomain is required"},
      {R"({"sourcePath":")" + iso + R"(","quoravelBoxDomain":"-box.example.com"})",
       "valid quoravelBoxDomain is required"},
      {R"({"sourcePath":")" + iso + R"(","quoravelUID":"a b",)" + kBox + "}",
       "valid quoravelUID is required for SMB shortcut"},
      {R"({"catalogId":"win11x64-en-pro","sourceUrl":"https://example.com/x.iso",)" + kBox + "}",
       "custom image URLs are disabled; select an image catalog entry"},
      {R"({"catalogId":"nope",)" + std::string(kBox) + "}", R"(image catalog entry "nope" not found)"},
      {std::string("{") + kBox + "}", "image catalog selection is required"},
      {R"({"sourcePath":")" + iso + R"(","sourceType":"Quoravel-Files","profileId":"nope",)" + kBox + "}",
       R"(installation profile "nope" not found)"},
      // The stand-in passes unknown versions through; they must not reach a path.
      {R"({"sourcePath":")" + iso + R"(","version":"../../etc",)" + kBox + "}", R"(invalid version "../../etc")"},
      {R"({"sourcePath":")" + iso + R"(","version":5,)" + kBox + "}", "version must be a string"},
      {"[]", "request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error(r), c.error) << c.body;
  }
  // Only the start of this message is fixed, so it is matched by substring.
  auto lang = prepare(R"({"sourcePath":")" + iso + R"(","language":"fr",)" + kBox + "}");
  EXPECT_EQ(lang.status, 400);
  EXPECT_NE(error(lang).find("not recognized"), std::string::npos) << lang.body;
  EXPECT_EQ(prepare("{bad").status, 400);

  // A refused request leaves no job behind.
  EXPECT_EQ(call("GET", "/api/v1/prepare/status").status, 404);
  EXPECT_EQ(error(call("GET", "/api/v1/prepare/status")), "no prepare job found");
  EXPECT_TRUE(peer().reservePrepareWorkspace("probe").empty()) << "a refused request kept the slot";
}

// Wrong methods get 405. An empty or nested job id gets 400, and an unknown id gets 404.
TEST_F(PrepareTest, MethodsAndJobLookups) {
  startServer();
  EXPECT_EQ(call("GET", "/api/v1/prepare").status, 405);
  EXPECT_EQ(call("POST", "/api/v1/prepare/status").status, 405);
  EXPECT_EQ(call("HEAD", "/api/v1/prepare/status").status, 405);
  EXPECT_EQ(call("DELETE", "/api/v1/prepare/jobs/x").status, 405);
  auto empty = call("GET", "/api/v1/prepare/jobs/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(error(empty), "valid job id is required");
  EXPECT_EQ(call("GET", "/api/v1/prepare/jobs/a/b").status, 400);
  auto unknown = call("GET", "/api/v1/prepare/jobs/prep-1-abc");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error(unknown), R"(prepare job "prep-1-abc" not found)");
}

TEST_F(PrepareTest, LocalFileIsQueuedAndRecorded) {
  startServer();
  std::string iso = dir_.write("win.iso", "x");
  // The spaces around the path are trimmed: the job records iso exactly. "11" normalizes to
  // win11x64 and "English" to en.
  auto r = prepare(R"({"sourcePath":" )" + iso + R"( ","version":"11","language":"English",)" + kBox + "}");
  ASSERT_EQ(r.status, 202) << r.body;
  base::json job = json(r)["job"];
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["stage"], "queued");
  EXPECT_EQ(job["sourcePath"], iso);
  EXPECT_EQ(job["requestedVersion"], "11");
  EXPECT_EQ(job["normalizedVersion"], "win11x64");
  EXPECT_EQ(job["language"], "en");
  std::string id = job["id"];
  EXPECT_TRUE(RE2::FullMatch(id, R"(prep-\d+-[0-9a-f]{12})")) << id;
  // The queued job is already in runtime.json when the 202 arrives.
  auto file = base::readFile(dir_.file("config/runtime.json"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(id), std::string::npos);

  base::json end = waitForJobEnd();
  EXPECT_EQ(end["id"], id);
  auto byID = call("GET", "/api/v1/prepare/jobs/" + id);
  EXPECT_EQ(byID.status, 200);
  EXPECT_EQ(json(byID)["job"]["id"], id);
}

// A local file counts as fully downloaded where it lies, a missing one with
// size 0 (the build fails later).
TEST_F(PrepareTest, ALocalFileIsRecordedAsDownloaded) {
  // Both files fail at the preparing stage, because neither is an install image.
  startServer();
  struct Case {
    std::string path;
    int64_t size;
  } cases[] = {{dir_.write("win.iso", "four"), 4}, {dir_.file("missing.iso"), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = prepare(R"({"sourcePath":")" + c.path + R"(","version":"11","language":"en",)" + kBox + "}");
    ASSERT_EQ(r.status, 202) << r.body;
    base::json end = waitForJobEnd();
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["stage"], "preparing");
    // The last record published at the resolving stage, compared with the final record.
    base::json recorded;  // the job as the local-file step left it
    for (const auto& e : eventsOf("prepare.job")) {
      if ((*e.data)["id"] == end["id"] && (*e.data)["stage"] == "resolving") recorded = *e.data;
    }
    for (const base::json& job : {recorded, end}) {
      EXPECT_EQ(job["sourceVia"], "custom-file");
      EXPECT_EQ(job["sourcePath"], c.path);
      EXPECT_EQ(job["downloadedIsoPath"], c.path);
      EXPECT_EQ(job["downloadBytes"], c.size);
      EXPECT_EQ(job["downloadTotal"], c.size);
      EXPECT_EQ(job["downloadProgress"], 100);
      EXPECT_EQ(job["downloading"], false);
    }
    // The runtime state mirrors the local file as the last source and as a complete download.
    state::RuntimeState st = runtime()->store->Snapshot();
    EXPECT_EQ(st.lastSourcePath, c.path);
    EXPECT_EQ(st.downloadedIsoPath, c.path);
    EXPECT_EQ(st.download.bytes, c.size);
    EXPECT_EQ(st.download.total, c.size);
    EXPECT_EQ(st.download.percent, 100);
    EXPECT_FALSE(st.download.downloading);
  }
}

// Without random bytes the id is "prep-" followed by 19 digits and no suffix.
TEST_F(PrepareTest, WithoutTheRandomSourceTheJobIDIsTheTimeAlone) {
  startServer();
  std::string iso = dir_.write("win.iso", "x");
  std::string id;
  {
    // The failing source is active only inside this block, so the rest of the job runs as usual.
    testsupport::FailingRandomSource failing;
    auto r = prepare(R"({"sourcePath":")" + iso + R"(","version":"11","language":"en",)" + kBox + "}");
    ASSERT_EQ(r.status, 202) << r.body;
    id = json(r)["job"]["id"];
  }
  EXPECT_TRUE(RE2::FullMatch(id, R"(prep-\d{19})")) << id;
  EXPECT_EQ(waitForJobEnd()["id"], id);
  EXPECT_EQ(json(call("GET", "/api/v1/prepare/jobs/" + id))["job"]["id"], id);
}

TEST_F(PrepareTest, EmptyBodyPreparesFromTheConfiguration) {
  // The ISO is written before the server starts; the configuration update supplies the path.
  std::string iso = dir_.write("win.iso", "x");
  startServer();
  base::json cfg = json(call("GET", "/api/v1/config"));
  cfg["image"]["sourcePath"] = iso;
  ASSERT_EQ(call("PUT", "/api/v1/config", base::marshalCompact(cfg)).status, 200);
  // The box domain is not a configuration key: a body without one is refused.
  EXPECT_EQ(error(prepare("")), "valid quoravelBoxDomain is required");
  auto r = prepare(std::string("{") + kBox + "}");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json(r)["job"]["sourcePath"], iso);
  waitForJobEnd();

  // A configured source URL makes even a catalog request fail with the custom-URL refusal.
  cfg["image"]["sourceUrl"] = "https://example.com/win.iso";
  ASSERT_EQ(call("PUT", "/api/v1/config", base::marshalCompact(cfg)).status, 200);
  auto refused = prepare(R"({"catalogId":"win11x64-en-pro",)" + std::string(kBox) + "}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error(refused), "custom image URLs are disabled; select an image catalog entry");
}

// A catalog server on loopback HTTPS that the server trusts through its CA option.
class CatalogPrepareTest : public PrepareTest {
 protected:
  // A fresh self-signed certificate for each test; the server trusts it through the CA file
  // option.
  void SetUp() override {
    auto tls = ts::makeSelfSigned(dir_.file(""));
    ASSERT_TRUE(tls) << tls.error().text();
    caFile_ = tls->certFile;
    https_ = std::make_unique<ts::Server>(*tls);
  }
  void TearDown() override {
    https_.reset();  // ends stalled downloads first
    PrepareTest::TearDown();
  }
  // The entry's URL carries a query token; the size and, unless withDigest is false, the SHA-256
  // come from the served pattern.
  void startWithEntry(const std::string& path, ts::Resource res, bool withDigest = true) {
    std::string sha = withDigest ? ts::patternDigest(res.seed, res.size, base::DigestKind::SHA256) : "";
    int64_t size = res.size;
    https_->add(path, res);
    url_ = https_->url(path) + "?token=abc";
    startServer({WithCatalogDocument(catalogWith(url_, size, sha)), WithCAFile(caFile_)});
  }
  std::string body() const { return R"({"catalogId":"win11-test",)" + std::string(kBox) + "}"; }

  std::string caFile_;
  std::unique_ptr<ts::Server> https_;
  std::string url_;
};

// The first job finds no cached file and downloads it; the second reuses the file without a
// request.
TEST_F(CatalogPrepareTest, DownloadsOnceThenUsesTheCache) {
  startWithEntry("/Win11_Test.iso", ts::Resource{.size = kISOSize, .seed = 7});
  const std::string cached = dir_.file("cache/Win11_Test.iso");
  ASSERT_EQ(prepare(body()).status, 202);
  base::json first = waitForJobEnd();
  // The downloaded bytes are no Windows image, so the build itself fails.
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["stage"], "preparing");
  EXPECT_EQ(first["preparePhase"], "failed");
  EXPECT_EQ(first["downloadedIsoPath"], cached);
  EXPECT_EQ(first["downloadProgress"], 100);
  EXPECT_EQ(first["downloadBytes"], kISOSize);
  auto rejects = eventsOf("download.cache.reject");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ((*rejects[0].data)["path"], cached);
  EXPECT_NE((*rejects[0].data)["reason"].get<std::string>().find("no such file or directory"), std::string::npos);
  // Each stage appears once, in this order, with checking_cache before downloading.
  EXPECT_EQ(stagesSeen(), (std::vector<std::string>{"queued", "resolving", "checking_cache", "downloading", "preparing"}));
  bool progressPersisted = false;
  for (auto& e : eventsOf("prepare.job")) {
    const base::json& d = *e.data;
    // A progress record with all bytes while downloading is still true shows that progress reached
    // the job's events.
    if (d["stage"] == "downloading" && d["downloading"] == true && d["downloadBytes"] == kISOSize) {
      progressPersisted = true;
    }
  }
  EXPECT_TRUE(progressPersisted);
  // The request count after the first job, against which the second job is compared.
  size_t served = https_->requests("/Win11_Test.iso").size();
  EXPECT_GE(served, 1u);
  EXPECT_TRUE(base::isRegularFile(downloader::CacheMetadataPath(cached)));

  ASSERT_EQ(prepare(body()).status, 202);
  base::json second = waitForJobEnd();
  EXPECT_EQ(second["stage"], "preparing");
  auto hits = eventsOf("download.cache.hit");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ((*hits[0].data)["bytes"], kISOSize);
  EXPECT_EQ((*hits[0].data)["source"], "microsoft");
  EXPECT_EQ(https_->requests("/Win11_Test.iso").size(), served) << "a cache hit went to the network";
}

// A 50,000,000-byte file with a metadata sidecar is below the minimum, so both must be gone by the
// time the server sees a request.
TEST_F(CatalogPrepareTest, ARejectedCachedFileIsDeletedBeforeTheDownload) {
  // The answer stalls after its first bytes, so the cache is seen while the download runs.
  startWithEntry("/Win11_Test.iso", ts::Resource{.size = kISOSize, .seed = 7, .stallAfter = 1 << 20});
  const std::string cached = dir_.file("cache/Win11_Test.iso");
  ASSERT_FALSE(base::writeFileAtomic(cached, std::string(50000000, 'x')));
  ASSERT_FALSE(base::writeFileAtomic(downloader::CacheMetadataPath(cached), "{}"));
  ASSERT_EQ(prepare(body()).status, 202);
  ASSERT_TRUE(testsupport::eventually([&] { return !https_->requests("/Win11_Test.iso").empty(); }, 60s));
  EXPECT_FALSE(base::statPath(cached));
  EXPECT_FALSE(base::statPath(downloader::CacheMetadataPath(cached)));
  auto rejects = eventsOf("download.cache.reject");
  ASSERT_EQ(rejects.size(), 1u);
  // The reason text carries the exact byte count of the rejected file.
  EXPECT_EQ((*rejects[0].data)["reason"], "cached ISO too small (50000000 bytes)");
  https_.reset();  // ends the stalled download
  EXPECT_EQ(waitForJobEnd()["status"], "failed");
  EXPECT_FALSE(base::statPath(cached));
}

// The server answers 500, so the only source fails and the job ends in the downloading stage.
TEST_F(CatalogPrepareTest, AFailedDownloadFailsTheJobAndLeavesNoPartialFile) {
  startWithEntry("/broken.iso", ts::Resource{.size = kISOSize, .status = 500});
  ASSERT_EQ(prepare(body()).status, 202);
  base::json job = waitForJobEnd();
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["stage"], "downloading");
  std::string err = job["error"];
  EXPECT_TRUE(base::startsWith(err, "all download sources failed: microsoft (" + url_ + "): ")) << err;
  // The download service warns on its own too; the job's warning names the attempt.
  std::vector<events::Event> warns;
  for (auto& e : eventsOf("warn")) {
    // Only the job's own warning carries an attempt member.
    if (e.data && e.data->contains("attempt")) warns.push_back(e);
  }
  ASSERT_EQ(warns.size(), 1u);
  // The warning repeats the download error: the part of err after the first "): ".
  EXPECT_EQ(warns[0].message, "download source microsoft failed (" + err.substr(err.find("): ") + 3) +
                                  "); trying next source");
  EXPECT_EQ((*warns[0].data)["attempt"], 1);
  EXPECT_EQ((*warns[0].data)["total"], 1);
  EXPECT_EQ((*warns[0].data)["via"], "microsoft");
  auto failed = eventsOf("error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ((*failed[0].data)["error"], err);
  // Neither the partial file nor its sidecar remains.
  EXPECT_FALSE(base::statPath(dir_.file("cache/broken.iso")));
  EXPECT_FALSE(base::statPath(downloader::CacheMetadataPath(dir_.file("cache/broken.iso"))));
  EXPECT_EQ(runtime()->store->Snapshot().lastError, err);
}

// While one workspace downloads, a second prepare is refused both in that workspace and in another
// one.
TEST_F(CatalogPrepareTest, RunningJobRefusesASecondPrepareHereAndElsewhere) {
  startWithEntry("/stall.iso", ts::Resource{.size = kISOSize, .stallAfter = 1 << 20});
  auto first = prepare(body(), "lab");
  ASSERT_EQ(first.status, 202);
  std::string id = json(first)["job"]["id"];
  ASSERT_TRUE(testsupport::eventually([&] { return !https_->requests("/stall.iso").empty(); }, 30s));

  auto again = prepare(body(), "lab");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), "prepare job already running");
  // The same-workspace refusal returns the running job.
  EXPECT_EQ(json(again)["job"]["id"], id);

  auto other = prepare(body(), "other");
  EXPECT_EQ(other.status, 409);
  base::json conflict = json(other);
  EXPECT_EQ(conflict["operation"], "prepare");
  EXPECT_EQ(conflict["workspace"], "other");
  EXPECT_EQ(conflict["blockingWorkspace"], "lab");
  EXPECT_EQ(conflict["error"],
            R"(workspace "lab" is preparing installation media; wait for it to finish before preparing workspace "other")");
  // A cross-workspace refusal creates no job in the refused workspace.
  EXPECT_EQ(call("GET", "/api/v1/prepare/status?workspace=other").status, 404) << "the refused prepare left a job";

  https_.reset();  // releases the stalled download
  base::json job = waitForJobEnd("lab");
  EXPECT_EQ(job["stage"], "downloading");
  // Once the first job ends, the slot is free for the other workspace.
  EXPECT_EQ(prepare(body(), "other").status, 202) << "the slot was not freed";
  waitForJobEnd("other");
}

// The configuration folder on a small volume of the test's own, which the
// test fills: writes there fail for real ("no space left on device").
class FullVolumePrepareTest : public CatalogPrepareTest {
 protected:
  void SetUp() override {
    // A 2 MiB volume mounted at the configuration folder; the test is skipped where it cannot be
    // made.
    volume_ = std::make_unique<testsupport::SmallVolume>(dir_.file("config"), 2 << 20);
    if (!volume_->ok()) GTEST_SKIP() << volume_->error();
    CatalogPrepareTest::SetUp();
  }
  void TearDown() override {
    CatalogPrepareTest::TearDown();  // the server goes before its volume
    volume_.reset();
  }

  void fill() { ASSERT_TRUE(volume_->fill()); }
  void makeRoom() { volume_->makeRoom(); }

  // What the API shows of the workspace, without the save time.
  base::json shown() {
    base::json status = json(call("GET", "/api/v1/download/status"));
    status.erase("lastUpdated");
    return base::json{{"config", json(call("GET", "/api/v1/config"))},
                      {"download", status},
                      {"prepare", call("GET", "/api/v1/prepare/status").body}};
  }

  std::unique_ptr<testsupport::SmallVolume> volume_;
};

TEST_F(FullVolumePrepareTest, RefusedWritesChangeNothingTheAPIShows) {
  startWithEntry("/stall.iso", ts::Resource{.size = kISOSize, .stallAfter = 1 << 20});
  base::json cfg = json(call("GET", "/api/v1/config"));
  // Saving once before the fill makes the configuration file exist.
  ASSERT_EQ(call("PUT", "/api/v1/config", base::marshalCompact(cfg)).status, 200);  // the file exists
  fill();
  base::json before = shown();

  cfg["install"]["password"] = "not saved";
  auto put = call("PUT", "/api/v1/config", base::marshalCompact(cfg));
  EXPECT_EQ(put.status, 500);
  EXPECT_NE(error(put).find("no space left on device"), std::string::npos) << put.body;
  // Both prepares fail on the full disk, and neither leaves state behind.
  for (int i = 0; i < 2; i++) {
    auto r = prepare(body());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(error(r).find("no space left on device"), std::string::npos) << r.body;
  }
  // Nothing the API shows has changed: the configuration, the download status and the prepare
  // status.
  EXPECT_EQ(shown(), before);
  EXPECT_EQ(call("GET", "/api/v1/prepare/status").status, 404);
  EXPECT_TRUE(workspaceRuntimeTestPeer(runtime()).prepareJobsEmpty());
  // No refused job reached the download server.
  EXPECT_TRUE(https_->requests("/stall.iso").empty()) << "a refused job ran";
  // The password on disk is still the earlier one.
  auto file = config::Load(dir_.file("config/config.yaml"), dir_.file("config"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->install.password, "not saved");
}

// A job that ends while its end cannot be written ends in memory at once,
// and in the file as soon as the volume has room again.
TEST_F(FullVolumePrepareTest, AJobsEndReachesTheFileOnceTheDiskTakesIt) {
  startWithEntry("/stall.iso", ts::Resource{.size = kISOSize, .stallAfter = 1 << 20});
  std::vector<std::string> lines;
  std::mutex linesMu;
  // Log lines arrive from server threads, so the list is guarded by a mutex.
  base::setLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(linesMu);
    lines.emplace_back(l);
  });
  ASSERT_EQ(prepare(body()).status, 202);
  ASSERT_TRUE(testsupport::eventually([&] { return !https_->requests("/stall.iso").empty(); }, 60s));
  fill();
  // Resetting the HTTPS server ends the stalled download after the volume is full.
  https_.reset();  // the download fails, and with it the job
  base::json job = waitForJobEnd();
  EXPECT_EQ(job["status"], "failed");
  auto stored = [&] {
    auto st = base::parseJSON(base::readFile(dir_.file("config/runtime.json")).value_or("")).value_or(base::json());
    return st.contains("prepareJob") ? st["prepareJob"].value("status", std::string()) : std::string();
  };
  // The file still holds the last record written before the fill.
  EXPECT_EQ(stored(), "running") << "the volume took the end after all";
  base::setLogSink(nullptr);
  {
    std::lock_guard<std::mutex> g(linesMu);
    bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // The store's write failure must be logged with the file path and the disk error.
      return l.find("state: write " + dir_.file("config/runtime.json") + " failed: ") != std::string::npos &&
             l.find("no space left on device") != std::string::npos;
    });
    EXPECT_TRUE(logged);
  }
  makeRoom();
  // Once room is made, the held-back end reaches the file without any new request.
  EXPECT_TRUE(testsupport::eventually([&] { return stored() == "failed"; }, 60s)) << stored();
  // The status endpoint still shows the job end returned earlier.
  EXPECT_EQ(json(call("GET", "/api/v1/prepare/status"))["job"], job);
}

// A job left running in runtime.json is marked failed when the server starts.
TEST_F(PrepareTest, InterruptedJobFailsAfterRestartWithoutAnEvent) {
  state::RuntimeState st;
  state::PrepareJobState job;
  job.id = "prep-1-000000000001";
  job.status = "running";
  job.stage = "downloading";
  job.download.downloading = true;
  job.download.percent = 42;
  st.download.downloading = true;
  st.prepareJob = job;
  // The state file is written before the server starts, so startup reads it.
  dir_.write("config/runtime.json", state::encodeFile(st));

  std::vector<std::string> lines;
  std::mutex linesMu;
  base::setLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(linesMu);
    lines.emplace_back(l);
  });
  startServer();
  auto r = call("GET", "/api/v1/prepare/status");
  ASSERT_EQ(r.status, 200);
  base::json got = json(r)["job"];
  EXPECT_EQ(got["status"], "failed");
  EXPECT_EQ(got["stage"], "failed");
  EXPECT_EQ(got["error"], "prepare job interrupted by backend restart");
  // The interrupted job keeps its last progress figure.
  EXPECT_EQ(got["downloadProgress"], 42);
  EXPECT_TRUE(got.contains("finishedAt"));
  state::RuntimeState now = runtime()->store->Snapshot();
  EXPECT_FALSE(now.download.downloading);
  EXPECT_EQ(now.lastError, "prepare job interrupted by backend restart");
  // The recovery publishes no prepare.job event.
  EXPECT_TRUE(eventsOf("prepare.job").empty());
  EXPECT_EQ(call("GET", "/api/v1/prepare/jobs/" + job.id).status, 200);

  std::string iso = dir_.write("win.iso", "x");
  EXPECT_EQ(prepare(R"({"sourcePath":")" + iso + R"(",)" + kBox + "}").status, 202);
  waitForJobEnd();
  base::setLogSink(nullptr);
  std::lock_guard<std::mutex> g(linesMu);
  // No prepare.job log line may name the recovered job.
  for (const auto& l : lines) {
    if (l.find("type=prepare.job") == std::string::npos) continue;
    EXPECT_EQ(l.find(job.id), std::string::npos) << "the recovery was announced: " << l;
  }
}

// A ranged download is never resumed: what a killed run left goes at
// start-up. A stream's partial file, which the next run resumes, stays.
TEST_F(PrepareTest, StartUpRemovesRangedPartialFiles) {
  // A ranged part file is removed at startup; a single-stream part file stays.
  std::string ranged = dir_.write("cache/win.iso.ranges.part", "ranges");
  std::string single = dir_.write("cache/other.iso.part", "prefix");
  startServer();
  EXPECT_FALSE(base::statPath(ranged));
  EXPECT_TRUE(base::isRegularFile(single));
}

// Servers with their own VM folders may share one cache folder. One that
// starts while another's ranged download runs leaves that download's file
// and removes only what a run that ended left.
TEST_F(CatalogPrepareTest, ASecondServerOnTheSameCacheLeavesARunningDownload) {
  // Paced, so that the download runs for seconds.
  startWithEntry("/Win11_Test.iso", ts::Resource{.size = kISOSize, .seed = 7, .bytesPerSecond = 2000000});
  const std::string cached = dir_.file("cache/Win11_Test.iso");
  const std::string part = downloader::rangedPartPath(cached);
  ASSERT_EQ(prepare(body()).status, 202);
  // Waits until the ranged part file has allocated blocks, so the download is really writing.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        struct stat st {};
        return ::stat(part.c_str(), &st) == 0 && st.st_blocks > 0;
      },
      60s));
  std::string leftover = dir_.write("cache/other.iso.ranges.part", "left by a run that ended");

  // Constructing the second server is enough to run its startup cleanup on the shared cache.
  auto second = Server::New(serverPaths("second"), {WithVMImageDir(dir_.file("second/images")), WithISOCacheDir(dir_.file("cache")),
                                    WithDriversArchivePath(drivers_)});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(base::statPath(leftover));
  EXPECT_TRUE(base::isRegularFile(part)) << "the running download's file went";

  base::json job = waitForJobEnd();
  // The downloaded bytes are no Windows image: the job fails after the download.
  EXPECT_EQ(job["stage"], "preparing") << job.dump();
  EXPECT_EQ(job["downloadedIsoPath"], cached);
  // The finished file matches the served pattern byte for byte, so the cleanup did not touch it.
  EXPECT_EQ(base::fileDigestHex(cached, base::DigestKind::SHA256).value_or(""),
            ts::patternDigest(7, kISOSize, base::DigestKind::SHA256));
  bool ranged = false;
  // The download went through the ranged multipart path.
  for (auto& e : eventsOf("download")) ranged = ranged || e.message == "using multipart ISO download";
  EXPECT_TRUE(ranged);
}

TEST_F(PrepareTest, ShutdownWritesTheProgressTheStoreHeldBack) {
  startServer();
  // The test keeps its own pointer to the workspace.
  auto ws = runtime();  // kept past the server, so only the shutdown can write
  auto stored = [&] { return base::parseJSON(base::readFile(ws->statePath).value_or("")).value_or(base::json()); };
  ASSERT_FALSE(ws->store->Update([](state::RuntimeState& st) {
    st.download.downloading = true;
    st.download.total = 1000;
  }));
  ASSERT_FALSE(ws->store->Update([](state::RuntimeState& st) {
    st.download.bytes = 600;
    st.download.percent = 60;
  }));
  // After both updates the file still shows 0 bytes.
  EXPECT_EQ(stored()["downloadBytes"], 0);
  stopServer();
  // Stopping the server writes the held progress: 600 bytes and 60 percent.
  EXPECT_EQ(stored()["downloadBytes"], 600);
  EXPECT_EQ(stored()["downloadProgress"], 60);
}

TEST_F(PrepareTest, AJobThatCannotBeStoredAnswers500AndFreesTheSlot) {
  startServer();
  auto ws = runtime();
  // The store replaces its file by renaming over it; a non-empty folder in
  // its place makes every write fail.
  dir_.write("config/runtime.json/blocker", "");
  std::string iso = dir_.write("win.iso", "x");
  auto r = prepare(R"({"sourcePath":")" + iso + R"(",)" + kBox + "}");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(error(r).empty());
  // The failed job is not left active or listed, and its prepare slot is free.
  EXPECT_FALSE(ws->activePrepareJob());
  EXPECT_TRUE(workspaceRuntimeTestPeer(ws).prepareJobsEmpty());
  EXPECT_TRUE(peer().reservePrepareWorkspace("probe").empty()) << "the slot stayed taken";
  peer().releasePrepareWorkspace("probe");
}

// A record that would reopen a finished job is not applied.
TEST_F(PrepareTest, AFinishedJobIsNeverReplaced) {
  startServer();
  auto ws = runtime();
  std::string iso = dir_.write("win.iso", "x");
  ASSERT_EQ(prepare(R"({"sourcePath":")" + iso + R"(",)" + kBox + "}").status, 202);
  base::json end = waitForJobEnd();
  auto done = ws->getPrepareJob(end["id"]);
  ASSERT_TRUE(done);
  size_t eventsBefore = ws->hub->Recent(0).size();

  // A late progress report of the finished job.
  state::PrepareJobState late = *done;
  late.status = "running";
  late.stage = "downloading";
  late.download.percent = 12;
  // The call returns no error but changes nothing: the job, the state snapshot and the event count
  // all stay as they were.
  EXPECT_FALSE(ws->persistPrepareJob(late, [](state::RuntimeState& st) { st.download.downloading = true; }));
  EXPECT_EQ(ws->getPrepareJob(done->id), done);
  EXPECT_FALSE(ws->activePrepareJob());
  EXPECT_EQ(ws->store->Snapshot().prepareJob, done);
  EXPECT_FALSE(ws->store->Snapshot().download.downloading);
  EXPECT_EQ(ws->hub->Recent(0).size(), eventsBefore);
}

// Real builds: a fake install ISO large enough that its prepared ISO may be
// reused, and a real drivers archive.
class BuildPrepareTest : public PrepareTest {
 protected:
  // Replaces the placeholder drivers with a real archive and builds a fake ISO padded to kISOSize.
  void SetUp() override {
    drivers_ = dir_.file("drivers.txz");
    ASSERT_FALSE(base::removeFile(drivers_));
    base::Error err = iso::testdata::makeDriversArchive(dir_.file("drv-work"), drivers_, iso::testdata::standardDrivers());
    ASSERT_FALSE(err) << err.text();
    err = iso::testdata::makeFakeISO(dir_.file("iso-work"), dir_.file("-win.iso"),
                                     iso::testdata::FakeISO{.padding = kISOSize});
    ASSERT_FALSE(err) << err.text();
    // The source is named relative to the working folder and starts with
    // "-": it must reach 7z as a path, not as an option.
    ASSERT_EQ(getcwd(oldCwd_, sizeof(oldCwd_)), oldCwd_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    startServer();
  }
  void TearDown() override {
    PrepareTest::TearDown();
    // A still-empty buffer means SetUp stopped before getcwd, and there is no folder to return to.
    if (oldCwd_[0]) {
      EXPECT_EQ(chdir(oldCwd_), 0);
    }
  }

  // Runs one prepare to its end; returns the job and the events it published.
  std::pair<base::json, std::vector<events::Event>> runJob() {
    size_t before = runtime()->hub->Recent(0).size();
    auto r = prepare(R"({"sourcePath":"-win.iso","version":"11","language":"en",)" + kBox + "}");
    EXPECT_EQ(r.status, 202) << r.body;
    base::json job = waitForJobEnd();
    auto all = runtime()->hub->Recent(0);
    // min keeps the slice start inside the list if the hub now returns fewer events than before.
    return {job, std::vector<events::Event>(all.begin() + std::min(before, all.size()), all.end())};
  }
  // Like stagesSeen, but for every type; prepare.job entries carry their stage, as in
  // "prepare.job:queued".
  static std::vector<std::string> typesOf(const std::vector<events::Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      std::string t = e.type;
      if (t == "prepare.job") t += ":" + (*e.data)["stage"].get<std::string>();
      if (out.empty() || out.back() != t) out.push_back(t);
    }
    return out;
  }
  // True when want appears in got in this order, other entries between.
  static bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    size_t i = 0;
    for (const auto& t : got) {
      if (i < want.size() && t == want[i]) i++;
    }
    return i == want.size();
  }
  static const events::Event* find(const std::vector<events::Event>& evs, const std::string& type) {
    for (const auto& e : evs) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }

  // The prepared ISO inside the images folder.
  std::string preparedISO() { return dir_.file("images/windows.boot.iso"); }
  // The password is passed in separately, because the tests change it between builds.
  std::string expectedFingerprint(const std::string& password) {
    config::Config cfg = runtime()->configCopy();
    return goldenFingerprint({.version = "win11x64",
                              .language = "en",
                              .sourcePath = "-win.iso",
                              .sourceFile = dir_.file("-win.iso"),
                              .via = "custom-file",
                              .templatePath = base::joinPath(dockurDir(), "assets/win11x64.xml"),
                              .drivers = drivers_,
                              .region = cfg.install.region,
                              .keyboard = cfg.install.keyboard,
                              .username = cfg.install.username,
                              .password = password,
                              .edition = cfg.install.edition,
                              .key = cfg.install.key,
                              .width = cfg.install.width,
                              .height = cfg.install.height});
  }

  // Zeroed, so a SetUp that fails before getcwd skips the chdir in TearDown.
  char oldCwd_[4096] = {};
};

TEST_F(BuildPrepareTest, LocalFileToDoneThenReuseAndRebuilds) {
  wstest::Client stream(port_, "/ws/events");
  ASSERT_TRUE(stream.ok()) << stream.error.message();
  // A receive timeout on the events socket, so a stalled stream cannot block the reads below
  // forever.
  timeval limit{.tv_sec = 120, .tv_usec = 0};  // a broken stream fails the test instead of hanging it
  setsockopt(stream.stream().next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto [job, evs] = runJob();
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["stage"], "done");
  EXPECT_EQ(job["preparePhase"], "done");
  EXPECT_EQ(job["prepareProgress"], 100);
  EXPECT_EQ(job["sourcePath"], "-win.iso");
  EXPECT_EQ(job["preparedIsoPath"], preparedISO());
  ASSERT_GE(sizeOf(preparedISO()), kISOSize);
  // The job's stages, with the ISO service's events inside "preparing".
  EXPECT_TRUE(inOrder(typesOf(evs), {"prepare.job:queued", "prepare.job:resolving", "prepare",
                                     "prepare.cache.reject", "prepare.job:preparing", "iso.extract", "iso.patch",
                                     "iso.build", "iso.done", "prepare.job:preparing", "prepare.job:done",
                                     "prepare.done"}))
      << fmt::format("{}", fmt::join(typesOf(evs), " "));
  // The browser's events stream carries the same sequence after its snapshot.
  std::vector<events::Event> streamed;
  // Reads at most 200 messages, skipping the snapshot, until prepare.done arrives.
  for (int n = 0; n < 200; n++) {
    auto m = stream.read();
    ASSERT_TRUE(m) << "the events stream ended before prepare.done";
    base::json e = base::parseJSON(m->data).value_or(base::json());
    if (e["type"] == "snapshot") continue;
    streamed.push_back(events::Event{e["type"], e["message"], e.value("data", base::json()), {}});
    if (e["type"] == "prepare.done") break;
  }
  EXPECT_EQ(typesOf(streamed), typesOf(evs));
  ASSERT_TRUE(find(evs, "prepare.cache.reject"));
  // The first build finds no recorded fingerprint.
  EXPECT_EQ((*find(evs, "prepare.cache.reject")->data)["reason"], "prepared ISO fingerprint not recorded");
  EXPECT_FALSE(find(evs, "prepare.done")->data->contains("cached"));
  state::RuntimeState st = runtime()->store->Snapshot();
  // The fingerprint is 64 lowercase hex digits and matches the hand-written golden value.
  EXPECT_TRUE(RE2::FullMatch(st.preparedIsoFingerprint, "[0-9a-f]{64}"));
  config::Config cfg = runtime()->configCopy();
  EXPECT_EQ(st.preparedIsoFingerprint, expectedFingerprint(cfg.install.password));
  EXPECT_EQ(st.preparedIsoInputPath, "-win.iso");

  // The same prepare again: nothing is rebuilt.
  int64_t builtAt = modNanos(preparedISO());
  auto [again, againEvs] = runJob();
  EXPECT_EQ(again["status"], "done");
  ASSERT_TRUE(find(againEvs, "prepare.cache.hit"));
  EXPECT_EQ((*find(againEvs, "prepare.done")->data)["cached"], true);
  // A cache hit never enters the preparing stage.
  for (const auto& t : typesOf(againEvs)) EXPECT_NE(t, "prepare.job:preparing");
  EXPECT_EQ(modNanos(preparedISO()), builtAt);

  // A changed password rebuilds.
  base::json c = json(call("GET", "/api/v1/config"));
  c["install"]["password"] = "another secret";
  ASSERT_EQ(call("PUT", "/api/v1/config", base::marshalCompact(c)).status, 200);
  auto [changed, changedEvs] = runJob();
  EXPECT_EQ(changed["status"], "done");
  ASSERT_TRUE(find(changedEvs, "prepare.cache.reject"));
  EXPECT_EQ((*find(changedEvs, "prepare.cache.reject")->data)["reason"], "prepared ISO fingerprint mismatch");
  EXPECT_EQ(runtime()->store->Snapshot().preparedIsoFingerprint, expectedFingerprint("another secret"));

  // A damaged prepared ISO rebuilds.
  ASSERT_EQ(truncate(preparedISO().c_str(), kISOSize - 1), 0);
  auto [damaged, damagedEvs] = runJob();
  EXPECT_EQ(damaged["status"], "done");
  ASSERT_TRUE(find(damagedEvs, "prepare.cache.reject"));
  EXPECT_EQ((*find(damagedEvs, "prepare.cache.reject")->data)["reason"],
            fmt::format("prepared ISO too small ({} bytes)", kISOSize - 1));
  EXPECT_GE(sizeOf(preparedISO()), kISOSize);
}

// Scratch goes with every job; a rebuild that fails leaves the medium and
// the fingerprint that describes it.
TEST_F(BuildPrepareTest, AFailedRebuildKeepsTheISOAndItsFingerprint) {
  // The scratch folder comes from the configuration; its unpack and drivers folders must be gone
  // after each job.
  const std::string scratch = prepareWorkingDir(runtime()->configCopy());
  auto [job, evs] = runJob();
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_FALSE(base::statPath(base::joinPath(scratch, "unpack")));
  EXPECT_FALSE(base::statPath(base::joinPath(scratch, "drivers")));
  state::RuntimeState built = runtime()->store->Snapshot();
  ASSERT_FALSE(built.preparedIsoFingerprint.empty());
  struct stat iso{};
  ASSERT_EQ(::stat(preparedISO().c_str(), &iso), 0);

  // Another drivers archive changes the fingerprint, and this one breaks the build.
  ASSERT_FALSE(base::writeFileAtomic(drivers_, "no archive at all"));
  auto [failed, failedEvs] = runJob();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["stage"], "preparing");
  EXPECT_NE(failed["error"].get<std::string>().find("extract drivers txz"), std::string::npos) << failed.dump();
  struct stat after{};
  ASSERT_EQ(::stat(preparedISO().c_str(), &after), 0) << "the medium is gone";
  // The same inode and size: the failed rebuild did not replace the medium.
  EXPECT_EQ(after.st_ino, iso.st_ino);
  EXPECT_EQ(after.st_size, iso.st_size);
  state::RuntimeState now = runtime()->store->Snapshot();
  EXPECT_EQ(now.preparedIsoFingerprint, built.preparedIsoFingerprint);
  EXPECT_EQ(now.preparedIsoPath, built.preparedIsoPath);
  EXPECT_EQ(now.preparedIsoInputPath, built.preparedIsoInputPath);
  EXPECT_FALSE(base::statPath(base::joinPath(scratch, "unpack")));
  EXPECT_FALSE(base::statPath(base::joinPath(scratch, "drivers")));
  // No temporary ISO from the failed build remains in the images folder.
  for (const auto& name : base::listDir(dir_.file("images")).value_or(std::vector<base::DirEntry>{})) {
    EXPECT_FALSE(base::startsWith(name.name, ".windows.boot.iso.tmp-")) << name.name;
  }
}

// Whoever reads a job's end may prepare again at once, however long the job
// takes to give up the prepare slot.
TEST_F(BuildPrepareTest, APrepareAskedTheMomentTheLastOneIsDoneIsAccepted) {
  // Restarts with a 300 ms delay before the slot is released.
  stopServer();
  startServer({WithPrepareSlotReleaseDelay(300ms)});
  const std::string body = R"({"sourcePath":"-win.iso","version":"11","language":"en",)" + kBox + "}";
  auto r = prepare(body);
  // Thirty rounds: each new prepare is sent the moment the status reads final and must still get
  // 202.
  for (int round = 0; round < 30; round++) {
    ASSERT_EQ(r.status, 202) << "round " << round << ": " << r.body;
    std::string id = json(r)["job"]["id"];
    base::json job;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          job = json(call("GET", "/api/v1/prepare/status"))["job"];
          return job["id"] == id && job["status"] != "queued" && job["status"] != "running";
        },
        120s))
        << job.dump();
    ASSERT_EQ(job["status"], "done") << job.dump();
    r = prepare(body);
  }
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(waitForJobEnd()["status"], "done");
}

// ---- Pure pieces ----

TEST(PrepareCachePathTest, Names) {
  // The name comes from the URL path without its query, or from the trimmed Filename. It falls
  // back to version_language, with the language lowercased, when that name is not an ISO or ESD or
  // would leave the folder.
  struct Case {
    std::string url, filename, version, language, want;
  } cases[] = {
      {"https://h/dl/Win11_24H2.iso?t=1&x=2", "", "win11x64", "en", "/c/Win11_24H2.iso"},
      {"https://h/dl/image.img", "", "win11x64", "EN", "/c/win11x64_en.iso"},
      {"https://h/x", " Win.ISO ", "win10x64", "en", "/c/Win.ISO"},
      {"https://h/x", "install.Esd", "win10x64", "en", "/c/install.Esd"},
      {"https://h/x", "../escape.iso", "win10x64", "en", "/c/win10x64_en.iso"},
  };
  for (const auto& c : cases) {
    prepareInput in;
    in.NormalizedVersion = c.version;
    in.Language = c.language;
    auto p = prepareDownloadCachePath("/c", in, downloader::Source{.URL = c.url, .Filename = c.filename});
    ASSERT_TRUE(p) << c.url << " " << p.error().text();
    EXPECT_EQ(*p, c.want) << c.url;
  }
  // An unsafe version fails the path itself.
  prepareInput bad;
  bad.NormalizedVersion = "../x";
  bad.Language = "en";
  EXPECT_FALSE(prepareDownloadCachePath("/c", bad, downloader::Source{.URL = "https://h/a.img"}));
}

// Version and language must be plain names; a NUL byte is shown as \x00 in the message.
TEST(PreparePathValuesTest, VersionAndLanguageMustBePlainNames) {
  struct Case {
    std::string version, language, error;
  } cases[] = {
      {"win11x64", "en", ""},
      {"win11x64-enterprise-eval", "zh", ""},
      {"", "en", R"(invalid version "")"},
      {"..", "en", R"(invalid version "..")"},
      {"a/b", "en", R"(invalid version "a/b")"},
      {"win11x64", "../en", R"(invalid language "../en")"},
      {"win11x64", std::string("e\0n", 3), R"(invalid language "e\x00n")"},
  };
  for (const auto& c : cases) {
    prepareInput in;
    in.NormalizedVersion = c.version;
    in.Language = c.language;
    EXPECT_EQ(validatePreparePathValues(in).text(), c.error) << c.version << " " << c.language;
  }
}

// The cases follow the check order: expected fingerprint (blank counts as empty), recorded
// fingerprint, match, file type, size, stat.
TEST(PrepareReuseTest, Refusals) {
  testsupport::TempDir dir;
  std::string small = dir.write("small.iso", "tiny");
  std::string big = dir.file("big.iso");
  ASSERT_EQ(truncate(dir.write("big.iso", "").c_str(), kISOSize), 0);
  struct Case {
    std::string path, recorded, expected, error;
  } cases[] = {
      {big, "aa", " ", "expected prepared ISO fingerprint is empty"},
      {big, "", "aa", "prepared ISO fingerprint not recorded"},
      {big, "ab", "aa", "prepared ISO fingerprint mismatch"},
      {dir.path(), "aa", "aa", "prepared ISO is not a regular file: " + dir.path()},
      {small, "aa", "aa", "prepared ISO too small (4 bytes)"},
      {dir.file("missing.iso"), "aa", "aa", "stat " + dir.file("missing.iso") + ": no such file or directory"},
      {big, " aa ", "aa", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canReusePreparedISO(c.path, c.recorded, c.expected).text(), c.error) << c.path << " " << c.recorded;
  }
}

TEST(PrepareFingerprintTest, DigestOfThePayloadInOrder) {
  testsupport::TempDir dir;
  std::string iso = dir.write("src/win.iso", "iso bytes");
  std::string tmpl = dir.write("assets/win11x64.xml", "<xml/>");
  std::string drivers = dir.write("drivers.txz", "drivers");
  config::Config cfg;
  cfg.install.region = "en-GB";
  cfg.install.keyboard = "";
  cfg.install.username = "Ann";
  // Characters that the JSON writer escapes, so the escaping must match the golden text.
  cfg.install.password = "p<&>\"w";
  cfg.install.key = "";
  cfg.install.width = 1280;
  cfg.install.height = 720;
  prepareInput in;
  in.NormalizedVersion = "win11x64";
  in.Language = "en";
  in.Edition = "PRO";
  in.QuoravelUID = "not-in-the-payload";
  // A source path with spaces, "//" and "./" must record as the plain path iso; the via value is
  // trimmed too.
  preparedISOInputs src{.sourceISOPath = " " + dir.path() + "//src/./win.iso ",
                        .sourceChecksum = "",
                        .sourceVia = " custom-file ",
                        .assetsDir = dir.file("assets"),
                        .driversArchivePath = drivers};

  std::string want = goldenFingerprint({.version = "win11x64",
                                        .language = "en",
                                        .sourcePath = iso,
                                        .sourceFile = iso,
                                        .via = "custom-file",
                                        .templatePath = tmpl,
                                        .drivers = drivers,
                                        .region = "en-GB",
                                        .keyboard = "",
                                        .username = "Ann",
                                        .password = "p<&>\"w",
                                        .edition = "PRO",
                                        .key = "",
                                        .width = 1280,
                                        .height = 720});
  // The writer's escapes reach the digest.
  EXPECT_NE(base::marshalCompact(base::json(cfg.install.password)).find("\\u003c\\u0026\\u003e"), std::string::npos);
  auto fp = computePreparedISOFingerprint(src, cfg, in);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, want);
  EXPECT_TRUE(RE2::FullMatch(*fp, "[0-9a-f]{64}"));

  // Each input that goes into the ISO changes the fingerprint; the file-share values do not.
  in.QuoravelUID = "someone-else";
  // QuoravelUID is not part of the payload, so changing it leaves the fingerprint unchanged.
  EXPECT_EQ(computePreparedISOFingerprint(src, cfg, in).value_or(""), *fp);
  src.sourceChecksum = " ABC ";
  EXPECT_NE(computePreparedISOFingerprint(src, cfg, in).value_or(""), *fp);

  in.NormalizedVersion = "win10x64";
  auto noTemplate = computePreparedISOFingerprint(src, cfg, in);
  ASSERT_FALSE(noTemplate);
  EXPECT_EQ(noTemplate.error().text(), "no template xml found for version win10x64");
  // The source is stat'ed before the template is looked up: with win10x64 still set, a missing
  // source gives the stat error instead.
  src.sourceISOPath = dir.file("gone.iso");
  auto noSource = computePreparedISOFingerprint(src, cfg, in);
  ASSERT_FALSE(noSource);
  EXPECT_TRUE(base::startsWith(noSource.error().text(), "stat source iso: stat ")) << noSource.error().text();
  in.NormalizedVersion = "win11x64";
  src.sourceISOPath = iso;
  // With the version and source restored, a missing drivers archive fails next.
  src.driversArchivePath = dir.file("none.txz");
  auto noDrivers = computePreparedISOFingerprint(src, cfg, in);
  ASSERT_FALSE(noDrivers);
  EXPECT_TRUE(base::startsWith(noDrivers.error().text(), "stat drivers archive: ")) << noDrivers.error().text();
}

}  // namespace
}  // namespace api

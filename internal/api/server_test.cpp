/*
 * Tests the API server through ServerFixture. Pure helpers (ID parsing, viewer URLs, the JSON
 * error writer, the regular-file check, the path layout) are called directly. Routes are driven
 * with call(), which sends a request through the server and returns an Answer with status, headers
 * and body. peer() reaches the server's private side, so a test can inspect the workspace table
 * after a request. build() rebuilds the server with options such as HTTP limits or another image
 * root, and dir_ is the temporary tree holding config, images and cache.
 */
#include "internal/api/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/web/httptest.h"
#include "internal/api/testdata/server_fixture.h"
#include "internal/base/files.h"
#include "tests/support/support.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// stat follows symlinks, so a link to a folder counts; a missing path makes stat fail and gives
// false.
bool isDir(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class ServerTest : public testing::ServerFixture {
 protected:
  // Shutting the machines down also sets the server's shutting-down flag, which the 503 test
  // relies on. A false base::Error means no error; cancel releases the 5s deadline's context.
  void stop() {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
    EXPECT_FALSE(srv_->StopVMs(ctx, VMShutdownOptions{}));
    cancel();
  }
};

// Each row is raw input, normalised ID, error text; an empty error means parsing must succeed. IDs
// are trimmed and lowercased (" Lab-1 " becomes "lab-1", blank becomes "default"). Length counts
// after that: 64 characters pass, 65 fail. "tpm" is refused only as an exact match, so "tpm2"
// passes.
TEST(WorkspaceIDTest, Rules) {
  struct Case {
    std::string raw, id, error;
  } cases[] = {
      {"", "default", ""},
      {" \t ", "default", ""},
      {" Lab-1 ", "lab-1", ""},
      {"DEFAULT", "default", ""},
      {"a.b_c-9", "a.b_c-9", ""},
      {"9lives", "9lives", ""},
      {std::string(64, 'a'), std::string(64, 'a'), ""},
      {std::string(65, 'a'), "", "workspace id must be <= 64 characters"},
      {".", "", "workspace id cannot be . or .."},
      {"..", "", "workspace id cannot be . or .."},
      {"-lab", "", "workspace id must start with a letter or number"},
      {"_lab", "", "workspace id must start with a letter or number"},
      {"\xc3\xa9lan", "", "workspace id must start with a letter or number"},
      {"la/b", "", "workspace id may only contain letters, numbers, '-', '_' and '.'"},
      {"l\xc3\xa4" "b", "", "workspace id may only contain letters, numbers, '-', '_' and '.'"},
      {"la b", "", "workspace id may only contain letters, numbers, '-', '_' and '.'"},
      {"tpm", "", "workspace id \"tpm\" is reserved"},
      {" TPM ", "", "workspace id \"tpm\" is reserved"},
      {"tpm2", "tpm2", ""},
  };
  // Each failure message names the raw input, so a failing row can be told from the others.
  for (const auto& c : cases) {
    auto got = parseWorkspaceID(c.raw);
    if (c.error.empty()) {
      // ASSERT leaves the test before *got could be read from a failed result.
      ASSERT_TRUE(got) << c.raw << ": " << got.error().text();
      EXPECT_EQ(*got, c.id) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().text(), c.error) << c.raw;
    }
  }
}

// "default" leaves the workspace out of both the page query and the WebSocket path. Any other ID
// goes into both.
TEST(WorkspaceIDTest, ViewerURLs) {
  EXPECT_EQ(viewerURLForWorkspace("default"), "/novnc/vnc.html?autoconnect=1&resize=scale&path=ws/vnc");
  // The WebSocket path is a value inside the page's own query, so its "/", "?" and "=" are
  // percent-encoded: "ws/vnc?workspace=lab" becomes ws%2Fvnc%3Fworkspace%3Dlab.
  EXPECT_EQ(viewerURLForWorkspace("lab"),
            "/novnc/vnc.html?workspace=lab&autoconnect=1&resize=scale&path=ws%2Fvnc%3Fworkspace%3Dlab");
  EXPECT_EQ(viewerURLForWorkspace("a.b_c-d"),
            "/novnc/vnc.html?workspace=a.b_c-d&autoconnect=1&resize=scale&path=ws%2Fvnc%3Fworkspace%3Da.b_c-d");
}

TEST(AnswerTest, JSONWriters) {
  ResponseWriter w;
  writeErr(w, 409, base::newError("a <b> & c"));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(httptest::headerOf(w, "Content-Type"), "application/json");
  EXPECT_EQ(httptest::bodyOf(w), "{\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
}

// A path counts when it names a file of more than 0 bytes, after trimming surrounding whitespace.
TEST_F(ServerTest, RegularFileExists) {
  std::string full = dir_.write("full.iso", "x");
  std::string empty = dir_.write("empty.iso", "");
  std::string link = dir_.file("link.iso");
  ASSERT_EQ(symlink(full.c_str(), link.c_str()), 0);
  EXPECT_TRUE(regularFileExists(full));
  EXPECT_TRUE(regularFileExists("  " + full + "\n"));
  // The link is followed, so a symlink to a non-empty file counts. An empty file, a folder, a
  // missing path and a blank string do not.
  EXPECT_TRUE(regularFileExists(link));
  EXPECT_FALSE(regularFileExists(empty));
  EXPECT_FALSE(regularFileExists(dir_.path()));
  EXPECT_FALSE(regularFileExists(dir_.file("missing")));
  EXPECT_FALSE(regularFileExists("   "));
}

// "default" uses the base paths directly. Any other ID nests under config/workspaces/<id> and
// images/<id>, while the ISO cache stays shared.
TEST_F(ServerTest, WorkspacePaths) {
  workspacePathSet d = peer().workspacePaths("default");
  EXPECT_EQ(d.cfgPath, dir_.file("config/config.yaml"));
  EXPECT_EQ(d.vmImageDir, dir_.file("images"));
  workspacePathSet lab = peer().workspacePaths("lab");
  EXPECT_EQ(lab.cfgPath, dir_.file("config/workspaces/lab/config.yaml"));
  EXPECT_EQ(lab.cfgBaseDir, dir_.file("config/workspaces/lab"));
  EXPECT_EQ(lab.statePath, dir_.file("config/workspaces/lab/runtime.json"));
  EXPECT_EQ(lab.vmImageDir, dir_.file("images/lab"));
  EXPECT_EQ(lab.isoCacheDir, dir_.file("cache/iso"));
  EXPECT_TRUE(isDir(dir_.file("images")));
  EXPECT_TRUE(isDir(dir_.file("cache/iso")));
}

// The cross-origin headers are checked on 204, 200, 404 and 405 answers alike, so the wrapper must
// sit outside the router.
TEST_F(ServerTest, CrossOriginHeadersOnEveryAnswer) {
  auto expectCrossOrigin = [](Answer& a, const std::string& what) {
    // Without an Origin nothing needs naming, and the answer varies by it.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "") << what;
    EXPECT_EQ(a.header("Vary"), "Origin") << what;
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Content-Type") << what;
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS") << what;
  };
  // OPTIONS gets 204 with an empty body even for an unknown route, a bad workspace ID or a
  // trailing slash, so preflight is answered before routing and before ID parsing.
  for (std::string target : {"/healthz", "/nowhere", "/api/v1/config?workspace=-x", "/api/v1/config/"}) {
    Answer opt = call("OPTIONS", target);
    EXPECT_EQ(opt.status, 204) << target;
    EXPECT_EQ(opt.body, "") << target;
    expectCrossOrigin(opt, "OPTIONS " + target);
  }
  Answer ok = call("GET", "/healthz");
  EXPECT_EQ(ok.status, 200);
  expectCrossOrigin(ok, "200");
  Answer notFound = call("GET", "/nowhere");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found\n");
  expectCrossOrigin(notFound, "404");
  Answer wrong = call("DELETE", "/api/v1/config");
  EXPECT_EQ(wrong.status, 405);
  expectCrossOrigin(wrong, "405");
}

// The origin rule compares Origin with Host. Here they differ, so every change is refused with 403
// before routing: a PUT with a valid body, a POST to health, a DELETE to an unknown path.
TEST_F(ServerTest, ChangesFromAnotherSiteAre403OnEveryRoute) {
  httptest::Headers evil = {{"Host", "box:8080"}, {"Origin", "http://evil.example"}};
  std::string body = call("GET", "/api/v1/config").body;
  // The body is the current configuration, so a 403 here comes from the origin rule and not from
  // validation.
  for (auto [method, target] : {std::pair{"PUT", "/api/v1/config"}, {"POST", "/healthz"}, {"DELETE", "/nowhere"}}) {
    Answer a = call(method, target, body, evil);
    EXPECT_EQ(a.status, 403) << method << " " << target;
    EXPECT_EQ(a.body, "{\"error\":\"origin not allowed\"}\n");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "");
  }
  // The config file is checked for absence because "default" has no file until a PUT saves it.
  EXPECT_FALSE(base::statPath(dir_.file("config/config.yaml"))) << "the refused PUT saved the configuration";
  // Its page may send a read, but the browser keeps the answer from it: the
  // configuration holds the install password and product key.
  Answer read = call("GET", "/api/v1/config", "", evil);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(read.header("Vary"), "Origin");
  EXPECT_EQ(call("OPTIONS", "/api/v1/config", "", evil).status, 204);
  EXPECT_EQ(call("OPTIONS", "/api/v1/config", "", evil).header("Access-Control-Allow-Origin"), "");
  // An Origin matching the Host is named back in Access-Control-Allow-Origin.
  Answer same = call("GET", "/api/v1/config", "", {{"Host", "box:8080"}, {"Origin", "http://box:8080"}});
  EXPECT_EQ(same.header("Access-Control-Allow-Origin"), "http://box:8080");
  {
    ::setenv("ALLOWED_ORIGINS", "http://tool.example:3000", 1);
    Answer a = call("GET", "/api/v1/config", "", {{"Host", "box:8080"}, {"Origin", "http://tool.example:3000"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "http://tool.example:3000");
    EXPECT_EQ(a.header("Vary"), "Origin");
    EXPECT_EQ(call("GET", "/api/v1/config", "", evil).header("Access-Control-Allow-Origin"), "");
    ::unsetenv("ALLOWED_ORIGINS");
  }
  // A same-origin PUT passes, and so does a PUT with no Origin at all.
  EXPECT_EQ(call("PUT", "/api/v1/config", body, {{"Host", "box:8080"}, {"Origin", "http://box:8080"}}).status, 200);
  EXPECT_EQ(call("PUT", "/api/v1/config", body).status, 200);
}

// Health answers 200 to any method, with "true" as a JSON string.
TEST_F(ServerTest, HealthAnswersEveryMethod) {
  for (std::string m : {"GET", "POST", "DELETE", "PUT", "HEAD"}) {
    Answer a = call(m, "/healthz");
    EXPECT_EQ(a.status, 200) << m;
    EXPECT_EQ(a.body, "{\"ok\":\"true\"}\n") << m;
  }
}

// This test uses real sockets: listen() binds first, then serve() blocks on its own thread until
// ShutdownHTTP.
TEST_F(ServerTest, OverRealSocketsLimitsApplyAndAHugeHeaderIsRefused) {
  HTTPLimits limits;
  limits.idleTimeout = 300ms;
  build({WithHTTPLimits(limits)});
  HTTPServer& http = peer().httpServer();
  ASSERT_FALSE(http.listen());
  std::thread serving([&http] { (void)http.serve(); });

  // No assertion may leave before the join below.
  httptest::Client big(http.port());
  // A 65534-byte header line exceeds the header limit, so the server answers 431 instead of
  // dropping the connection.
  EXPECT_TRUE(big.writeRaw("GET /healthz HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n"));
  auto refused = big.read();
  EXPECT_EQ(refused ? refused->status : 0, 431);
  // A fresh request after the refusal shows the server still serves.
  auto health = httptest::get(http.port(), "/healthz");
  EXPECT_EQ(health ? health->status : 0, 200);
  httptest::Client silent(http.port());
  // A client that sends nothing is closed by the server. 300ms is far under the 30s wait, so a
  // close here shows the shortened idle limit was applied.
  EXPECT_TRUE(silent.closedByPeer(30s)) << "the shortened idle limit did not reach the HTTP server";

  // ShutdownHTTP makes serve() return; without it the join below would hang.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
  EXPECT_FALSE(srv_->ShutdownHTTP(ctx));
  cancel();
  serving.join();
}

TEST_F(ServerTest, FirstRequestBuildsTheWorkspaceOnce) {
  // %20 decodes to spaces, which parsing trims along with the case, so " Lab " names "lab".
  Answer a = call("GET", "/api/v1/config?workspace=%20Lab%20");
  ASSERT_EQ(a.status, 200) << a.body;
  base::json cfg = a.json();
  // A workspace without a config file gets defaults: storage under its own config folder and 2 CPU
  // cores.
  EXPECT_EQ(cfg["storageDir"], dir_.file("config/workspaces/lab/storage"));
  EXPECT_EQ(cfg["vm"]["cpuCores"], 2);
  EXPECT_TRUE(cfg.contains("install"));
  EXPECT_TRUE(isDir(dir_.file("config/workspaces/lab/storage")));
  EXPECT_TRUE(isDir(dir_.file("config/workspaces/lab/storage/work")));
  EXPECT_TRUE(isDir(dir_.file("images/lab")));
  // Nothing is written for a workspace whose file is missing.
  EXPECT_FALSE(base::isRegularFile(dir_.file("config/workspaces/lab/config.yaml")));
  auto ws = peer().getWorkspaceByID("lab");
  ASSERT_TRUE(ws);
  EXPECT_EQ(call("GET", "/api/v1/config?workspace=LAB").status, 200);
  // "LAB" normalises to the same ID, so the second request reuses the registered runtime rather
  // than building another.
  EXPECT_EQ(peer().getWorkspaceByID("lab"), ws);
  EXPECT_EQ(ws->viewerURL, viewerURLForWorkspace("lab"));
  EXPECT_FALSE(peer().getWorkspaceByID("other"));
}

// Twenty threads ask for the same new ID at once. The ID hold lets one build run while the rest
// wait for it, so all must get one pointer.
TEST_F(ServerTest, ConcurrentFirstRequestsBuildOneRuntime) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<workspaceRuntime>> got(20);
  for (size_t i = 0; i < got.size(); i++) {
    // A failed call leaves its slot null, and the ASSERT_TRUE below catches that.
    threads.emplace_back([&, i] {
      auto ws = peer().getOrCreateWorkspace("burst");
      if (ws) got[i] = *ws;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& ws : got) {
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws, got[0]);
  }
  // One table entry proves that no duplicate runtime was registered.
  EXPECT_EQ(peer().snapshotWorkspaces().size(), 1u);
}

TEST_F(ServerTest, BadWorkspaceIDsAnswer400) {
  struct Case {
    std::string query, error;
  } cases[] = {
      {"workspace=-lab", "workspace id must start with a letter or number"},
      {"workspace=" + std::string(65, 'x'), "workspace id must be <= 64 characters"},
      {"workspace=..", "workspace id cannot be . or .."},
      {"workspace=la%2Fb", "workspace id may only contain letters, numbers, '-', '_' and '.'"},
      {"workspace=tpm", "workspace id \"tpm\" is reserved"},
  };
  // la%2Fb is decoded to "la/b" before parsing, so it fails the character rule rather than
  // routing.
  for (const auto& c : cases) {
    Answer a = call("GET", "/api/v1/config?" + c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.error(), c.error) << c.query;
  }
  // A bad ID is refused before anything is built or registered.
  EXPECT_TRUE(peer().snapshotWorkspaces().empty());
}

// The wrong method is refused with an empty body, unlike the JSON error bodies.
TEST_F(ServerTest, WrongMethodsGetBare405) {
  for (std::string m : {"POST", "HEAD", "DELETE", "PATCH"}) {
    Answer a = call(m, "/api/v1/config");
    EXPECT_EQ(a.status, 405) << m;
    EXPECT_EQ(a.body, "") << m;
  }
}

// A PUT replaces the whole configuration rather than merging, so a body with only vm lacks
// storageDir and is refused.
TEST_F(ServerTest, PutReplacesWithoutMerging) {
  Answer onlyVM = call("PUT", "/api/v1/config", R"({"vm":{"cpuCores":4}})");
  EXPECT_EQ(onlyVM.status, 400);
  EXPECT_EQ(onlyVM.error(), "storageDir is required");
  // An empty body fails JSON parsing.
  Answer empty = call("PUT", "/api/v1/config", "");
  EXPECT_EQ(empty.status, 400);
  // Our prefix, then the parser's own words.
  EXPECT_TRUE(empty.error().starts_with("invalid JSON: ")) << empty.error();
  EXPECT_NE(empty.error().find("unexpected end of input"), std::string::npos) << empty.error();
  Answer notJSON = call("PUT", "/api/v1/config", "{");
  EXPECT_EQ(notJSON.status, 400);
  // Nothing was written by the refused requests.
  EXPECT_FALSE(base::isRegularFile(dir_.file("config/config.yaml")));
}

// Every case starts from the GET answer, so only the changed keys can cause the refusal.
TEST_F(ServerTest, PutValidatesThenRefusesLockedKeys) {
  base::json cfg = call("GET", "/api/v1/config").json();
  struct Case {
    std::function<void(base::json&)> change;
    std::string error;
  } cases[] = {
      {[](base::json& c) { c["vm"]["cpuCores"] = 0; }, "vm.cpuCores must be > 0"},
      {[](base::json& c) { c["vm"]["bootProfile"] = "UEFI"; }, "vm.bootProfile must be one of auto, legacy, uefi, uefi-tpm"},
      {[](base::json& c) { c["vm"]["qemuBinary"] = "/bin/sh"; }, "vm.qemuBinary cannot be changed through the API"},
      {[](base::json& c) { c["storageDir"] = "/etc"; }, "storageDir cannot be changed through the API"},
      {[](base::json& c) { c["viewer"]["noVNCWebPath"] = "/"; }, "viewer.noVNCWebPath cannot be changed through the API"},
      // Validate's message comes before the locked-key check.
      {[](base::json& c) {
         c["vm"]["qemuBinary"] = "/bin/sh";
         c["vm"]["cpuCores"] = 0;
       },
       "vm.cpuCores must be > 0"},
      // The first locked key in field order is named.
      {[](base::json& c) {
         c["viewer"]["websockifyBin"] = "x";
         c["workDir"] = "/tmp/w";
       },
       "workDir cannot be changed through the API"},
  };
  // All cases are expected to leave the configuration untouched; the final GET checks that no
  // refused PUT was applied.
  for (const auto& c : cases) {
    base::json body = cfg;
    c.change(body);
    Answer a = call("PUT", "/api/v1/config", base::marshalCompact(body));
    EXPECT_EQ(a.status, 400) << c.error;
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(call("GET", "/api/v1/config").json(), cfg);
}

// A display whose VNC ports would leave 0-65535 is refused before anything
// is stored; the one saved before stays, in memory and in the file.
TEST_F(ServerTest, PutOfADisplayWithoutPortsChangesNothing) {
  // Display 7 is saved first, so the refusals can be shown to keep it in both memory and the file.
  base::json cfg = call("GET", "/api/v1/config").json();
  cfg["vm"]["vncDisplay"] = 7;
  ASSERT_EQ(call("PUT", "/api/v1/config", base::marshalCompact(cfg)).status, 200);
  auto saved = base::readFile(dir_.file("config/config.yaml"));
  ASSERT_TRUE(saved);
  // 59635 is the largest display accepted, so 59636 is the first refused. -1 and INT64_MAX test
  // both ends without overflow.
  for (int64_t display : {int64_t{-1}, int64_t{59636}, INT64_MAX}) {
    base::json body = cfg;
    body["vm"]["vncDisplay"] = display;
    Answer a = call("PUT", "/api/v1/config", base::marshalCompact(body));
    EXPECT_EQ(a.status, 400) << display;
    EXPECT_EQ(a.error(), "vm.vncDisplay must be between 0 and 59635") << display;
  }
  EXPECT_EQ(call("GET", "/api/v1/config").json(), cfg);
  EXPECT_EQ(base::readFile(dir_.file("config/config.yaml")).value_or(""), *saved);
}

TEST_F(ServerTest, PutSavesAndAnswersTheConfiguration) {
  base::json cfg = call("GET", "/api/v1/config?workspace=w1").json();
  // Unchanged and refilled values pass: a blank swtpmBinary is filled with its default.
  cfg["vm"]["swtpmBinary"] = "";
  cfg["vm"]["memory"] = "8G";
  // "<&>" comes back escaped in the answer, as writeErr does for errors.
  cfg["install"]["key"] = "<&>";
  Answer put = call("PUT", "/api/v1/config?workspace=w1", base::marshalCompact(cfg));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["vm"]["swtpmBinary"], "swtpm");
  EXPECT_NE(put.body.find("\\u003c\\u0026\\u003e"), std::string::npos);
  Answer again = call("GET", "/api/v1/config?workspace=w1");
  // A GET after the PUT answers byte for byte what the PUT answered.
  EXPECT_EQ(again.body, put.body);

  std::string path = dir_.file("config/workspaces/w1/config.yaml");
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  // The saved YAML indents nested keys by four spaces.
  EXPECT_NE(text->find("    memory: "), std::string::npos) << *text;
  EXPECT_NE(text->find("8G"), std::string::npos) << *text;
  auto st = base::statPath(path);
  ASSERT_TRUE(st);
  // The file is written with mode 0600, since it holds secrets such as the install key.
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  // Loading the file again gives the same JSON, so nothing is lost between the answer and the
  // disk.
  auto loaded = config::Load(path, dir_.file("config/workspaces/w1"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(config::toJSON(*loaded), put.json());
  // A PUT of exactly what GET answered succeeds with the same answer.
  Answer same = call("PUT", "/api/v1/config?workspace=w1", again.body);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, again.body);
}

// A refused PUT changes nothing the API then shows.
TEST_F(ServerTest, FailedSaveAnswers500AndKeepsTheOldValues) {
  // "before" is kept because the failed save must leave the in-memory configuration exactly as it
  // was.
  base::json cfg = call("GET", "/api/v1/config?workspace=ro").json();
  const base::json before = cfg;
  // A folder where the file should be: the rename over it fails.
  ASSERT_FALSE(base::mkdirAll(dir_.file("config/workspaces/ro/config.yaml/x"), 0755));
  cfg["vm"]["memory"] = "6G";
  Answer put = call("PUT", "/api/v1/config?workspace=ro", base::marshalCompact(cfg));
  // The save goes through a temporary file renamed over config.yaml; renaming onto a folder fails
  // and is answered 500 with the rename's error.
  EXPECT_EQ(put.status, 500) << put.body;
  // The temporary file's name is random; the rest is known.
  const std::string dir = dir_.file("config/workspaces/ro") + "/";
  EXPECT_TRUE(put.error().starts_with("rename " + dir + ".config.yaml.tmp-")) << put.error();
  EXPECT_TRUE(put.error().ends_with(" " + dir + "config.yaml: is a directory")) << put.error();
  EXPECT_EQ(call("GET", "/api/v1/config?workspace=ro").json(), before);
}

// After stop() changes get 503, but reads and the health route still work.
TEST_F(ServerTest, ShutdownRefusesChangesButNotReads) {
  base::json cfg = call("GET", "/api/v1/config").json();
  stop();
  EXPECT_TRUE(peer().isShuttingDown());
  Answer put = call("PUT", "/api/v1/config?workspace=fresh", base::marshalCompact(cfg));
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(put.error(), "server is shutting down");
  // Refused before the workspace is resolved.
  EXPECT_FALSE(peer().getWorkspaceByID("fresh"));
  EXPECT_FALSE(isDir(dir_.file("images/fresh")));
  EXPECT_EQ(call("GET", "/api/v1/config").status, 200);
  // HEAD is still refused as a method error, so the method check stays in force during shutdown.
  EXPECT_EQ(call("HEAD", "/api/v1/config").status, 405);
  EXPECT_EQ(call("POST", "/healthz").status, 200);
  // A GET naming a new workspace still builds it.
  EXPECT_EQ(call("GET", "/api/v1/config?workspace=late").status, 200);
  EXPECT_TRUE(isDir(dir_.file("images/late")));
}

// runtimeSnapshot checks the image folder each call rather than trusting stored state.
TEST_F(ServerTest, RuntimeSnapshotLooksAtTheImageFolder) {
  auto ws = peer().getOrCreateWorkspace("snap");
  ASSERT_TRUE(ws) << ws.error().text();
  std::string iso = dir_.file("images/snap/windows.boot.iso");
  state::RuntimeState st = (*ws)->runtimeSnapshot();
  // The disk path is reported even while the disk is missing; the prepared ISO path stays "" until
  // the boot ISO has bytes.
  EXPECT_EQ(st.diskPath, dir_.file("images/snap/disk.qcow2"));
  EXPECT_FALSE(st.diskExists);
  EXPECT_EQ(st.preparedIsoPath, "");
  EXPECT_FALSE(st.preparedIsoExists);

  dir_.write("images/snap/windows.boot.iso", "");  // empty counts as missing
  EXPECT_FALSE((*ws)->runtimeSnapshot().preparedIsoExists);
  dir_.write("images/snap/windows.boot.iso", "iso");
  dir_.write("images/snap/disk.qcow2", "disk");
  st = (*ws)->runtimeSnapshot();
  EXPECT_EQ(st.preparedIsoPath, iso);
  EXPECT_TRUE(st.preparedIsoExists);
  EXPECT_TRUE(st.diskExists);

  // A stored path that is missing is kept as stored.
  ASSERT_FALSE((*ws)->store->Update([](state::RuntimeState& s) { s.preparedIsoPath = " /nowhere/x.iso "; }));
  st = (*ws)->runtimeSnapshot();
  EXPECT_EQ(st.preparedIsoPath, " /nowhere/x.iso ");
  EXPECT_FALSE(st.preparedIsoExists);
}

// A state file that fails to parse makes construction fail. The answer is 400 with the parser's
// position, and nothing is registered.
TEST_F(ServerTest, BrokenStateFileFailsConstruction) {
  dir_.write("config/workspaces/broken/runtime.json", "{not json");
  Answer a = call("GET", "/api/v1/config?workspace=broken");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.error().starts_with("invalid JSON: ")) << a.error();
  EXPECT_NE(a.error().find("line 1, column 3"), std::string::npos) << a.error();
  EXPECT_FALSE(peer().getWorkspaceByID("broken"));
}

TEST_F(ServerTest, SocketPathsTooLongAreRefusedAtConstruction) {
  // "/tmp/" (5) plus 110 characters plus ".sock" (5) is 120 bytes, over the 107-byte limit the
  // error names.
  std::string longSock = "/tmp/" + std::string(110, 'q') + ".sock";
  dir_.write("config/workspaces/longqmp/config.yaml", "vm:\n    qmpSocketPath: " + longSock + "\n");
  Answer a = call("GET", "/api/v1/config?workspace=longqmp");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "vm.qmpSocketPath \"" + longSock + "\" is too long for a unix socket (120 bytes, at most 107)");
  EXPECT_FALSE(peer().getWorkspaceByID("longqmp"));

  // A 100-character image root pushes <root>/lab/tpm/swtpm.sock past the limit, so the TPM socket
  // check fails construction the same way.
  build({WithVMImageDir(dir_.file(std::string(100, 'i')))});
  Answer t = call("GET", "/api/v1/config?workspace=lab");
  EXPECT_EQ(t.status, 400);
  EXPECT_TRUE(t.error().starts_with("TPM socket path \"" + dir_.file(std::string(100, 'i')) + "/lab/tpm/swtpm.sock\" is too long"))
      << t.error();
}

// The options come from the built-in catalog: image IDs in catalog order, sizes without hashes,
// the source list and the wizard defaults.
TEST_F(ServerTest, WizardOptionsOfTheBuiltInCatalog) {
  Answer a = call("GET", "/api/v1/wizard/options");
  ASSERT_EQ(a.status, 200) << a.body;
  base::json p = a.json();
  std::vector<std::string> ids;
  for (const auto& img : p["images"]) ids.push_back(img["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"microsoft-win11-pro-x64-en-us", "microsoft-win11-pro-x64-zh-cn"}));
  EXPECT_EQ(p["images"][0]["size"], 7736125440);
  EXPECT_FALSE(p["images"][0].contains("sha256"));
  EXPECT_EQ(base::marshalCompact(p["imageSources"]),
            R"([{"id":"microsoft","label":"Microsoft Direct"},{"id":"quoravel-files","label":"Quoravel Files"}])");
  EXPECT_EQ(base::marshalCompact(p["defaults"]),
            R"({"catalogId":"microsoft-win11-pro-x64-en-us","imageSource":"microsoft","version":"win11x64",)"
            R"("language":"en","bootProfile":"uefi-tpm","vncTransport":"websockify","vmPreset":"balanced"})");
  // The workspace does not shape the answer, but a bad name is refused.
  EXPECT_EQ(call("GET", "/api/v1/wizard/options?workspace=lab").body, a.body);
  // The options ignore the workspace, but the handler still resolves it, so naming "lab" builds
  // its runtime and a bad ID gets 400.
  EXPECT_NE(peer().getWorkspaceByID("lab"), nullptr);
  Answer bad = call("GET", "/api/v1/wizard/options?workspace=-x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(call("HEAD", "/api/v1/wizard/options").status, 405);
  EXPECT_EQ(call("POST", "/api/v1/wizard/options").status, 405);
}

}  // namespace
}  // namespace api

/*
 * Tests the viewer's routes: the noVNC redirects and files, the 503s when the configured folder
 * cannot serve, the events WebSocket's snapshot and live events and its size limit, origin checks
 * on upgrades and on requests naming a new workspace, and the VNC socket's need for a running
 * machine. Plain routes go through call() in memory. The WebSocket cases need a real socket, so
 * the fixture also listens on loopback and serves on its own thread. shutDown() quiesces the
 * server mid-test, so a case can check which routes still answer afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/testdata/server_fixture.h"
#include "internal/api/wstest.h"
#include "internal/vm/testdata/fake_qemu.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
namespace websocket = boost::beast::websocket;

using wstest::kUpgrade;

// The shared server fixture, also listening on a free loopback port for the
// WebSocket cases.
class ViewerTest : public testing::ServerFixture {
 protected:
  // Listening happens before the serving thread starts, so port() is known as soon as SetUp
  // returns. The thread holds its own copy of srv_.
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_FALSE(peer().httpServer().listen());
    serving_ = std::thread([srv = srv_] { (void)ServerTestPeer(srv).httpServer().serve(); });
  }
  // The base teardown powers off every machine first. The HTTP shutdown, bounded to 5 s, comes
  // before the join, so the serving thread's server is closed by the time it is waited for.
  void TearDown() override {
    ServerFixture::TearDown();
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
    (void)srv_->ShutdownHTTP(ctx);
    cancel();
    serving_.join();
  }
  int port() { return peer().httpServer().port(); }

  // StopVMs with default options, bounded to 5 s. Afterwards a POST to a viewer route answers 503,
  // while GETs (redirects, the events stream) still work.
  void shutDown() {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
    EXPECT_FALSE(srv_->StopVMs(ctx, VMShutdownOptions{}));
    cancel();
  }
  // Building the runtime through workspace() creates it when it is missing. A failure is already
  // recorded there, and the hub comes back as nullptr.
  std::shared_ptr<events::Hub> hubOf(const std::string& id) {
    auto ws = workspace(id);
    return ws ? ws->hub : nullptr;
  }
  static base::json jsonOf(const wstest::Message& m) { return base::parseJSON(m.data).value_or(base::json()); }

  std::thread serving_;
};

TEST_F(ViewerTest, NoVNCRedirectsKeepTheQueryAndNeedNoFolder) {
  // ' ' trims to empty, yet the redirects still work, because handleNoVNC redirects before it
  // reads the folder. w1 is not configured at all. The trimmed query is appended with "?" only
  // when it is not empty, so "/novnc/" goes to "/novnc/vnc.html" bare.
  configure("blank", "viewer:\n    noVNCWebPath: ' '\n");
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/novnc?workspace=w1", 307, "/novnc/?workspace=w1"},
      {"GET", "/novnc/", 307, "/novnc/vnc.html"},
      {"HEAD", "/novnc/?workspace=blank", 307, "/novnc/vnc.html?workspace=blank"},
      {"GET", "/novnc?workspace=blank", 307, "/novnc/?workspace=blank"},
      {"POST", "/novnc/vnc.html", 405, ""},
      {"PUT", "/novnc", 405, ""},
  };
  for (const Case& c : cases) {
    Answer a = call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.header("Location"), c.location) << c.target;
    // A refused method gets only a status header, so the body stays empty.
    if (c.status == 405) {
      EXPECT_EQ(a.body, "") << c.target;
    }
  }
  // After shutDown the POST is refused with 503 before the handler's 405 is reached, while the GET
  // redirect still answers 307.
  shutDown();
  EXPECT_EQ(call("POST", "/novnc/vnc.html").status, 503);
  EXPECT_EQ(call("GET", "/novnc/").status, 307);
}

TEST_F(ViewerTest, NoVNCFolderThatCannotServeAnswers503) {
  std::string file = dir_.write("not-a-folder", "x");
  std::string missing = dir_.file("missing");
  // Three ways a folder fails: blank trims to empty ("not configured"); a file passes stat but is
  // not a directory; a missing path fails stat, and that error is wrapped.
  configure("blank", "viewer:\n    noVNCWebPath: ''\n");
  configure("file", "viewer:\n    noVNCWebPath: " + file + "\n");
  configure("missing", "viewer:\n    noVNCWebPath: " + missing + "\n");
  struct Case {
    std::string workspace, error;
  } cases[] = {
      {"blank", "novnc web path is not configured"},
      {"file", "novnc web path is not a directory: " + file},
      {"missing", "novnc web path unavailable: stat " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    Answer a = call("GET", "/novnc/vnc.html?workspace=" + c.workspace);
    EXPECT_EQ(a.status, 503) << c.workspace;
    EXPECT_EQ(a.error(), c.error);
  }
}

TEST_F(ViewerTest, NoVNCServesFilesWithTheirTypesAndNoFolders) {
  std::string web = dir_.file("web");
  dir_.write("web/vnc.html", "<html>viewer</html>");
  dir_.write("web/app/ui.js", "export {}");
  dir_.write("web/app/styles/base.css", "body{}");
  dir_.write("web/app/images/icon.svg", "<svg/>");
  dir_.write("web/app/locale/de.json", "{}");
  dir_.write("web/app/sounds/bell.oga", "ogg");
  // The spaces inside the quotes are trimmed by the handler. Content types follow the file
  // extension. "app" and "app/" are folders, which are not served, and "%00" never names a file,
  // so all of these answer 404.
  configure("w1", "viewer:\n    noVNCWebPath: '  " + web + "  '\n");
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"vnc.html", 200, "text/html; charset=utf-8"},
      {"app/ui.js", 200, "text/javascript; charset=utf-8"},
      {"app/styles/base.css", 200, "text/css; charset=utf-8"},
      {"app/images/icon.svg", 200, "image/svg+xml"},
      {"app/locale/de.json", 200, "application/json"},
      {"app/sounds/bell.oga", 200, "audio/ogg"},
      {"app", 404, ""},
      {"app/", 404, ""},
      {"nope.js", 404, ""},
      {"app/%00.js", 404, ""},
  };
  for (const Case& c : cases) {
    Answer a = call("GET", "/novnc/" + c.path + "?workspace=w1");
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(a.header("Content-Type"), c.type) << c.path;
    }
  }
  // The folder is looked up on every request.
  dir_.write("web/late.js", "1");
  // late.js is written after the earlier requests and is still found, because the folder is
  // stat'ed and served again on each request.
  EXPECT_EQ(call("GET", "/novnc/late.js?workspace=w1").status, 200);
}

TEST_F(ViewerTest, EventsStreamStartsWithTheSnapshotThenLiveEvents) {
  // With no prior events the snapshot carries "recentEvents": null and no "prepareJob" key. Keys
  // keep their insertion order, runtime then recentEvents. Each message ends with "}\n". diskPath
  // shows the workspace's disk under the image folder.
  wstest::Client c(port(), "/ws/events?workspace=ev");
  ASSERT_TRUE(c.ok()) << c.error.message();
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->text);
  EXPECT_TRUE(first->data.ends_with("}\n"));
  base::json snap = jsonOf(*first);
  EXPECT_EQ(snap["type"], "snapshot");
  EXPECT_EQ(snap["message"], "initial state");
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "recentEvents"}));
  EXPECT_TRUE(snap["data"]["recentEvents"].is_null());
  EXPECT_EQ(snap["data"]["runtime"]["diskPath"], dir_.file("images/ev/disk.qcow2"));

  // The browser's own messages are read and dropped; the stream goes on.
  ASSERT_TRUE(c.send("ignored", true));
  hubOf("ev")->Publish("vm.start", "machine <started>", base::json{{"pid", 42}});
  auto live = c.read();
  ASSERT_TRUE(live);
  EXPECT_EQ(jsonOf(*live)["type"], "vm.start");
  EXPECT_NE(live->data.find("machine \\u003cstarted\\u003e"), std::string::npos) << live->data;
  EXPECT_TRUE(live->data.ends_with("\n"));
  // A close from the browser is answered.
  boost::system::error_code ec;
  // A close that returns without error shows the read loop answered the browser's close frame.
  c.stream().close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The stream wants nothing but control frames from its client: a message
// over 4 KiB is refused from its header, before a byte of it is read.
TEST_F(ViewerTest, EventsStreamRefusesAClientMessageOverAFewKiBWith1009) {
  wstest::Client c(port(), "/ws/events?workspace=ev");
  ASSERT_TRUE(c.ok()) << c.error.message();
  ASSERT_TRUE(c.read());
  // Exactly 4096 bytes is at the limit and still accepted, as the live event that follows shows.
  ASSERT_TRUE(c.send(std::string(4096, 'x')));
  hubOf("ev")->Publish("vm.start", "still streaming", nullptr);
  auto live = c.read();
  ASSERT_TRUE(live);
  EXPECT_EQ(jsonOf(*live)["message"], "still streaming");
  c.giveUpAfter(30s);
  // Only a frame header announcing 16 << 20 bytes is sent. The server refuses it with close code
  // 1009 from the header alone. giveUpAfter bounds the wait if no close ever arrives.
  ASSERT_TRUE(c.sendRaw(wstest::maskedFrameHeader(16 << 20)));
  EXPECT_FALSE(c.read());
  EXPECT_EQ(c.closeCode, 1009);
}

TEST_F(ViewerTest, EventsSnapshotHoldsTheLast200EventsAndThePrepareJob) {
  auto hub = hubOf("busy");
  // 250 events against a snapshot limit of 200 keeps steps 50 through 249, which are 250 - 200 =
  // 50 onward, oldest first.
  for (int i = 0; i < 250; i++) hub->Publish("download.progress", "step " + std::to_string(i));
  auto ws = workspace("busy");
  ASSERT_FALSE(ws->store->Update([](state::RuntimeState& st) {
    st.prepareJob = state::PrepareJobState{};
    st.prepareJob->id = "job-1";
    st.prepareJob->status = "running";
  }));
  // During shutdown too: the stream is a GET.
  shutDown();
  wstest::Client c(port(), "/ws/events?workspace=busy");
  ASSERT_TRUE(c.ok()) << c.error.message();
  auto first = c.read();
  ASSERT_TRUE(first);
  base::json data = jsonOf(*first)["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "recentEvents", "prepareJob"}));
  ASSERT_EQ(data["recentEvents"].size(), 200u);
  EXPECT_EQ(data["recentEvents"][0]["message"], "step 50");
  EXPECT_EQ(data["recentEvents"][199]["message"], "step 249");
  EXPECT_EQ(data["prepareJob"]["id"], "job-1");
}

TEST_F(ViewerTest, UpgradeFromAnotherSiteIsRefused) {
  httptest::Headers evil = kUpgrade;
  evil.push_back({"Origin", "http://evil.example"});
  for (const std::string path : {"/ws/events", "/ws/vnc"}) {
    auto refused = httptest::get(port(), path, "GET", "", evil);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << path;
    EXPECT_EQ(refused->body, "{\"error\":\"origin not allowed\"}\n") << path;
  }
  // The viewer's own page is of the same origin.
  wstest::Client same(port(), "/ws/events", {{"Origin", "http://127.0.0.1:" + std::to_string(port())}});
  EXPECT_TRUE(same.ok()) << same.error.message();
}

// A runtime is folders, a state file and a thread: another site's page, or
// another app's of this box (an <img> sends no Origin, only Sec-Fetch-Site),
// must not make one appear.
TEST_F(ViewerTest, AnotherSitesRequestNamingANewWorkspaceCreatesNothing) {
  ::setenv("ALLOWED_ORIGINS", "http://tool.example", 1);
  struct Route {
    std::string path;
    bool upgrade;
  } routes[] = {{"/api/v1/vm/status", false}, {"/api/v1/config", false},   {"/api/v1/viewer", false},
                {"/novnc/vnc.html", false},   {"/api/v1/wizard/options", false}, {"/ws/events", true},
                {"/ws/vnc", true}};
  struct Visit {
    std::string name;
    httptest::Headers headers;
    bool creates;
  } visits[] = {
      {"foreign origin", {{"Origin", "http://evil.example"}}, false},
      {"cross-site without an origin", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"cross-site with a foreign origin", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      // Another port of this host, or a sibling name under its domain.
      {"same site without an origin", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"same site with its origin", {{"Origin", "http://box:8081"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"no origin", {}, true},
      {"same origin", {{"Origin", "http://box:8080"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"same origin without an origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, true},
      {"allowed origin", {{"Origin", "http://tool.example"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  // 7 routes times 10 visits gives 70 ids. Five visits create, so 35 workspaces are expected at
  // the end.
  int n = 0;
  size_t created = 0;
  for (const Route& route : routes) {
    for (const Visit& v : visits) {
      std::string id = fmt::format("w{}", n++), what = route.path + ", " + v.name;
      std::string target = route.path + "?workspace=" + id;
      httptest::Headers h = v.headers;
      h.push_back({"Host", "box:8080"});
      int status = 0;
      std::string body;
      // A visit that creates on an upgrade route goes through a real WebSocket handshake, and the
      // status is taken from its response.
      if (route.upgrade && v.creates) {
        wstest::Client c(port(), target, h);
        status = static_cast<int>(c.response.result_int());
      } else {
        // The WebSocket client keeps no body of a refusal.
        if (route.upgrade) h.insert(h.end(), kUpgrade.begin(), kUpgrade.end());
        auto a = httptest::get(port(), target, "GET", "", h);
        if (a) {
          status = a->status;
          body = a->body;
        }
      }
      if (!v.creates) {
        EXPECT_EQ(status, 403) << what;
        EXPECT_EQ(body, "{\"error\":\"origin not allowed\"}\n") << what;
        // A refusal must leave no runtime in the table, no image folder and no configuration
        // folder.
        EXPECT_FALSE(peer().getWorkspaceByID(id)) << what;
        EXPECT_FALSE(base::statPath(dir_.file("images/" + id))) << what;
        EXPECT_FALSE(base::statPath(dir_.file("config/workspaces/" + id))) << what;
      } else {
        created++;
        EXPECT_NE(status, 403) << what << ": " << body;
        EXPECT_TRUE(peer().getWorkspaceByID(id)) << what;
        EXPECT_TRUE(base::statPath(dir_.file("images/" + id))) << what;
      }
    }
  }
  ::unsetenv("ALLOWED_ORIGINS");
  // The server's table and the workspaces route must both count exactly the 35 created.
  EXPECT_EQ(peer().snapshotWorkspaces().size(), created);
  EXPECT_EQ(call("GET", "/api/v1/workspaces").json()["workspaces"].size(), created);
}

// A workspace on disk or already built answers another site's read as before.
TEST_F(ViewerTest, AnotherSitesReadOfAnExistingWorkspaceAnswersAsBefore) {
  // One workspace exists only as a configuration file on disk, and another is only in the table.
  // Foreign reads of either still answer 200, with cpuCores 3 read from the file.
  configure("ondisk", "vm:\n  cpuCores: 3\n");
  ASSERT_TRUE(workspace("built"));
  httptest::Headers foreign[] = {{{"Host", "box:8080"}, {"Origin", "http://evil.example"}},
                                 {{"Host", "box:8080"}, {"Sec-Fetch-Site", "cross-site"}}};
  for (const auto& h : foreign) {
    Answer onDisk = call("GET", "/api/v1/config?workspace=ondisk", "", h);
    EXPECT_EQ(onDisk.status, 200) << onDisk.body;
    EXPECT_EQ(onDisk.json()["vm"]["cpuCores"], 3);
    EXPECT_EQ(call("GET", "/api/v1/vm/status?workspace=built", "", h).status, 200);
  }
}

TEST_F(ViewerTest, VNCSocketNeedsARunningMachineAndDialsItsTransportsPort) {
  // Both workspaces share one display chosen by freeVNCDisplay. Their transports differ, so each
  // dials a different port.
  int64_t display = wstest::freeVNCDisplay(71);
  for (const std::string id : {"tcp", "qemu"}) {
    std::string qemu = vm::testing::writeFakeQEMU(dir_, {}, "qemu-" + id);
    configure(id, fmt::format("vm:\n  enableKVM: false\n  bootProfile: legacy\n  qemuBinary: {}\n"
                              "  vncTransport: {}\n  vncDisplay: {}\n",
                              qemu, id == "tcp" ? "websockify" : "qemu-websocket", display));
    dir_.write("images/" + id + "/disk.qcow2", "disk");
  }
  // HEAD and POST are refused with 405. A GET to a stopped machine gets 409 before anything is
  // dialled.
  EXPECT_EQ(call("HEAD", "/ws/vnc?workspace=tcp").status, 405);
  EXPECT_EQ(call("POST", "/ws/vnc?workspace=tcp").status, 405);
  Answer stopped = call("GET", "/ws/vnc?workspace=tcp", "", kUpgrade);
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.error(), "vm is not running");

  struct Case {
    std::string id, error;
  } cases[] = {
      {"tcp", fmt::format("dial VNC TCP target 127.0.0.1:{}: connect: connection refused", 5900 + display)},
      {"qemu", fmt::format("dial QEMU websocket target ws://127.0.0.1:{}/: connect: connection refused",
                           5700 + display)},
  };
  // Nothing listens on either port, so the dial fails with 502. The TCP transport uses 5900 +
  // display, and the QEMU websocket uses 5700 + display.
  for (const Case& c : cases) {
    Answer started = call("POST", "/api/v1/vm/start?workspace=" + c.id);
    ASSERT_EQ(started.status, 200) << started.body;
    Answer dialled = call("GET", "/ws/vnc?workspace=" + c.id, "", kUpgrade);
    EXPECT_EQ(dialled.status, 502) << c.id;
    EXPECT_EQ(dialled.error(), c.error);
    // The machine is force-stopped before the next case starts, since the VM slot holds one
    // workspace at a time.
    ASSERT_EQ(call("POST", "/api/v1/vm/force-stop?workspace=" + c.id).status, 200);
  }
}

}  // namespace
}  // namespace api

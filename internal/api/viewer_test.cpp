#include <gtest/gtest.h>

#include <thread>

#include "internal/api/httptest.h"
#include "internal/api/server.h"
#include "internal/api/wstest.h"
#include "internal/base/json.h"
#include "tests/support/support.h"

namespace api {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

// A server listening on a free loopback port, every path in a scratch
// folder. Workspaces get their configuration file written before first use.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New("127.0.0.1:0", dir_.file("config/config.yaml"), dir_.file("config"),
                         dir_.file("dockur/define.sh"), dir_.file("dockur/assets"), dir_.file("config/runtime.json"),
                         {WithVMImageDir(dir_.file("images")), WithISOCacheDir(dir_.file("cache/iso")),
                          WithDriversArchivePath(dir_.file("drivers.txz"))});
    ASSERT_TRUE(s) << s.error().text();
    srv_ = *s;
    ASSERT_FALSE(srv_->httpServerForTest().listen());
    serving_ = std::thread([srv = srv_] { (void)srv->httpServerForTest().serve(); });
  }
  void TearDown() override {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
    (void)srv_->ShutdownHTTP(ctx);
    cancel();
    serving_.join();
  }
  int port() { return srv_->httpServerForTest().port(); }

  void configure(const std::string& workspace, const std::string& yaml) {
    dir_.write("config/workspaces/" + workspace + "/config.yaml", yaml);
  }
  void shutDown() {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 5s);
    EXPECT_FALSE(srv_->StopVMs(ctx, VMShutdownOptions{}));
    cancel();
  }

  struct Answer {
    int status = 0;
    std::string body;
    ResponseWriter w;
    std::string header(const std::string& n) { return httptest::headerOf(w, n); }
    std::string error() const { return base::parseJSON(body).value_or(base::json()).value("error", ""); }
  };
  Answer call(const std::string& method, const std::string& target) {
    Request r = httptest::newRequest(method, target);
    Answer a;
    srv_->serveHTTP(a.w, r);
    a.status = a.w.status();
    a.body = httptest::bodyOf(a.w);
    return a;
  }

  std::shared_ptr<events::Hub> hubOf(const std::string& workspace) {
    auto ws = srv_->getOrCreateWorkspace(workspace);
    EXPECT_TRUE(ws);
    return ws ? (*ws)->hub : nullptr;
  }

  static base::json jsonOf(const wstest::Message& m) { return base::parseJSON(m.data).value_or(base::json()); }

  testsupport::TempDir dir_;
  std::shared_ptr<Server> srv_;
  std::thread serving_;
};

TEST_F(ViewerTest, NoVNCRedirectsKeepTheQueryAndNeedNoFolder) {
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
    if (c.status == 405) {
      EXPECT_EQ(a.body, "") << c.target;
    }
  }
  shutDown();
  EXPECT_EQ(call("POST", "/novnc/vnc.html").status, 503);
  EXPECT_EQ(call("GET", "/novnc/").status, 307);
}

TEST_F(ViewerTest, NoVNCFolderThatCannotServeAnswers503) {
  std::string file = dir_.write("not-a-folder", "x");
  std::string missing = dir_.file("missing");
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
  EXPECT_EQ(call("GET", "/novnc/late.js?workspace=w1").status, 200);
}

TEST_F(ViewerTest, EventsStreamStartsWithTheSnapshotThenLiveEvents) {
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
  c.stream().close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ViewerTest, EventsSnapshotHoldsTheLast200EventsAndThePrepareJob) {
  auto hub = hubOf("busy");
  for (int i = 0; i < 250; i++) hub->Publish("download.progress", "step " + std::to_string(i));
  auto ws = srv_->getWorkspaceByID("busy");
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
  auto refused = httptest::get(port(), "/ws/events", "GET", "",
                               {{"Origin", "http://evil.example"},
                                {"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "{\"error\":\"origin not allowed\"}\n");
  // The viewer's own page is of the same origin.
  wstest::Client same(port(), "/ws/events", {{"Origin", "http://127.0.0.1:" + std::to_string(port())}});
  EXPECT_TRUE(same.ok()) << same.error.message();
}

}  // namespace
}  // namespace api

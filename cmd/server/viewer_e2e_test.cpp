// The viewer end to end: the built program starts a machine (real QEMU under
// software emulation with OVMF), headless Chromium opens the noVNC page the
// program serves and must see the firmware's screen through /ws/vnc, for
// both transports; /ws/events shows the start live.
#include <gtest/gtest.h>

#include "cmd/server/testdata/server_process.h"
#include "internal/api/workspace.h"
#include "internal/api/wstest.h"

namespace {

using namespace std::chrono_literals;

class ViewerE2ETest : public servertest::ServerProcessTest {
 protected:
  void TearDown() override {
    if (proc_ && proc_->alive()) {
      for (const auto& id : started_) (void)httptest::get(port_, "/api/v1/vm/force-stop?workspace=" + id, "POST");
    }
    ServerProcessTest::TearDown();
  }

  // A UEFI machine with a blank disk (so it counts as installed), written
  // before the workspace is first touched.
  void machine(const std::string& id, const std::string& transport, int64_t display) {
    dir_.write("var/config/workspaces/" + id + "/config.yaml",
               fmt::format("vm:\n  enableKVM: false\n  bootProfile: uefi\n  memory: 256M\n  diskSize: 64M\n"
                           "  vncTransport: {}\n  vncDisplay: {}\n"
                           "viewer:\n  enabled: true\n  noVNCWebPath: /usr/share/novnc\n",
                           transport, display));
    std::string images = dir_.file("var/images/" + id);
    ASSERT_FALSE(base::mkdirAll(images));
    auto made = testsupport::runWithTimeout("qemu-img", {"create", "-f", "qcow2", images + "/disk.qcow2", "64M"}, 30s);
    ASSERT_TRUE(made.status.success()) << made.output;
  }

  void start(const std::string& id) {
    auto r = httptest::get(port_, "/api/v1/vm/start?workspace=" + id, "POST");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body << "\n" << log();
    started_.push_back(id);
  }

  // Runs the browser on the workspace's viewer page; returns its report.
  base::RunResult browse(const std::string& id, const std::string& screenshot) {
    std::string page = fmt::format("http://127.0.0.1:{}{}", port_, api::viewerURLForWorkspace(id));
    std::string profile = dir_.file("chromium-" + id);
    EXPECT_FALSE(base::mkdirAll(profile));
    return testsupport::runWithTimeout(
        "/usr/bin/python3",
        {testsupport::sourceDir() + "/cmd/server/testdata/viewer_check.py", page, screenshot, profile, "150"}, 200s,
        testsupport::childHomeEnv(dir_.file("browser-" + id)));
  }

  std::vector<std::string> started_;
};

TEST_F(ViewerE2ETest, BrowserShowsTheFirmwareThroughBothTransports) {
  int64_t display = wstest::freeVNCDisplay(61);
  machine("tcp", "websockify", display);
  machine("qemu", "qemu-websocket", display);
  ASSERT_NO_FATAL_FAILURE(startServing());

  wstest::Client events(port_, "/ws/events?workspace=tcp");
  ASSERT_TRUE(events.ok()) << events.error.message();
  auto first = events.read();
  ASSERT_TRUE(first);
  base::json snapshot = base::parseJSON(first->data).value_or(base::json());
  EXPECT_EQ(snapshot["type"], "snapshot");
  EXPECT_EQ(snapshot["message"], "initial state");

  struct Case {
    std::string workspace;
  } cases[] = {{"tcp"}, {"qemu"}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start(c.workspace));
    if (c.workspace == "tcp") {
      bool sawStart = false;
      while (!sawStart) {
        auto live = events.read();
        ASSERT_TRUE(live) << "the events stream ended before vm.start";
        sawStart = base::parseJSON(live->data).value_or(base::json())["type"] == "vm.start";
      }
    }
    std::string shot = testsupport::binaryDir() + "/viewer-" + c.workspace + ".png";
    base::RunResult seen = browse(c.workspace, shot);
    EXPECT_TRUE(seen.status.success()) << c.workspace << ": " << seen.output << "\n" << log();
    EXPECT_TRUE(base::isRegularFile(shot)) << shot;
    auto stopped = httptest::get(port_, "/api/v1/vm/force-stop?workspace=" + c.workspace, "POST");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200) << stopped->body;
  }
  events.close();
}

}  // namespace

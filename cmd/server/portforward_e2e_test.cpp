// The port-forward, monitor and wizard endpoints driven over HTTP against
// the built program, with real QEMU under software emulation where a
// machine runs: forwards reach QEMU's user network, open and close host
// ports, and come back at the next start.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <re2/re2.h>

#include "cmd/server/testdata/vm_server_fixture.h"

namespace {

using namespace std::chrono_literals;

// Builds on VMServerTest, whose api(), json(), stored(), logged(), machine() and startServing()
// the tests use. The helpers build forward bodies and count QEMU's own rules.
class PortForwardE2ETest : public servertest::VMServerTest {
 protected:
  httptest::Response forward(const std::string& id, const std::string& body) {
    return api("POST", "/api/v1/port-forward", id, body);
  }
  static std::string tcpForward(int hostPort, const std::string& mappingID = "") {
    // The id member appears only when mappingID is non-empty. Otherwise the server picks the id.
    std::string id = mappingID.empty() ? "" : fmt::format("\"id\":\"{}\",", mappingID);
    // The doubled braces are literal ones. tcpForward(8080, "web") gives
    // {"id":"web","protocol":"tcp","hostPort":8080,"guestPort":80}.
    return fmt::format("{{{}\"protocol\":\"tcp\",\"hostPort\":{},\"guestPort\":80}}", id, hostPort);
  }
  // QEMU's own text for "info usernet", through the monitor route.
  std::string usernet(const std::string& id) {
    auto r = api("POST", "/api/v1/qemu/monitor", id, R"({"commandLine":"info usernet"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // A missing output gives an empty string, so rules() then counts 0.
    return json(r).value("output", std::string());
  }
  // The host-forward rules of QEMU's user network on port.
  int rules(const std::string& id, int port) {
    std::string text = usernet(id);
    re2::StringPiece in(text);
    // Matches a host-forward row: a number, a source address, then the port. The trailing \s keeps
    // port 80 from matching a row for 8080.
    RE2 rule(fmt::format(R"(TCP\[HOST_FORWARD\]\s+\d+\s+\S+\s+{}\s)", port));
    int n = 0;
    while (RE2::FindAndConsume(&in, rule)) n++;
    return n;
  }
};

TEST_F(PortForwardE2ETest, StoppedMachineStoresAndRefuses) {
  ASSERT_NO_FATAL_FAILURE(machine("a"));
  ASSERT_NO_FATAL_FAILURE(startServing());

  auto created = forward("a", tcpForward(8080, "web"));
  ASSERT_EQ(created.status, 201) << created.body;
  // The answer adds guestAddress and enabled to what was sent, and the stored list holds exactly
  // this mapping.
  EXPECT_EQ(created.body,
            "{\"id\":\"web\",\"protocol\":\"tcp\",\"hostPort\":8080,\"guestAddress\":\"20.20.20.21\","
            "\"guestPort\":80,\"enabled\":true}\n");
  EXPECT_EQ(stored("a")["portForwards"], base::json::array({json(created)}));
  EXPECT_TRUE(logged("[event] workspace=a type=portforward.update message=\"port-forward mapping stored\" "
                     "data={\"id\":\"web\"}"));

  // 3389 is refused as reserved, with 409.
  auto reserved = forward("a", tcpForward(3389));
  EXPECT_EQ(reserved.status, 409);
  EXPECT_EQ(reserved.body, "{\"error\":\"host port is reserved: 3389\"}\n");
  // A repeated id is refused even with another host port.
  auto again = forward("a", tcpForward(9000, "web"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"port-forward id \\\"web\\\" already exists\"}\n");
  // An empty id after the slash gives 400, not a lookup.
  auto noID = api("DELETE", "/api/v1/port-forward/", "a");
  EXPECT_EQ(noID.status, 400);
  EXPECT_EQ(noID.body, "{\"error\":\"valid mapping id is required\"}\n");

  auto idle = api("POST", "/api/v1/qemu/monitor", "a", R"({"commandLine":"info status"})");
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.body, "{\"error\":\"vm is not running\"}\n");
  // After the refusals above, only the one mapping is stored.
  EXPECT_EQ(stored("a")["portForwards"].size(), 1u);
}

TEST_F(PortForwardE2ETest, ForwardsReachQEMUAndComeBackAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(machine("q"));
  ASSERT_NO_FATAL_FAILURE(startServing());
  const int stoppedPort = testsupport::freeLoopbackPort();
  // Stored while the machine is stopped, so it is the start that must apply it.
  ASSERT_EQ(forward("q", tcpForward(stoppedPort, "early")).status, 201);
  auto started = api("POST", "/api/v1/vm/start", "q");
  ASSERT_EQ(started.status, 200) << started.body << log();

  auto status = api("POST", "/api/v1/qemu/monitor", "q", R"({"commandLine":"info status"})");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json(status)["commandLine"], "info status");
  EXPECT_EQ(json(status)["output"], "VM status: running");
  // Stored before the start, applied by it.
  EXPECT_EQ(rules("q", stoppedPort), 1);
  EXPECT_TRUE(testsupport::tcpConnects(stoppedPort));

  const int livePort = testsupport::freeLoopbackPort();
  // Nothing listens on the port before the forward, so the connect after it is the forward's
  // doing.
  ASSERT_FALSE(testsupport::tcpConnects(livePort));
  auto live = forward("q", tcpForward(livePort, "live"));
  ASSERT_EQ(live.status, 201) << live.body;
  EXPECT_EQ(rules("q", livePort), 1);
  EXPECT_TRUE(testsupport::tcpConnects(livePort));
  auto removed = api("DELETE", "/api/v1/port-forward/live", "q");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"id\":\"live\",\"removed\":true}\n");
  // Removing the mapping removes QEMU's rule and closes the host port.
  EXPECT_EQ(rules("q", livePort), 0);
  EXPECT_FALSE(testsupport::tcpConnects(livePort));

  // Ten requests for one host port at once: one is stored, one rule in QEMU.
  int racedPort = testsupport::freeLoopbackPort();
  while (racedPort == livePort) racedPort = testsupport::freeLoopbackPort();
  std::vector<std::future<httptest::Response>> answers;
  for (int i = 0; i < 10; i++) {
    // Ten concurrent POSTs with no id on the same host port. racedPort is captured by reference
    // but no longer changes.
    answers.push_back(std::async(std::launch::async, [&] { return forward("q", tcpForward(racedPort)); }));
  }
  int created = 0;
  for (auto& a : answers) {
    auto r = a.get();
    if (r.status == 201) {
      created++;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      // Each loser gets 409 with the conflict message.
      EXPECT_EQ(error(r), fmt::format("mapping for tcp:{} already exists", racedPort));
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(rules("q", racedPort), 1);
  // The two stored mappings are "early" and the one raced winner. "live" was removed.
  EXPECT_EQ(stored("q")["portForwards"].size(), 2u);

  // The next start replays what is stored: both forwards, not the removed one.
  ASSERT_EQ(api("POST", "/api/v1/vm/force-stop", "q").status, 200);
  // The force-stop ends QEMU, and the host port with it.
  EXPECT_FALSE(testsupport::tcpConnects(racedPort));
  ASSERT_EQ(api("POST", "/api/v1/vm/start", "q").status, 200) << log();
  EXPECT_EQ(rules("q", stoppedPort), 1);
  EXPECT_EQ(rules("q", racedPort), 1);
  EXPECT_EQ(rules("q", livePort), 0);
  EXPECT_TRUE(testsupport::tcpConnects(racedPort));
  // The replay at the start logged no failure.
  EXPECT_EQ(log().find("failed to apply some port-forward mappings"), std::string::npos);
}

TEST_F(PortForwardE2ETest, WizardOptions) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  auto options = httptest::get(port_, "/api/v1/wizard/options");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header("content-type"), "application/json");
  base::json p = json(*options);
  // Exactly two catalog images, in this order.
  ASSERT_EQ(p["images"].size(), 2u) << options->body;
  EXPECT_EQ(p["images"][0]["id"], "microsoft-win11-pro-x64-en-us");
  EXPECT_EQ(p["images"][1]["id"], "microsoft-win11-pro-x64-zh-cn");
  EXPECT_EQ(base::marshalCompact(p["defaults"]),
            R"({"catalogId":"microsoft-win11-pro-x64-en-us","imageSource":"microsoft","version":"win11x64",)"
            R"("language":"en","bootProfile":"uefi-tpm","vncTransport":"websockify","vmPreset":"balanced"})");
  auto bad = httptest::get(port_, "/api/v1/wizard/options?workspace=-x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // "-x" breaks the rule on the first character of a workspace id.
  EXPECT_EQ(bad->body, "{\"error\":\"workspace id must start with a letter or number\"}\n");
  auto head = httptest::get(port_, "/api/v1/wizard/options", "HEAD");
  ASSERT_TRUE(head);
  // HEAD is not accepted on this route.
  EXPECT_EQ(head->status, 405);
}

}  // namespace

// The bridges against a real QEMU's VNC server and its WebSocket listener.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/api/vnc_bridge.h"
#include "internal/api/wstest.h"
#include "internal/vm/launch.h"
#include "internal/base/process.h"
#include "tests/support/support.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// QEMU with no machine, only a VNC display with its WebSocket listener.
class QEMUVNCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv_.listenErr);
    display_ = wstest::freeVNCDisplay(41);
    base::SpawnOptions o;
    o.program = "qemu-system-x86_64";
    o.args = {"-machine", "none", "-nodefaults", "-display", "none", "-S",
              "-vnc", fmt::format("127.0.0.1:{},websocket=on", display_)};
    auto p = base::Process::spawn(o);
    ASSERT_TRUE(p) << p.error().text();
    qemu_ = *p;
    ASSERT_TRUE(testsupport::eventually([&] { return wstest::loopbackPortAccepting(vm::kVNCWebsocketBasePort + display_); }, 60s));
    srv_.tcpPort = vm::kVNCTCPBasePort + display_;
    srv_.qemuPort = vm::kVNCWebsocketBasePort + display_;
  }
  void TearDown() override {
    if (!qemu_) return;
    (void)qemu_->signal(SIGKILL);
    (void)qemu_->wait(base::Context::background());
  }

  wstest::BridgeServer srv_;
  int64_t display_ = 0;
  std::shared_ptr<base::Process> qemu_;
};

TEST_F(QEMUVNCTest, BothBridgesCarryTheServersGreeting) {
  struct Case {
    std::string path, offer, answered;
  } cases[] = {
      {"/tcp", "", ""},
      {"/qemu", "", ""},
      {"/qemu", "binary", "binary"},
  };
  for (const Case& c : cases) {
    wstest::Headers h;
    if (!c.offer.empty()) h.push_back({"Sec-WebSocket-Protocol", c.offer});
    wstest::Client browser(srv_.port(), c.path, h);
    ASSERT_TRUE(browser.ok()) << c.path << " " << c.offer << ": " << browser.error.message();
    EXPECT_EQ(browser.subprotocol(), c.answered) << c.path << " " << c.offer;
    auto greeting = browser.read();
    ASSERT_TRUE(greeting) << c.path << " " << c.offer;
    EXPECT_FALSE(greeting->text);
    EXPECT_EQ(greeting->data, "RFB 003.008\n") << c.path << " " << c.offer;
    browser.close();
  }
}

}  // namespace
}  // namespace api

// Tests: a server whose every path lies in a scratch folder, answered in
// memory, with helpers for workspaces, the stored state and log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/web/httptest.h"
#include "internal/api/server.h"
#include "internal/api/testdata/server_peer.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/json.h"
#include "internal/vm/testdata/machine_fixture.h"
#include "internal/vm/testdata/power_button_guest.h"
#include "tests/support/support.h"

namespace api::testing {

using vm::testing::LogCapture;

struct Answer {
  int status = 0;
  std::string body;
  ResponseWriter w;
  std::string header(const std::string& n) { return httptest::headerOf(w, n); }
  base::json json() const { return base::parseJSON(body).value_or(base::json()); }
  std::string error() const { return json().value("error", std::string()); }
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  void TearDown() override {
    if (!srv_) return;
    for (const auto& ws : peer().snapshotWorkspaces()) (void)ws->vmMgr->ForcePowerOff(base::Context::background());
  }

  // Builds the server again; extra options apply after the fixture's own,
  // so one of them (another image folder, say) replaces the fixture's.
  void build(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithVMImageDir(dir_.file("images")), WithISOCacheDir(dir_.file("cache/iso")),
                                WithDriversArchivePath(dir_.file("drivers.txz"))};
    opts.insert(opts.end(), extra.begin(), extra.end());
    ServerPaths paths{.addr = "127.0.0.1:0",
                      .cfgPath = dir_.file("config/config.yaml"),
                      .cfgBaseDir = dir_.file("config"),
                      .definePath = dir_.file("dockur/define.sh"),
                      .assetsDir = dir_.file("dockur/assets"),
                      .statePath = dir_.file(stateFile_)};
    auto s = Server::New(paths, opts);
    ASSERT_TRUE(s) << s.error().text();
    srv_ = *s;
  }
  ServerTestPeer peer() { return ServerTestPeer(srv_); }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const httptest::Headers& headers = {}) {
    Request r = httptest::newRequest(method, target, body, headers);
    Answer a;
    srv_->serveHTTP(a.w, r);
    a.status = a.w.status();
    a.body = httptest::bodyOf(a.w);
    return a;
  }

  // Writes the workspace's configuration file (YAML over the defaults)
  // before the workspace is first touched.
  void configure(const std::string& id, const std::string& yaml) {
    std::string path = peer().workspacePaths(id).cfgPath;
    ASSERT_FALSE(base::mkdirAll(base::dirName(path)));
    ASSERT_FALSE(base::writeFileAtomic(path, yaml));
  }
  // Configures a workspace for real QEMU whose disk is the guest that powers
  // off when its ACPI button is pressed.
  void powerButtonMachine(const std::string& id) {
    configure(id,
              "vm:\n  enableKVM: false\n  bootProfile: legacy\n  memory: 256M\n  vncDisplay: 41\n"
              "viewer:\n  enabled: false\n");
    std::string raw = dir_.write("boot.raw", vm::testing::powerButtonDiskImage());
    std::string dir = peer().workspacePaths(id).vmImageDir;
    ASSERT_FALSE(base::mkdirAll(dir));
    auto made = testsupport::runWithTimeout("qemu-img", {"convert", "-f", "raw", "-O", "qcow2", raw, dir + "/disk.qcow2"},
                                            std::chrono::seconds(30));
    ASSERT_TRUE(made.status.success()) << made.output;
  }
  std::shared_ptr<workspaceRuntime> workspace(const std::string& id) {
    auto ws = peer().getOrCreateWorkspace(id);
    EXPECT_TRUE(ws) << ws.error().text();
    return ws.value_or(nullptr);
  }
  // Waits until the stored state satisfies pred.
  bool stateBecomes(const std::shared_ptr<workspaceRuntime>& ws, std::function<bool(const state::RuntimeState&)> pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testsupport::eventually([&] { return pred(ws->store->Snapshot()); }, limit);
  }
  // The events of ws of that type, oldest first.
  static std::vector<events::Event> ofType(const std::shared_ptr<workspaceRuntime>& ws, const std::string& type) {
    std::vector<events::Event> out;
    for (auto& e : ws->hub->Recent(0)) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  testsupport::TempDir dir_;
  std::string stateFile_ = "config/runtime.json";  // below dir_; set before build
  std::shared_ptr<Server> srv_;
};

}  // namespace api::testing

// Tests: the built program with machines in its workspaces (real QEMU under
// software emulation, or a stand-in program), driven over HTTP.
#pragma once

#include <string>
#include <vector>

#include "cmd/server/testdata/server_process.h"

namespace servertest {

// Every workspace a test touched is forced off before the program is killed,
// so that the machines end the way they would in use.
class VMServerTest : public ServerProcessTest {
 protected:
  void TearDown() override {
    if (proc_ && proc_->alive()) {
      for (const auto& id : touched_) (void)api("POST", "/api/v1/vm/force-stop", id);
    }
    ServerProcessTest::TearDown();
  }

  std::string cfgPath(const std::string& id) const {
    return id == "default" ? dir_.file("var/config/config.yaml")
                           : dir_.file("var/config/workspaces/" + id + "/config.yaml");
  }
  std::string statePath(const std::string& id) const {
    return id == "default" ? dir_.file("var/config/runtime.json")
                           : dir_.file("var/config/workspaces/" + id + "/runtime.json");
  }
  std::string imageDir(const std::string& id) const { return dir_.file("var/images/" + id); }

  // A machine for real QEMU (or the program given), written before the
  // workspace is first touched; with a disk it reads "ready".
  void machine(const std::string& id, bool disk = true, const std::string& qemu = "",
               const std::string& bootProfile = "legacy") {
    std::string yaml = "vm:\n  enableKVM: false\n  bootProfile: " + bootProfile +
                       "\n  memory: 256M\n  diskSize: 64M\n  vncDisplay: 41\n";
    if (!qemu.empty()) yaml += "  qemuBinary: " + qemu + "\n";
    yaml += "viewer:\n  enabled: false\n";
    dir_.write(cfgPath(id).substr(dir_.path().size() + 1), yaml);
    if (disk) {
      ASSERT_FALSE(base::mkdirAll(imageDir(id)));
      auto made = testsupport::runWithTimeout("qemu-img", {"create", "-f", "qcow2", imageDir(id) + "/disk.qcow2", "64M"}, 30s);
      ASSERT_TRUE(made.status.success()) << made.output;
    }
    touched_.push_back(id);
  }

  httptest::Response api(const std::string& method, const std::string& path, const std::string& id,
                         const std::string& body = "", const httptest::Headers& headers = {}) {
    auto r = httptest::get(port_, path + "?workspace=" + id, method, body, headers);
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(httptest::Response{});
  }
  static base::json json(const httptest::Response& r) { return base::parseJSON(r.body).value_or(base::json()); }
  static std::string error(const httptest::Response& r) { return json(r).value("error", std::string()); }
  base::json stored(const std::string& id) {
    return base::parseJSON(base::readFile(statePath(id)).value_or("")).value_or(base::json());
  }
  bool logged(const std::string& part, std::chrono::milliseconds limit = 30s) {
    return testsupport::eventually([&] { return log().find(part) != std::string::npos; }, limit);
  }

  std::vector<std::string> touched_;
};

}  // namespace servertest

// Tests: the server fixture with machines run by the scripted stand-in for
// QEMU, every command it receives traced. Test targets need
// vm_use_fake_qemu() in CMake.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/testdata/server_fixture.h"
#include "internal/base/text.h"
#include "internal/vm/testdata/fake_qemu.h"

namespace api::testing {

class FakeMachineFixture : public ServerFixture {
 protected:
  using Settings = std::map<std::string, std::string>;

  // A workspace whose machine is the stand-in with settings; with a disk it
  // reads "ready", without one it needs the prepared ISO.
  std::shared_ptr<workspaceRuntime> machine(const std::string& id, Settings settings = {}, bool disk = true,
                                            const std::string& extraYAML = "") {
    settings["FAKE_QEMU_TRACE"] = trace(id);
    std::string qemu = vm::testing::writeFakeQEMU(dir_, settings, "qemu-" + id);
    configure(id, "vm:\n  enableKVM: false\n  bootProfile: legacy\n  qemuBinary: " + qemu +
                      "\nviewer:\n  enabled: false\n" + extraYAML);
    if (disk) dir_.write("images/" + id + "/disk.qcow2", "disk");
    return workspace(id);
  }
  std::string trace(const std::string& id) const { return dir_.file("trace-" + id + ".jsonl"); }
  // The commands the machine of id received, oldest first.
  std::vector<base::json> traced(const std::string& id) {
    std::vector<base::json> out;
    for (auto& line : base::split(base::readFile(trace(id)).value_or(""), '\n')) {
      if (auto j = base::parseJSON(line)) out.push_back(*j);
    }
    return out;
  }
  size_t commands(const std::string& id, const std::string& name) {
    size_t n = 0;
    for (const auto& c : traced(id)) n += c.value("execute", "") == name;
    return n;
  }
  // The human-monitor lines the machine of id received, oldest first.
  std::vector<std::string> monitorLines(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& c : traced(id)) {
      if (c.value("execute", "") == "human-monitor-command") out.push_back(c["arguments"].value("command-line", ""));
    }
    return out;
  }
};

}  // namespace api::testing

// Tests: one manager over a scratch workspace (legacy boot, no KVM, the QMP
// socket and image folder in the scratch folder) and helpers to look at its
// run and at the events it published. TearDown kills a QEMU left running.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "tests/support/support.h"

namespace vm::testing {

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::Default(dir_.path());
    cfg_.vm.enableKVM = false;
    cfg_.vm.bootProfile = "legacy";
    cfg_.vm.diskSize = "64M";
    cfg_.vm.qmpSocketPath = dir_.file("qmp.sock");
    hub_ = events::NewHub();
    useTimeouts({});
  }
  // A new manager over the same workspace and hub, with these time limits.
  void useTimeouts(const Timeouts& t) {
    m_ = NewManager(lockedConfig(cfg_, cfgMu_), hub_,
                    {WithImageDir(dir_.file("img")), WithLogDir(dir_.file("img")), WithTimeouts(t)});
  }
  void TearDown() override {
    auto [p, done] = run();
    if (p) (void)p->signal(SIGKILL);  // gone already is fine
    if (done) done->waitFor(std::chrono::seconds(10));
  }

  // The current QEMU and its exit signal, which fires after vm.exit.
  std::pair<std::shared_ptr<base::Process>, std::shared_ptr<base::Signal>> run() {
    auto g = peer().lock();
    return {peer().proc(), peer().exitCh()};
  }
  std::shared_ptr<QMPDomain> domain() {
    auto g = peer().lock();
    return peer().domain();
  }
  // Kills QEMU from outside and waits until its exit has been published.
  void killQEMU() {
    auto [p, done] = run();
    ASSERT_TRUE(p && done);
    ASSERT_FALSE(p->signal(SIGKILL));
    ASSERT_TRUE(done->waitFor(std::chrono::seconds(10)));
  }

  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (auto& e : hub_->Recent(0)) out.push_back(e.type);
    return out;
  }
  // The last event of that type (an empty event when there is none).
  events::Event last(const std::string& type) {
    auto all = hub_->Recent(0);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->type == type) return *it;
    }
    return {};
  }
  size_t count(const std::string& type) {
    auto t = types();
    return static_cast<size_t>(std::count(t.begin(), t.end(), type));
  }
  std::string logPath() const { return dir_.file("img/qemu.log"); }
  std::string log() const { return base::readFile(logPath()).value_or(""); }

  ManagerTestPeer peer() { return ManagerTestPeer(m_); }

  testsupport::TempDir dir_;
  config::Config cfg_;
  std::shared_mutex cfgMu_;
  std::shared_ptr<events::Hub> hub_;
  std::shared_ptr<Manager> m_;
};

}  // namespace vm::testing

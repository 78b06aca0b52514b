// Tests: the log lines written meanwhile, and the manager fixture with a few
// more helpers for the machine operations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/vm/testdata/manager_fixture.h"

namespace vm::testing {

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::setLogSink([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::setLogSink(nullptr); }
  // The lines that contain part, in order.
  std::vector<std::string> matching(const std::string& part) {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The manager fixture without the viewer, its image folder made, and a few
// more ways to look at the events.
class MachineFixture : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    cfg_.vm.memory = "256M";
    cfg_.viewer.enabled = false;
    ASSERT_FALSE(base::mkdirAll(base::dirName(m_->DiskPath())));
  }

  std::vector<events::Event> ofType(const std::string& type) const {
    std::vector<events::Event> out;
    for (auto& e : hub_->Recent(0)) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Position of the first event of type among all published.
  size_t indexOf(const std::string& type) const {
    auto all = hub_->Recent(0);
    return std::find_if(all.begin(), all.end(), [&](const events::Event& e) { return e.type == type; }) - all.begin();
  }
  int pid() {
    auto p = run().first;
    return p ? p->pid() : 0;
  }
};

}  // namespace vm::testing

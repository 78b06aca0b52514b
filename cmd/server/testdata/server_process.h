// Tests: the built program on a free loopback port with every path below a
// scratch base folder, run to its end or kept serving.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/httptest.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "tests/support/support.h"

namespace servertest {

using namespace std::chrono_literals;

inline std::string serverBinary() { return testsupport::binaryDir() + "/server"; }

// A scratch base folder with dockur's files and every path of the program
// below it; helpers run the program to its end or keep it serving.
class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("base/dockur/define.sh", "#!/usr/bin/env bash\n");
    ASSERT_FALSE(base::mkdirAll(dir_.file("base/dockur/assets")));
    port_ = testsupport::freeLoopbackPort();
  }

  std::vector<std::string> args(const std::string& baseDir = "") {
    return {"-addr", addr(), "-base-dir", baseDir.empty() ? dir_.file("base") : baseDir,
            "-config-base-dir", dir_.file("var/config"), "-config", dir_.file("var/config/config.yaml"),
            "-state-path", dir_.file("var/config/runtime.json"), "-vm-image-dir", dir_.file("var/images"),
            "-iso-cache-dir", dir_.file("var/cache/iso"), "--drivers-archive", dir_.file("var/drivers.txz")};
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  base::RunResult runToEnd(const std::vector<std::string>& a) {
    return testsupport::runWithTimeout(serverBinary(), a, 30s);
  }

  // Starts the program and waits until it serves and its start-up is
  // through: /healthz answers and the entry has logged the line that comes
  // right before it routes SIGINT and SIGTERM (held until then), so a
  // signal from here on ends it through its shutdown.
  void startServing() {
    ASSERT_NO_FATAL_FAILURE(startUntilFirstAnswer());
    bool started = testsupport::eventually(
        [&] { return log().find(kStartedLine, logStart_) != std::string::npos || !proc_->alive(); }, 30s);
    ASSERT_TRUE(started && proc_->alive()) << log();
  }

  // Starts the program and waits for its first /healthz answer only. The
  // port was free when it was picked but may have been taken since (a
  // restart binds it again): then the program ends at once and is started
  // on another port.
  void startUntilFirstAnswer() {
    for (int attempt = 0;; attempt++) {
      size_t logStart = log().size();
      logStart_ = logStart;
      base::SpawnOptions o;
      o.program = serverBinary();
      o.args = args();
      o.env = env_;
      o.output = base::OutputMode::AppendToFile;
      o.logPath = dir_.file("server.log");
      auto p = base::Process::spawn(o);
      ASSERT_TRUE(p) << p.error().text();
      proc_ = *p;
      bool serving = testsupport::eventually([&] {
        if (!proc_->alive()) return true;
        auto r = httptest::get(port_, "/healthz");
        return r && r->status == 200;
      });
      if (serving && !proc_->alive()) {
        (void)proc_->waitFor(5s);  // reaped, so the next attempt starts clean
        bool portTaken = log().find("address already in use", logStart) != std::string::npos;
        ASSERT_TRUE(portTaken && attempt < 5) << "the program ended before serving\n" << log();
        port_ = testsupport::freeLoopbackPort();
        continue;
      }
      ASSERT_TRUE(serving) << log();
      return;
    }
  }

  // Sends sig and returns the exit status.
  base::ExitStatus stopWith(int sig) {
    EXPECT_FALSE(proc_->signal(sig));
    auto st = proc_->waitFor(20s);
    EXPECT_TRUE(st) << "the program did not end after the signal";
    if (!st) {
      (void)proc_->signal(SIGKILL);  // the wait below shows whether it ended
      return *proc_->waitFor(5s);
    }
    return *st;
  }

  std::string log() { return base::readFile(dir_.file("server.log")).value_or(""); }

  // A program that had to be killed leaves its machines running: they are
  // killed after it, so that no QEMU outlives the test.
  void TearDown() override {
    if (proc_ && proc_->alive()) {
      (void)proc_->signal(SIGKILL);  // it may end between the check and the signal
      proc_->waitFor(5s);
    }
    for (auto& p : machineProcesses()) {
      (void)p->signal(SIGKILL);  // gone already is fine
      p->waitExit(base::Context::background(), 10s);
    }
  }

  // Every process but the program (QEMU, swtpm) that names a path in the
  // test's image folder.
  std::vector<std::unique_ptr<base::ForeignProcess>> machineProcesses() {
    const std::string images = dir_.file("var/images");
    const std::string program = serverBinary();
    auto found = base::findProcesses([&](const std::vector<std::string>& argv) {
      if (argv.front() == program) return false;
      for (const auto& a : argv) {
        if (a.find(images) != std::string::npos) return true;
      }
      return false;
    });
    EXPECT_TRUE(found) << found.error().text();
    return found ? std::move(*found) : std::vector<std::unique_ptr<base::ForeignProcess>>{};
  }

  // Waits for the program to end by itself and returns its exit status.
  base::ExitStatus waitForExit() {
    auto st = proc_->waitFor(60s);
    EXPECT_TRUE(st) << "the program did not end\n" << log();
    if (!st) {
      (void)proc_->signal(SIGKILL);  // the wait below shows whether it ended
      return *proc_->waitFor(5s);
    }
    return *st;
  }

  // Every line appears in the log, in this order.
  void expectInOrder(const std::vector<std::string>& lines) {
    std::string l = log();
    size_t prev = 0;
    for (const auto& want : lines) {
      size_t found = l.find(want, prev);
      EXPECT_NE(found, std::string::npos) << want << "\n" << l;
      if (found != std::string::npos) prev = found;
    }
  }

  static constexpr std::string_view kStartedLine =
      "[inhibit-stop] initialization complete; waiting for registration or shutdown event";

  testsupport::TempDir dir_;
  int port_ = 0;
  size_t logStart_ = 0;  // where the log of the latest start begins
  std::shared_ptr<base::Process> proc_;
  std::vector<std::string> env_;  // the program's environment
};

}  // namespace servertest

// The platform-driven shutdown of the built program while a machine runs:
// real QEMU under software emulation, the stand-in platform on a Unix
// socket with mutual TLS.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "cmd/server/testdata/fake_platform_env.h"
#include "cmd/server/testdata/vm_server_fixture.h"
#include "internal/base/fd.h"
#include "internal/vm/testdata/power_button_guest.h"

namespace {

using namespace std::chrono_literals;

// QEMU's VNC server for the fixture's display 41.
constexpr int kVNCPort = 5900 + 41;

// The display size QEMU's VNC server gives a new client, or nullopt when
// it cannot be read (yet).
std::optional<std::pair<int, int>> displaySize(int port) {
  base::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  int fd = sock.get();
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto readN = [fd](size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  };
  auto writeAll = [fd](const std::string& s) { return write(fd, s.data(), s.size()) == ssize_t(s.size()); };
  std::optional<std::pair<int, int>> size;
  // Version, no authentication (type 1), a shared session, then the
  // server's first four bytes of ServerInit: width and height.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && readN(12) && writeAll("RFB 003.008\n")) {
    auto count = readN(1);
    if (count && readN(static_cast<unsigned char>((*count)[0])) && writeAll(std::string(1, '\x01')) && readN(4) &&
        writeAll(std::string(1, '\x01'))) {
      if (auto init = readN(4)) {
        auto byte = [&](int i) { return static_cast<unsigned char>((*init)[i]); };
        size = std::pair{byte(0) << 8 | byte(1), byte(2) << 8 | byte(3)};
      }
    }
  }
  return size;
}

class InhibitE2ETest : public servertest::VMServerTest {
 protected:
  // The platform, then the program with a shortened grace period and
  // budget, registered with the platform.
  void serveWithPlatform() {
    platform_ = servertest::startPlatform(dir_, fakeplatform::Mode::Inhibit, env_);
    ASSERT_TRUE(platform_);
    env_.push_back("WINVM_SHUTDOWN_GRACE_MS=" + std::to_string(kGrace.count()));
    env_.push_back("WINVM_SHUTDOWN_BUDGET_MS=" + std::to_string(kBudget.count()));
    ASSERT_NO_FATAL_FAILURE(startServing());
    ASSERT_TRUE(platform_->waitRegistrations(1)) << log();
  }

  // Starts the workspace's machine; its QEMU's pid.
  int startMachine(const std::string& id) {
    auto started = api("POST", "/api/v1/vm/start", id);
    EXPECT_EQ(started.status, 200) << started.body << log();
    qemuPid_ = json(started).value("pid", 0);
    return qemuPid_;
  }

  // A QEMU that a failed run left behind would hold the fixed ports of the
  // next test: it goes when its command line is still this test's.
  void TearDown() override {
    VMServerTest::TearDown();
    if (qemuPid_ <= 0) return;
    std::string cmdline = base::readFile(fmt::format("/proc/{}/cmdline", qemuPid_)).value_or("");
    if (cmdline.find(dir_.path()) != std::string::npos) (void)::kill(qemuPid_, SIGKILL);  // it may be gone
  }

  // True when the program ends by itself with status 0, well before the
  // grace period would have run out.
  bool exitsCleanlyBeforeTheGraceEnds() {
    auto st = proc_->waitFor(kExitLimit);
    EXPECT_TRUE(st) << "the program did not end\n" << log();
    if (!st) return false;
    EXPECT_TRUE(st->success()) << st->text() << "\n" << log();
    return st->success();
  }

  std::vector<uint32_t> progress() {
    std::vector<uint32_t> p;
    for (const auto& r : platform_->reports()) p.push_back(r.progress.value_or(0));
    return p;
  }

  // The log line holding part, or "".
  std::string lineWith(const std::string& part) {
    std::string l = log();
    size_t at = l.find(part);
    if (at == std::string::npos) return "";
    size_t begin = l.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return l.substr(begin, l.find('\n', at) - begin);
  }

  size_t count(const std::string& part) {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(part); at != std::string::npos; at = l.find(part, at + 1)) n++;
    return n;
  }

  // Past the limit, a forced stop would be the grace period's doing, not
  // the signal's; the run itself takes seconds.
  static constexpr std::chrono::milliseconds kGrace = 40s;
  static constexpr std::chrono::milliseconds kBudget = 50s;
  static constexpr std::chrono::milliseconds kExitLimit = 30s;

  std::unique_ptr<fakeplatform::Platform> platform_;
  int qemuPid_ = 0;
};

TEST_F(InhibitE2ETest, AGuestThatHonoursACPIPowersOffByItself) {
  ASSERT_NO_FATAL_FAILURE(machine("lab", false));
  std::string raw = dir_.write("boot.raw", vm::testing::powerButtonDiskImage());
  ASSERT_FALSE(base::mkdirAll(imageDir("lab")));
  auto made = testsupport::runWithTimeout(
      "qemu-img", {"convert", "-f", "raw", "-O", "qcow2", raw, imageDir("lab") + "/disk.qcow2"}, 30s);
  ASSERT_TRUE(made.status.success()) << made.output;
  ASSERT_NO_FATAL_FAILURE(serveWithPlatform());
  int pid = startMachine("lab");
  ASSERT_GT(pid, 0);
  // A press before the guest has armed its button would be lost.
  const std::pair armed{vm::testing::kPowerButtonArmedWidth, vm::testing::kPowerButtonArmedHeight};
  ASSERT_TRUE(testsupport::eventually([&] { return displaySize(kVNCPort) == armed; }, 60s)) << log();

  platform_->announce();
  EXPECT_TRUE(exitsCleanlyBeforeTheGraceEnds());

  EXPECT_EQ(progress(), (std::vector<uint32_t>{5, 10, 95, 100})) << log();
  auto reports = platform_->reports();
  if (reports.size() == 4) {
    EXPECT_FALSE(reports[2].error) << *reports[2].error;
    EXPECT_EQ(reports[3].message, "Shutdown completed");
    EXPECT_FALSE(reports[3].error) << *reports[3].error;
  }
  EXPECT_TRUE(platform_->waitHalfClosed(1)) << "the stream is released";
  expectInOrder({
      "shutdown mode=inhibited trigger=PrepareStop",
      fmt::format("[vm] shutdown action=acpi-powerdown pid={} result=sent", pid),
      "[event] workspace=lab type=vm.exit",
      "shutdown mode=inhibited completed duration=",
      "[inhibit-stop] stream released",
  });
  EXPECT_NE(lineWith("type=vm.exit").find("\"unexpected\":false"), std::string::npos) << lineWith("type=vm.exit");
  EXPECT_EQ(count("[vm] shutdown mode=force"), 0u) << "not forced\n" << log();
  EXPECT_EQ(count("[shutdown]"), 0u) << log();
  EXPECT_NE(::kill(pid, 0), 0);
  base::json state = stored("lab");
  EXPECT_EQ(state["vmRunning"], false);
  EXPECT_EQ(state["vmPid"], 0);
}

TEST_F(InhibitE2ETest, ASignalForcesAGuestThatIgnoresACPI) {
  // An empty disk: the firmware finds nothing to boot and never reacts.
  ASSERT_NO_FATAL_FAILURE(machine("deaf"));
  ASSERT_NO_FATAL_FAILURE(serveWithPlatform());
  int pid = startMachine("deaf");
  ASSERT_GT(pid, 0);

  platform_->announce();
  // The power-down has been asked for: the mode waits out the grace period.
  ASSERT_TRUE(logged(fmt::format("[vm] shutdown action=acpi-powerdown pid={} result=sent", pid))) << log();
  ASSERT_FALSE(proc_->signal(SIGTERM));
  EXPECT_TRUE(exitsCleanlyBeforeTheGraceEnds());

  EXPECT_EQ(progress(), (std::vector<uint32_t>{5, 10, 90, 95, 100})) << log();
  auto reports = platform_->reports();
  if (reports.size() == 5) {
    EXPECT_EQ(reports[2].message, "Force stopping remaining virtual machines");
    EXPECT_FALSE(reports[2].error);
    EXPECT_FALSE(reports[3].error) << *reports[3].error;
    EXPECT_EQ(reports[4].message, "Shutdown completed");
  }
  EXPECT_TRUE(platform_->waitHalfClosed(1)) << "the stream is released";
  expectInOrder({
      "shutdown mode=inhibited trigger=PrepareStop",
      "shutdown mode=inhibited signal=terminated forcing remaining VMs",
      fmt::format("[vm] shutdown mode=force pid={} result=", pid),
      "[inhibit-stop] progress sent progress=95",
      "shutdown mode=inhibited completed duration=",
      "[inhibit-stop] stream released",
  });
  EXPECT_EQ(count("progress sent progress=90"), 1u) << log();
  EXPECT_EQ(count("shutdown mode=force phase"), 0u) << "the inhibited mode only\n" << log();
  EXPECT_NE(::kill(pid, 0), 0);
  base::json state = stored("deaf");
  EXPECT_EQ(state["vmRunning"], false);
  EXPECT_EQ(state["vmPid"], 0);
}

}  // namespace

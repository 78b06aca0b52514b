// The QMP client and qemu-img against the real programs, QEMU under
// software emulation.
#include <csignal>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/portforward/portforward.h"
#include "internal/vm/qemu_img.h"
#include "internal/vm/qmp.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// Starts one QEMU per test under software emulation, with a qcow2 disk and an optical drive, and
// checks the QMP client and qemu-img against it. SetUp builds the images, spawns QEMU with its QMP
// socket in the scratch folder and polls until that socket accepts, so every test can connect at
// once. connect() wraps a fresh QMPMonitor in a QMPDomain. Each test works through the domain and
// its monitor, and TearDown kills whatever QEMU is still alive.
const base::Context bg = base::Context::background();

// One QEMU with a qcow2 disk and an optical drive holding a small image,
// its QMP socket in a scratch folder.
class QEMUTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_.file("disk.qcow2");
    iso_ = dir_.write("media.iso", std::string(2048 * 16, '\0'));
    sock_ = dir_.file("qmp.sock");
    // A Unix socket path must fit the socket address's path field together with its terminating
    // NUL, so a longer path could never be bound.
    ASSERT_LE(sock_.size(), 107u) << "scratch folder too deep for a unix socket";
    ASSERT_TRUE(runQEMUImg(bg, "qemu-img", {"create", "-f", "qcow2", disk_, "64M"}));

    base::SpawnOptions opts;
    opts.program = "qemu-system-x86_64";
    // wait=off lets QEMU start the guest without waiting for a QMP client. -nodefaults keeps the
    // drive list down to the two drives declared here, which QueryBlockAndEjectTheOpticalDrive
    // looks up by name.
    opts.args = {"-machine", "q35", "-accel", "tcg", "-display", "none", "-nodefaults", "-m", "128M",
                 "-qmp", "unix:" + sock_ + ",server=on,wait=off",
                 "-drive", "file=" + disk_ + ",id=disk0,if=none,format=qcow2",
                 "-device", "virtio-blk-pci,id=disk0-dev,drive=disk0",
                 "-drive", "file=" + iso_ + ",id=cd0,if=none,format=raw,media=cdrom,readonly=on",
                 "-device", "ide-cd,id=cd0-dev,drive=cd0,bus=ide.0"};
    opts.output = base::OutputMode::AppendToFile;
    opts.logPath = dir_.file("qemu.log");
    auto proc = base::Process::spawn(opts);
    ASSERT_TRUE(proc) << proc.error().text();
    proc_ = *proc;
    // Polls the probe for up to 20s. On failure it prints QEMU's log, since a QEMU that failed to
    // start leaves its reason there.
    ASSERT_TRUE(testsupport::eventually([&] { return probeUnixSocket(bg, sock_, 1s).ok(); }, 20s))
        << base::readFile(opts.logPath).value_or("");
  }
  void TearDown() override {
    if (proc_ && proc_->alive()) {
      (void)proc_->signal(SIGKILL);  // it may end between the check and the signal
      proc_->waitFor(10s);
    }
  }

  std::shared_ptr<QMPDomain> connect() {
    auto mon = QMPMonitor::connect(bg, sock_, 5s);
    // EXPECT rather than ASSERT because ASSERT cannot return a value; callers ASSERT on the
    // nullptr this returns on failure.
    EXPECT_TRUE(mon) << mon.error().text();
    if (!mon) return nullptr;
    auto dom = QMPDomain::create(*mon);
    return dom ? *dom : nullptr;
  }

  testsupport::TempDir dir_;
  std::string disk_, iso_, sock_;
  std::shared_ptr<base::Process> proc_;
};

TEST_F(QEMUTest, NegotiatesQueriesRunsMonitorLinesAndReceivesEvents) {
  auto dom = connect();
  ASSERT_TRUE(dom);
  EXPECT_TRUE(dom->monitor()->greeting()["QMP"]["version"]["qemu"].contains("major"));

  auto st = dom->queryStatus(bg);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->status, "running");

  auto line = portforward::BuildHumanMonitorLine("info version");
  ASSERT_TRUE(line);
  auto reply = dom->run(bg, *line, kQMPMonitorLineTimeout);
  ASSERT_TRUE(reply) << reply.error().text();
  auto doc = base::parseJSON(*reply);
  ASSERT_TRUE(doc) << *reply;
  auto version = portforward::hmpExecuteResultFromJSON(*doc);
  ASSERT_TRUE(version) << version.error().text();
  // The human monitor's version text must contain the major version number that the greeting
  // reports.
  EXPECT_NE(version->output.find(std::to_string(dom->monitor()->greeting()["QMP"]["version"]["qemu"]["major"].get<int>())),
            std::string::npos)
      << version->output;

  auto bad = dom->monitor()->execute(bg, "no-such-command");
  ASSERT_FALSE(bad);
  // A reply carrying an "error" member fails with its desc as the error text.
  EXPECT_EQ(bad.error().text(), "The command no-such-command has not been found");

  // Subscribes before stopping the guest, because a stream only receives events that arrive after
  // it exists, so the STOP event would otherwise be lost.
  auto events = dom->subscribeEvents();
  ASSERT_TRUE(events);
  // An empty base::Error tests false, so ASSERT_FALSE here means the command succeeded.
  ASSERT_FALSE(dom->stop(bg));
  auto [ctx, cancel] = base::Context::withTimeout(bg, 10s);
  // Waits at most 10s; a nullopt from the timeout fails the ASSERT below.
  auto ev = (*events)->next(ctx);
  cancel();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "STOP");
  EXPECT_GT(ev->timestamp.unixSeconds, 0);
  st = dom->queryStatus(bg);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "paused");
  EXPECT_FALSE(st->running);
}

TEST_F(QEMUTest, QueryBlockAndEjectTheOpticalDrive) {
  auto dom = connect();
  ASSERT_TRUE(dom);
  auto find = [&](const std::string& name) -> std::optional<QMPBlockDevice> {
    auto drives = dom->queryBlock(bg);
    EXPECT_TRUE(drives) << drives.error().text();
    if (!drives) return std::nullopt;
    for (auto& d : *drives)
      if (d.device == name) return d;
    return std::nullopt;
  };
  auto cd = find("cd0");
  ASSERT_TRUE(cd);
  EXPECT_TRUE(cd->removable);
  EXPECT_TRUE(cd->inserted);
  EXPECT_EQ(cd->file, iso_);
  EXPECT_EQ(cd->imageFilename, iso_);
  auto disk = find("disk0");
  ASSERT_TRUE(disk);
  EXPECT_FALSE(disk->removable);

  // force ejects even though the guest may hold the tray locked; success shows as inserted turning
  // false.
  ASSERT_FALSE(dom->eject(bg, "cd0", true));
  cd = find("cd0");
  ASSERT_TRUE(cd);
  EXPECT_FALSE(cd->inserted);
  // The drive by its guest device id; already empty is no error.
  EXPECT_FALSE(dom->ejectDeviceID(bg, "cd0-dev", true));
}

TEST_F(QEMUTest, InfoReadsTheDiskWhileQEMUHoldsIt) {
  auto info = readQEMUImgInfo(bg, "qemu-img", disk_);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->snapshots.empty());
  // Without the shared open qemu-img refuses the locked image.
  auto locked = runQEMUImg(bg, "qemu-img", {"info", "--output=json", disk_});
  EXPECT_FALSE(locked);
}

TEST_F(QEMUTest, QuitEndsQEMUAndClosesTheConnection) {
  auto dom = connect();
  ASSERT_TRUE(dom);
  auto err = dom->quit(bg);
  // QEMU may close the socket before its reply is read, so an ErrQMPClosed failure counts as
  // success too.
  EXPECT_TRUE(!err || base::is(err, ErrQMPClosed)) << err.text();
  auto status = proc_->waitFor(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
  // closed turns true only once the reader sees the socket end, which can lag behind the process
  // exit, hence the polling.
  EXPECT_TRUE(testsupport::eventually([&] { return dom->monitor()->closed(); }, 5s));
  EXPECT_TRUE(base::is(dom->stop(bg), ErrQMPClosed));
}

}  // namespace
}  // namespace vm

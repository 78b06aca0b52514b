/*
 * Tests the manager's disk-image creation through ManagerTestPeer, which takes the manager's lock
 * and calls ensureDiskImageLocked with a copy of the fixture's config. Each test edits cfg before
 * calling ensure, because the manager reads cfg through the lambda it was built with. The tests
 * cover creation with the real qemu-img, reuse of an existing disk, a failing tool and a cancelled
 * create. After each failure they check that no file is left at the disk path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = config::Default(tmp.path());
    hub = events::NewHub();
    // The provider lambda captures this, so an edit to cfg made inside a test is what the manager
    // sees the next time it reads its config.
    m = NewManager([this] { return cfg; }, hub);
    ASSERT_FALSE(base::mkdirAll(peer().imageDir()));
  }

  base::Result<std::string> ensure(const base::Context& ctx = base::Context::background()) {
    // The guard g holds the peer's lock for the whole call, and ensureDiskImageLocked runs under
    // it.
    auto g = peer().lock();
    return peer().ensureDiskImageLocked(ctx, m->configCopy());
  }

  std::string script(const std::string& name, const std::string& body) {
    std::string p = tmp.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  ManagerTestPeer peer() { return ManagerTestPeer(m); }

  testsupport::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<events::Hub> hub;
  std::shared_ptr<Manager> m;
};

TEST_F(DiskTest, MissingDiskIsCreatedWithTheConfiguredSize) {
  cfg.vm.diskSize = "1.5G";
  auto p = ensure();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, m->DiskPath());
  auto info = testsupport::runWithTimeout("qemu-img", {"info", "--output=json", *p}, 10s);
  ASSERT_TRUE(info.status.success()) << info.output;
  auto j = base::parseJSON(info.output);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["format"], "qcow2");
  // 1.5G is 1.5 × 1073741824 = 1610612736 bytes, which shows that the size string reached qemu-img
  // unchanged.
  EXPECT_EQ((*j)["virtual-size"], 1610612736);

  auto evs = hub->Recent(0);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "vm.disk");
  EXPECT_EQ(evs[0].message, "creating qcow2 disk");
  EXPECT_EQ(base::marshalCompact(*evs[0].data), R"({"path":")" + *p + R"(","size":"1.5G"})");

  // Present now: used as it is, nothing runs.
  cfg.vm.qemuImgBinary = "/nonexistent/qemu-img";
  EXPECT_TRUE(ensure());
}

TEST_F(DiskTest, FailedCreateLeavesNoDisk) {
  // A tool that writes part of the image and then fails.
  cfg.vm.qemuImgBinary = script("qemu-img", "echo partial > \"$4\"; echo boom; exit 3");
  // The script receives create -f qcow2 path size, so $4 is the disk path. A file exists there
  // when the tool exits 3, and ensure has to remove it.
  auto p = ensure();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "create disk failed: exit status 3: boom\n");
  EXPECT_FALSE(base::lstatPath(m->DiskPath()));

  cfg.vm.qemuImgBinary = "qemu-img";
  cfg.vm.diskSize = "9E";  // reads as a size; qemu-img refuses it
  p = ensure();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("create disk failed: exit status 1: ")) << p.error().text();
  EXPECT_FALSE(base::lstatPath(m->DiskPath()));
}

TEST_F(DiskTest, CancelledCreateIsKilledAndCleanedUp) {
  cfg.vm.qemuImgBinary = script("qemu-img", "echo partial > \"$4\"; exec sleep 30");
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    // Cancellation waits until the fake tool has written its file. That way the test shows that
    // the half-made disk left by a killed create is removed.
    testsupport::eventually([&] { return base::isRegularFile(m->DiskPath()); });
    cancel();
  });
  auto p = ensure(ctx);
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::is(p.error(), base::ErrCanceled));
  EXPECT_TRUE(p.error().text().starts_with("create disk failed: context canceled")) << p.error().text();
  EXPECT_FALSE(base::lstatPath(m->DiskPath()));
}

}  // namespace
}  // namespace vm

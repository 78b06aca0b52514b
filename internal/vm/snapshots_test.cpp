// Disk reset and snapshots of a stopped machine over the real qemu-img, and
// a stand-in qemu-img for outputs the real one never prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <shared_mutex>

#include "internal/base/files.h"
#include "internal/vm/manager.h"
#include "internal/vm/testdata/manager_peer.h"
#include "internal/vm/qemu_img.h"
#include "tests/support/support.h"

namespace vm {
namespace {

// A background context with no deadline, used wherever a test does not exercise cancellation.
const base::Context bg = base::Context::background();

// Each test gets its own temp dir, config, event hub and manager. The manager reads cfg_ through
// lockedConfig, so a test can point vm.qemuImgBinary at a script after SetUp and the next call
// picks it up.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::Default(dir_.path());
    hub_ = events::NewHub();
    m_ = NewManager(lockedConfig(cfg_, cfgMu_), hub_);
  }

  // Creates a real 16 MiB qcow2 image at the manager's disk path. It asserts inside, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test when it fails.
  void makeDisk() {
    ASSERT_FALSE(base::mkdirAll(cfg_.storageDir));
    auto out = runQEMUImg(bg, "qemu-img", {"create", "-f", "qcow2", m_->DiskPath(), "16M"});
    ASSERT_TRUE(out) << out.error().text();
  }

  // A qemu-img stand-in that prints output and exits with code.
  void fakeQEMUImg(const std::string& output, int code = 0) {
    // The output goes into a file the script cats, so text holding quotes or newlines reaches the
    // caller byte for byte.
    std::string out = dir_.write("out.txt", output);
    std::string script = dir_.write("fake-qemu-img", fmt::format("#!/bin/sh\ncat '{}'\nexit {}\n", out, code));
    ::chmod(script.c_str(), 0755);
    cfg_.vm.qemuImgBinary = script;
  }

  // On a list failure this records a non-fatal failure and returns no names, so the calling test
  // goes on.
  std::vector<std::string> names() {
    auto list = m_->ListSnapshots(bg);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    if (list) {
      for (auto& s : *list) out.push_back(s.name);
    }
    return out;
  }

  // Event types in the order the hub holds them, which is also the order they were published.
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    for (auto& e : hub_->Recent(0)) out.push_back(e.type);
    return out;
  }

  // Declared first so it is destroyed last, after the manager and hub that use files inside it.
  testsupport::TempDir dir_;
  config::Config cfg_;
  std::shared_mutex cfgMu_;
  std::shared_ptr<events::Hub> hub_;
  std::shared_ptr<Manager> m_;
};

// qemu-io writes or checks a pattern in the guest's first 4 KiB.
bool diskPattern(const std::string& disk, const char* op, int byte) {
  // Succeeds only if qemu-io exits cleanly and prints no pattern mismatch. A read of the wrong
  // byte can still exit cleanly, so the output must be searched as well.
  base::SpawnOptions opts;
  opts.program = "qemu-io";
  opts.args = {"-c", fmt::format("{} -P {} 0 4k", op, byte), disk};
  opts.output = base::OutputMode::Capture;
  auto r = base::run(bg, opts);
  return r && r->status.success() && r->output.find("Pattern verification failed") == std::string::npos;
}

// Writes 0xaa, snapshots it, overwrites with 0xbb, then restores and reads 0xaa back, which shows
// the restore really reverted the guest data.
TEST_F(SnapshotTest, CreateListRestoreDeleteOnARealDisk) {
  ASSERT_NO_FATAL_FAILURE(makeDisk());
  std::string disk = m_->DiskPath();
  ASSERT_TRUE(diskPattern(disk, "write", 0xaa));
  auto before = base::now();
  // The padded name is trimmed, and the first internal snapshot gets id "1".
  ASSERT_FALSE(m_->CreateSnapshot(bg, " base "));
  auto list = m_->ListSnapshots(bg);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].id, "1");
  EXPECT_EQ((*list)[0].name, "base");
  // The one-second slack lets the check pass when the snapshot time falls into the second before
  // the reading of before.
  EXPECT_GE((*list)[0].createdAt.unixSeconds, before.unixSeconds - 1);

  ASSERT_TRUE(diskPattern(disk, "write", 0xbb));
  ASSERT_FALSE(m_->RestoreSnapshot(bg, "base"));
  EXPECT_TRUE(diskPattern(disk, "read", 0xaa));

  ASSERT_FALSE(m_->DeleteSnapshot(bg, "base"));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(eventTypes(),
            (std::vector<std::string>{"vm.snapshot.create", "vm.snapshot.restore", "vm.snapshot.delete"}));
  // Every snapshot event carries only the trimmed name as its data.
  for (auto& e : hub_->Recent(0)) EXPECT_EQ(base::marshalCompact(*e.data), R"({"name":"base"})");
  EXPECT_EQ(hub_->Recent(0)[0].message, "snapshot created");
  EXPECT_EQ(hub_->Recent(0)[1].message, "snapshot restored");
  EXPECT_EQ(hub_->Recent(0)[2].message, "snapshot deleted");

  // qemu-img's refusal comes back with its output, and nothing is published.
  base::Error err = m_->RestoreSnapshot(bg, "missing");
  // The error names the exact qemu-img command and keeps its exit status and stderr.
  EXPECT_TRUE(err.text().starts_with("qemu-img snapshot -a missing " + disk + " failed: exit status 1: qemu-img: "))
      << err.text();
  // The failed restore published nothing, so the three earlier events are still all there is.
  EXPECT_EQ(hub_->Recent(0).size(), 3u);
}

// Each call here must fail in changeSnapshot before the binary runs, and the script leaves a
// marker file if it is ever started.
TEST_F(SnapshotTest, ChangesCheckTheNameAndTheDiskFirst) {
  // qemu-img must not run for any of these.
  std::string marker = dir_.file("ran");
  std::string script = dir_.write("marking-qemu-img", fmt::format("#!/bin/sh\ntouch '{}'\n", marker));
  ::chmod(script.c_str(), 0755);
  cfg_.vm.qemuImgBinary = script;
  ASSERT_FALSE(base::mkdirAll(cfg_.storageDir));
  // An empty disk file lets the stat pass, so the first three calls fail on the name alone.
  ASSERT_FALSE(base::writeFileAtomic(m_->DiskPath(), ""));
  EXPECT_EQ(m_->CreateSnapshot(bg, "  ").text(), "snapshot name is required");
  EXPECT_EQ(m_->DeleteSnapshot(bg, "-x").text(), "snapshot name must start with a letter or number");
  EXPECT_EQ(m_->RestoreSnapshot(bg, "a b").text(), "snapshot name may only contain letters, numbers, '-', '_' and '.'");
  ASSERT_FALSE(base::removeFile(m_->DiskPath()));
  // With a valid name, the missing disk is now the only thing that fails.
  EXPECT_EQ(m_->CreateSnapshot(bg, "ok").text(), "stat " + m_->DiskPath() + ": no such file or directory");
  EXPECT_FALSE(base::isRegularFile(marker));
  EXPECT_TRUE(hub_->Recent(0).empty());
}

// The second reset finds no disk. It still succeeds and reports the same path, but only the first
// reset publishes an event.
TEST_F(SnapshotTest, ResetDiskTwice) {
  ASSERT_NO_FATAL_FAILURE(makeDisk());
  auto first = m_->ResetDisk();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->deleted);
  EXPECT_EQ(first->path, m_->DiskPath());
  EXPECT_FALSE(base::isRegularFile(m_->DiskPath()));
  auto second = m_->ResetDisk();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->deleted);
  EXPECT_EQ(second->path, m_->DiskPath());
  ASSERT_EQ(hub_->Recent(0).size(), 1u);
  EXPECT_EQ(hub_->Recent(0)[0].type, "vm.disk.reset");
  EXPECT_EQ(hub_->Recent(0)[0].message, "vm disk deleted");
  EXPECT_EQ(base::marshalCompact(*hub_->Recent(0)[0].data), fmt::format(R"({{"path":"{}"}})", m_->DiskPath()));
}

// No disk was ever made, so the stat fails with not-exist and the list is empty, serialised as
// "[]".
TEST_F(SnapshotTest, ListWithoutADiskIsEmpty) {
  auto list = m_->ListSnapshots(bg);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(base::marshalCompact(toJSON(*list)), "[]");
}

TEST_F(SnapshotTest, ListMapsEveryField) {
  ASSERT_NO_FATAL_FAILURE(makeDisk());
  // The fields come in a scrambled order, with padded id and name. The second entry has no icount.
  fakeQEMUImg(R"({"virtual-size": 16777216, "snapshots": [
    {"icount": 77, "vm-clock-nsec": 5, "name": " base ", "date-sec": 1700000000, "date-nsec": 250,
     "vm-clock-sec": 3, "id": " 1 ", "vm-state-size": 4096},
    {"id": "2", "name": "after", "date-sec": 1700000100, "date-nsec": 0, "vm-clock-sec": 0,
     "vm-clock-nsec": 0, "vm-state-size": 0}]})");
  auto list = m_->ListSnapshots(bg);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Snapshot& s = (*list)[0];
  EXPECT_EQ(s.id, "1");
  EXPECT_EQ(s.name, "base");
  // 1700000000 s and 250 ns print with the nanoseconds kept as a fraction.
  EXPECT_EQ(base::formatRFC3339(s.createdAt), "2023-11-14T22:13:20.00000025Z");
  EXPECT_EQ(s.vmSize, 4096);
  EXPECT_EQ(s.vmClock, 3000000005);
  EXPECT_EQ(s.icount, 77);
  EXPECT_EQ((*list)[1].name, "after");
}

TEST_F(SnapshotTest, ListFailures) {
  ASSERT_NO_FATAL_FAILURE(makeDisk());
  // Truncated JSON fails in decoding rather than in the run.
  fakeQEMUImg("{\"snapshots\": [");
  auto list = m_->ListSnapshots(bg);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().text().starts_with("decode qemu-img output: ")) << list.error().text();

  // A non-zero exit returns the full command line and qemu-img's stderr.
  fakeQEMUImg("qemu-img: Could not open 'x': Permission denied\n", 1);
  list = m_->ListSnapshots(bg);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "qemu-img info --force-share --output=json " + m_->DiskPath() +
                                     " failed: exit status 1: qemu-img: Could not open 'x': Permission denied");

  // The disk vanished between the check and the run.
  fakeQEMUImg("qemu-img: Could not open 'x': No such file or directory\n", 1);
  list = m_->ListSnapshots(bg);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
}

// Uses exec so the shell becomes sleep itself. Ending the child on the 200 ms deadline then stops
// the sleep, and the call returns long before 30 s.
TEST_F(SnapshotTest, ListEndsTheChildWithTheScope) {
  ASSERT_NO_FATAL_FAILURE(makeDisk());
  std::string script = dir_.write("slow-qemu-img", "#!/bin/sh\nexec sleep 30\n");
  ::chmod(script.c_str(), 0755);
  cfg_.vm.qemuImgBinary = script;
  auto [ctx, cancel] = base::Context::withTimeout(bg, std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  auto list = m_->ListSnapshots(ctx);
  cancel();
  ASSERT_FALSE(list);
  // The deadline error comes back as ErrDeadlineExceeded, not as an exit-status failure.
  EXPECT_TRUE(base::is(list.error(), base::ErrDeadlineExceeded)) << list.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vm

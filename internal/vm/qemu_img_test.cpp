/*
 * Tests the qemu-img wrapper against the real qemu-img tool, on a fresh 16M qcow2 image for each
 * test. It covers creating, listing, applying and deleting snapshots, and failure texts built from
 * the arguments, the exit status and the tool's own output. It also covers a cancelled context,
 * and parseQEMUImgInfo fed hand-written JSON, including malformed documents and the older key
 * spellings.
 */
#include "internal/vm/qemu_img.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "tests/support/support.h"

namespace vm {
namespace {

const base::Context bg = base::Context::background();

class QEMUImgTest : public ::testing::Test {
 protected:
  // Each test gets its own empty disk in a temporary directory. A failed create stops the test
  // before its body runs.
  void SetUp() override {
    disk_ = dir_.file("disk.qcow2");
    auto out = runQEMUImg(bg, "qemu-img", {"create", "-f", "qcow2", disk_, "16M"});
    ASSERT_TRUE(out) << out.error().text();
  }
  // Returns the tags in qemu-img's order. A failed read counts as a test failure and gives an
  // empty list.
  std::vector<std::string> tags() {
    auto info = readQEMUImgInfo(bg, "qemu-img", disk_);
    EXPECT_TRUE(info) << info.error().text();
    std::vector<std::string> out;
    if (info)
      for (auto& s : info->snapshots) out.push_back(s.tag);
    return out;
  }
  base::Error snapshot(QEMUImgSnapshotOp op, const std::string& name) {
    return runQEMUImgSnapshot(bg, "qemu-img", op, name, disk_);
  }

  testsupport::TempDir dir_;
  std::string disk_;
};

TEST_F(QEMUImgTest, SnapshotsAreCreatedListedAppliedAndDeleted) {
  EXPECT_TRUE(tags().empty());
  ASSERT_FALSE(snapshot(QEMUImgSnapshotOp::Create, "first"));
  ASSERT_FALSE(snapshot(QEMUImgSnapshotOp::Create, "second"));
  auto info = readQEMUImgInfo(bg, "qemu-img", disk_);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->snapshots.size(), 2u);
  // qemu-img numbers snapshots from 1, as strings. vmSize is 0 because these snapshots are taken
  // of an offline disk, with no machine state.
  EXPECT_EQ(info->snapshots[0].id, "1");
  EXPECT_EQ(info->snapshots[0].tag, "first");
  EXPECT_EQ(info->snapshots[1].tag, "second");
  // The lower bound shows that dateSec holds a real clock reading and was not left at 0.
  EXPECT_GT(info->snapshots[0].dateSec, 1600000000);
  EXPECT_EQ(info->snapshots[0].vmSize, 0);

  ASSERT_FALSE(snapshot(QEMUImgSnapshotOp::Apply, "first"));
  ASSERT_FALSE(snapshot(QEMUImgSnapshotOp::Delete, "first"));
  EXPECT_EQ(tags(), std::vector<std::string>{"second"});
}

TEST_F(QEMUImgTest, FailuresNameTheArgumentsTheExitAndTheOutput) {
  auto err = snapshot(QEMUImgSnapshotOp::Delete, "missing");
  ASSERT_TRUE(err);
  // The exit text and qemu-img's own complaint follow the joined arguments. So the prefix ends
  // with "exit status 1: ", and the text must run past it.
  std::string prefix = "qemu-img snapshot -d missing " + disk_ + " failed: exit status 1: ";
  EXPECT_TRUE(base::startsWith(err.text(), prefix)) << err.text();
  EXPECT_GT(err.text().size(), prefix.size()) << "qemu-img's own complaint is part of the text";

  // The listing relies on this text to treat a vanished disk as no snapshots.
  auto info = readQEMUImgInfo(bg, "qemu-img", dir_.file("gone.qcow2"));
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().text().find("No such file or directory"), std::string::npos) << info.error().text();

  // A tool that cannot be started still gets the "qemu-img <args> failed: " prefix, although its
  // error comes from the spawn rather than from an exit status.
  auto missingTool = runQEMUImg(bg, "no-such-qemu-img", {"info", disk_});
  ASSERT_FALSE(missingTool);
  EXPECT_TRUE(base::startsWith(missingTool.error().text(), "qemu-img info " + disk_ + " failed: "));
}

TEST_F(QEMUImgTest, CancelledContextKillsTheRun) {
  auto [ctx, cancel] = base::Context::withCancel(bg);
  // The context is cancelled before the run begins. ErrCanceled must still be found through
  // runQEMUImg's wrapping.
  cancel();
  auto out = runQEMUImg(ctx, "qemu-img", {"info", disk_});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::is(out.error(), base::ErrCanceled));
}

TEST(QEMUImgInfoTest, Decoding) {
  struct Case {
    const char* json;
    const char* error;  // prefix of the error; nullptr for success
    size_t count;
  };
  // Each case gives the input, the expected error prefix (nullptr for success) and the snapshot
  // count on success. 1.5 is not an integer. A warning line before the object breaks the JSON
  // parse. "[]" parses, but it is not an object.
  const Case cases[] = {
      {R"({"virtual-size": 1})", nullptr, 0},
      {R"({"snapshots": null})", nullptr, 0},
      {R"({"snapshots": [{"id": "1", "name": "x"}]})", nullptr, 1},
      {R"({"snapshots": [{"id": "1", "vm-state-size": 1.5}]})", "decode qemu-img output: ", 0},
      {R"({"snapshots": [{"id": "1", "name": 5}]})", "decode qemu-img output: snapshot name is not a string", 0},
      {R"({"snapshots": {"id": "1"}})", "decode qemu-img output: snapshots is not a list", 0},
      {R"({"snapshots": [{"id": 1}]})", "decode qemu-img output: snapshot id is not a string", 0},
      {"qemu-img: warning\n{}", "decode qemu-img output: ", 0},
      {"[]", "decode qemu-img output: not a JSON object", 0},
  };
  for (const auto& c : cases) {
    auto info = parseQEMUImgInfo(c.json);
    if (!c.error) {
      ASSERT_TRUE(info) << c.json << ": " << info.error().text();
      EXPECT_EQ(info->snapshots.size(), c.count) << c.json;
    } else {
      ASSERT_FALSE(info) << c.json;
      EXPECT_TRUE(base::startsWith(info.error().text(), c.error)) << c.json << ": " << info.error().text();
    }
  }

  // What qemu-img writes, and the older key spellings.
  auto older = parseQEMUImgInfo(R"({"snapshots": [{"id": "1", "tag": "old", "vm-size": 99}]})");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->snapshots.at(0).tag, "old");
  EXPECT_EQ(older->snapshots.at(0).vmSize, 99);
  // Here the keys come in a mixed order, with an unknown "extra" key that is ignored. The id " 3 "
  // shows that string values are kept untrimmed.
  auto full = parseQEMUImgInfo(R"({"snapshots": [{"icount": 7, "vm-clock-nsec": 5, "name": "snap", "date-sec": 1700000000,
      "date-nsec": 42, "id": " 3 ", "vm-clock-sec": 3, "vm-state-size": 123456, "extra": true}]})");
  ASSERT_TRUE(full) << full.error().text();
  const auto& s = full->snapshots.at(0);
  EXPECT_EQ(s.id, " 3 ");
  EXPECT_EQ(s.tag, "snap");
  EXPECT_EQ(s.vmSize, 123456);
  EXPECT_EQ(s.dateSec, 1700000000);
  EXPECT_EQ(s.dateNsec, 42);
  EXPECT_EQ(s.vmClockSec, 3);
  EXPECT_EQ(s.vmClockNsec, 5);
  EXPECT_EQ(s.icount, 7);
}

}  // namespace
}  // namespace vm

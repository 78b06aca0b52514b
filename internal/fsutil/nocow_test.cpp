// Off Btrfs nothing happens. The scratch folder lives in the build tree; the
// tests skip when that is itself on Btrfs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "tests/support/support.h"

namespace {

class NoCOWOffBtrfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs fs{};
    ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
    if (static_cast<unsigned long>(fs.f_type) == 0x9123683E) GTEST_SKIP() << "the build tree is on Btrfs";
  }
  testsupport::TempDir dir;
};

TEST_F(NoCOWOffBtrfsTest, DoesNothing) {
  std::string file = dir.write("disk.img", "data");
  EXPECT_FALSE(fsutil::EnsureNoCOW(dir.path()));
  EXPECT_FALSE(fsutil::EnsureNoCOW(file));

  // Opening a FIFO for reading would block until a writer came: returning at
  // all shows that the path was never opened.
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(fsutil::EnsureNoCOW(fifo));
}

TEST_F(NoCOWOffBtrfsTest, MissingPathFailsAtStat) {
  std::string missing = dir.file("nope");
  base::Error err = fsutil::EnsureNoCOW(missing);
  EXPECT_EQ(err.text(), "stat filesystem for " + missing + ": no such file or directory");
  EXPECT_TRUE(base::isNotExist(err));
}

}  // namespace

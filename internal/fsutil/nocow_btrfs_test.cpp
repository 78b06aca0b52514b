// A Btrfs image loop-mounted for each test.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh 200M sparse image made with truncate, formatted with mkfs.btrfs and
// loop-mounted under the test's TempDir. If the image cannot be created or formatted, the test
// fails; if only the mount fails, the test is skipped. mounted records whether a mount took place,
// so TearDown only unmounts what SetUp mounted.
class NoCOWBtrfsTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends it at that step, so a failed truncate or mkfs never reaches mount and
  // mounted stays false.
  void SetUp() override {
    std::string img = dir.file("btrfs.img");
    mnt = dir.file("mnt");
    ASSERT_FALSE(base::mkdirAll(mnt));
    auto t = testsupport::runWithTimeout("truncate", {"-s", "200M", img}, 30s);
    ASSERT_TRUE(t.status.success()) << t.output;
    auto mk = testsupport::runWithTimeout("mkfs.btrfs", {"-q", img}, 60s);
    ASSERT_TRUE(mk.status.success()) << mk.output;
    auto m = testsupport::runWithTimeout("mount", {"-o", "loop", img, mnt}, 60s);
    if (!m.status.success()) GTEST_SKIP() << "cannot loop-mount a Btrfs image here: " << m.output;
    mounted = true;
  }
  void TearDown() override {
    if (!mounted) return;
    auto u = testsupport::runWithTimeout("umount", {mnt}, 60s);
    // If a plain umount fails, a lazy unmount detaches the mount point anyway, so dir is not left
    // with a live mount when the fixture is destroyed after TearDown.
    if (!u.status.success()) testsupport::runWithTimeout("umount", {"-l", mnt}, 60s);
  }
  void remount(const char* mode) {
    auto r = testsupport::runWithTimeout("mount", {"-o", std::string("remount,") + mode, mnt}, 60s);
    ASSERT_TRUE(r.status.success()) << r.output;
  }
  // Reads the inode flags with FS_IOC_GETFLAGS and tests the FS_NOCOW_FL bit. O_RDONLY lets the
  // same call work on directories as well as files.
  bool hasNoCOW(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << path;
    int flags = 0;
    EXPECT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0) << path;
    return flags & FS_NOCOW_FL;
  }
  std::string path(const std::string& name) { return mnt + "/" + name; }
  // Writes through writeFileAtomic under the mount and returns the full path, so a call can be
  // passed straight to hasNoCOW.
  std::string write(const std::string& name, const std::string& data) {
    EXPECT_FALSE(base::writeFileAtomic(path(name), data));
    return path(name);
  }

  testsupport::TempDir dir;
  std::string mnt;
  bool mounted = false;
};

// The attribute set on a directory is inherited by files created in it afterwards. An empty
// regular file can also be switched directly.
TEST_F(NoCOWBtrfsTest, DirectoryAndEmptyFileAreSwitched) {
  std::string images = path("images");
  ASSERT_FALSE(base::mkdirAll(images));
  ASSERT_FALSE(hasNoCOW(images));
  ASSERT_FALSE(fsutil::EnsureNoCOW(images));
  EXPECT_TRUE(hasNoCOW(images));
  // Files created afterwards inherit it.
  EXPECT_TRUE(hasNoCOW(write("images/disk.qcow2", "")));

  std::string iso = write("download.iso", "");
  ASSERT_FALSE(fsutil::EnsureNoCOW(iso));
  EXPECT_TRUE(hasNoCOW(iso));
}

TEST_F(NoCOWBtrfsTest, NonEmptyFileIsRefused) {
  // 1 MiB of data makes the file non-empty before EnsureNoCOW runs.
  std::string full = write("full.iso", std::string(1 << 20, 'x'));
  base::Error err = fsutil::EnsureNoCOW(full);
  ASSERT_TRUE(err);
  // The kernel either refuses the change or ignores it; both are reported.
  bool writeError = base::startsWith(err.text(), "enable Btrfs NOCOW on " + full + ": ");
  bool verifyError = err.text() == "verify Btrfs NOCOW on " + full + ": attribute was not set";
  EXPECT_TRUE(writeError || verifyError) << err.text();
  EXPECT_FALSE(hasNoCOW(full));
}

// marked already carries the attribute and plain does not. After remounting read-only, only a call
// that writes flags can fail, so the two results show that EnsureNoCOW only reads the flags of an
// already marked path.
TEST_F(NoCOWBtrfsTest, MarkedPathIsOnlyRead) {
  std::string marked = path("marked");
  std::string plain = path("plain");
  ASSERT_FALSE(base::mkdirAll(marked));
  ASSERT_FALSE(base::mkdirAll(plain));
  ASSERT_FALSE(fsutil::EnsureNoCOW(marked));

  // On a read-only mount any flag write fails, so success proves none was tried.
  remount("ro");
  EXPECT_FALSE(fsutil::EnsureNoCOW(marked));
  base::Error err = fsutil::EnsureNoCOW(plain);
  EXPECT_EQ(err.text(), "enable Btrfs NOCOW on " + plain + ": read-only file system");
  EXPECT_EQ(err.sysErrno(), EROFS);
  // Restores read-write so that later steps and TearDown see the mount as it was.
  remount("rw");
}

// A missing path fails at the filesystem stat, before any flag is read or written.
TEST_F(NoCOWBtrfsTest, MissingPathFailsAtStat) {
  std::string missing = path("nope");
  EXPECT_EQ(fsutil::EnsureNoCOW(missing).text(), "stat filesystem for " + missing + ": no such file or directory");
}

}  // namespace

/*
 * Tests the file helpers in a temporary folder. It covers descriptor ownership, chunked reads,
 * atomic write and copy, temp-file commit, both sweeps, directory creation and removal, and
 * free-space checks. It also lists /proc while processes and threads end. entries and isOpen look
 * at the folder and descriptors with plain POSIX calls, not through the code under test.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "tests/support/support.h"

namespace base {
namespace {

// Counts the names in dir other than "." and "..", hidden temporary files included.
int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  closedir(d);
  return n;
}

// F_GETFD fails on a number that is not an open descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Files, UniqueFdClosesOnceWhereverItMoves) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    UniqueFd c;
    // Move assignment into an empty owner; raw stays open until c's scope ends.
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw)) << "closed when the last owner went";

  UniqueFd kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int given = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(isOpen(given)) << "a released descriptor is the caller's";
  UniqueFd again(given);
  EXPECT_FALSE(again.close("/dev/null"));
  EXPECT_FALSE(isOpen(given));
  EXPECT_FALSE(again.close("/dev/null")) << "closing an empty owner is a no-op";
}

TEST(Files, ReadChunksKeepsOrderAndSizes) {
  testsupport::TempDir dir;
  std::string p = dir.file("data");
  std::string data(100000, '\0');
  // i * 7 cut to a byte makes neighbouring bytes differ, so a chunk delivered out of order would
  // change got. The 100000 bytes come as 24 full 4096-byte reads and one of 1696.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(writeFileAtomic(p, data));
  std::string got;
  size_t largest = 0;
  ASSERT_FALSE(readChunks(p, 4096, [&](std::string_view c) {
    got.append(c);
    largest = std::max(largest, c.size());
  }));
  EXPECT_EQ(got, data);
  EXPECT_LE(largest, 4096u);
  Error e = readChunks(dir.file("missing"), 4096, [](std::string_view) {});
  EXPECT_EQ(e.text(), "open " + dir.file("missing") + ": no such file or directory");
}

TEST(Files, AtomicWriteReplacesAndSetsMode) {
  testsupport::TempDir dir;
  std::string p = dir.file("config.yaml");
  ASSERT_FALSE(writeFileAtomic(p, "one", 0600));
  ASSERT_FALSE(writeFileAtomic(p, "two", 0600));
  EXPECT_EQ(*readFile(p), "two");
  EXPECT_EQ(statPath(p)->st_mode & 0777, 0600u);
  // Only config.yaml remains, so neither write left a temporary file behind.
  EXPECT_EQ(entries(dir.path()), 1) << "no temporary file left";
  // The folder is missing, so createTemp's open fails and the write returns an error.
  EXPECT_TRUE(writeFileAtomic(dir.file("no/such/dir/x"), "x"));
}

TEST(Files, TempFileForAProgramThatWritesItself) {
  testsupport::TempDir dir;
  std::string p = dir.file("out.iso");
  auto tmp = createTempFile(p, 0644);
  ASSERT_TRUE(tmp);
  EXPECT_EQ(dirName(*tmp), dir.path());
  EXPECT_EQ(baseName(*tmp).rfind(".out.iso.tmp-", 0), 0u);
  dir.write(".out.iso.tmp-dead", "left by a run that died");
  dir.write(".other.iso.tmp-dead", "another file's");
  // writeFileAtomic fills the reserved file through its own temporary file and a rename over it.
  ASSERT_FALSE(writeFileAtomic(*tmp, "content"));  // as the program would
  ASSERT_FALSE(commitTempFile(*tmp, p));
  EXPECT_EQ(*readFile(p), "content");
  ASSERT_FALSE(removeTempFiles(p));
  // The reserved file became out.iso, and the sweep removed .out.iso.tmp-dead.
  EXPECT_EQ(entries(dir.path()), 2) << "out.iso and .other.iso.tmp-dead stay";
  EXPECT_TRUE(isRegularFile(dir.file(".other.iso.tmp-dead")));
  // A temporary file that does not exist makes the commit fail.
  EXPECT_TRUE(commitTempFile(dir.file(".out.iso.tmp-gone"), p));
  // A missing folder is not an error for the sweep.
  EXPECT_FALSE(removeTempFiles(dir.file("missing/out.iso")));
}

// Sets the file's modification time that far in the past.
void age(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  // Access and modification time both get the same moment, the given number of seconds ago.
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Files, StaleTempFilesGoOnTheFirstLookOnly) {
  testsupport::TempDir dir;
  std::string p = dir.write("config.yaml", "x: 1\n");
  std::string old = dir.write(".config.yaml.tmp-0a1b2c", "a copy from a run that died");
  std::string fresh = dir.write(".config.yaml.tmp-3d4e5f", "a copy being written now");
  std::string other = dir.write(".runtime.json.tmp-0a1b2c", "another file's");
  // This one lacks the leading dot, so it is outside the pattern even though it is aged.
  std::string lookalike = dir.write("config.yaml.tmp-0a1b2c", "not our pattern");
  // fresh is not aged; its mtime falls after the process start, as for a writer running now.
  for (const auto& f : {old, other, lookalike}) age(f, std::chrono::hours(1));

  ASSERT_FALSE(removeStaleTempFiles(p));
  EXPECT_FALSE(isRegularFile(old));
  for (const auto& f : {p, fresh, other, lookalike}) EXPECT_TRUE(isRegularFile(f)) << f;

  // Once aged, fresh would go on a first look, so surviving this call shows the second call did
  // not look.
  age(fresh, std::chrono::hours(1));
  ASSERT_FALSE(removeStaleTempFiles(p));
  EXPECT_TRUE(isRegularFile(fresh)) << "a later load does not look again";
  EXPECT_FALSE(removeStaleTempFiles(dir.file("missing/config.yaml")));
}

TEST(Files, CopyMkdirRemove) {
  testsupport::TempDir dir;
  std::string src = dir.write("src", std::string(200000, 'v'));
  ASSERT_FALSE(mkdirAll(dir.file("a/b/c")));
  // The second call finds the directory and passes.
  ASSERT_FALSE(mkdirAll(dir.file("a/b/c")));
  ASSERT_FALSE(copyFileAtomic(src, dir.file("a/b/c/dst")));
  EXPECT_EQ(*readFile(dir.file("a/b/c/dst")), *readFile(src));
  EXPECT_TRUE(isRegularFile(dir.file("a/b/c/dst")));
  EXPECT_FALSE(isRegularFile(dir.file("a/b")));
  EXPECT_FALSE(removeAll(dir.file("a")));
  // removeAll of a path already gone is not an error.
  EXPECT_FALSE(removeAll(dir.file("a")));
  EXPECT_FALSE(removeFile(dir.file("gone")));
  EXPECT_TRUE(isNotExist(statPath(dir.file("a")).error()));
}

TEST(Files, FreeSpaceCheckNamesTheVolumeAndBothSizes) {
  testsupport::TempDir dir;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  // The size of the whole volume bounds any free count from above.
  uint64_t volume = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  auto have = availableBytes(dir.path());
  ASSERT_TRUE(have) << have.error().text();
  EXPECT_LE(*have, volume);

  EXPECT_FALSE(checkFreeSpace(dir.path(), 0));
  EXPECT_FALSE(checkFreeSpace(dir.path(), 1));
  // More than the whole volume never fits, however busy the disk is.
  Error e = checkFreeSpace(dir.path(), volume + 1);
  ASSERT_TRUE(e);
  std::string prefix = fmt::format("not enough free space in {}: need {} bytes, have ", dir.path(), volume + 1);
  ASSERT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
  // The number after the prefix is the reported free count, which cannot exceed the volume.
  EXPECT_LE(std::stoull(e.text().substr(prefix.size())), volume);

  EXPECT_EQ(checkFreeSpace(dir.file("missing"), 1).text(),
            "statvfs " + dir.file("missing") + ": no such file or directory");
}

// Lists dir 3000 times while churn runs in four threads; the first failure
// and their count.
std::pair<int, std::string> listWhile(const std::string& dir, const std::function<void()>& churn) {
  // Four churn threads run until stop is set while this thread lists dir 3000 times. failures
  // counts the failed listings, and first keeps the text of the first one.
  std::atomic<bool> stop{false};
  std::vector<std::thread> churners;
  for (int i = 0; i < 4; i++) {
    churners.emplace_back([&] {
      while (!stop.load()) churn();
    });
  }
  int failures = 0;
  std::string first;
  for (int i = 0; i < 3000; i++) {
    auto listed = listDir(dir);
    if (!listed && failures++ == 0) first = listed.error().text();
  }
  stop.store(true);
  for (auto& t : churners) t.join();
  return {failures, first};
}

// /proc gives a process (or a thread in task/) that ended while it was
// being listed as an entry of unknown type, whose lstat then finds nothing:
// the listing goes on without it. Threads come and go fast enough to make
// that happen within the run.
TEST(Files, ListingProcWhileProcessesAndThreadsEnd) {
  SpawnOptions exitAtOnce;
  exitAtOnce.program = "true";
  auto [failed, first] = listWhile("/proc", [&] {
    // Each round spawns a program that exits at once and waits for it, so entries keep appearing
    // and vanishing in /proc.
    if (auto p = Process::spawn(exitAtOnce)) (void)(*p)->wait(Context::background());
  });
  EXPECT_EQ(failed, 0) << first;
  // Each round starts and joins an empty thread, so entries in /proc/self/task come and go.
  std::tie(failed, first) = listWhile("/proc/self/task", [] { std::thread([] {}).join(); });
  EXPECT_EQ(failed, 0) << first;
}

}  // namespace
}  // namespace base

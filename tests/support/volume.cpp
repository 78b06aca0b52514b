/*
 * Sets up small volumes of a test's own and fills them so that writes there fail with ENOSPC for
 * real. SmallVolume mounts a tmpfs with mount(2) directly. Ext4Volume sizes an image file, formats
 * it with mkfs.ext4 and loop-mounts it with the mount command. Constructors that fail record why
 * in error_ and leave mounted_ false, so destructors unmount only what was mounted. The fill
 * methods write hidden filler entries that makeRoom deletes again.
 */
#include "tests/support/volume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "tests/support/support.h"

namespace testsupport {

SmallVolume::SmallVolume(std::string path, uint64_t bytes) : path_(std::move(path)) {
  if (base::Error e = base::mkdirAll(path_)) {
    error_ = e.text();
    return;
  }
  // For bytes 1048576 the options read "size=1048576,mode=0755".
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    error_ = std::string("mount tmpfs on ") + path_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallVolume::~SmallVolume() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool SmallVolume::fill() {
  std::string filler = base::joinPath(path_, ".filler");
  base::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return false;
  const std::string block(4096, 'x');
  // The loop ends on the first write that does not add bytes; only ENOSPC as the reason counts as
  // a full volume.
  while (::write(fd.get(), block.data(), block.size()) > 0) {
  }
  return errno == ENOSPC;
}

void SmallVolume::makeRoom() { (void)base::removeFile(base::joinPath(path_, ".filler")); }

Ext4Volume::Ext4Volume(std::string image, std::string path, uint64_t bytes, uint64_t inodes)
    : image_(std::move(image)), path_(std::move(path)) {
  using namespace std::chrono_literals;
  if (base::Error e = base::mkdirAll(path_)) {
    error_ = e.text();
    return;
  }
  base::UniqueFd fd(::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // ftruncate gives the image its size without writing its blocks.
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    error_ = "make " + image_ + ": " + std::strerror(errno);
    return;
  }
  fd.reset();
  // "-m 0" leaves no blocks reserved for root, so a fill can take every block; "-N" sets the inode
  // count.
  auto made = runWithTimeout("mkfs.ext4", {"-q", "-F", "-m", "0", "-N", std::to_string(inodes), image_}, 60s);
  if (!made.status.success()) {
    error_ = "mkfs.ext4 " + image_ + ": " + made.output;
    return;
  }
  // Other tests may hold every loop device for a while.
  std::string out;
  bool done = false;
  (void)eventually(
      [&] {
        auto r = runWithTimeout("mount", {"-o", "loop", image_, path_}, 60s);
        out = r.output;
        done = r.status.success();
        // Only a failure that mentions a loop device is tried again; success or any other failure
        // ends the wait at once.
        return done || out.find("loop device") == std::string::npos;
      },
      120s);
  if (!done) {
    error_ = "mount -o loop " + image_ + " " + path_ + ": " + out;
    return;
  }
  mounted_ = true;
}

Ext4Volume::~Ext4Volume() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  (void)base::removeFile(image_);
}

bool Ext4Volume::fillInodes() {
  std::string dir = base::joinPath(path_, ".inode-filler");
  // An existing folder is reused, and a mkdir refused with ENOSPC already means no inode is left.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno == ENOSPC;
  for (int i = 0;; i++) {
    std::string f = base::joinPath(dir, std::to_string(i));
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Files left by an earlier fill are skipped.
      if (errno == EEXIST) continue;
      // ENOSPC may also come from blocks running out, so the statvfs count must confirm no inode
      // is left.
      return errno == ENOSPC && freeInodes() == 0;
    }
    ::close(fd);
  }
}

bool Ext4Volume::fillBlocks() {
  std::string filler = base::joinPath(path_, ".block-filler");
  base::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return errno == ENOSPC;
  const std::string block(4096, 'x');
  // Written blocks are only reserved until the flush, and the file system's
  // block may be smaller than a write: what is left over the next round
  // takes with smaller writes.
  for (size_t size : {block.size(), size_t(512), size_t(1)}) {
    while (::write(fd.get(), block.data(), size) > 0) {
    }
    if (errno != ENOSPC) return false;
    (void)::fsync(fd.get());
  }
  // Each round must have ended with ENOSPC; only zero free bytes afterwards counts as full.
  return freeBytes() == 0;
}

void Ext4Volume::makeRoom() {
  (void)base::removeAll(base::joinPath(path_, ".inode-filler"));
  (void)base::removeFile(base::joinPath(path_, ".block-filler"));
}

uint64_t Ext4Volume::freeInodes() const {
  struct statvfs st {};
  // f_favail counts inodes free to unprivileged users; a failed statvfs reads as 0.
  return ::statvfs(path_.c_str(), &st) == 0 ? st.f_favail : 0;
}

uint64_t Ext4Volume::freeBytes() const {
  struct statvfs st {};
  return ::statvfs(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

}  // namespace testsupport

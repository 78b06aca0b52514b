/*
 * Switches a Btrfs file or directory to no-copy-on-write. It first checks the file system type
 * with `statfs` and, for any other type, returns no error. On Btrfs it opens the path read-only
 * and reads the inode flags; if NOCOW is missing, it sets the flag and reads the flags again to
 * confirm. Failures carry the system call, path and errno.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"

#include "internal/base/fd.h"

namespace fsutil {

namespace {

// Compared with `statfs`'s `f_type`; any other value returns success before the path is opened.
constexpr unsigned long kBtrfsMagic = 0x9123683E;

// "<phrase>: <errno text>", keeping the errno testable.
base::Error sysFailure(std::string phrase, const char* op, const std::string& path, int errnum) {
  // The cause keeps the operation, path and errno number so callers can inspect them; the message
  // only adds readable errno text.
  return base::withCause(fmt::format("{}: {}", phrase, base::errnoText(errnum)), base::sysError(op, path, errnum));
}

}  // namespace

base::Error EnsureNoCOW(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) {
    return sysFailure(fmt::format("stat filesystem for {}", path), "statfs", path, errno);
  }
  if (static_cast<unsigned long>(fs.f_type) != kBtrfsMagic) return {};

  // Read-only opening works for both directories and files; `UniqueFd` closes the descriptor on
  // every return below.
  base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dir) {
    return base::wrap(base::sysError("open", path, errno), fmt::format("open Btrfs directory {}", path));
  }
  const int fd = dir.get();

  // The flags word is an int for these requests, whatever their encoded size.
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    return sysFailure(fmt::format("read filesystem flags for {}", path), "ioctl FS_IOC_GETFLAGS", path, errno);
  }
  // Already set: returns without writing, so switched paths are only read.
  if (flags & FS_NOCOW_FL) return {};

  flags |= FS_NOCOW_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    return sysFailure(fmt::format("enable Btrfs NOCOW on {}", path), "ioctl FS_IOC_SETFLAGS", path, errno);
  }

  // A successful SETFLAGS is not taken as proof; the reread catches a flag that did not stick.
  int after = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &after) != 0) {
    return sysFailure(fmt::format("verify filesystem flags for {}", path), "ioctl FS_IOC_GETFLAGS", path, errno);
  }
  if (!(after & FS_NOCOW_FL)) return base::errorf("verify Btrfs NOCOW on {}: attribute was not set", path);
  return {};
}

}  // namespace fsutil

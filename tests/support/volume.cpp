#include "tests/support/volume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace testsupport {

SmallVolume::SmallVolume(std::string path, uint64_t bytes) : path_(std::move(path)) {
  if (base::Error e = base::mkdirAll(path_)) {
    error_ = e.text();
    return;
  }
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
  while (::write(fd.get(), block.data(), block.size()) > 0) {
  }
  return errno == ENOSPC;
}

void SmallVolume::makeRoom() { (void)base::removeFile(base::joinPath(path_, ".filler")); }

}  // namespace testsupport

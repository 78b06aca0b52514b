// The destination file and the completion steps shared by the HTTP ways of
// fetching.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace downloader {

// Owns an open descriptor and closes it.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes all of data at offset (pwrite, so threads never share a file
// position); errors read "write <path>: ...".
base::Error writeAt(int fd, const std::string& path, std::string_view data, int64_t offset);

struct Source;

// The completion steps of an HTTP download into fd (open on dest): flush to
// stable storage, the size floor, the checksum when verify is set and the
// source has one, then the sidecar (a failed sidecar write is ignored).
base::Error finishDownload(int fd, const std::string& dest, const Source& source, bool verify);

}  // namespace downloader

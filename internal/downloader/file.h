// The destination file and the completion steps shared by the HTTP ways of
// fetching.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace downloader {

// Writes all of data at offset (pwrite, so threads never share a file
// position); errors read "write <path>: ...".
base::Error writeAt(int fd, const std::string& path, std::string_view data, int64_t offset);

struct Source;

// The completion steps of an HTTP download into fd, open on the partial
// file part: the size floor, the source's size when it has one, and the
// checksum when verify is set and the source has one. A file that fails them is removed: no later run could
// make it whole. One that passes is flushed to stable storage, renamed over
// dest (the rename made durable) and gets its sidecar (a failed sidecar
// write is ignored).
base::Error finishDownload(int fd, const std::string& part, const std::string& dest, const Source& source,
                           bool verify);

}  // namespace downloader

// The destination file and the completion steps shared by the HTTP ways of
// fetching.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/fd.h"

namespace downloader {

// Opens the partial file path for writing (creating it, keeping what it
// holds) with an exclusive flock that lasts as long as the descriptor. A
// download holds it from here until its file is renamed into place or
// removed, so that no other process (another server sharing the cache
// folder) removes or rewrites it meanwhile. Fails when another download
// holds it: "another download is writing <path>".
base::Result<base::UniqueFd> openLockedPartial(const std::string& path);

// Removes the partial file path, and then companion when given, unless a
// download holds path's lock (then it is left, and that is no error); a
// missing path is no error either. Not for the holder's own partial: its
// descriptor's lock keeps this one out, so it removes the file itself.
base::Error removeUnlockedPartial(const std::string& path, const std::string& companion = "");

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

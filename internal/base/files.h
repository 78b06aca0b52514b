// File helpers shared by every module that writes state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace base {

// Writes data to a temporary file with a unique name in the same folder,
// sets mode, fsyncs, and renames it over path with renameDurably, so the
// target is never seen half-written. The temporary file is removed on
// failure. A folder that cannot be flushed fails the call after the rename:
// the new content is in place, but may not survive a power cut.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Copies src to dst the same way (temporary file, fsync, rename).
Error copyFileAtomic(const std::string& src, const std::string& dst, mode_t mode = 0644);

// Reserves a new empty file beside path, named like writeFileAtomic's
// temporary files (".<name>.tmp-<hex>"), for a program that writes the
// content itself. Finish with commitTempFile, or remove it.
Result<std::string> createTempFile(const std::string& path, mode_t mode = 0644);
// Flushes tmp to disk and renames it over path, as writeFileAtomic does
// (folder errors included); tmp is removed on failure.
Error commitTempFile(const std::string& tmp, const std::string& path);
// Renames from over to, then flushes to's folder, so that after a power
// cut either the new name is there or the folder is as it was. The caller
// flushes from's data first: the new name must not vouch for bytes that
// never reached the disk. Errors read "rename <from> <to>: ..." (nothing
// changed), or "open <folder>: ..." / "sync <folder>: ..." (renamed, but
// maybe not durably).
Error renameDurably(const std::string& from, const std::string& to);
// Removes every temporary file of that pattern beside path (left by a
// process that died mid-write). Only for a path that one writer owns.
Error removeTempFiles(const std::string& path);
// Removes the temporary files of that pattern beside path that were last
// written before this process started: a process that died mid-write left
// them (a whole copy, secrets included). A writer running now keeps its
// own. Only the first call for a path looks; later calls return at once.
Error removeStaleTempFiles(const std::string& path);

// The whole file. Errors read "open <path>: <errno text>".
Result<std::string> readFile(const std::string& path);
// Reads the file from its start to its end in pieces of at most chunkSize
// bytes, handing each to chunk. Errors read "open <path>: ..." or
// "read <path>: ...".
Error readChunks(const std::string& path, size_t chunkSize, const std::function<void(std::string_view)>& chunk);

// Creates path and missing parents with mode (existing directories pass).
Error mkdirAll(const std::string& path, mode_t mode = 0755);

// Flushes a folder's entries (names created, renamed or removed in it) to
// disk. Errors read "open <dir>: ..." or "sync <dir>: ...".
Error syncDir(const std::string& dir);

// stat/lstat with "stat <path>: ..." / "lstat <path>: ..." errors.
Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);

// True when path, taken as it stands (not trimmed), names a regular file of
// any size, following links.
bool isRegularFile(const std::string& path);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself, symbolic links not followed
};
// The entries of dir in name order, without "." and ".."; an entry that goes
// while the folder is read (a process ending in /proc) is left out. Errors read
// "open <dir>: ..." (sysErrno() tells a missing folder) or "read <dir>: ...".
Result<std::vector<DirEntry>> listDir(const std::string& dir);

// The bytes still free for an ordinary writer on the volume that holds dir
// (what df shows as available). Errors read "statvfs <dir>: ...".
Result<uint64_t> availableBytes(const std::string& dir);
// Fails, before anything is written, when dir's volume cannot take need more
// bytes: "not enough free space in <dir>: need <need> bytes, have <free>".
Error checkFreeSpace(const std::string& dir, uint64_t need);

// Removes a file; a missing file is not an error.
Error removeFile(const std::string& path);
// Removes a tree; a missing path is not an error.
Error removeAll(const std::string& path);

}  // namespace base

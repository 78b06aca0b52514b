// OVMF firmware files: finding the host's split code/variables pair and the
// helpers that keep a machine's own copies. The copies themselves are made by
// Manager::ensureOVMFFirmwarePaths (manager.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace vm {

// A code image and its variable store (sources or a machine's copies).
struct OVMFPair {
  std::string code;
  std::string vars;
};

// The host pairs tried, in order, when no code file is configured.
const std::vector<OVMFPair>& ovmfCandidates();

// The file's information when path names a regular file (links followed).
// Errors: "empty path", the stat error, "path is a directory: %s",
// "path is not a regular file: %s".
base::Result<struct stat> statRegularFile(const std::string& path);

// The code path with its first "CODE" (else "Code", else "code") replaced by
// "VARS"/"Vars"/"vars"; empty when none of them changes the path.
std::string guessOVMFVarsPath(const std::string& codePath);

// Makes dst a copy of src with mode, unless it already is one (same size
// and SHA-256). Something other than a regular file at dst is removed first.
base::Error ensureFileMirror(const std::string& src, const std::string& dst, mode_t mode);

// True when the two files' SHA-256 digests differ; the error of either
// digest otherwise, which callers treat as different.
base::Result<bool> filesDifferByHash(const std::string& a, const std::string& b);

// 64 lower-case hex digits of the file's SHA-256.
base::Result<std::string> fileSHA256(const std::string& path);

// Copies src to dst (temporary file, fsync, rename), so dst is never torn.
base::Error copyFile(const std::string& src, const std::string& dst, mode_t mode);

}  // namespace vm

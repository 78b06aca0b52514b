// File-system switches for the folders and files that hold large images.
#pragma once

#include <string>

#include "internal/base/errors.h"

namespace fsutil {

// Switches an existing file or directory on Btrfs to no-copy-on-write and
// checks that the switch took effect. Btrfs honours the flag only for files
// created afterwards in a switched directory, or for a file while it is still
// empty, so call it at those moments. On any other file system it does
// nothing; a path that is already switched is only read.
base::Error EnsureNoCOW(const std::string& path);

}  // namespace fsutil

// The steps of a preparation that the service's files share, declared here
// for them and for the module's tests. Not for other modules.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace iso {

// Runs program to its end with standard output and error captured together;
// the child is killed when ctx ends. Returns the output on exit status 0,
// otherwise "<program> [<args>] failed: <cause>: <output>".
base::Result<std::string> runCmd(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args);

// genisoimage's arguments for the new ISO at output from the unpacked tree:
// the build with both boot entries (BIOS and UEFI), and the BIOS-only
// build tried when that one fails.
std::vector<std::string> biosAndUEFIArgs(const std::string& output, const std::string& tree);
std::vector<std::string> biosOnlyArgs(const std::string& output, const std::string& tree);

// The unpacked ISO is outside input: a path the service writes inside it
// must not pass through a symbolic link. refuseSymlinks fails when any
// existing component of rel (a relative path) below root is one;
// mkdirBelow creates each missing component of rel below root and fails
// the same way, or when a component is not a directory.
base::Error refuseSymlinks(const std::string& root, std::string_view rel);
base::Error mkdirBelow(const std::string& root, std::string_view rel, mode_t mode = 0755);

// Driver injection helpers.
base::Result<std::string> extractDriversArchive(const base::Context& ctx, const std::string& archive,
                                                const std::string& scratchDir);
// The first directory at or below dir (depth first, names in order) that
// directly holds viostor, NetKVM or vioscsi (any case).
base::Result<std::string> locateDriverRoot(const std::string& dir);
// "2" when the image holds index 2, else "1" when it holds index 1.
base::Result<std::string> detectBootImageIndex(const base::Context& ctx, const std::string& imagePath);
// The first regular file in dir whose name equals one of names (any case),
// trying the names in order. An entry that is a symbolic link is an error.
base::Result<std::string> findCaseInsensitiveFile(const std::string& dir, const std::vector<std::string>& names);
// The first non-directory below dir whose extension (".tar") matches, any case.
base::Result<std::string> findFirstByExt(const std::string& dir, std::string_view ext);

struct DriverFolder {
  std::string folder;     // "w11/amd64"
  bool fallback = false;  // the version was not recognised
};
DriverFolder virtioDriverFolder(std::string_view version);
// Windows 11 and Server 2025 also get the drivers in $OEM$/$$/Drivers.
bool needsOEMDriverMirror(std::string_view version);

// A path as one argument of a wimlib-imagex update command: as it is without
// blanks, else in the quote character it lacks; one holding both quote
// characters (and blanks) cannot be written and is an error.
base::Result<std::string> quoteWimPath(std::string_view path);

}  // namespace iso

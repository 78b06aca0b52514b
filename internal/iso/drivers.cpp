// VirtIO driver injection: the drivers for the version's folder go into the
// boot image's $WinPEDriver$ folder, where Windows Setup looks for them, and
// for Windows 11 and Server 2025 also into $OEM$/$$/Drivers, which Setup
// copies into the installed system.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/iso/iso.h"
#include "internal/iso/steps.h"

namespace iso {
namespace {

// Used both for the staging directory in the scratch area and for the target folder at the root of
// the boot image.
constexpr std::string_view kWinPEDriverDir = "$WinPEDriver$";
// Created below unpackDir, so it belongs to the ISO tree rather than to the boot image.
constexpr std::string_view kOEMDriverDir = "$OEM$/$$/Drivers";

// In the order they are tried.
constexpr std::array<std::string_view, 16> kDriverNames = {
    "qxl",     "viofs",   "sriov",   "smbus",   "qxldod",   "viorng",   "viostor",   "viomem",
    "NetKVM",  "Balloon", "vioscsi", "pvpanic", "vioinput", "viogpudo", "vioserial", "qemupciserial"};

// Version prefix to driver folder; the first matching prefix wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kDriverFolders = {{
    {"win7x86", "w7/x86"},
    {"win7x64", "w7/amd64"},
    {"win81x64", "w8.1/amd64"},
    {"win10x64", "w10/amd64"},
    {"win11x64", "w11/amd64"},
    {"win2025", "2k25/amd64"},
    {"win2022", "2k22/amd64"},
    {"win2019", "2k19/amd64"},
    {"win2016", "2k16/amd64"},
    {"win2012", "2k12R2/amd64"},
    {"win2008", "2k8R2/amd64"},
    {"win10arm64", "w10/ARM64"},
    {"win11arm64", "w11/ARM64"},
    {"winvistax86", "2k8/x86"},
    {"winvistax64", "2k8/amd64"},
}};
// Used when no prefix matches; the caller then publishes a warning.
constexpr std::string_view kFallbackDriverFolder = "w11/amd64";

using base::DirEntry;
using base::listDir;

// Case-insensitive comparison through base::toLower, used for every file and folder name match
// below.
bool equalFold(std::string_view a, std::string_view b) { return base::toLower(a) == base::toLower(b); }

// Visits dir and the directories below it, depth first with names in order
// and dir itself first, until visit returns true; returns that directory. A
// listing that fails below dir counts as an empty directory.
using DirVisitor = std::function<bool(const std::string& dir, const std::vector<DirEntry>& entries)>;
// Recursion follows only entries marked isDir. The first directory accepted ends the whole walk,
// so later siblings are never listed.
std::optional<std::string> walkDirs(const std::string& dir, const std::vector<DirEntry>& entries,
                                    const DirVisitor& visit) {
  if (visit(dir, entries)) return dir;
  for (const DirEntry& e : entries) {
    if (!e.isDir) continue;
    std::string sub = base::joinPath(dir, e.name);
    auto subEntries = listDir(sub);
    if (auto found = walkDirs(sub, subEntries ? *subEntries : std::vector<DirEntry>{}, visit)) return found;
  }
  return std::nullopt;
}

// stat follows symbolic links, so a link to a directory counts. Any stat failure, a missing path
// included, gives false.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The version is trimmed and lowercased before prefix matching: " Win2012R2 " matches win2012 and
// maps to 2k12R2/amd64. An unmatched version gets the w11/amd64 folder with fallback set to true.
DriverFolder virtioDriverFolder(std::string_view version) {
  std::string v = base::toLower(base::trimSpace(version));
  for (const auto& [prefix, folder] : kDriverFolders) {
    if (base::startsWith(v, prefix)) return {std::string(folder), false};
  }
  return {std::string(kFallbackDriverFolder), true};
}

// Uses the same normalization as virtioDriverFolder; only versions starting with win11x64 or
// win2025 also get the OEM copy.
bool needsOEMDriverMirror(std::string_view version) {
  std::string v = base::toLower(base::trimSpace(version));
  return base::startsWith(v, "win11x64") || base::startsWith(v, "win2025");
}

// Wraps the path for a wimlib-imagex update command only when needed. Without whitespace or quotes
// it is returned unchanged; with a double quote it is wrapped in single quotes, otherwise in
// double quotes, so /w/a b becomes "/w/a b". A path holding both quote kinds fails.
base::Result<std::string> quoteWimPath(std::string_view path) {
  bool blank = path.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
  bool dquote = path.find('"') != std::string_view::npos;
  bool squote = path.find('\'') != std::string_view::npos;
  if (dquote && squote) {
    return base::fail(base::errorf("path {} holds both quote characters and cannot be passed to wimlib-imagex",
                                   base::quote(path)));
  }
  if (!blank && !dquote && !squote) return std::string(path);
  char q = dquote ? '\'' : '"';
  return fmt::format("{}{}{}", q, path, q);
}

// Names are tried in the given order, so boot.wim wins over boot.esd whatever the listing order.
// lstat makes a symbolic link visible as one, and a matching link stops the search with an error
// instead of being followed. A matching entry that is neither a link nor a regular file, such as a
// directory named boot.wim, is skipped.
base::Result<std::string> findCaseInsensitiveFile(const std::string& dir, const std::vector<std::string>& names) {
  auto entries = listDir(dir);
  if (!entries) return base::fail(entries.error());
  for (const std::string& want : names) {
    for (const DirEntry& e : *entries) {
      if (!equalFold(e.name, want)) continue;
      std::string path = base::joinPath(dir, e.name);
      auto st = base::lstatPath(path);
      if (!st) return base::fail(st.error());
      if (S_ISLNK(st->st_mode)) return base::fail(base::errorf("refusing symbolic link in extracted ISO: {}", path));
      if (S_ISREG(st->st_mode)) return path;
    }
  }
  return base::fail(base::errorf("no matching file in {}: {}", dir, base::formatList(names)));
}

// Finds the first directory, dir itself first, that holds an entry named viostor, NetKVM or
// vioscsi in any casing. Driver sources are later joined as root/name/folder, so the root is the
// directory containing these names.
base::Result<std::string> locateDriverRoot(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries) return base::fail(entries.error());
  auto found = walkDirs(dir, *entries, [](const std::string&, const std::vector<DirEntry>& es) {
    return std::any_of(es.begin(), es.end(), [](const DirEntry& e) {
      return equalFold(e.name, "viostor") || equalFold(e.name, "NetKVM") || equalFold(e.name, "vioscsi");
    });
  });
  if (found) return *found;
  return base::fail(base::errorf("failed to locate extracted drivers root under {}", dir));
}

// ext includes its dot and is compared case-insensitively with the text from a file name's last
// dot: "drivers.TAR" matches ".tar", but "drivers.tar.xz" matches only ".xz". Directories never
// match.
base::Result<std::string> findFirstByExt(const std::string& dir, std::string_view ext) {
  auto entries = listDir(dir);
  if (!entries) return base::fail(entries.error());
  std::string found;
  auto match = [&](const std::string& d, const std::vector<DirEntry>& es) {
    for (const DirEntry& e : es) {
      size_t dot = e.name.rfind('.');
      if (!e.isDir && dot != std::string::npos && equalFold(std::string_view(e.name).substr(dot), ext)) {
        found = base::joinPath(d, e.name);
        return true;
      }
    }
    return false;
  };
  // The visitor sets found just before it stops the walk, so found holds the match whenever
  // walkDirs returns a value.
  if (walkDirs(dir, *entries, match)) return found;
  return base::fail(base::errorf("no {} archive found under {}", ext, dir));
}

// Index 2 is used whenever wimlib-imagex can show it. Index 1 is the fallback, and only its
// failure is reported.
base::Result<std::string> detectBootImageIndex(const base::Context& ctx, const std::string& imagePath) {
  if (runCmd(ctx, "wimlib-imagex", {"info", imagePath, "2"})) return std::string("2");
  auto one = runCmd(ctx, "wimlib-imagex", {"info", imagePath, "1"});
  if (!one) return base::fail(base::wrap(one.error(), fmt::format("inspect boot image {} indexes", imagePath)));
  return std::string("1");
}

// The archive may unpack straight into a driver tree or into a .tar that holds one; stage and
// unpacked keep the two extraction layers in separate directories under scratchDir.
base::Result<std::string> extractDriversArchive(const base::Context& ctx, const std::string& archive,
                                                const std::string& scratchDir) {
  std::string stage = base::joinPath(scratchDir, "stage");
  if (base::Error e = base::mkdirAll(stage, 0755)) return base::fail(e);
  if (auto r = runCmd(ctx, "7z", {"x", "-y", archive, "-o" + stage}); !r) {
    return base::fail(base::wrap(r.error(), "extract drivers txz"));
  }
  // A failed search here is not an error; it means a second layer is expected.
  if (auto root = locateDriverRoot(stage)) return root;
  auto tar = findFirstByExt(stage, ".tar");
  // When stage holds neither a driver tree nor a .tar, this search's error is returned.
  if (!tar) return tar;
  std::string unpacked = base::joinPath(scratchDir, "unpacked");
  if (base::Error e = base::mkdirAll(unpacked, 0755)) return base::fail(e);
  if (auto r = runCmd(ctx, "7z", {"x", "-y", *tar, "-o" + unpacked}); !r) {
    return base::fail(base::wrap(r.error(), "extract drivers tar"));
  }
  return locateDriverRoot(unpacked);
}

base::Error Service::injectVirtIODrivers(const base::Context& ctx, const std::string& unpackDir,
                                         const Request& req) const {
  // Each data map goes through base::sortedObject before it is published on hub_.
  auto publish = [&](std::string type, std::string message, std::map<std::string, std::string> data) {
    hub_->Publish(std::move(type), std::move(message), base::sortedObject(data));
  };

  // The archive path is trimmed before use. An empty, unreadable or directory path fails before
  // anything is written.
  std::string archive = base::trimSpace(req.DriversArchivePath);
  if (archive.empty()) return base::newError("drivers archive path is required");
  auto archiveStat = base::statPath(archive);
  if (!archiveStat) return base::withCause(fmt::format("stat drivers archive {}: {}", archive, archiveStat.error()),
                                           archiveStat.error());
  if (S_ISDIR(archiveStat->st_mode)) return base::errorf("drivers archive path is a directory: {}", archive);

  // sources is passed to refuseSymlinks before it is listed; both failures carry the locate boot
  // image context.
  if (base::Error e = refuseSymlinks(unpackDir, "sources")) return base::wrap(e, "locate boot image");
  auto bootImage = findCaseInsensitiveFile(base::joinPath(unpackDir, "sources"), {"boot.wim", "boot.esd"});
  if (!bootImage) return base::wrap(bootImage.error(), "locate boot image");
  auto index = detectBootImageIndex(ctx, *bootImage);
  if (!index) return index.error();

  // The scratch directory under WorkingDir is removed and recreated, so trees left by an earlier
  // run cannot be found by the searches during extraction.
  std::string scratch = base::joinPath(req.WorkingDir, "drivers");
  if (base::Error e = base::removeAll(scratch)) return base::wrap(e, "reset drivers workspace");
  if (base::Error e = base::mkdirAll(scratch, 0755)) return base::wrap(e, "create drivers workspace");
  auto root = extractDriversArchive(ctx, archive, scratch);
  if (!root) return root.error();

  // An unknown version does not stop injection; the fallback folder is used after a warning.
  DriverFolder folder = virtioDriverFolder(req.Version);
  if (folder.fallback) {
    publish("warn", "unknown Windows version for virtio mapping; using win11x64 fallback",
            {{"version", req.Version}, {"folder", folder.folder}});
  }
  publish("iso.drivers", "injecting virtio drivers into boot image",
          {{"bootImage", *bootImage}, {"index", *index}, {"version", req.Version}, {"driverFolder", folder.folder}});

  std::string winPE = base::joinPath(scratch, kWinPEDriverDir);
  if (base::Error e = base::mkdirAll(winPE, 0755)) return base::wrap(e, "create WinPE drivers path");
  bool storage = false, network = false;
  // Drivers without a folder for this version are skipped silently. cp -L copies link targets
  // rather than links, and src + "/." copies the folder's contents into dest.
  for (std::string_view name : kDriverNames) {
    std::string src = base::joinPath(*root, name, folder.folder);
    if (!isDirectory(src)) continue;
    std::string dest = base::joinPath(winPE, name);
    if (base::Error e = base::mkdirAll(dest, 0755)) return base::wrap(e, fmt::format("create driver destination {}", dest));
    if (auto r = runCmd(ctx, "cp", {"-Lr", src + "/.", dest}); !r) {
      return base::wrap(r.error(), fmt::format("copy driver {}", name));
    }
    // The flags record which required kinds were copied. They are checked only after the loop, and
    // when a check fails nothing has touched the boot image yet.
    storage = storage || name == "viostor" || name == "vioscsi";
    network = network || name == "NetKVM";
  }
  if (!storage) {
    return base::errorf("required storage drivers missing for folder {} (need viostor or vioscsi)",
                        base::quote(folder.folder));
  }
  if (!network) return base::errorf("required network driver missing for folder {} (need NetKVM)", base::quote(folder.folder));

  // The mirror copies the whole staged set, so it must come before the viogpudo removal below, or
  // the OEM folder would lose that driver as well. The removal's own error is ignored.
  if (needsOEMDriverMirror(req.Version)) {
    if (base::Error e = mkdirBelow(unpackDir, kOEMDriverDir)) return base::wrap(e, "create OEM drivers path");
    if (auto r = runCmd(ctx, "cp", {"-Lr", winPE + "/.", base::joinPath(unpackDir, kOEMDriverDir)}); !r) {
      return base::wrap(r.error(), "copy drivers to OEM path");
    }
    // The installed system gets the display driver; Setup's own session does without it.
    (void)base::removeAll(base::joinPath(winPE, "viogpudo"));
  }

  // A fresh $WinPEDriver$: what an earlier run put there goes (it may not exist).
  (void)runCmd(ctx, "wimlib-imagex",
               {"update", *bootImage, *index, "--command", fmt::format("delete --force --recursive /{}", kWinPEDriverDir)});
  // winPE lies under WorkingDir, so that path decides the quoting; a path with both quote kinds
  // aborts here.
  auto source = quoteWimPath(winPE);
  if (!source) return source.error();
  // Adds the staged folder as /$WinPEDriver$ in the chosen image index; the delete above keeps
  // earlier files out of it.
  if (auto r = runCmd(ctx, "wimlib-imagex", {"update", *bootImage, *index, "--command",
                                             fmt::format("add {} /{}", *source, kWinPEDriverDir)});
      !r) {
    return base::wrap(r.error(), fmt::format("update {} image index {}", base::baseName(*bootImage), *index));
  }
  publish("iso.drivers", "virtio drivers injected",
          {{"bootImage", *bootImage}, {"index", *index}, {"path", fmt::format("/{}", kWinPEDriverDir)}});
  // An empty Error means success.
  return {};
}

}  // namespace iso

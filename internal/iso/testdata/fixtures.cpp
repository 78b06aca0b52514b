/*
 * Builds on-disk test fixtures by running real external tools. makeFakeISO lays out a file tree
 * under workDir/tree, puts one directory image per index into sources/boot.wim with wimlib-imagex,
 * optionally adds a sparse sources/install.wim, then packs the tree with genisoimage. It adds boot
 * entries only for the boot files it wrote. makeDriversArchive writes one small .inf per (driver,
 * folder) pair under workDir/virtio and packs it with tar. Each builder first removes its own
 * working subtree, and a spawn failure or an unsuccessful exit comes back as an error carrying the
 * tool's output.
 */
#include "internal/iso/testdata/fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"

namespace iso::testdata {
namespace {

// A spawn error is passed on unchanged; a run that starts but does not succeed becomes "<program>
// failed: <status>: <output>", so a failing test shows what the tool printed.
base::Error runTool(const std::string& program, const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  auto r = base::run(base::Context::background(), std::move(opts));
  if (!r) return r.error();
  if (!r->status.success()) return base::errorf("{} failed: {}: {}", program, r->status.text(), r->output);
  return {};
}

// Parent directories are made first because every fixture path nests below a root that was just
// removed.
base::Error writeFile(const std::string& path, const std::string& content) {
  if (base::Error e = base::mkdirAll(base::dirName(path))) return e;
  return base::writeFileAtomic(path, content);
}

// A zero-filled file of size bytes without writing them (sparse).
base::Error sparseFile(const std::string& path, int64_t size) {
  // O_TRUNC starts the file empty and ftruncate then extends it to size, so the length is set with
  // no data written; unlike writeFile, this does not create the parent directory.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::sysError("open", path, errno);
  if (::ftruncate(fd.get(), size) != 0) return base::sysError("truncate", path, errno);
  return {};
}

}  // namespace

base::Error makeFakeISO(const std::string& workDir, const std::string& isoPath, const FakeISO& shape) {
  std::string tree = base::joinPath(workDir, "tree");
  // Clearing the old tree keeps files from an earlier shape, such as a boot file now turned off,
  // out of the new image.
  if (base::Error e = base::removeAll(tree)) return e;
  if (shape.biosBootFile) {
    if (base::Error e = writeFile(base::joinPath(tree, "boot/etfsboot.com"), std::string(2048, '\x90'))) return e;
  }
  if (shape.uefiBootFile) {
    std::string efi = base::joinPath(tree, "efi/microsoft/boot/efisys_noprompt.bin");
    if (base::Error e = writeFile(efi, std::string(1474560, '\0'))) return e;
  }
  // The ISO's own answer file, which the prepared one replaces.
  if (base::Error e = writeFile(base::joinPath(tree, "autounattend.xml"), "<unattend>original</unattend>\n")) return e;

  std::string images = base::joinPath(workDir, "images");
  // Each image directory holds one marker file named after its index, so the images differ; with
  // bootImages of zero or less, no image and no boot.wim are made.
  for (int i = 1; i <= shape.bootImages; ++i) {
    std::string dir = base::joinPath(images, "image" + std::to_string(i));
    if (base::Error e = writeFile(base::joinPath(dir, "Windows/System32/setup" + std::to_string(i) + ".txt"),
                                  "image " + std::to_string(i) + "\n")) {
      return e;
    }
  }
  std::string wim = base::joinPath(tree, "sources/boot.wim");
  if (base::Error e = base::mkdirAll(base::dirName(wim))) return e;
  // The first index creates the WIM with capture and each later one appends: for bootImages 2 this
  // is capture image1, then append image2.
  for (int i = 1; i <= shape.bootImages; ++i) {
    std::string dir = base::joinPath(images, "image" + std::to_string(i));
    std::string name = i == 1 ? "Microsoft Windows PE" : "Microsoft Windows Setup";
    if (base::Error e = runTool("wimlib-imagex", {i == 1 ? "capture" : "append", dir, wim, name})) return e;
  }
  // sparseFile relies on sources/ already existing from the mkdirAll above; a zero padding leaves
  // install.wim out.
  if (shape.padding > 0) {
    if (base::Error e = sparseFile(base::joinPath(tree, "sources/install.wim"), shape.padding)) return e;
  }

  std::vector<std::string> args = {"-o", isoPath, "-J", "-l", "-D", "-N", "-joliet-long", "-relaxed-filenames",
                                   "-V", "Windows", "-udf", "-allow-limited-size", "-quiet"};
  // Boot options are added only for boot files written into the tree, and the tree path is pushed
  // last as the source directory.
  if (shape.biosBootFile) {
    args.insert(args.end(), {"-b", "boot/etfsboot.com", "-no-emul-boot", "-c", "BOOT.CAT", "-boot-info-table"});
  }
  if (shape.uefiBootFile) {
    args.insert(args.end(), {"-eltorito-alt-boot", "-eltorito-boot", "efi/microsoft/boot/efisys_noprompt.bin",
                             "-no-emul-boot"});
  }
  args.push_back(tree);
  return runTool("genisoimage", args);
}

// The pair ("viostor", "w11/amd64") becomes virtio-win/viostor/w11/amd64/viostor.inf under
// workDir/virtio; a repeated pair rewrites the same file, and -C makes archive paths start at
// virtio-win.
base::Error makeDriversArchive(const std::string& workDir, const std::string& archivePath, const DriverList& drivers) {
  std::string root = base::joinPath(workDir, "virtio");
  if (base::Error e = base::removeAll(root)) return e;
  if (base::Error e = base::mkdirAll(base::joinPath(root, "virtio-win"))) return e;
  for (const auto& [driver, folder] : drivers) {
    std::string inf = base::joinPath(root, "virtio-win/" + driver + "/" + folder + "/" + driver + ".inf");
    if (base::Error e = writeFile(inf, "[Version]\nSignature=\"$Windows NT$\"\n")) return e;
  }
  return runTool("tar", {"-cJf", archivePath, "-C", root, "virtio-win"});
}

// Nine pairs: four drivers for each of the two folders, w11 first, then Balloon for w11/amd64
// only.
DriverList standardDrivers() {
  DriverList out;
  for (const char* folder : {"w11/amd64", "w10/amd64"}) {
    for (const char* driver : {"viostor", "vioscsi", "NetKVM", "viogpudo"}) out.emplace_back(driver, folder);
  }
  out.emplace_back("Balloon", "w11/amd64");
  return out;
}

}  // namespace iso::testdata

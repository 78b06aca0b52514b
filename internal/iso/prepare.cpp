// The preparation itself: unpack, answer file, drivers, rebuild. Every
// outside program runs through runCmd (argument vector, /dev/null as
// standard input, killed when the caller's scope ends). The new ISO is
// written under a temporary name beside OutputISO and renamed into place
// only when it is complete.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/iso/answer_file.h"
#include "internal/iso/iso.h"
#include "internal/iso/steps.h"

namespace iso {
namespace {

constexpr int64_t kDefaultWidth = 1280;
constexpr int64_t kDefaultHeight = 720;
constexpr std::string_view kBIOSBootFile = "boot/etfsboot.com";
constexpr std::string_view kUEFIBootFile = "efi/microsoft/boot/efisys_noprompt.bin";

// Letters, digits, ".", "_" and "-": a name that stays one file in the
// template directory.
bool plainTemplateName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// genisoimage into tmp: both boot entries, else BIOS only.
base::Error buildISO(const base::Context& ctx, const std::string& tmp, const std::string& tree) {
  auto first = runCmd(ctx, "genisoimage", biosAndUEFIArgs(tmp, tree));
  if (first) return {};
  // A cancelled build is not retried: the second run would only fail the same way.
  if (ctx.done()) return base::wrap(first.error(), "build iso failed");
  auto second = runCmd(ctx, "genisoimage", biosOnlyArgs(tmp, tree));
  if (second) return {};
  return base::withCause(fmt::format("build iso failed: {} (fallback: {})", first.error().text(),
                                     second.error().text()),
                         first.error());
}

// The bytes of the regular files at and below path (links not followed).
base::Result<uint64_t> treeBytes(const std::string& path) {
  auto st = base::lstatPath(path);
  if (!st) return base::fail(st.error());
  if (!S_ISDIR(st->st_mode)) return S_ISREG(st->st_mode) ? static_cast<uint64_t>(st->st_size) : 0;
  auto entries = base::listDir(path);
  if (!entries) return base::fail(entries.error());
  uint64_t sum = 0;
  for (const base::DirEntry& e : *entries) {
    auto sub = treeBytes(base::joinPath(path, e.name));
    if (!sub) return sub;
    sum += *sub;
  }
  return sum;
}

}  // namespace

std::vector<std::string> biosAndUEFIArgs(const std::string& output, const std::string& tree) {
  return {"-o", output, "-b", std::string(kBIOSBootFile), "-no-emul-boot", "-c", "BOOT.CAT", "-iso-level", "4",
          "-J", "-l", "-D", "-N", "-joliet-long", "-relaxed-filenames", "-V", "Windows", "-udf",
          "-boot-info-table", "-eltorito-alt-boot", "-eltorito-boot", std::string(kUEFIBootFile), "-no-emul-boot",
          "-allow-limited-size", "-quiet", tree};
}

std::vector<std::string> biosOnlyArgs(const std::string& output, const std::string& tree) {
  return {"-o", output, "-b", std::string(kBIOSBootFile), "-no-emul-boot", "-c", "BOOT.CAT", "-iso-level", "2",
          "-J", "-l", "-D", "-N", "-joliet-long", "-relaxed-filenames", "-V", "Windows", "-udf",
          "-allow-limited-size", "-quiet", tree};
}

base::Error removeScratch(const std::string& workingDir) {
  return base::join({base::removeAll(base::joinPath(workingDir, "unpack")),
                     base::removeAll(base::joinPath(workingDir, "drivers"))});
}

Service::Service(dockur::Shim shim, std::shared_ptr<events::Hub> hub) : shim_(std::move(shim)), hub_(std::move(hub)) {}

std::shared_ptr<Service> NewService(dockur::Shim shim, std::shared_ptr<events::Hub> hub) {
  return std::shared_ptr<Service>(new Service(std::move(shim), std::move(hub)));
}

base::Result<std::string> runCmd(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  base::SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  // A tool must never outlive the server and write on into a file that
  // nobody owns any more; the job's thread waits for it here.
  opts.dieWithParentThread = true;
  auto res = base::run(ctx, std::move(opts));
  base::Error cause;
  std::string output;
  if (!res) {
    cause = res.error();
  } else if (!res->status.success()) {
    cause = res->status.error();
    output = std::move(res->output);
  } else {
    return std::move(res->output);
  }
  return base::fail(
      base::withCause(fmt::format("{} {} failed: {}: {}", program, base::formatList(args), cause.text(), output), cause));
}

base::Error refuseSymlinks(const std::string& root, std::string_view rel) {
  std::string path = root;
  for (const std::string& part : base::split(rel, '/')) {
    if (part.empty()) continue;
    path = base::joinPath(path, part);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::sysError("lstat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) return base::errorf("refusing symbolic link in extracted ISO: {}", path);
  }
  return {};
}

base::Error mkdirBelow(const std::string& root, std::string_view rel, mode_t mode) {
  std::string path = root;
  for (const std::string& part : base::split(rel, '/')) {
    if (part.empty()) continue;
    path = base::joinPath(path, part);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::sysError("mkdir", path, errno);
    auto st = base::lstatPath(path);
    if (!st) return st.error();
    if (S_ISLNK(st->st_mode)) return base::errorf("refusing symbolic link in extracted ISO: {}", path);
    if (!S_ISDIR(st->st_mode)) return base::sysError("mkdir", path, ENOTDIR);
  }
  return {};
}

base::Result<std::string> findTemplate(const std::string& assetsDir, const std::string& version, bool trimCandidates) {
  std::string lower = base::toLower(version);
  std::vector<std::string> candidates{version};
  if (base::endsWith(lower, "-eval")) candidates.push_back(lower.substr(0, lower.size() - 5));
  candidates.push_back(base::replaceAll(lower, "-enterprise-iot-eval", "-iot"));
  candidates.push_back(base::replaceAll(lower, "-enterprise-ltsc-eval", "-ltsc"));
  candidates.push_back(base::replaceAll(lower, "-enterprise-eval", "-enterprise"));

  std::vector<std::string> tried;
  for (std::string c : candidates) {
    if (trimCandidates) c = base::trimSpace(c);
    if (!plainTemplateName(c) || std::find(tried.begin(), tried.end(), c) != tried.end()) continue;
    tried.push_back(c);
    std::string path = base::joinPath(assetsDir, c + ".xml");
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return path;
  }
  return base::fail(base::errorf("no template xml found for version {}", version));
}

base::Error validateQuoravelFiles(std::string_view uid, std::string_view boxDomain) {
  static const RE2 boxDomainPattern(
      R"((?i)^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$)");
  static const RE2 uidPattern(R"(^[A-Za-z0-9._-]+$)");
  if (boxDomain.empty() || !RE2::FullMatch(boxDomain, boxDomainPattern)) {
    return base::newError("valid quoravelBoxDomain is required");
  }
  if (!uid.empty() && !RE2::FullMatch(uid, uidPattern)) {
    return base::newError("valid quoravelUID is required for SMB shortcut");
  }
  return {};
}

base::Error Service::Prepare(const base::Context& ctx, Request req) const {
  if (req.InputISO.empty() || req.OutputISO.empty()) return base::newError("input and output ISO paths are required");
  if (req.Width < 1) req.Width = kDefaultWidth;
  if (req.Height < 1) req.Height = kDefaultHeight;
  if (req.Password.empty()) req.Password = config::DefaultInstallPassword();
  // Both values enter the shortcut's PowerShell text as they are.
  if (!req.QuoravelUID.empty()) {
    if (base::Error e = validateQuoravelFiles(req.QuoravelUID, req.QuoravelBoxDomain)) return e;
  }
  auto progress = [&](std::string_view phase, double percent, std::string_view message) {
    if (req.OnProgress) req.OnProgress(ProgressUpdate{std::string(phase), percent, std::string(message)});
  };
  auto publish = [&](std::string type, std::string message, std::map<std::string, std::string> data) {
    hub_->Publish(std::move(type), std::move(message), base::sortedObject(data));
  };

  // What a run that died left beside the output goes first, whatever this run's outcome.
  if (base::Error e = base::removeTempFiles(req.OutputISO)) return e;

  const std::string unpackDir = base::joinPath(req.WorkingDir, "unpack");
  // The scratch trees go on every ending; the result is the ISO alone.
  struct scratchCleanup {
    const Request& req;
    ~scratchCleanup() {
      if (base::Error e = removeScratch(req.WorkingDir)) base::logf("iso: remove scratch: {}", e);
    }
  } cleanup{req};
  if (base::Error e = base::removeAll(unpackDir)) return e;
  if (base::Error e = base::mkdirAll(unpackDir, 0755)) return e;
  // The unpacked tree takes about the ISO's size: a volume without that
  // room fails now rather than full.
  if (auto input = base::statPath(req.InputISO)) {  // a missing input is 7z's to report
    if (base::Error e = base::checkFreeSpace(unpackDir, static_cast<uint64_t>(input->st_size))) return e;
  }

  progress("extract", 0, "extracting ISO");
  publish("iso.extract", "extracting ISO", {{"input", req.InputISO}});
  // Absolute, so that a name starting with "-" is never taken for a switch.
  if (auto r = runCmd(ctx, "7z", {"x", base::absPath(req.InputISO), "-o" + unpackDir}); !r) {
    return base::wrap(r.error(), "extract iso");
  }
  progress("extract", 70, "ISO extracted");

  auto templatePath = findTemplate(req.AssetsDir, req.Version);
  if (!templatePath) return templatePath.error();
  auto templateText = base::readFile(*templatePath);
  if (!templateText) return templateText.error();
  auto culture = shim_.Culture(req.Language);
  std::string cultureCode = culture && !culture->empty() ? *culture : "en-US";

  if (base::Error e = refuseSymlinks(unpackDir, "autounattend.xml")) return e;
  if (base::Error e = base::writeFileAtomic(base::joinPath(unpackDir, "autounattend.xml"),
                                            updateXML(*templateText, cultureCode, req), 0644)) {
    return e;
  }
  publish("iso.patch", "wrote autounattend.xml", {{"template", base::baseName(*templatePath)}});
  progress("patch", 78, "autounattend.xml patched");

  progress("drivers", 80, "injecting VirtIO drivers");
  if (base::Error e = injectVirtIODrivers(ctx, unpackDir, req)) return base::wrap(e, "inject virtio drivers");
  progress("drivers", 88, "VirtIO drivers injected");

  // The ISO there stays until the new one replaces it.
  if (base::Error e = base::mkdirAll(base::dirName(req.OutputISO), 0755)) return e;

  auto bootFile = base::lstatPath(base::joinPath(unpackDir, kBIOSBootFile));
  if (!bootFile) return base::errorf("missing {} in extracted ISO", kBIOSBootFile);
  // The new ISO holds the whole tree, beside the old one until it replaces it.
  auto treeSize = treeBytes(unpackDir);
  if (!treeSize) return treeSize.error();
  if (base::Error e = base::checkFreeSpace(base::dirName(req.OutputISO), *treeSize)) return e;

  publish("iso.build", "building prepared ISO", {{"output", req.OutputISO}});
  progress("build", 90, "building prepared ISO");
  auto tmp = base::createTempFile(req.OutputISO, 0644);
  if (!tmp) return tmp.error();
  base::Error built = buildISO(ctx, *tmp, unpackDir);
  if (!built && req.BeforeReplace) built = req.BeforeReplace();
  if (built) {
    (void)base::removeFile(*tmp);  // the build's error is the one to report
    return built;
  }
  if (base::Error e = base::commitTempFile(*tmp, req.OutputISO)) return e;
  progress("build", 100, "prepared ISO built");
  publish("iso.done", "prepared ISO ready", {{"path", req.OutputISO}});
  progress("done", 100, "prepared ISO ready");
  return {};
}

}  // namespace iso

/*
 * Finds the host's OVMF code and variables pair and keeps per-machine copies of it in the
 * manager's image directory. resolveOVMFPaths prefers a configured code path, with a configured or
 * guessed variables path; otherwise it walks the candidate table. ensureOVMFFirmwarePaths checks
 * both sources and mirrors the code file on each call through ensureFileMirror. It copies the
 * variables template only when no regular file is there yet. Every source path passes
 * statRegularFile before it is used.
 */
#include "internal/vm/firmware.h"

#include <cerrno>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"

namespace vm {
namespace {

// Trimmed and cleaned; a blank path stays empty.
std::string cleanConfiguredPath(const std::string& p) {
  std::string t = base::trimSpace(p);
  return t.empty() ? "" : base::cleanPath(t);
}

// Returns s unchanged when from does not occur and replaces only the first occurrence. For
// example, "/CODE/OVMF_CODE.fd" with CODE→VARS gives "/VARS/OVMF_CODE.fd".
std::string replaceFirst(const std::string& s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos == std::string::npos) return s;
  std::string out = s;
  out.replace(pos, from.size(), to);
  return out;
}

}  // namespace

const std::vector<OVMFPair>& ovmfCandidates() {
  // The table order is the search order: the first pair whose two files are both regular wins.
  // Several code images share one variables file. As a function-local static, the table is built
  // once on the first call.
  static const std::vector<OVMFPair> table = {
      {"/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.ms.fd"},
      {"/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"},
      {"/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"},
      {"/usr/share/OVMF/OVMF_CODE_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS_4M.ms.fd"},
      {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"},
      {"/usr/share/edk2/x64/OVMF_CODE.secboot.4m.fd", "/usr/share/edk2/x64/OVMF_VARS.4m.fd"},
      {"/usr/share/edk2/x64/OVMF_CODE.4m.fd", "/usr/share/edk2/x64/OVMF_VARS.4m.fd"},
      {"/usr/share/OVMF/OVMF_CODE.secboot.fd", "/usr/share/OVMF/OVMF_VARS.fd"},
      {"/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"},
      {"/usr/share/ovmf/OVMF_CODE_4M.secboot.fd", "/usr/share/ovmf/OVMF_VARS_4M.ms.fd"},
      {"/usr/share/ovmf/OVMF_CODE_4M.fd", "/usr/share/ovmf/OVMF_VARS_4M.fd"},
      {"/usr/share/ovmf/OVMF_CODE.secboot.fd", "/usr/share/ovmf/OVMF_VARS.fd"},
      {"/usr/share/ovmf/OVMF_CODE.fd", "/usr/share/ovmf/OVMF_VARS.fd"},
      {"/usr/share/edk2/ovmf/OVMF_CODE.fd", "/usr/share/edk2/ovmf/OVMF_VARS.fd"},
  };
  return table;
}

base::Result<struct stat> statRegularFile(const std::string& path) {
  // A whitespace-only path is refused before any stat, so " " reports "empty path" instead of a
  // stat error.
  if (base::trimSpace(path).empty()) return base::fail(base::newError("empty path"));
  auto st = base::statPath(path);
  if (!st) return base::fail(st.error());
  // Directories get their own message ahead of the general check. FIFOs, sockets and devices fall
  // through to the non-regular error.
  if (S_ISDIR(st->st_mode)) return base::fail(base::errorf("path is a directory: {}", path));
  if (!S_ISREG(st->st_mode)) return base::fail(base::errorf("path is not a regular file: {}", path));
  return *st;
}

std::string guessOVMFVarsPath(const std::string& codePath) {
  if (base::trimSpace(codePath).empty()) return "";
  // The spellings are tried in this order and the first one that changes the path wins. So
  // "/fw/CODE-Code.fd" becomes "/fw/VARS-Code.fd" and its "Code" is left alone.
  for (auto [from, to] : {std::pair{"CODE", "VARS"}, {"Code", "Vars"}, {"code", "vars"}}) {
    std::string candidate = replaceFirst(codePath, from, to);
    if (candidate != codePath) return candidate;
  }
  return "";
}

base::Result<std::string> fileSHA256(const std::string& path) {
  return base::fileDigestHex(path, base::DigestKind::SHA256);
}

base::Result<bool> filesDifferByHash(const std::string& a, const std::string& b) {
  // Either digest error is returned as it is, and ensureFileMirror treats any such error as a
  // difference.
  auto da = fileSHA256(a);
  if (!da) return base::fail(da.error());
  auto db = fileSHA256(b);
  if (!db) return base::fail(db.error());
  return *da != *db;
}

base::Error copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  return base::copyFileAtomic(src, dst, mode);
}

base::Error ensureFileMirror(const std::string& src, const std::string& dst, mode_t mode) {
  auto srcInfo = statRegularFile(src);
  if (!srcInfo) return srcInfo.error();
  // dst is checked with a plain stat instead of statRegularFile. This lets a missing dst and a
  // non-regular dst each be handled rather than ending in an error.
  auto dstInfo = base::statPath(dst);
  if (dstInfo) {
    if (S_ISREG(dstInfo->st_mode)) {
      // Sizes are compared first, so files of different lengths go straight to the copy without
      // hashing either one.
      if (dstInfo->st_size == srcInfo->st_size) {
        // A digest that cannot be had counts as a difference: copy.
        if (auto differ = filesDifferByHash(src, dst); differ && !*differ) return base::Error();
      }
    } else if (base::Error err = base::removeAll(dst)) {
      return base::withCause(fmt::format("remove invalid destination {}: {}", dst, err.text()), err);
    }
  } else if (!base::isNotExist(dstInfo.error())) {
    return base::withCause(fmt::format("stat destination {}: {}", dst, dstInfo.error().text()), dstInfo.error());
  }
  // Reached when dst was missing, was removed because it was not a regular file, or differs from
  // src in size or digest.
  return copyFile(src, dst, mode);
}

base::Result<OVMFPair> Manager::resolveOVMFPaths(const config::Config& cfg) const {
  std::string code = cleanConfiguredPath(cfg.vm.ovmfCodePath);
  std::string vars = cleanConfiguredPath(cfg.vm.ovmfVarsPath);
  if (!code.empty()) {
    // A configured code path that fails the check is an error in its own right; the host table is
    // not tried as a fallback.
    if (auto st = statRegularFile(code); !st) return base::fail(base::wrap(st.error(), "OVMF code file invalid"));
    if (vars.empty()) {
      std::string guess = guessOVMFVarsPath(code);
      // The guess is taken only when it names a regular file. Otherwise vars stays empty and the
      // next check reports the missing setting.
      if (!guess.empty() && statRegularFile(guess)) vars = guess;
    }
    if (vars.empty()) return base::fail(base::newError("vm.ovmfVarsPath is required when vm.ovmfCodePath is set"));
    if (auto st = statRegularFile(vars); !st) {
      return base::fail(base::wrap(st.error(), "OVMF vars template file invalid"));
    }
    return OVMFPair{code, vars};
  }
  // A variables path configured without a code path says nothing about
  // which code image it belongs to, so it is ignored.
  for (const auto& c : ovmfCandidates()) {
    // Both files of a pair must pass, so a pair with only its code file present is skipped.
    if (statRegularFile(c.code) && statRegularFile(c.vars)) return c;
  }
  return base::fail(base::newError(
      "unable to locate split OVMF CODE/VARS firmware files; install split OVMF package or set "
      "vm.ovmfCodePath/vm.ovmfVarsPath"));
}

base::Result<OVMFPair> Manager::ensureOVMFFirmwarePaths(const OVMFPair& sources) const {
  if (auto st = statRegularFile(sources.code); !st) {
    return base::fail(base::wrap(st.error(), "OVMF code source is invalid"));
  }
  if (auto st = statRegularFile(sources.vars); !st) {
    return base::fail(base::wrap(st.error(), "OVMF vars template is invalid"));
  }
  // Made absolute so the returned copies can go onto QEMU's command line whatever the working
  // directory is.
  std::string dir = base::absPath(imageDir);
  OVMFPair copies{base::joinPath(dir, "OVMF_CODE.fd"), base::joinPath(dir, "OVMF_VARS.fd")};

  // The code image is refreshed whenever the source's size or digest differs from the copy.
  if (base::Error err = ensureFileMirror(sources.code, copies.code, 0644)) {
    return base::fail(base::wrap(err, "sync OVMF code file"));
  }

  // The variable store is the machine's own from its first boot on: it is
  // copied once and never overwritten, even when the template changes.
  auto st = base::statPath(copies.vars);
  if (st) {
    // An existing regular store is returned as it is, without comparing it to the template.
    if (S_ISREG(st->st_mode)) return copies;
    if (base::Error err = base::removeAll(copies.vars)) {
      return base::fail(base::withCause(
          fmt::format("remove invalid OVMF vars destination {}: {}", copies.vars, err.text()), err));
    }
  } else if (!base::isNotExist(st.error())) {
    return base::fail(base::withCause(
        fmt::format("stat OVMF vars destination {}: {}", copies.vars, st.error().text()), st.error()));
  }
  // Reached only when no store existed or a non-regular one was just removed.
  if (base::Error err = copyFile(sources.vars, copies.vars, 0644)) {
    return base::fail(base::wrap(err, "copy OVMF vars template"));
  }
  return copies;
}

}  // namespace vm

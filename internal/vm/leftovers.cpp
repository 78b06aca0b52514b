// Processes of this machine that no run of this manager started: a server
// killed while its machine ran leaves QEMU and its TPM emulator running,
// holding the disk lock and the machine's ports, with nobody to watch them.
//
// They are found by the paths their command lines name, never by a stored
// pid, and signalled only through a pidfd opened once the command line
// matched (base::findProcesses). Only the paths inside the image folder
// count, each in the option that QEMU or swtpm takes it in: those are the
// workspace's own, while a QMP socket path is a setting that two workspaces
// may share by mistake, and a copy or backup of the disk names its path too.
// The program must be the configured QEMU or swtpm by its base name, so a
// wrapper (sudo, strace) or a tool of another name that carries the same
// arguments is never taken for one.
#include <signal.h>

#include <algorithm>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/vm/manager.h"

namespace vm {

namespace {

using namespace std::chrono_literals;

// A leftover QEMU's QMP socket gets this long to accept us.
constexpr base::Duration kLeftoverQMPConnect = 2s;

// The elements of one option list as QEMU writes them: "," separates, ",,"
// is a comma inside an element.
std::vector<std::string> optionElements(std::string_view arg) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < arg.size(); i++) {
    if (arg[i] != ',') {
      out.back() += arg[i];
    } else if (i + 1 < arg.size() && arg[i + 1] == ',') {
      out.back() += ',';
      i++;
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// One way a command line names a path: the option list after flag holds
// the element key=path.
struct pathOption {
  const char* flag;
  const char* key;
  std::string path;
};

// True when argv's program has the base name of the configured binary.
bool runsProgram(const std::vector<std::string>& argv, const std::string& binary) {
  std::string name = base::trimSpace(binary);
  if (argv.empty() || name.empty()) return false;
  return base::baseName(argv.front()) == base::baseName(name);
}

// True when argv names the path in one of the ways given.
bool namesAny(const std::vector<std::string>& argv, const std::vector<pathOption>& ways) {
  for (size_t i = 1; i + 1 < argv.size(); i++) {
    for (const pathOption& w : ways) {
      if (argv[i] != w.flag) continue;
      for (const std::string& element : optionElements(argv[i + 1])) {
        if (element == fmt::format("{}={}", w.key, w.path)) return true;
      }
    }
  }
  return false;
}

// The QMP socket that a QEMU command line serves ("-qmp unix:PATH,..."); empty
// when there is none.
std::string qmpSocketOf(const std::vector<std::string>& argv) {
  for (size_t i = 1; i + 1 < argv.size(); i++) {
    if (argv[i] != "-qmp") continue;
    std::string first = optionElements(argv[i + 1]).front();
    if (first.rfind("unix:", 0) == 0) return first.substr(5);
  }
  return "";
}

// One step of an escalation: what it sends and how long the process then gets.
struct endStep {
  const char* mode;  // "qmp-quit", "sigterm" or "sigkill"
  int signal;        // 0 for QMP quit
  base::Duration wait;
};

// Asks the QEMU serving socketPath to quit; false when it could not be asked.
bool sendQMPQuit(const std::string& kind, int pid, const std::string& socketPath) {
  const base::Context bg = base::Context::background();
  base::logf("[vm] leftover kind={} pid={} action=qmp-quit started", kind, pid);
  auto mon = QMPMonitor::connect(bg, socketPath, kLeftoverQMPConnect);
  if (!mon) {
    base::logf("[vm] leftover kind={} pid={} action=qmp-quit failed error={}", kind, pid, mon.error());
    return false;
  }
  base::Error err;
  if (auto dom = QMPDomain::create(*mon); !dom) {
    err = dom.error();
  } else {
    err = (*dom)->quit(bg, kQMPForcedStopTimeout);
    (*dom)->close();
  }
  (*mon)->disconnect();
  if (err) {
    base::logf("[vm] leftover kind={} pid={} action=qmp-quit failed error={}", kind, pid, err);
    return false;
  }
  base::logf("[vm] leftover kind={} pid={} action=qmp-quit sent", kind, pid);
  return true;
}

// Runs the steps until the process has exited; answers the mode of the step
// that ended it ("exited" when it was gone before the first, "" when it
// outlived them all).
std::string endProcess(const base::Context& ctx, base::ForeignProcess& p, const std::string& kind,
                       const std::string& qmpSocket, const std::vector<endStep>& steps) {
  const auto start = base::Clock::now();
  const int pid = p.pid();
  std::string mode;
  if (!p.alive()) {
    mode = "exited";
  } else {
    for (const endStep& step : steps) {
      if (step.signal == 0) {
        if (qmpSocket.empty() || !sendQMPQuit(kind, pid, qmpSocket)) continue;
      } else {
        base::logf("[vm] leftover kind={} pid={} action={} started", kind, pid, step.mode);
        if (base::Error err = p.signal(step.signal); err && p.alive()) {
          base::logf("[vm] leftover kind={} pid={} action={} failed error={}", kind, pid, step.mode, err);
        }
      }
      if (p.waitExit(ctx, step.wait)) {
        mode = step.mode;
        break;
      }
    }
  }
  if (mode.empty()) {
    base::logf("[vm] leftover kind={} pid={} result=failed error={}", kind, pid,
               ctx.done() ? ctx.err().text() : "still running after SIGKILL");
  } else {
    base::logf("[vm] leftover kind={} pid={} result={} duration={}", kind, pid, mode,
               base::formatDuration(base::Clock::now() - start));
  }
  return mode;
}

}  // namespace

base::Result<std::vector<LeftoverProcess>> Manager::EndLeftoverProcesses(const base::Context& ctx) {
  std::lock_guard g(mu);
  // QEMU's disk drive; the emulator's control socket and state folder.
  const std::vector<pathOption> diskPaths = {{"-drive", "file", DiskPath()}};
  const std::vector<pathOption> tpmPaths = {{"--ctrl", "path", swtpmSocketPathFor(imageDir)},
                                            {"--tpmstate", "dir", base::joinPath(imageDir, "tpm")}};
  // A run of this manager is its own, not a leftover.
  std::vector<pid_t> own;
  if (proc) own.push_back(proc->pid());
  if (swtpm) own.push_back(swtpm->pid());
  const config::Config cfg = configCopy();
  auto isQEMU = [&](const std::vector<std::string>& argv) {
    return runsProgram(argv, cfg.vm.qemuBinary) && namesAny(argv, diskPaths);
  };
  auto isEmulator = [&](const std::vector<std::string>& argv) {
    return runsProgram(argv, cfg.vm.swtpmBinary) && namesAny(argv, tpmPaths);
  };
  auto found = base::findProcesses(
      [&](const std::vector<std::string>& argv) { return isQEMU(argv) || isEmulator(argv); });
  if (!found) return base::fail(base::wrap(found.error(), "find leftover processes"));

  std::vector<std::unique_ptr<base::ForeignProcess>> qemus, emulators;
  for (auto& p : *found) {
    if (std::find(own.begin(), own.end(), p->pid()) != own.end()) continue;
    (isQEMU(p->argv()) ? qemus : emulators).push_back(std::move(p));
  }

  std::vector<LeftoverProcess> ended;
  auto endAll = [&](std::vector<std::unique_ptr<base::ForeignProcess>>& list, const std::string& kind,
                    const std::vector<endStep>& steps) {
    for (auto& p : list) {
      base::logf("[vm] leftover kind={} pid={} found action=end cmdline={}", kind, p->pid(),
                 formatCommandLine(p->argv().front(), std::vector<std::string>(p->argv().begin() + 1, p->argv().end())));
      std::string qmp = kind == "qemu" ? qmpSocketOf(p->argv()) : "";
      ended.push_back({p->pid(), kind, endProcess(ctx, *p, kind, qmp, steps)});
    }
  };
  // QEMU first: it holds the disk and the ports, and ending it may end its
  // emulator too.
  endAll(qemus, "qemu",
         {{"qmp-quit", 0, timeouts.quitExit},
          {"sigterm", SIGTERM, timeouts.sigtermExit},
          {"sigkill", SIGKILL, timeouts.sigkillExit}});
  endAll(emulators, "swtpm", {{"sigterm", SIGTERM, kSWTPMTermGrace}, {"sigkill", SIGKILL, kSWTPMKillGrace}});
  return ended;
}

}  // namespace vm

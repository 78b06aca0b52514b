#include "internal/vm/tpm.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSocketTick = 120ms;
// How long QEMU may take to exit after it has shut the emulator down.
constexpr base::Duration kQEMUExitGrace = 2s;

}  // namespace

std::string swtpmSocketPathFor(const std::string& imageDir) { return base::joinPath(imageDir, "tpm", "swtpm.sock"); }

bool waitForDone(const std::shared_ptr<base::Signal>& done, base::Duration d) {
  if (!done) return true;
  return done->waitFor(d);
}

base::Error Manager::startSWTPMLocked(const base::Context& ctx, const config::Config& cfg) {
  if (ctx.done()) return ctx.err();

  std::string program = base::trimSpace(cfg.vm.swtpmBinary);
  if (program.empty()) program = "swtpm";
  auto found = base::lookPath(program);
  if (!found) return base::withCause(fmt::format("{} not found in PATH", program), found.error());

  std::string dir = base::absPath(imageDir);
  std::string stateDir = base::joinPath(dir, "tpm");
  // swtpm's option lists have no escape for a comma, so such a path would
  // be read as further options.
  if (stateDir.find(',') != std::string::npos) {
    return base::errorf("swtpm cannot use a path containing a comma: {}", stateDir);
  }
  if (base::Error err = base::mkdirAll(stateDir, 0755)) return err;
  std::string sockPath = swtpmSocketPathFor(dir);
  // A stale socket left in place makes swtpm fail, which is reported below.
  (void)base::removeFile(sockPath);

  base::SpawnOptions opts;
  opts.program = *found;
  opts.args = {"socket", "--tpm2", "--tpmstate", fmt::format("dir={}", stateDir), "--ctrl",
               fmt::format("type=unixio,path={}", sockPath), "--log", "level=20"};
  // Without a log the emulator still runs, its output discarded.
  std::string logPath = base::joinPath(logDir, "swtpm.log");
  if (base::UniqueFd(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644))) {
    opts.output = base::OutputMode::AppendToFile;
    opts.logPath = logPath;
  }
  auto spawned = base::Process::spawn(opts);
  if (!spawned) return spawned.error();
  auto proc = *spawned;
  auto done = std::make_shared<base::Signal>();
  swtpm = proc;
  swtpmDone = done;
  swtpmSockPath = sockPath;
  std::thread(&Manager::watchSWTPM, weak_from_this(), proc, done, sockPath).detach();

  auto start = base::Clock::now();
  auto deadline = start + timeouts.swtpmSocket;
  auto nextTick = start + kSocketTick;
  for (;;) {
    auto [waitCtx, cancel] = base::Context::withDeadline(ctx, std::min(nextTick, deadline));
    base::Error waited = done->wait(waitCtx);
    cancel();
    if (!waited) {
      clearSWTPMLocked(proc, done, sockPath);
      return base::newError("swtpm exited before creating control socket");
    }
    if (ctx.done()) {
      stopSWTPMLocked();
      return ctx.err();
    }
    auto now = base::Clock::now();
    if (now >= deadline) {
      stopSWTPMLocked();
      return base::newError("swtpm did not create control socket in time");
    }
    if (now < nextTick) continue;
    nextTick += kSocketTick;
    if (base::lstatPath(sockPath)) {
      if (ctx.done()) {
        stopSWTPMLocked();
        return ctx.err();
      }
      return base::Error();
    }
  }
}

void Manager::watchSWTPM(std::weak_ptr<Manager> weak, std::shared_ptr<base::Process> proc,
                  std::shared_ptr<base::Signal> done, std::string sockPath) {
  auto status = proc->wait(base::Context::background());
  base::Error waitErr = status ? status->error() : status.error();
  done->fire();

  auto m = weak.lock();
  if (!m) return;
  std::unique_lock lk(m->mu);
  if (m->swtpm != proc || m->swtpmDone != done) return;  // stopped or replaced
  // QEMU shuts the emulator down while it tears itself down and is gone a
  // moment later (a guest that powers itself off): give it that moment,
  // without the lock, before calling the emulator's end a failure.
  if (auto qemu = m->proc; qemu && !m->stopRequested && !m->forcingStop && qemu->alive()) {
    lk.unlock();
    qemu->waitFor(kQEMUExitGrace);
    lk.lock();
    if (m->swtpm != proc || m->swtpmDone != done) return;
  }
  bool qemuRecorded = m->proc != nullptr;
  // swtpm also ends by itself once QEMU has closed its connection: after QEMU
  // exited, or while the manager is stopping it, that is no failure.
  bool quiet = qemuRecorded && (m->stopRequested || m->forcingStop || !m->proc->alive());
  m->clearSWTPMLocked(proc, done, sockPath);
  lk.unlock();
  if (quiet) return;

  std::map<std::string, std::string> data{{"socket", sockPath}};
  if (waitErr) data["error"] = waitErr.text();
  m->publish("vm.tpm.exit",
             qemuRecorded ? "TPM2 emulator exited while VM was active" : "TPM2 emulator exited during startup",
             base::sortedObject(data));
}

void Manager::stopSWTPMLocked() {
  auto proc = swtpm;
  auto done = swtpmDone;
  auto sockPath = swtpmSockPath;
  if (proc) {
    // A signal fails only for a process already reaped; done tells.
    (void)proc->signal(SIGTERM);
    if (!waitForDone(done, kSWTPMTermGrace)) {
      (void)proc->signal(SIGKILL);
      waitForDone(done, kSWTPMKillGrace);
    }
  }
  clearSWTPMLocked(proc, done, sockPath);
}

void Manager::clearSWTPMLocked(const std::shared_ptr<base::Process>& proc, const std::shared_ptr<base::Signal>& done,
                               const std::string& sockPath) {
  if (proc != swtpm || done != swtpmDone) return;
  swtpm.reset();
  swtpmDone.reset();
  swtpmSockPath.clear();
  if (!sockPath.empty()) (void)base::removeFile(sockPath);  // best effort: the next start removes it too
}

}  // namespace vm

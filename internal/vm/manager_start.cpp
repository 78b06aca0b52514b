// Starting QEMU, the start-up window, the exit watcher of a run and the
// clean-up that ends every run.
//
// Threads of a run (the exit watcher here, the QMP event reader in
// qmp_events.cpp) own a reference to the manager and to the run's record;
// under mu the clean-up only tells them to stop and never waits for one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"

namespace vm {

const base::Error ErrNotRunning = base::sentinel("vm is not running");
const base::Error ErrQMPUnavailable = base::sentinel("qmp control channel is unavailable");

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kStartupTick = 120ms;
// How long the exit watcher lets the run's event reader finish what QEMU
// sent before it died (its SHUTDOWN above all); the reader ends as soon as
// the socket reports the end, so this is only reached when something hangs.
constexpr base::Duration kEventsDrainLimit = 1s;

// The exit data as a map, so that the start-up path can add its key.
std::map<std::string, base::json> exitDataFields(int pid, const base::Result<base::ExitStatus>& wait,
                                                 bool unexpected, const std::string& logPath);

// Removes a QMP socket left by an earlier QEMU; anything else at the path
// (a file the user keeps there, a link) stays.
void removeStaleSocket(const std::string& path) {
  if (path.empty()) return;
  auto st = base::lstatPath(path);
  // A socket that cannot be removed makes QEMU fail with its own message.
  if (st && S_ISSOCK(st->st_mode)) (void)base::removeFile(path);
}

// Appends the launch header to qemu.log; false when the log cannot be opened.
bool writeLaunchHeader(const std::string& logPath, const std::string& cmdline) {
  base::UniqueFd fd(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return false;
  std::string header = fmt::format("\n=== QEMU launch {} ===\ncommand: {}\n", base::formatRFC3339(base::now()), cmdline);
  std::string_view rest = header;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

base::json startEventData(const LaunchSpec& spec, int pid) {
  std::map<std::string, base::json> data{
      {"pid", pid},
      {"bootProfile", spec.bootProfile},
      {"transport", spec.vncTransport},
      {"tpmEnabled", spec.tpmEnabled},
      {"nestedVirtualization", spec.nestedVirtualization},
      {"attachISO", spec.attachISO},
  };
  return base::sortedObject(data);
}

}  // namespace

bool processAlive(const std::shared_ptr<base::Process>& proc) {
  return proc && proc->pid() > 0 && proc->signal(0).ok();
}

void Manager::watchExit(std::shared_ptr<Manager> m, std::shared_ptr<base::Process> proc,
                        std::shared_ptr<vmRunState> run, std::shared_ptr<base::Signal> exitSignal,
                        std::string logPath) {
  auto wait = proc->wait(base::Context::background());

  std::shared_ptr<base::Signal> eventsDone;
  {
    std::lock_guard g(m->mu);
    eventsDone = run->eventsDone;
  }
  // The SHUTDOWN of a guest that powered itself off arrives just before the
  // exit; give the reader the moment it needs to record it.
  if (eventsDone) eventsDone->waitFor(kEventsDrainLimit);

  bool expected;
  bool current;
  {
    std::lock_guard g(m->mu);
    expected = run->exitExpected();
    current = m->cleanupExitedRunLocked(run, proc, exitSignal);
  }
  if (!current) {
    // Another run is the manager's now: what this one saw is no longer news.
    exitSignal->fire();
    return;
  }

  bool unexpected = !expected;
  base::json data = buildExitEventData(run->pid, wait, unexpected, logPath);
  std::string message = "vm process exited";
  if (unexpected) {
    std::string summary = data.contains("summary") && data["summary"].is_string() ? data["summary"].get<std::string>()
                                                                                  : "";
    message = base::trimSpace(summary).empty() ? "vm process exited unexpectedly"
                                               : fmt::format("vm process exited unexpectedly: {}", summary);
    m->publish("error", "vm exited unexpectedly", data);
  }
  m->publish("vm.exit", message, data);
  exitSignal->fire();
}

bool Manager::isRunningLocked() { return processAlive(proc); }

base::Error Manager::Start(const base::Context& ctx, const std::string& bootISO, const std::string& attachISO,
                           const std::string& versionHint) {
  std::unique_lock lk(mu);
  if (proc) return base::newError("vm already running or exit cleanup is in progress");
  forcingStop = false;
  stopRequested = false;
  config::Config c = configCopy();

  if (base::Error err = base::mkdirAll(imageDir, 0755)) return err;
  if (base::Error err = base::mkdirAll(logDir, 0755)) return err;

  auto disk = ensureDiskImageLocked(ctx, c);
  if (!disk) return disk.error();

  stopSWTPMLocked();
  removeStaleSocket(cleanOptionalPath(c.vm.qmpSocketPath));

  auto built = buildLaunchSpecLocked(ctx, c, bootISO, attachISO, versionHint, *disk);
  if (!built) return built.error();
  const LaunchSpec& spec = *built;
  if (ctx.done()) {
    stopSWTPMLocked();
    return ctx.err();
  }

  std::vector<std::string> args = buildQEMUArgs(spec);
  std::string cmdline = formatCommandLine(c.vm.qemuBinary, args);
  base::logf("[vm] qemu cmdline: {}", cmdline);

  std::string logPath = base::joinPath(logDir, "qemu.log");
  base::SpawnOptions opts;
  opts.program = c.vm.qemuBinary;
  opts.args = args;
  // QEMU writes to its own handle of the log; without a log its output is
  // discarded.
  if (writeLaunchHeader(logPath, cmdline)) {
    opts.output = base::OutputMode::AppendToFile;
    opts.logPath = logPath;
  } else {
    opts.output = base::OutputMode::Discard;
  }
  if (ctx.done()) {
    stopSWTPMLocked();
    return ctx.err();
  }

  auto spawned = base::Process::spawn(opts);
  if (!spawned) {
    stopSWTPMLocked();
    return spawned.error();
  }
  auto p = *spawned;
  auto exitSignal = std::make_shared<base::Signal>();
  auto run = std::make_shared<vmRunState>();
  proc = p;
  exitCh = exitSignal;
  run->generation = ++runSequence;
  run->pid = p->pid();
  activeRun = run;
  bootISOPath = base::trimSpace(spec.bootISO);

  if (base::Error startupErr = waitForStartupLocked(ctx, logPath, timeouts.startupWindow)) {
    bool cancelled = ctx.done();
    if (cancelled) {
      run->expectedForcedExit = true;
      (void)p->signal(SIGKILL);  // the wait below reaps it either way
    }
    auto wait = p->wait(base::Context::background());
    cleanupExitedRunLocked(run, p, exitSignal);
    auto fields = exitDataFields(run->pid, wait, !cancelled, logPath);
    fields["startupError"] = startupErr.text();
    base::json data = base::sortedObject(fields);
    if (!cancelled) publish("error", "vm exited during startup", data);
    publish("vm.exit", "vm process exited during startup", data);
    exitSignal->fire();
    return startupErr;
  }

  std::thread(&Manager::watchExit, shared_from_this(), p, run, exitSignal, logPath).detach();

  publish("vm.start", "qemu started", startEventData(spec, run->pid));

  if (base::Error err = connectQMP(ctx, timeouts.startQMP, c)) {
    if (ctx.done()) {
      run->expectedForcedExit = true;
      (void)p->signal(SIGKILL);  // fails only when QEMU is already gone; its watcher cleans up
      return ctx.err();
    }
    publish("warn", "qmp not connected yet", base::json{{"error", err.text()}});
  }

  // QEMU runs by now: a viewer step that fails is reported, not a failed start.
  if (c.viewer.enabled) {
    if (base::Error err = startViewer(spec.vncTransport, c)) {
      publish("warn", "viewer not started", base::json{{"error", err.text()}});
    }
  }
  return {};
}

base::Error Manager::waitForStartupLocked(const base::Context& ctx, const std::string& logPath,
                                          base::Duration window) {
  auto end = base::Clock::now() + window;
  for (;;) {
    // An exit nobody has reaped yet counts: the pidfd is readable then.
    if (!proc->alive()) {
      std::string tail = readLogTail(logPath, kStartupLogWindow, kStartupLogLines);
      if (tail.empty()) return base::newError("qemu exited during startup");
      return base::errorf("qemu exited during startup: {}", tail);
    }
    auto left = end - base::Clock::now();
    if (left <= base::Duration::zero()) return {};
    if (base::Error err = base::sleep(ctx, std::min<base::Duration>(kStartupTick, left))) return err;
  }
}

bool Manager::cleanupExitedRunLocked(const std::shared_ptr<vmRunState>& run, const std::shared_ptr<base::Process>& p,
                                     const std::shared_ptr<base::Signal>& exitSignal) {
  if (!run || run != activeRun || p != proc || exitSignal != exitCh) return false;
  forcingStop = false;
  stopRequested = false;
  proc.reset();
  exitCh.reset();
  activeRun.reset();
  run->retired = true;
  if (domain) {
    stopQMPEventMonitorLocked();
    domain->close();
    domain.reset();
  }
  if (mon) {
    // The socket's reader never takes mu, so waiting for it here is safe.
    mon->disconnect();
    mon.reset();
  }
  viewURL.clear();
  bootISOPath.clear();
  stopSWTPMLocked();
  return true;
}

// ---- Texts of a run.

std::string readLogTail(const std::string& path, size_t window, int maxLines) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "";
  off_t size = st.st_size;
  off_t offset = size > static_cast<off_t>(window) ? size - static_cast<off_t>(window) : 0;
  std::string buf;
  buf.resize(static_cast<size_t>(size - offset));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  buf.resize(got);
  if (buf.empty()) return "";

  std::string text;
  text.reserve(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == '\r' && i + 1 < buf.size() && buf[i + 1] == '\n') continue;
    text += buf[i];
  }
  std::vector<std::string> lines = base::split(text, '\n');
  while (!lines.empty() && base::trimSpace(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) return "";
  if (maxLines > 0 && lines.size() > static_cast<size_t>(maxLines)) {
    lines.erase(lines.begin(), lines.end() - maxLines);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (out.size() > kLogTailMaxBytes) out = out.substr(out.size() - kLogTailMaxBytes);
  return out;
}

std::string formatCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = base::quote(program);
  for (const auto& a : args) {
    out += ' ';
    out += base::quote(a);
  }
  return out;
}

base::json buildExitEventData(int pid, const base::Result<base::ExitStatus>& wait, bool unexpected,
                              const std::string& logPath) {
  return base::sortedObject(exitDataFields(pid, wait, unexpected, logPath));
}

namespace {

std::map<std::string, base::json> exitDataFields(int pid, const base::Result<base::ExitStatus>& wait,
                                                 bool unexpected, const std::string& logPath) {
  std::map<std::string, base::json> data{{"pid", pid}, {"unexpected", unexpected}};
  base::Error err = wait ? wait->error() : wait.error();
  int exitCode = 0;
  if (err) data["error"] = err.text();
  if (wait) {
    if (wait->signal == 0) exitCode = wait->code;
    else data["signal"] = base::signalDescription(wait->signal);
  }
  data["exitCode"] = exitCode;
  data["summary"] = err ? base::trimSpace(err.text()) : fmt::format("exit code {}", exitCode);
  std::string tail = readLogTail(logPath, kExitLogWindow, kExitLogLines);
  if (!tail.empty()) data["logTail"] = tail;
  return data;
}

}  // namespace

}  // namespace vm

// The QMP connection of a run, the viewer step and the machine status.
#include <chrono>
#include <map>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/vm/manager.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// The limit for each socket probe attempt in connectQMP.
constexpr base::Duration kProbeTimeout = 1s;
// The pause between failed probe attempts.
constexpr base::Duration kProbePause = 500ms;
// The cap on the final monitor connect once a probe has succeeded.
constexpr base::Duration kConnectTimeout = 5s;

}  // namespace

// running and pid are always present; each string field is left out when it is empty.
base::json toJSON(const Status& s) {
  base::json out = base::json::object();
  out["running"] = s.running;
  out["pid"] = s.pid;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  put("qmpStatus", s.qmpStatus);
  put("viewerURL", s.viewerURL);
  put("error", s.error);
  put("logPath", s.logPath);
  put("logTail", s.logTail);
  return out;
}

// Maps a QMP run-state to its status name. A state missing from the table yields an empty string.
std::string qmpStatusText(const std::string& runState) {
  static const std::map<std::string, std::string> names{
      {"debug", "StatusDebug"},
      {"inmigrate", "StatusInMigrate"},
      {"internal-error", "StatusInternalError"},
      {"io-error", "StatusIOError"},
      {"paused", "StatusPaused"},
      {"postmigrate", "StatusPostMigrate"},
      {"prelaunch", "StatusPreLaunch"},
      {"finish-migrate", "StatusFinishMigrate"},
      {"restore-vm", "StatusRestoreVM"},
      {"running", "StatusRunning"},
      {"save-vm", "StatusSaveVM"},
      {"shutdown", "StatusShutdown"},
      {"suspended", "StatusSuspended"},
      {"watchdog", "StatusWatchdog"},
      {"guest-panicked", "StatusGuestPanicked"},
      // The one state without a name of its own; shown by its number.
      {"colo", "Status(15)"},
  };
  auto it = names.find(runState);
  return it == names.end() ? "" : it->second;
}

// A query error whose text contains "not running" is shown as StatusShutdown; any other error
// yields an empty status.
std::string qmpStatusTextForError(const base::Error& err) {
  return err && err.text().find("not running") != std::string::npos ? "StatusShutdown" : "";
}

// Lower-cases the status and drops '-', '_' and spaces, so "Internal_Error", "internal-error" and
// "StatusInternalError" all match.
bool qmpStatusIsInternalError(const std::string& status) {
  std::string s;
  for (char c : base::toLower(base::trimSpace(status))) {
    if (c != '-' && c != '_' && c != ' ') s += c;
  }
  return s.find("internalerror") != std::string::npos;
}

// The first log line containing "kvm:" or "hardware error" becomes the summary. Otherwise the text
// points to qemu.log, using "internal-error" when the status is blank.
std::string summarizeQEMUInternalError(const std::string& status, const std::string& logTail) {
  for (const auto& line : base::split(logTail, '\n')) {
    std::string lower = base::toLower(base::trimSpace(line));
    if (lower.find("kvm:") != std::string::npos || lower.find("hardware error") != std::string::npos) {
      return fmt::format("QEMU entered {}: {}", status, base::trimSpace(line));
    }
  }
  return fmt::format("QEMU entered {}; see qemu.log for details",
                     base::trimSpace(status).empty() ? std::string("internal-error") : status);
}

// mu stays held during the QMP status query made by statusLocked.
Status Manager::GetStatus() {
  std::lock_guard g(mu);
  return statusLocked();
}

Status Manager::statusLocked() {
  Status s;
  s.viewerURL = viewURL;
  if (proc && processAlive(proc)) {
    s.running = true;
    s.pid = proc->pid();
  }
  // The status query runs with a background context, so a caller's deadline does not bound it.
  if (s.running && domain) {
    auto st = domain->queryStatus(base::Context::background());
    s.qmpStatus = st ? qmpStatusText(st->status) : qmpStatusTextForError(st.error());
  }
  // When the machine is not running, qmpStatus stays empty, so no log is read.
  if (qmpStatusIsInternalError(s.qmpStatus)) {
    s.logPath = base::joinPath(logDir, "qemu.log");
    s.logTail = readLogTail(s.logPath, kExitLogWindow, kExitLogLines);
    s.error = summarizeQEMUInternalError(s.qmpStatus, s.logTail);
  }
  return s;
}

// Callers hold mu, since this sets mon and domain. The loop probes the socket until one probe
// succeeds; on timeout it returns the last probe error.
base::Error Manager::connectQMP(const base::Context& ctx, base::Duration limit, const config::Config& cfg) {
  std::string path = cleanOptionalPath(cfg.vm.qmpSocketPath);
  auto deadline = base::Clock::now() + limit;
  base::Error last;
  for (;;) {
    if (ctx.done()) return ctx.err();
    auto left = deadline - base::Clock::now();
    // For example, with a 3s limit and a probe failing each time, probes repeat roughly every 1.5s
    // (a 1s probe plus a 500ms pause) until the deadline passes, and the last probe error is
    // returned.
    if (left <= base::Duration::zero()) return last ? last : base::newError("timed out waiting for qmp socket");
    base::Error probe = probeUnixSocket(ctx, path, std::min<base::Duration>(left, kProbeTimeout));
    if (!probe) break;
    if (ctx.done()) return ctx.err();
    last = probe;
    left = deadline - base::Clock::now();
    if (left > base::Duration::zero()) {
      if (base::Error err = base::sleep(ctx, std::min<base::Duration>(left, kProbePause))) return err;
    }
  }
  // The probe may have used up the deadline, so time is checked again before connecting.
  auto left = deadline - base::Clock::now();
  if (left <= base::Duration::zero()) return base::newError("timed out connecting to qmp socket");

  auto connected = QMPMonitor::connect(ctx, path, std::min<base::Duration>(left, kConnectTimeout));
  if (!connected) return connected.error();
  auto created = QMPDomain::create(*connected);
  // The monitor is closed when the domain cannot be created, so no half-built connection is
  // stored.
  if (!created) {
    (*connected)->disconnect();
    return created.error();
  }
  // mon and domain are set before the event monitor starts, in case it needs them.
  mon = *connected;
  domain = *created;
  startQMPEventMonitorLocked();
  publish("vm.qmp", "qmp connected", std::nullopt);
  return {};
}

// Never returns an error. The target port is the transport's base port plus the VNC display, so
// display 2 gives the base port plus 2.
base::Error Manager::startViewer(const std::string& transport, const config::Config& cfg) {
  viewURL = viewerPath;
  int64_t display = cfg.vm.vncDisplay;
  std::string target;
  if (transport == "qemu-websocket") {
    int64_t port = kVNCWebsocketBasePort + display;
    target = fmt::format("ws://127.0.0.1:{}", port);
    publish("vm.vnc", "qemu websocket listener enabled",
            base::sortedObject(std::map<std::string, base::json>{{"port", port}, {"proxyPath", "/ws/vnc"}}));
  } else {
    target = fmt::format("tcp://127.0.0.1:{}", kVNCTCPBasePort + display);
  }
  publish("viewer.start", "viewer proxy ready",
          base::sortedObject(
              std::map<std::string, base::json>{{"url", viewURL}, {"transport", transport}, {"target", target}}));
  return {};
}

}  // namespace vm

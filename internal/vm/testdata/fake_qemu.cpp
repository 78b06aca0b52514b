// fake_qemu: a stand-in for qemu-system-x86_64 in tests, for what the real
// program cannot be made to do here (exit with a chosen status or signal,
// never create its control socket, report an internal error, ignore quit or
// SIGTERM, refuse a command).
//
// Arguments: only "-qmp unix:PATH,..." is read (",," in PATH is one ",", as
// QEMU's option syntax has it); everything else is ignored. The QMP server on
// PATH behaves like QEMU's: one client at a time (later clients wait in the
// backlog without a greeting), the greeting, then qmp_capabilities, then
// commands with their ids and asynchronous events.
//
// Behaviour comes from environment variables (tests usually set them in a
// small wrapper script named as vm.qemuBinary; see fake_qemu.h):
//
//   variable                     effect
//   FAKE_QEMU_STDERR             text written to standard error (and so to
//                                qemu.log) at start; "\n" in it is a newline
//   FAKE_QEMU_EXIT_AFTER_MS      end by itself N ms after start ...
//   FAKE_QEMU_EXIT_CODE          ... with this exit status (default 0) ...
//   FAKE_QEMU_EXIT_SIGNAL        ... or by this signal (number, or KILL, TERM,
//                                SEGV, ABRT, INT)
//   FAKE_QEMU_NO_QMP             "1": never create the QMP socket
//   FAKE_QEMU_QMP_DELAY_MS       create the QMP socket only after N ms
//   FAKE_QEMU_STATUS             run state that query-status reports at first
//                                (default "running"); "stop" moves a running
//                                state to "paused", "cont" back to "running"
//   FAKE_QEMU_REFUSE             comma-separated command names answered with
//                                a GenericError ("<name> refused")
//   FAKE_QEMU_SILENT             comma-separated command names never answered
//                                (a wedged QEMU)
//   FAKE_QEMU_IGNORE_QUIT        "1": answer quit but keep running
//   FAKE_QEMU_IGNORE_SIGTERM     "1": ignore SIGTERM (otherwise, like QEMU,
//                                log "terminating on signal 15" and exit 0)
//   FAKE_QEMU_POWERDOWN          what system_powerdown does after its reply
//                                and the POWERDOWN event: "none" (default: the
//                                guest ignores it) or "shutdown" (SHUTDOWN
//                                event, then exit 0)
//   FAKE_QEMU_SHUTDOWN_DELAY_MS  time between a SHUTDOWN event and the exit
//                                that follows it (default 200)
//   FAKE_QEMU_REPLIES            JSON object: command name -> "return" value,
//                                taking the place of the built-in answer
//   FAKE_QEMU_HMP                JSON object: human-monitor line -> output
//   FAKE_QEMU_TRACE              file to which every command received is
//                                appended as one JSON line
//
// Built-in commands: qmp_capabilities, query-status, stop (STOP event), cont
// (RESUME), system_reset (RESET), system_powerdown (POWERDOWN), quit (reply,
// SHUTDOWN, exit 0), query-block ([]), eject ({}), human-monitor-command
// ("stop", "cont" and "system_reset" act as the commands above; other lines
// answer FAKE_QEMU_HMP's text or ""). Any other command is CommandNotFound.
//
// To add a behaviour: read a new variable in loadSettings and act on it in
// runCommand or the main loop; keep this table up to date.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/json.h"

namespace {

using json = base::json;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string qmpPath;
  std::string stderrText;
  std::optional<int> exitAfterMs;
  int exitCode = 0;
  int exitSignal = 0;
  bool noQMP = false;
  int qmpDelayMs = 0;
  std::string status = "running";
  std::set<std::string> refuse;
  std::set<std::string> silent;
  bool ignoreQuit = false;
  bool ignoreSigterm = false;
  std::string powerdown = "none";
  int shutdownDelayMs = 200;
  json replies = json::object();
  json hmp = json::object();
  std::string tracePath;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int envInt(const char* name, int fallback) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  return std::atoi(v.c_str());
}

int signalByName(const std::string& s) {
  if (s.empty()) return 0;
  if (s[0] >= '0' && s[0] <= '9') return std::atoi(s.c_str());
  if (s == "KILL") return SIGKILL;
  if (s == "TERM") return SIGTERM;
  if (s == "SEGV") return SIGSEGV;
  if (s == "ABRT") return SIGABRT;
  if (s == "INT") return SIGINT;
  return SIGKILL;
}

json envJSON(const char* name) {
  std::string v = env(name);
  if (v.empty()) return json::object();
  auto parsed = base::parseJSON(v);
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "fake_qemu: %s is not a JSON object\n", name);
    std::exit(2);
  }
  return *parsed;
}

// A comma-separated list of command names.
std::set<std::string> nameList(const char* name) {
  std::string v = env(name);
  std::set<std::string> out;
  for (size_t start = 0; start <= v.size();) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    if (comma > start) out.insert(v.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// "unix:/a,,b/qmp.sock,server=on,wait=off" -> "/a,b/qmp.sock".
std::string qmpPathFrom(const std::string& value) {
  if (value.rfind("unix:", 0) != 0) return "";
  std::string out;
  for (size_t i = 5; i < value.size(); ++i) {
    if (value[i] == ',') {
      if (i + 1 < value.size() && value[i + 1] == ',') {
        out += ',';
        ++i;
        continue;
      }
      break;
    }
    out += value[i];
  }
  return out;
}

Settings loadSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-qmp") s.qmpPath = qmpPathFrom(argv[i + 1]);
  }
  s.stderrText = env("FAKE_QEMU_STDERR");
  for (size_t p; (p = s.stderrText.find("\\n")) != std::string::npos;) s.stderrText.replace(p, 2, "\n");
  if (!env("FAKE_QEMU_EXIT_AFTER_MS").empty()) s.exitAfterMs = envInt("FAKE_QEMU_EXIT_AFTER_MS", 0);
  s.exitCode = envInt("FAKE_QEMU_EXIT_CODE", 0);
  s.exitSignal = signalByName(env("FAKE_QEMU_EXIT_SIGNAL"));
  s.noQMP = env("FAKE_QEMU_NO_QMP") == "1";
  s.qmpDelayMs = envInt("FAKE_QEMU_QMP_DELAY_MS", 0);
  if (!env("FAKE_QEMU_STATUS").empty()) s.status = env("FAKE_QEMU_STATUS");
  s.refuse = nameList("FAKE_QEMU_REFUSE");
  s.silent = nameList("FAKE_QEMU_SILENT");
  s.ignoreQuit = env("FAKE_QEMU_IGNORE_QUIT") == "1";
  s.ignoreSigterm = env("FAKE_QEMU_IGNORE_SIGTERM") == "1";
  if (!env("FAKE_QEMU_POWERDOWN").empty()) s.powerdown = env("FAKE_QEMU_POWERDOWN");
  s.shutdownDelayMs = envInt("FAKE_QEMU_SHUTDOWN_DELAY_MS", 200);
  s.replies = envJSON("FAKE_QEMU_REPLIES");
  s.hmp = envJSON("FAKE_QEMU_HMP");
  s.tracePath = env("FAKE_QEMU_TRACE");
  return s;
}

volatile sig_atomic_t gotSigterm = 0;
void onSigterm(int) { gotSigterm = 1; }

class FakeQEMU {
 public:
  explicit FakeQEMU(Settings s) : s_(std::move(s)), start_(Clock::now()), status_(s_.status) {}

  int run() {
    if (!s_.stderrText.empty()) {
      std::fputs(s_.stderrText.c_str(), stderr);
      if (s_.stderrText.back() != '\n') std::fputc('\n', stderr);
      std::fflush(stderr);
    }
    if (s_.exitAfterMs) exitAt_ = start_ + std::chrono::milliseconds(*s_.exitAfterMs);
    if (!s_.noQMP && !s_.qmpPath.empty()) listenAt_ = start_ + std::chrono::milliseconds(s_.qmpDelayMs);
    for (;;) {
      if (gotSigterm) {
        std::fputs("qemu-system-x86_64: terminating on signal 15\n", stderr);
        event("SHUTDOWN", {{"guest", false}, {"reason", "host-signal"}});
        return finish(0);
      }
      auto now = Clock::now();
      if (exitAt_ && now >= *exitAt_) {
        if (shutdownExit_) return finish(0);
        if (s_.exitSignal) {
          ::signal(s_.exitSignal, SIG_DFL);
          ::raise(s_.exitSignal);
        }
        return finish(s_.exitCode);
      }
      if (listenAt_ && now >= *listenAt_ && listenFd_ < 0) {
        listenAt_.reset();
        if (!openSocket()) return 1;
      }
      pollOnce(now);
    }
  }

 private:
  int finish(int code) {
    if (listenFd_ >= 0) ::unlink(s_.qmpPath.c_str());
    return code;
  }

  bool openSocket() {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s_.qmpPath.size() >= sizeof(addr.sun_path)) {
      std::fprintf(stderr, "fake_qemu: qmp path too long\n");
      return false;
    }
    // Bound and listening under a name of its own first: a test that waits
    // for the path to appear then finds a socket that takes connections
    // (between bind and listen a connection is refused).
    std::string bound = s_.qmpPath + "~";
    if (bound.size() >= sizeof(addr.sun_path)) bound = s_.qmpPath;
    std::memcpy(addr.sun_path, bound.data(), bound.size());
    ::unlink(bound.c_str());
    ::unlink(s_.qmpPath.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0 ||
        (bound != s_.qmpPath && ::rename(bound.c_str(), s_.qmpPath.c_str()) != 0)) {
      std::fprintf(stderr, "fake_qemu: -qmp unix:%s: %s\n", s_.qmpPath.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

  // Waits for the socket or the next timed action, then handles what came.
  void pollOnce(Clock::time_point now) {
    int timeoutMs = 1000;
    for (auto at : {exitAt_, listenAt_}) {
      if (!at) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now).count() + 1;
      timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::max<long>(left, 0)));
    }
    pollfd p{-1, POLLIN, 0};
    if (clientFd_) p.fd = clientFd_.get();
    else if (listenFd_ >= 0) p.fd = listenFd_;
    int n = ::poll(&p, 1, timeoutMs);
    if (n <= 0) return;  // time-out or a signal
    if (p.fd == listenFd_) {
      clientFd_.reset(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!clientFd_) return;
      buf_.clear();
      negotiated_ = false;
      send({{"QMP",
             {{"version", {{"qemu", {{"micro", 0}, {"minor", 2}, {"major", 7}}}, {"package", "fake"}}},
              {"capabilities", {"oob"}}}}});
      return;
    }
    char chunk[4096];
    ssize_t got = ::recv(clientFd_.get(), chunk, sizeof chunk, 0);
    if (got <= 0) {
      clientFd_.reset();
      return;
    }
    buf_.append(chunk, static_cast<size_t>(got));
    for (size_t nl; clientFd_ && (nl = buf_.find('\n')) != std::string::npos;) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      handleLine(line);
    }
  }

  void handleLine(const std::string& line) {
    auto parsed = base::parseJSON(line);
    if (!parsed || !parsed->is_object()) {
      send({{"error", {{"class", "GenericError"}, {"desc", "JSON parse error"}}}});
      return;
    }
    json cmd = *parsed;
    trace(cmd);
    json id = cmd.contains("id") ? cmd["id"] : json();
    std::string name = cmd.value("execute", "");
    if (!negotiated_ && name != "qmp_capabilities") {
      reply(id, error("CommandNotFound", "Expecting capabilities negotiation with 'qmp_capabilities'"));
      return;
    }
    if (s_.silent.count(name)) return;  // a wedged QEMU: never answered
    if (s_.refuse.count(name)) {
      reply(id, error("GenericError", name + " refused"));
      return;
    }
    runCommand(id, name, cmd.contains("arguments") ? cmd["arguments"] : json::object());
  }

  void runCommand(const json& id, const std::string& name, const json& args) {
    if (name == "qmp_capabilities") {
      negotiated_ = true;
      return ok(id, json::object());
    }
    if (s_.replies.contains(name)) return ok(id, s_.replies[name]);
    if (name == "query-status") {
      return ok(id, {{"status", status_}, {"singlestep", false}, {"running", status_ == "running"}});
    }
    if (name == "stop") {
      ok(id, json::object());
      return pause();
    }
    if (name == "cont") {
      ok(id, json::object());
      return resume();
    }
    if (name == "system_reset") {
      ok(id, json::object());
      return event("RESET", {{"guest", false}, {"reason", "host-qmp-system-reset"}});
    }
    if (name == "system_powerdown") {
      ok(id, json::object());
      event("POWERDOWN", nullptr);
      if (s_.powerdown == "shutdown") shutdownSoon("guest-shutdown", true);
      return;
    }
    if (name == "quit") {
      ok(id, json::object());
      if (s_.ignoreQuit) return;
      event("SHUTDOWN", {{"guest", false}, {"reason", "host-qmp-quit"}});
      exitAt_ = Clock::now();
      shutdownExit_ = true;
      return;
    }
    if (name == "query-block") return ok(id, json::array());
    if (name == "eject") return ok(id, json::object());
    if (name == "human-monitor-command") {
      std::string lineArg = args.value("command-line", "");
      if (lineArg == "stop") pause();
      else if (lineArg == "cont") resume();
      else if (lineArg == "system_reset") event("RESET", {{"guest", false}, {"reason", "host-qmp-system-reset"}});
      if (s_.hmp.contains(lineArg) && s_.hmp[lineArg].is_string()) return ok(id, s_.hmp[lineArg]);
      return ok(id, "");
    }
    reply(id, error("CommandNotFound", "The command " + name + " has not been found"));
  }

  void pause() {
    if (status_ == "running") status_ = "paused";
    event("STOP", nullptr);
  }
  void resume() {
    status_ = "running";
    event("RESUME", nullptr);
  }

  void shutdownSoon(const std::string& reason, bool guest) {
    event("SHUTDOWN", {{"guest", guest}, {"reason", reason}});
    exitAt_ = Clock::now() + std::chrono::milliseconds(s_.shutdownDelayMs);
    shutdownExit_ = true;
  }

  static json error(const std::string& cls, const std::string& desc) { return {{"class", cls}, {"desc", desc}}; }

  void ok(const json& id, const json& ret) {
    json msg = {{"return", ret}};
    if (!id.is_null()) msg["id"] = id;
    send(msg);
  }
  void reply(const json& id, const json& err) {
    json msg = {{"error", err}};
    if (!id.is_null()) msg["id"] = id;
    send(msg);
  }

  void event(const std::string& name, const json& data) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    json msg = {{"timestamp", {{"seconds", tv.tv_sec}, {"microseconds", tv.tv_usec}}}, {"event", name}};
    if (!data.is_null()) msg["data"] = data;
    send(msg);
  }

  void send(const json& msg) {
    if (!clientFd_) return;
    std::string wire = base::marshalCompact(msg) + "\r\n";
    std::string_view rest = wire;
    while (!rest.empty()) {
      ssize_t n = ::send(clientFd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  void trace(const json& cmd) {
    if (s_.tracePath.empty()) return;
    base::UniqueFd fd(::open(s_.tracePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string line = base::marshalCompact(cmd) + "\n";
    (void)!::write(fd.get(), line.data(), line.size());
  }

  Settings s_;
  Clock::time_point start_;
  std::string status_;
  std::optional<Clock::time_point> exitAt_;
  std::optional<Clock::time_point> listenAt_;
  bool shutdownExit_ = false;  // the exit that follows a SHUTDOWN event is status 0
  int listenFd_ = -1;
  base::UniqueFd clientFd_;
  bool negotiated_ = false;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s = loadSettings(argc, argv);
  struct sigaction sa{};
  sa.sa_handler = onSigterm;  // no SA_RESTART: poll returns at once
  ::sigaction(SIGTERM, &sa, nullptr);
  if (s.ignoreSigterm) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  return FakeQEMU(std::move(s)).run();
}

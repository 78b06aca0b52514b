#include "cmd/server/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/server/flags.h"
#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/web/http.h"

namespace server {
namespace {

constexpr auto kForceBudget = std::chrono::seconds(15);
// How long a second server waits for the one holding its folders to end:
// an inhibited shutdown takes up to 75 s, its emergency pass and the HTTP
// shutdown up to 15 s more. WINVM_INSTANCE_WAIT_MS shortens it for tests.
constexpr auto kInstanceWait = std::chrono::seconds(90);
constexpr auto kInstanceRetry = std::chrono::milliseconds(100);

// A positive number of milliseconds from the environment, else fallback.
base::Duration envMillis(const char* name, base::Duration fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

// SIGINT and SIGTERM reach the queue through a pipe: the handler only
// writes the signal number, a reader thread does the rest.
int gSignalPipe[2] = {-1, -1};

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocked in the main thread before any thread starts, so that every thread
// inherits the mask: a signal that comes while the server starts (a
// supervisor that stops the program at once, a client that saw /healthz)
// stays pending instead of ending the process, and is taken once
// routeSignals has put the handler in place.
void holdShutdownSignals() {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(gSignalPipe[1], &b, 1);
  errno = saved;
}

void routeSignals(const std::shared_ptr<Triggers>& triggers) {
  sigset_t held = shutdownSignals();
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    base::logf("route signals: {}", base::errnoText(errno));
    // Without a queue the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
    return;
  }
  fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
  std::thread([fd = gSignalPipe[0], triggers] {
    unsigned char b;
    for (;;) {
      ssize_t n = read(fd, &b, 1);
      if (n == 1) {
        triggers->pushSignal(b);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The main thread takes them from here on (the threads started before
  // keep them blocked); one that is pending runs the handler now.
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

void stopRoutingSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The pid the lock file names, or "unknown" while it names none.
std::string lockHolder(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  std::string pid = n > 0 ? base::trimSpace(std::string_view(buf, static_cast<size_t>(n))) : "";
  return pid.empty() ? "unknown" : pid;
}

// Takes the exclusive lock of the image folder, waiting up to `wait` while
// a live process holds it (the kernel drops the lock of one that died), and
// writes this process's pid into it. The lock is held until the process
// ends; no child gets the descriptor. Returns the exit status when the
// server must not go on: 1 when the folder stays taken or the lock cannot
// be had, 0 when SIGINT or SIGTERM (still held) comes during the wait.
std::optional<int> takeInstanceLock(const std::string& imageDir, base::Duration wait) {
  std::string path = base::joinPath(imageDir, api::kInstanceLockFileName);
  if (auto e = base::mkdirAll(imageDir, 0755)) {
    base::logf("instance lock: {}", e);
    return 1;
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    base::logf("instance lock: {}", base::sysError("open", path, errno));
    return 1;
  }
  const auto deadline = base::Clock::now() + wait;
  const sigset_t stop = shutdownSignals();
  bool waited = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      base::logf("instance lock: {}", base::sysError("flock", path, errno));
      return 1;
    }
    auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) {
      base::logf("vm image folder {} is in use by another server pid={}; exiting without touching it", imageDir,
                 lockHolder(fd.get()));
      return 1;
    }
    if (!waited) {
      base::logf("vm image folder {} is in use by another server pid={}; waiting up to {} for it to end", imageDir,
                 lockHolder(fd.get()), base::formatDuration(wait));
      waited = true;
    }
    base::Duration nap = std::min<base::Duration>(left, kInstanceRetry);
    timespec ts{static_cast<time_t>(nap.count() / 1000000000), static_cast<long>(nap.count() % 1000000000)};
    if (int sig = ::sigtimedwait(&stop, nullptr, &ts); sig > 0) {
      base::logf("shutdown signal received signal={} pid={}", base::signalDescription(sig), getpid());
      return 0;
    }
  }
  std::string pid = fmt::format("{}\n", getpid());
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without it; only a waiting server's line lacks the pid.
    base::logf("instance lock: {}", base::sysError("write", path, errno));
  }
  if (waited) base::logf("vm image folder {} is free; starting", imageDir);
  (void)fd.release();  // held until the process ends
  return std::nullopt;
}

void logTrigger(const Triggers::Trigger& t) {
  if (t.kind == Triggers::Kind::Signal) {
    base::logf("shutdown signal received signal={} pid={}", base::signalDescription(t.signal), getpid());
  } else {
    base::logf("server error: {}", t.err);
  }
}

}  // namespace

void Triggers::pushSignal(int sig) {
  std::lock_guard<std::mutex> g(mu_);
  if (signals_.size() >= 2) return;
  signals_.push_back(sig);
  cv_.notify_all();
}

void Triggers::putListenerError(base::Error e) {
  std::lock_guard<std::mutex> g(mu_);
  if (listenerErr_) return;
  listenerErr_ = std::move(e);
  cv_.notify_all();
}

void Triggers::putInhibit(Kind k) {
  std::lock_guard<std::mutex> g(mu_);
  if (inhibit_) return;
  inhibit_ = k;
  cv_.notify_all();
}

void Triggers::putStopResult(base::Error e) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopResult_) return;
  stopResult_ = std::move(e);
  cv_.notify_all();
}

std::optional<Triggers::Trigger> Triggers::takeSignalLocked() {
  if (signals_.empty()) return std::nullopt;
  int sig = signals_.front();
  signals_.pop_front();
  return Trigger{Kind::Signal, sig, {}};
}

Triggers::Trigger Triggers::waitFirst(bool withInhibit) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !signals_.empty() || listenerErr_ || (withInhibit && inhibit_); });
  if (auto t = takeSignalLocked()) return *t;
  if (listenerErr_) {
    Trigger t{Kind::ListenerError, 0, *listenerErr_};
    listenerErr_.reset();
    return t;
  }
  Kind k = *inhibit_;
  inhibit_.reset();
  return {k, 0, {}};
}

Triggers::Trigger Triggers::waitStopResult(bool withSignal) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return stopResult_ || (withSignal && !signals_.empty()); });
  if (withSignal) {
    if (auto t = takeSignalLocked()) return *t;
  }
  Trigger t{Kind::StopResult, 0, *stopResult_};
  stopResult_.reset();
  return t;
}

ShutdownSteps serverShutdownSteps(const std::shared_ptr<api::Server>& srv) {
  return {
      [srv](const base::Context& ctx, api::VMShutdownOptions o) { return srv->StopVMs(ctx, std::move(o)); },
      [srv](const base::Context& ctx) { return srv->ShutdownHTTP(ctx); },
  };
}

InhibitedTimings inhibitedTimingsFromEnvironment() {
  InhibitedTimings t;
  t.budget = envMillis("WINVM_SHUTDOWN_BUDGET_MS", t.budget);
  t.gracePeriod = envMillis("WINVM_SHUTDOWN_GRACE_MS", t.gracePeriod);
  return t;
}

void runInhibitedShutdown(const ShutdownSteps& steps, const std::shared_ptr<qrvstop::Client>& client,
                          const std::shared_ptr<Triggers>& triggers, const InhibitedTimings& timings) {
  auto start = std::chrono::steady_clock::now();
  auto [stopCtx, stopCancel] = base::Context::withTimeout(base::Context::background(), timings.budget);
  auto forceNow = std::make_shared<base::Signal>();
  // A failed report does not change the course of the shutdown.
  (void)client->Report(5, "Preparing application shutdown", {});

  std::thread([steps, client, triggers, forceNow, stopCtx = stopCtx, grace = timings.gracePeriod] {
    (void)client->Report(10, "Requesting virtual machine shutdown", {});
    api::VMShutdownOptions opts;
    opts.Mode = api::VMShutdownGraceful;
    opts.GracePeriod = grace;
    opts.ForceNow = forceNow;
    triggers->putStopResult(steps.stopVMs(stopCtx, opts));
  }).detach();

  Triggers::Trigger t = triggers->waitStopResult(true);
  if (t.kind == Triggers::Kind::Signal) {
    base::logf("shutdown mode=inhibited signal={} forcing remaining VMs", base::signalDescription(t.signal));
    forceNow->fire();
    (void)client->Report(90, "Force stopping remaining virtual machines", {});
    t = triggers->waitStopResult(true);
    if (t.kind == Triggers::Kind::Signal) {
      stopCancel();
      t = triggers->waitStopResult(false);
    }
  }
  base::Error stopErr = t.err;
  (void)client->Report(95, "Closing application services", stopErr);

  auto [httpCtx, httpCancel] = base::Context::withTimeout(base::Context::background(), timings.httpBudget);
  base::Error httpErr = steps.shutdownHTTP(httpCtx);
  httpCancel();

  base::Error err = base::join({stopErr, httpErr});
  std::string took = base::formatDuration(std::chrono::steady_clock::now() - start);
  if (err) {
    (void)client->Report(100, "Shutdown completed with errors", err);
    base::logf("shutdown mode=inhibited failed duration={} error={}", took, err);
  } else {
    (void)client->Report(100, "Shutdown completed", {});
    base::logf("shutdown mode=inhibited completed duration={}", took);
  }
  client->Release();
  stopCancel();
}

DockurPaths findDockur(const std::string& baseDir) {
  DockurPaths p{base::joinPath(baseDir, "dockur/define.sh"), base::joinPath(baseDir, "dockur/assets")};
  std::string fallback = base::joinPath(baseDir, "internal/dockur/define.sh");
  if (!base::statPath(p.definePath) && base::statPath(fallback)) {
    p = {fallback, base::joinPath(baseDir, "internal/dockur/assets")};
  }
  return p;
}

void runForceShutdown(api::Server& srv) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kForceBudget);
  base::logf("shutdown mode=force phase=vm-stop started");
  api::VMShutdownOptions opts;
  opts.Mode = api::VMShutdownForce;
  base::Error vmErr = srv.StopVMs(ctx, opts);
  base::Error httpErr = srv.ShutdownHTTP(ctx);
  base::Error err = base::join({vmErr, httpErr});
  std::string took = base::formatDuration(std::chrono::steady_clock::now() - start);
  if (err) {
    base::logf("shutdown mode=force failed duration={} error={}", took, err);
  } else {
    base::logf("shutdown mode=force completed duration={}", took);
  }
  cancel();
}

int run(const std::vector<std::string>& args) {
  holdShutdownSignals();
  // A peer or a log reader that goes away must not end the server: every
  // write to it fails with EPIPE instead, which its writer handles. Children
  // get the default disposition back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  base::logf("backend process started pid={} ppid={}", getpid(), getppid());
  // Before the server is built: its connection caps are sized from this.
  base::logf("open file limit {}", web::raiseFileLimit());
  std::string program = args.empty() ? "server" : args[0];
  ParseResult parsed = parseFlags(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.help) {
    std::fputs(usage(program).c_str(), stderr);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usage(program).c_str());
    return 2;
  }
  const Flags& f = parsed.flags;

  DockurPaths dockur = findDockur(f.baseDir);
  if (auto st = base::statPath(dockur.definePath); !st) {
    base::logf("missing dockur define script at {}: {}", dockur.definePath, st.error());
    return 1;
  }
  if (auto st = base::statPath(dockur.assetsDir); !st) {
    base::logf("missing dockur assets at {}: {}", dockur.assetsDir, st.error());
    return 1;
  }

  // Before the service is built: its start-up removes stale temporary files
  // and ends leftover machines in these folders, which only the one server
  // that serves them may do. A second server waits here and touches nothing.
  std::string vmImageDir = f.vmImageDir.empty() ? Flags{}.vmImageDir : f.vmImageDir;
  if (std::optional<int> code = takeInstanceLock(vmImageDir, envMillis("WINVM_INSTANCE_WAIT_MS", kInstanceWait))) {
    return *code;
  }

  api::ServerPaths paths{.addr = f.addr,
                         .cfgPath = f.config.empty() ? kDefaultConfigPath : f.config,
                         .cfgBaseDir = f.configBaseDir,
                         .definePath = dockur.definePath,
                         .assetsDir = dockur.assetsDir,
                         .statePath = f.statePath};
  // WINVM_CREATE_PAUSE_AT, WINVM_REMOVE_PAUSE_AT: tests stop a workspace creation or removal at a named
  // step, to end the process there.
  const char* pauseAt = std::getenv("WINVM_CREATE_PAUSE_AT");
  const char* removePauseAt = std::getenv("WINVM_REMOVE_PAUSE_AT");
  auto srv = api::Server::New(paths, {api::WithVMImageDir(f.vmImageDir), api::WithISOCacheDir(f.isoCacheDir),
                                      api::WithDriversArchivePath(f.driversArchive),
                                      api::WithCreationPause(pauseAt ? pauseAt : ""),
                                      api::WithRemovalPause(removePauseAt ? removePauseAt : "")});
  if (!srv) {
    base::logf("init server: {}", srv.error());
    return 1;
  }
  std::shared_ptr<api::Server> server = *srv;
  // Connection threads that outlive the shutdown budget may still touch the
  // server; it lives until the process exits.
  new std::shared_ptr<api::Server>(server);
  auto triggers = std::make_shared<Triggers>();
  // Before the listener: a machine left running by a killed server holds
  // the disk and the ports that the first start would need.
  server->EndLeftoverMachines();

  std::thread([server, triggers, addr = f.addr] {
    base::logf("backend listening at {}", addr);
    base::Error err = server->Start();
    if (err && !base::is(err, web::ErrServerClosed)) triggers->putListenerError(err);
  }).detach();

  auto [clientCtx, clientCancel] = base::Context::withCancel(base::Context::background());
  std::shared_ptr<qrvstop::Client> client = qrvstop::Client::New(clientCtx);
  // The client's one outcome, or the end of its queue, is one more trigger.
  std::thread([events = client->Events(), triggers] {
    std::optional<qrvstop::Event> ev = events->pop(base::Context::background());
    if (!ev) {
      triggers->putInhibit(Triggers::Kind::InhibitClosed);
    } else {
      triggers->putInhibit(ev->Type == qrvstop::EventPrepareStop ? Triggers::Kind::PrepareStop
                                                                 : Triggers::Kind::InhibitUnavailable);
    }
  }).detach();
  base::logf("[inhibit-stop] initialization complete; waiting for registration or shutdown event");
  routeSignals(triggers);

  // A supervisor must not take a listener that never served for a clean stop.
  bool listenerFailed = false;
  Triggers::Trigger t = triggers->waitFirst(true);
  switch (t.kind) {
    case Triggers::Kind::Signal:
    case Triggers::Kind::ListenerError:
      logTrigger(t);
      listenerFailed = t.kind == Triggers::Kind::ListenerError;
      runForceShutdown(*server);
      break;
    case Triggers::Kind::PrepareStop:
      base::logf("shutdown mode=inhibited trigger=PrepareStop");
      runInhibitedShutdown(serverShutdownSteps(server), client, triggers, inhibitedTimingsFromEnvironment());
      break;
    case Triggers::Kind::InhibitUnavailable:
    case Triggers::Kind::InhibitClosed:
    case Triggers::Kind::StopResult: {
      base::logLine(t.kind == Triggers::Kind::InhibitUnavailable
                     ? "[inhibit-stop] unavailable on this system; using SIGTERM fallback"
                     : "[inhibit-stop] event channel closed; using SIGTERM fallback");
      Triggers::Trigger next = triggers->waitFirst(false);
      logTrigger(next);
      listenerFailed = next.kind == Triggers::Kind::ListenerError;
      runForceShutdown(*server);
      break;
    }
  }

  stopRoutingSignals();
  client->Close();
  clientCancel();
  return listenerFailed ? 1 : 0;
}

}  // namespace server

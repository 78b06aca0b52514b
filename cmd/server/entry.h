// The process entry: logs, flags, dockur's files, the API server, the
// listening task, signal routing and the shutdown modes. run returns the
// exit status: 0 after a shutdown, 1 when start-up fails or the listener
// fails (after the forced shutdown), 2 on a flag error (0 on a help request).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/platform/qrvstop/qrvstop.h"

namespace server {

// args[0] is the program name.
int run(const std::vector<std::string>& args);

// The forced shutdown: machines forced off and the HTTP server shut down,
// sharing a 15-second budget; the outcome is logged.
void runForceShutdown(api::Server& srv);

// What the entry waits for: the listener error queue (room for one), the
// signal queue (room for two; a signal that finds it full is lost), the
// stop-inhibit client's one outcome, and in the inhibited mode the
// power-down task's result (room for one).
class Triggers {
 public:
  enum class Kind { Signal, ListenerError, PrepareStop, InhibitUnavailable, InhibitClosed, StopResult };
  struct Trigger {
    Kind kind;
    int signal = 0;
    base::Error err;
  };

  void pushSignal(int sig);
  void putListenerError(base::Error e);
  void putInhibit(Kind k);
  void putStopResult(base::Error e);

  // Waits, without a time limit, for a signal, a listener error or (when
  // withInhibit) the stop-inhibit outcome, and takes it.
  Trigger waitFirst(bool withInhibit);
  // Waits, without a time limit, for the power-down task's result or (when
  // withSignal) a signal, and takes it.
  Trigger waitStopResult(bool withSignal);

 private:
  std::optional<Trigger> takeSignalLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> signals_;                  // guarded by mu_
  std::optional<base::Error> listenerErr_;   // guarded by mu_
  std::optional<Kind> inhibit_;              // guarded by mu_
  std::optional<base::Error> stopResult_;    // guarded by mu_
};

// The two calls a shutdown mode makes on the server; tests put their own.
struct ShutdownSteps {
  std::function<base::Error(const base::Context&, api::VMShutdownOptions)> stopVMs;
  std::function<base::Error(const base::Context&)> shutdownHTTP;
};
ShutdownSteps serverShutdownSteps(const std::shared_ptr<api::Server>& srv);

// The inhibited mode's limits: the stop budget (75 s) with its grace period
// (60 s), then the HTTP shutdown (3 s). WINVM_SHUTDOWN_BUDGET_MS and
// WINVM_SHUTDOWN_GRACE_MS shorten the first two for tests.
struct InhibitedTimings {
  base::Duration budget = std::chrono::seconds(75);
  base::Duration gracePeriod = std::chrono::seconds(60);
  base::Duration httpBudget = std::chrono::seconds(3);
};
InhibitedTimings inhibitedTimingsFromEnvironment();

// The platform-driven shutdown: progress reports 5, 10, (90), 95, 100 to
// the platform, a graceful machine stop that a first signal forces and a
// second cancels, the HTTP shutdown, then Release of the client.
void runInhibitedShutdown(const ShutdownSteps& steps, const std::shared_ptr<qrvstop::Client>& client,
                          const std::shared_ptr<Triggers>& triggers, const InhibitedTimings& timings);

// Where dockur's script and assets are: <baseDir>/dockur, or
// <baseDir>/internal/dockur when only that define.sh can be found.
struct DockurPaths {
  std::string definePath;
  std::string assetsDir;
};
DockurPaths findDockur(const std::string& baseDir);

}  // namespace server
